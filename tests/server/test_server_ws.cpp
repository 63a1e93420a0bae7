// Real-time link of the real server process: hello, fan-out, recall, friends, groups and the
// join flow, moments, the authorisation matrix, bans, bad frames, idle links, durability.
#include "server_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace kit;
namespace json = boost::json;

namespace {

// Drives a real server process from outside, as clients do over WebSocket and HTTP and as an
// operator does through admin commands. A typical test brings users online, sends a command on one
// link and waits for the events it must cause on the others; a further link for the same account
// then shows in its hello what was stored. Tests on the fixture's server use account names of
// their own, and look at the newest hall message instead of counting them. The last two tests
// start their own process, because one needs a short idle limit and the other kills the server.
class Ws : public SharedServerTest { };

}  // namespace

TEST_F(Ws, InvalidTokenGetsErrorThenClose)
{
    for (const char* token : {"", "forged-token"}) {
        // Each token gets a fresh link, because the refusal closes it.
        WsClient c(*server);
        c.send({{"type", "auth"}, {"token", token}});
        auto e = c.waitFor("error");
        EXPECT_TRUE(e.at("error").is_string());
        EXPECT_TRUE(c.closedWithin(3000)) << token;
        // The close code is read only after the close has been seen.
        EXPECT_EQ(c.closeCode(), 4401) << token;  // the login is over, not the link
    }
    WsClient c(*server);
    // A well-formed command is refused too when no auth came before it on the link.
    c.send({{"type", "global"}, {"content", "before auth"}});
    EXPECT_EQ(c.waitFor("error").at("error"), "请先登录");
}

TEST_F(Ws, HelloSnapshotAndPresence)
{
    auto a = online("hello-a");
    const auto& h = a.hello;
    EXPECT_EQ(h.at("self").at("id"), a.acc.id.c_str());
    EXPECT_EQ(h.at("self").at("totpEnabled"), false);
    EXPECT_EQ(h.at("isAdmin"), false);
    EXPECT_EQ(h.at("hallName"), "公共大厅");
    // These keys must be there with the right kind even for a new account that has no friends,
    // groups or requests.
    for (const char* k : {"globalMsgs", "groups", "friends", "pendingRequests", "groupApplyRequests", "moments"})
        EXPECT_TRUE(h.at(k).is_array()) << k;
    for (const char* k : {"dmRooms", "groupMsgs"})
        EXPECT_TRUE(h.at(k).is_object()) << k;
    EXPECT_TRUE(h.at("maxOnline").is_int64());

    // This takes the presence event of the user's own arrival, so that the next wait sees the one
    // caused by the second user.
    auto pa = a.ws->waitFor("presence");
    EXPECT_TRUE(contains(strings(pa.at("online")), a.acc.id));
    {
        // The inner scope ends this user's link, and that departure causes the presence event
        // awaited after the block.
        auto b = online("hello-b");
        auto p = a.ws->waitFor("presence");
        EXPECT_TRUE(contains(strings(p.at("online")), b.acc.id)) << "everyone hears of a new user online";
    }
    auto p = a.ws->waitFor("presence");
    auto ids = strings(p.at("online"));
    EXPECT_TRUE(contains(ids, a.acc.id));
    // The list may hold only real account ids, never an empty entry.
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](auto& i) { return i.empty(); }), 0);
}

TEST_F(Ws, MessagesReachEveryParticipantAndOnlyThem)
{
    auto a = online("fan-a");
    auto b = online("fan-b");
    auto c = online("fan-c");
    // The admin command works on the running server, which then tells the members by itself. The
    // first name is the owner, the others are members.
    ASSERT_EQ(server->admin({"create-group", "fan-group", "fan-a", "fan-b"}), 0);
    // The object is copied out, because the event returned by waitFor is a temporary.
    auto g = a.ws->waitFor("group-created").at("group").as_object();
    b.ws->waitFor("group-created");
    const std::string gid = s(g.at("id"));
    EXPECT_EQ(strings(g.at("members")), (std::vector<std::string>{a.acc.id, b.acc.id}));
    // Names and avatars run parallel to the member ids, so the order is checked and not just the
    // content.
    EXPECT_EQ(strings(g.at("memberNames")), (std::vector<std::string>{"fan-a", "fan-b"}));
    EXPECT_EQ(g.at("memberAvatars").as_array().size(), 2u);

    // Hall: everyone, sender included.
    a.ws->send({{"type", "global"}, {"content", "hi all"}});
    // The sender needs the echo as well: it carries the id and time that the server gave the
    // message.
    for (auto* u : {&a, &b, &c}) {
        auto m = u->ws->waitFor("global");
        EXPECT_EQ(m.at("content"), "hi all");
        EXPECT_EQ(m.at("from"), a.acc.id.c_str());
        EXPECT_EQ(m.at("fromName"), "fan-a");
        EXPECT_TRUE(m.at("id").is_string());
        EXPECT_TRUE(m.at("time").is_int64());
        EXPECT_FALSE(m.contains("to"));
    }
    // Direct: sender and peer only, with "to" the peer.
    a.ws->send({{"type", "dm"}, {"to", b.acc.id}, {"content", "just you"}});
    for (auto* u : {&a, &b}) {
        auto m = u->ws->waitFor("dm");
        // Both sides get the same "to", the addressee. A recall differs: there each side is told
        // its own partner.
        EXPECT_EQ(m.at("to"), b.acc.id.c_str());
        EXPECT_EQ(m.at("content"), "just you");
    }
    // Waiting for an event cannot prove that none came, so the outsider's link is read up to a
    // marker instead.
    EXPECT_TRUE(c.ws->collectBeforeMarker("dm").empty());
    // Group: members only, with "gid".
    b.ws->send({{"type", "group"}, {"gid", gid}, {"content", "members"}});
    for (auto* u : {&a, &b})
        EXPECT_EQ(u->ws->waitFor("group").at("gid"), gid.c_str());
    EXPECT_TRUE(c.ws->collectBeforeMarker("group").empty());

    // The next hello carries all three conversations, keyed as the client keys them.
    auto again = link(b.acc);
    // The smaller id comes first, compared as text, which is the rule of dmKey. It is spelled out
    // here so that the test does not lean on the function under test.
    const std::string key = a.acc.id < b.acc.id ? a.acc.id + "_" + b.acc.id : b.acc.id + "_" + a.acc.id;
    ASSERT_TRUE(again.hello.at("dmRooms").as_object().contains(key));
    EXPECT_EQ(again.hello.at("dmRooms").at(key).as_array().back().at("content"), "just you");
    EXPECT_EQ(again.hello.at("groupMsgs").at(gid).as_array().back().at("content"), "members");
    // Other tests may have written to the hall before, so only the newest message is compared.
    EXPECT_EQ(again.hello.at("globalMsgs").as_array().back().at("content"), "hi all");
    EXPECT_EQ(again.hello.at("groups").as_array().size(), 1u);

    // Bad chat input is refused with a reason, never stored.
    struct Case {
        // The third user sends all of these. She is outside the group, which makes the last row a
        // refusal, and 2001 characters is one over the limit.
        const char* name;
        json::object cmd;
    } bad[] = {
        {"blank", {{"type", "global"}, {"content", "   "}}},
        {"too long", {{"type", "global"}, {"content", std::string(2001, 'x')}}},
        {"unknown peer", {{"type", "dm"}, {"to", "unobody"}, {"content", "x"}}},
        {"not a member", {{"type", "group"}, {"gid", gid}, {"content", "x"}}},
    };
    for (const auto& b2 : bad) {
        c.ws->send(b2.cmd);
        EXPECT_TRUE(c.ws->waitFor("error").at("error").is_string()) << b2.name;
    }
}

// A client id is stored with the message and echoed; the same sender repeating it (a client
// sending again after its link dropped) gets the same message back and nothing new is stored or
// fanned out; the hello history carries it.
TEST_F(Ws, ClientIdMakesARepeatTheSameMessage)
{
    auto a = online("cid-a");
    auto b = online("cid-b");
    // The command is kept in one object, so the repeat is the same in every field.
    const json::object cmd{{"type", "dm"}, {"to", b.acc.id}, {"content", "once"}, {"clientId", "temp_42"}};
    a.ws->send(cmd);
    auto echo = a.ws->waitFor("dm");
    EXPECT_EQ(echo.at("clientId"), "temp_42");
    const std::string id = s(echo.at("id"));
    EXPECT_EQ(b.ws->waitFor("dm").at("id"), id.c_str());

    a.ws->send(cmd);
    auto again = a.ws->waitFor("dm");
    EXPECT_EQ(again.at("id"), id.c_str());
    EXPECT_EQ(again.at("clientId"), "temp_42");
    // Only the sender hears of the repeat; the peer already has the message.
    EXPECT_TRUE(b.ws->collectBeforeMarker("dm").empty());

    // Another sender's id space is its own; a message without an id stays as it was.
    b.ws->send({{"type", "dm"}, {"to", a.acc.id}, {"content", "mine"}, {"clientId", "temp_42"}});
    // The same client id from the other side must make a new message, so the repeat check has to
    // include the sender.
    EXPECT_NE(b.ws->waitFor("dm").at("id"), id.c_str());
    a.ws->waitFor("dm");
    a.ws->send({{"type", "global"}, {"content", "no id"}});
    EXPECT_FALSE(a.ws->waitFor("global").contains("clientId"));

    auto later = link(a.acc);
    const std::string key = a.acc.id < b.acc.id ? a.acc.id + "_" + b.acc.id : b.acc.id + "_" + a.acc.id;
    const auto& room = later.hello.at("dmRooms").at(key).as_array();
    // Three commands were sent in this conversation but two messages are stored: the repeat added
    // none.
    ASSERT_EQ(room.size(), 2u);
    EXPECT_EQ(room[0].at("id"), id.c_str());
    EXPECT_EQ(room[0].at("clientId"), "temp_42");
}

// The hello announces what the server does beyond the base protocol; a refused command that
// carried a client id names it in its "error", one without an id stays as it was.
TEST_F(Ws, RefusalsNameTheClientIdOfTheCommandRefused)
{
    auto a = online("tie-a");
    // The whole list is compared in order, so announcing a new feature means extending it here as
    // well.
    EXPECT_EQ(strings(a.hello.at("features")),
              (std::vector<std::string>{"client-ids", "error-client-id", "auth-close-4401", "read-marks", "history",
                                        "apply-respond", "login-two-step", "resume"}));
    const struct {
        json::object command;
        // A null text means that only the returned client id is checked, not the wording.
        const char* error;
    } refused[] = {
        {{{"type", "group"}, {"gid", "g-none"}, {"content", "hi"}, {"clientId", "temp_1"}}, nullptr},
        {{{"type", "dm"}, {"to", "u-none"}, {"content", "hi"}, {"clientId", "temp_2"}}, "用户不存在"},
        {{{"type", "global"}, {"content", std::string(2001, 'x')}, {"clientId", "temp_3"}}, "消息不能超过2000个字符"},
        {{{"type", "global"}, {"content", "   "}, {"clientId", "temp_4"}}, "消息不能为空"},
    };
    for (const auto& r : refused) {
        a.ws->send(r.command);
        auto e = a.ws->waitFor("error");
        // With several commands under way, this id is what tells the client which of them failed.
        EXPECT_EQ(e.at("clientId"), r.command.at("clientId"));
        if (r.error) {
            EXPECT_EQ(e.at("error"), r.error);
        }
    }
    a.ws->send({{"type", "global"}, {"content", " "}});
    EXPECT_FALSE(a.ws->waitFor("error").contains("clientId"));
}

TEST_F(Ws, RecallTellsEachSideItsPartner)
{
    auto a = online("rc-a");
    auto b = online("rc-b");
    a.ws->send({{"type", "dm"}, {"to", b.acc.id}, {"content", "oops"}});
    const std::string id = s(a.ws->waitFor("dm").at("id"));
    b.ws->waitFor("dm");

    // The peer names the right message and the right partner, so the refusal can only come from
    // not being its author.
    b.ws->send({{"type", "recall"}, {"room", "dm"}, {"id", id}, {"to", a.acc.id}});
    EXPECT_EQ(b.ws->waitFor("error").at("error"), "只能撤回自己的消息");

    a.ws->send({{"type", "recall"}, {"room", "dm"}, {"id", id}, {"to", b.acc.id}});
    auto ra = a.ws->waitFor("recalled");
    auto rb = b.ws->waitFor("recalled");
    EXPECT_EQ(ra.at("room"), "dm");
    EXPECT_EQ(ra.at("id"), id.c_str());
    // Each side's "to" is the other person, because that is how a client finds the conversation
    // the message belongs to.
    EXPECT_EQ(ra.at("to"), b.acc.id.c_str());
    EXPECT_EQ(rb.at("to"), a.acc.id.c_str());

    a.ws->send({{"type", "global"}, {"content", "hall oops"}});
    const std::string hid = s(a.ws->waitFor("global").at("id"));
    a.ws->send({{"type", "recall"}, {"room", "global"}, {"id", hid}});
    // The direct recall was already taken from this link above, so the next such event is the one
    // for the hall.
    auto rh = b.ws->waitFor("recalled");
    EXPECT_EQ(rh.at("id"), hid.c_str());
    // The hall has no partner to name.
    EXPECT_FALSE(rh.contains("to"));
    // A new link shows that the message also left the stored history, not just the screens of
    // those online.
    auto again = link(a.acc);
    for (const auto& m : again.hello.at("globalMsgs").as_array())
        EXPECT_NE(m.at("id"), hid.c_str());
}

TEST_F(Ws, FriendRequestsAcceptAndReject)
{
    auto a = online("fr-a");
    auto b = online("fr-b");
    auto c = online("fr-c");

    // The name is typed in capitals on purpose: the lookup ignores case.
    a.ws->send({{"type", "friend-request"}, {"username", "FR-B"}});
    EXPECT_EQ(a.ws->waitFor("request-sent").at("ok"), true);
    auto req = b.ws->waitFor("friend-request").at("request").as_object();
    EXPECT_EQ(req.at("fromName"), "fr-a");

    // The first row is a duplicate only because the request above is still unanswered, so these
    // must run before it is accepted.
    struct Case {
        const char* name;
        const char* username;
    } refused[] = {{"duplicate", "fr-b"}, {"self", "fr-a"}, {"unknown", "fr-nobody"}};
    for (const auto& r : refused) {
        a.ws->send({{"type", "friend-request"}, {"username", r.username}});
        auto e = a.ws->waitFor("request-sent");
        // A refused request is answered by the same event type with ok set to false, not by a
        // general "error".
        EXPECT_EQ(e.at("ok"), false) << r.name;
        EXPECT_TRUE(e.at("error").is_string()) << r.name;
    }

    // Only the addressee may answer.
    c.ws->send({{"type", "request-respond"}, {"requestId", req.at("id")}, {"action", "accept"}});
    // The refused answer must leave the request open, which the addressee's acceptance below
    // relies on.
    EXPECT_EQ(c.ws->waitFor("request-respond").at("ok"), false);

    b.ws->send({{"type", "request-respond"}, {"requestId", req.at("id")}, {"action", "accept"}});
    auto rr = b.ws->waitFor("request-respond");
    EXPECT_EQ(rr.at("ok"), true);
    EXPECT_EQ(rr.at("action"), "accept");
    EXPECT_EQ(rr.at("fromName"), "fr-a");
    // Both lists are new, so the one entry at index 0 has to be the other person.
    EXPECT_EQ(s(a.ws->waitFor("friend-update").at("friends").as_array().at(0).at("id")), b.acc.id);
    EXPECT_EQ(s(b.ws->waitFor("friend-update").at("friends").as_array().at(0).at("id")), a.acc.id);
    // The snapshot confirms that the friendship was stored, besides being announced.
    EXPECT_EQ(link(a.acc).hello.at("friends").as_array().size(), 1u);

    c.ws->send({{"type", "friend-request"}, {"username", "fr-a"}});
    auto req2 = a.ws->waitFor("friend-request").at("request").as_object();
    a.ws->send({{"type", "request-respond"}, {"requestId", req2.at("id")}, {"action", "reject"}});
    auto rj = a.ws->waitFor("request-respond");
    EXPECT_EQ(rj.at("ok"), true);
    EXPECT_EQ(rj.at("action"), "reject");
    // A rejection changes no friend list, so the one who asked gets no update.
    EXPECT_TRUE(c.ws->collectBeforeMarker("friend-update").empty());
    // An answered request leaves the pending list, whether it was accepted or rejected.
    EXPECT_EQ(link(a.acc).hello.at("pendingRequests").as_array().size(), 0u);
}

TEST_F(Ws, GroupManagementKeepsEveryMembersListRight)
{
    auto o = online("gm-owner");
    auto m = online("gm-member");
    auto n = online("gm-new");
    ASSERT_EQ(server->admin({"create-group", "gm-group", "gm-owner", "gm-member"}), 0);
    const std::string gid = s(o.ws->waitFor("group-created").at("group").at("id"));
    m.ws->waitFor("group-created");

    o.ws->send({{"type", "group-rename"}, {"gid", gid}, {"name", "新群名"}});
    for (auto* u : {&o, &m})
        EXPECT_EQ(u->ws->waitFor("group-renamed").at("group").at("name"), "新群名");
    o.ws->send({{"type", "group-rename"}, {"gid", gid}, {"name", std::string(21, 'x')}});
    EXPECT_TRUE(o.ws->waitFor("error").at("error").is_string());

    // The two are not friends yet; the same command goes through once the request below is
    // accepted.
    o.ws->send({{"type", "group-add-members"}, {"gid", gid}, {"members", json::array{n.acc.id.c_str()}}});
    EXPECT_EQ(o.ws->waitFor("error").at("error"), "只能添加好友为群成员") << "only friends are added";
    o.ws->send({{"type", "friend-request"}, {"username", "gm-new"}});
    const std::string reqId = s(n.ws->waitFor("friend-request").at("request").at("id"));
    n.ws->send({{"type", "request-respond"}, {"requestId", reqId}, {"action", "accept"}});
    // Commands on different links run side by side. Waiting for the update makes sure the
    // friendship exists before the owner tries again.
    o.ws->waitFor("friend-update");
    // An unknown id in the list does not spoil the command: the friend is added and the other
    // entry is left out, which gives 3 members.
    o.ws->send({{"type", "group-add-members"}, {"gid", gid}, {"members", json::array{n.acc.id.c_str(), "unknown-id"}}});
    // The added user gets the event of an accepted application although she never applied, and
    // with it the whole group.
    auto joined = n.ws->waitFor("group-apply-accepted");
    EXPECT_EQ(joined.at("gid"), gid.c_str());
    EXPECT_EQ(strings(joined.at("group").at("members")).size(), 3u);
    // Despite its name this event announces every kind of membership change, here an addition. It
    // carries the full group, so the list can be replaced as a whole.
    auto upd = m.ws->waitFor("group-member-removed");
    EXPECT_EQ(strings(upd.at("group").at("members")), (std::vector<std::string>{o.acc.id, m.acc.id, n.acc.id}));
    EXPECT_EQ(strings(upd.at("group").at("memberNames")),
              (std::vector<std::string>{"gm-owner", "gm-member", "gm-new"}));

    o.ws->send({{"type", "group-remove-member"}, {"gid", gid}, {"userId", n.acc.id}});
    // The person removed gets an event of her own with a reason, while those who stay get the new
    // list.
    auto gone = n.ws->waitFor("group-removed");
    EXPECT_EQ(gone.at("gid"), gid.c_str());
    EXPECT_TRUE(gone.at("error").is_string());
    auto after = m.ws->waitFor("group-member-removed");
    EXPECT_EQ(after.at("userId"), n.acc.id.c_str());
    EXPECT_EQ(strings(after.at("group").at("members")).size(), 2u);

    m.ws->send({{"type", "group-leave"}, {"gid", gid}});
    // Leaving by choice ends with the same event as being removed.
    EXPECT_EQ(m.ws->waitFor("group-removed").at("gid"), gid.c_str());
    auto updates = o.ws->collect("group-member-removed", 800);  // the owner heard of every change so far
    ASSERT_FALSE(updates.empty());
    // Several updates have gathered on this link, one for each change, so only the last shows the
    // final state.
    EXPECT_EQ(strings(updates.back().at("group").at("members")), (std::vector<std::string>{o.acc.id}));
    o.ws->send({{"type", "group-leave"}, {"gid", gid}});
    EXPECT_TRUE(o.ws->waitFor("error").at("error").is_string()) << "the owner dissolves instead";

    o.ws->send({{"type", "group-dissolve"}, {"gid", gid}});
    // Dissolving sends the owner the event that a departing member gets, and the group is gone
    // from the next hello.
    EXPECT_EQ(o.ws->waitFor("group-removed").at("gid"), gid.c_str());
    EXPECT_EQ(link(o.acc).hello.at("groups").as_array().size(), 0u);
}

TEST_F(Ws, JoinFlowAutomaticAndByApproval)
{
    auto o = online("jf-owner");
    auto x = online("jf-applicant");
    auto y = online("jf-applicant2");
    ASSERT_EQ(server->admin({"create-group", "jf-auto", "jf-owner"}), 0);
    const std::string autoGid = s(o.ws->waitFor("group-created").at("group").at("id"));

    x.ws->send({{"type", "group-apply"}, {"gid", autoGid}});
    EXPECT_EQ(x.ws->waitFor("group-apply-sent").at("gid"), autoGid.c_str());
    // The owner is told of the application even though no decision is needed.
    auto req = o.ws->waitFor("group-apply-request").at("apply").as_object();
    EXPECT_EQ(req.at("from"), x.acc.id.c_str());
    EXPECT_EQ(req.at("gid"), autoGid.c_str());
    auto acc = x.ws->waitFor("group-apply-accepted");
    // The applicant is added behind the owner, without any command from the owner in between.
    EXPECT_EQ(strings(acc.at("group").at("members")), (std::vector<std::string>{o.acc.id, x.acc.id}));
    EXPECT_EQ(strings(o.ws->waitFor("group-member-removed").at("group").at("members")).size(), 2u);
    x.ws->send({{"type", "group-apply"}, {"gid", autoGid}});
    EXPECT_EQ(x.ws->waitFor("error").at("error"), "你已经是群成员了");

    ASSERT_EQ(server->admin({"create-group", "jf-closed", "jf-owner"}), 0);
    const std::string gid = s(o.ws->waitFor("group-created").at("group").at("id"));
    // A new group admits applicants at once, as the first one showed. The policy has to change
    // before anyone applies.
    ASSERT_EQ(server->admin({"set-join-policy", gid, "approve"}), 0);
    x.ws->send({{"type", "group-apply"}, {"gid", gid}});
    y.ws->send({{"type", "group-apply"}, {"gid", gid}});
    // Two links' commands run side by side: the requests may come in either order.
    std::string idX, idY;
    for (int i = 0; i < 2; ++i) {
        // Sorting the ids by applicant lets the test approve one and reject the other whatever the
        // order of arrival.
        auto apply = o.ws->waitFor("group-apply-request").at("apply");
        (s(apply.at("from")) == x.acc.id ? idX : idY) = s(apply.at("id"));
    }
    // The applicant is already in the first group, so the list is not empty and back() has an
    // element to return.
    if (s(link(x.acc).hello.at("groups").as_array().back().at("id")) == gid)
        ADD_FAILURE() << "joined without approval";
    // Only the two open applications count; the automatic one above is already settled.
    EXPECT_EQ(link(o.acc).hello.at("groupApplyRequests").as_array().size(), 2u);

    ASSERT_EQ(server->admin({"approve", idX}), 0);
    EXPECT_EQ(x.ws->waitFor("group-apply-accepted").at("gid"), gid.c_str());
    ASSERT_EQ(server->admin({"reject", idY}), 0);
    EXPECT_EQ(y.ws->waitFor("group-apply-rejected").at("gid"), gid.c_str());
    // The admin tool reports a refusal by its exit status, so anything but 0 is right here.
    EXPECT_NE(server->admin({"approve", idY}), 0) << "settled applications stay settled";
}

TEST_F(Ws, MomentsFeedFollowsEveryChange)
{
    auto a = online("mo-a");
    auto b = online("mo-b");
    // Posting goes through HTTP, but the new feed reaches everyone over the live link.
    auto r = post(*server, "/api/moment-post", {{"token", a.acc.token}, {"text", "first"}, {"images", json::array{}}});
    ASSERT_EQ(r.status, 200);
    const std::string mid = s(r.obj().at("moment").at("id"));
    for (auto* u : {&a, &b})
        EXPECT_EQ(u->ws->waitFor("moments").at("moments").as_array().at(0).at("id"), mid.c_str());
    EXPECT_EQ(link(b.acc).hello.at("moments").as_array().at(0).at("id"), mid.c_str()) << "the snapshot has the feed";

    // Each action sends the whole feed again. The author takes one event per action, which keeps
    // the checks in step with the commands.
    b.ws->send({{"type", "moment-like"}, {"mid", mid}});
    EXPECT_EQ(strings(a.ws->waitFor("moments").at("moments").as_array().at(0).at("likes")),
              std::vector<std::string>{b.acc.id});
    b.ws->send({{"type", "moment-comment"}, {"mid", mid}, {"text", " 好 "}});
    auto c = a.ws->waitFor("moments").at("moments").as_array().at(0).at("comments").as_array().at(0);
    // The comment was sent with blanks around it and is stored trimmed.
    EXPECT_EQ(c.at("text"), "好");
    EXPECT_EQ(c.at("authorName"), "mo-b");
    b.ws->send({{"type", "moment-like"}, {"mid", mid}});
    EXPECT_TRUE(a.ws->waitFor("moments").at("moments").as_array().at(0).at("likes").as_array().empty())
        << "a second like takes it back";

    b.ws->send({{"type", "moment-delete"}, {"mid", mid}});
    EXPECT_EQ(b.ws->waitFor("error").at("error"), "只能删除自己的动态");
    a.ws->send({{"type", "moment-delete"}, {"mid", mid}});
    // The refusal was awaited first, so the feeds caused by this user's own likes and comment are
    // already behind. This one has to be the feed after the deletion.
    const auto feed = b.ws->waitFor("moments");  // kept: the loop walks an array inside it
    for (const auto& m : feed.at("moments").as_array())
        EXPECT_NE(m.at("id"), mid.c_str());
}

// Who may do what: each row sends one command and expects either its success event or "error".
TEST_F(Ws, AuthorisationMatrix)
{
    auto admin = online("az-admin");
    ASSERT_EQ(server->admin({"set-role", "az-admin", "admin"}), 0);
    // The open link gets a second hello, so the new rights show without logging in again.
    EXPECT_EQ(admin.ws->waitFor("hello").at("isAdmin"), true) << "a role change refreshes the snapshot";
    auto owner = online("az-owner");
    auto member = online("az-member");
    auto outsider = online("az-outsider");
    ASSERT_EQ(server->admin({"create-group", "az-group", "az-owner", "az-member"}), 0);
    const std::string gid = s(owner.ws->waitFor("group-created").at("group").at("id"));
    // The creation event is taken here, before the rows begin.
    member.ws->waitFor("group-created");
    owner.ws->send({{"type", "global"}, {"content", "owner says"}});
    // The id is needed by the row in which an admin tries to recall someone else's message.
    const std::string ownerMsg = s(owner.ws->waitFor("global").at("id"));

    // The rows run in order on the same group and hall. For an action tried both ways the refused
    // row comes first, so that the event of the allowed one cannot be taken for its success.
    // Clearing the hall is last because the recall row needs its message to exist.
    struct Row {
        const char* who;
        Online* as;
        json::object cmd;
        const char* success;  // event type on success
        bool allowed;
    } rows[] = {
        {"user announces", &member, {{"type", "announce"}, {"content", "x"}}, "announcement-update", false},
        {"admin announces", &admin, {{"type", "announce"}, {"content", "公告"}}, "announcement-update", true},
        {"user clears hall", &member, {{"type", "clear-hall"}}, "hall-cleared", false},
        {"outsider posts in group", &outsider, {{"type", "group"}, {"gid", gid}, {"content", "x"}}, "group", false},
        {"member posts in group", &member, {{"type", "group"}, {"gid", gid}, {"content", "x"}}, "group", true},
        {"member renames group",
         &member,
         {{"type", "group-rename"}, {"gid", gid}, {"name", "y"}},
         "group-renamed",
         false},
        {"member adds members",
         &member,
         {{"type", "group-add-members"}, {"gid", gid}, {"members", json::array{outsider.acc.id.c_str()}}},
         "group-apply-accepted",
         false},
        {"member removes member",
         &member,
         {{"type", "group-remove-member"}, {"gid", gid}, {"userId", owner.acc.id}},
         "group-removed",
         false},
        {"member dissolves group", &member, {{"type", "group-dissolve"}, {"gid", gid}}, "group-removed", false},
        {"outsider leaves group", &outsider, {{"type", "group-leave"}, {"gid", gid}}, "group-removed", false},
        {"admin recalls another's message",
         &admin,
         {{"type", "recall"}, {"room", "global"}, {"id", ownerMsg}},
         "recalled",
         false},
        {"owner renames group",
         &owner,
         {{"type", "group-rename"}, {"gid", gid}, {"name", "renamed"}},
         "group-renamed",
         true},
        {"admin clears hall", &admin, {{"type", "clear-hall"}}, "hall-cleared", true},
    };
    for (auto& r : rows) {
        r.as->ws->send(r.cmd);
        auto e = r.as->ws->next(3000);
        // Other events, such as presence or another row's result, may arrive in between and are
        // passed over until one of the two possible answers comes.
        while (e && e->at("type") != "error" && e->at("type") != r.success)
            e = r.as->ws->next(3000);
        // Without an answer there is no event to read, so the test stops here.
        ASSERT_TRUE(e) << r.who << ": no answer";
        EXPECT_EQ(s(e->at("type")), r.allowed ? r.success : "error") << r.who;
    }
    // The text in the snapshot shows two things: the admin's announcement was stored, and the
    // refused one did not replace it.
    EXPECT_EQ(link(member.acc).hello.at("announcement"), "公告");
}

TEST_F(Ws, BanAndKickEndTheLogin)
{
    auto v = online("bk-victim");
    auto w = online("bk-watcher");
    ASSERT_EQ(server->admin({"kick", "bk-watcher"}), 0);
    EXPECT_TRUE(w.ws->waitFor("kicked").at("error").is_string());
    // The reason is sent before the link is closed, so the client can show why.
    EXPECT_TRUE(w.ws->closedWithin(3000));
    // Closing the link alone would let the client come straight back with its old token, so that
    // is tried here.
    WsClient again(*server);
    again.send({{"type", "auth"}, {"token", w.acc.token}});
    again.waitFor("error");
    EXPECT_TRUE(again.closedWithin(3000)) << "kick revokes the token";

    ASSERT_EQ(server->admin({"ban", "bk-victim"}), 0);
    EXPECT_EQ(v.ws->waitFor("banned").at("error"), "账号已被封禁");
    EXPECT_TRUE(v.ws->closedWithin(3000));
    auto login = post(*server, "/api/login", {{"username", "bk-victim"}, {"password", "secret123"}});
    // The password is correct, so the status comes from the ban and not from a failed login.
    EXPECT_EQ(login.status, 403);
    ASSERT_EQ(server->admin({"unban", "bk-victim"}), 0);
    // Lifting the ban is enough: the account and its password are unchanged.
    EXPECT_EQ(post(*server, "/api/login", {{"username", "bk-victim"}, {"password", "secret123"}}).status, 200);
}

TEST_F(Ws, BadFramesNeverHurtTheServer)
{
    auto a = online("bad-a");
    // The frames go from text that is no JSON, through JSON that is no object, to objects with an
    // unknown type, wrong field types or missing fields. The first is the plain heartbeat text
    // used by the idle test below.
    for (const char* junk : {"ping", "{not json", "[1,2,3]", "42", "{\"type\":5}", "{\"type\":\"no-such-command\"}",
                             "{\"type\":\"dm\",\"to\":7,\"content\":[1]}", "{\"type\":\"recall\"}",
                             "{\"type\":\"group-add-members\",\"gid\":\"x\",\"members\":\"nope\"}"})
        a.ws->sendText(junk);
    a.ws->send({{"type", "global"}, {"content", "still here"}});
    EXPECT_EQ(a.ws->waitFor("global").at("content"), "still here") << "the link survives malformed frames";

    auto big = online("bad-big");
    // The text is valid JSON of a known type, so only its size, about 200 KiB, can end the link.
    big.ws->sendText("{\"type\":\"global\",\"content\":\"" + std::string(200 * 1024, 'x') + "\"}");
    EXPECT_TRUE(big.ws->closedWithin(5000)) << "an oversize frame ends that link";

    // A new account and link show that the process itself is still serving after the other link
    // was cut.
    auto after = online("bad-after");
    after.ws->send({{"type", "global"}, {"content", "server fine"}});
    EXPECT_EQ(after.ws->waitFor("global").at("content"), "server fine");
}

TEST_F(Ws, FloodsAreThrottledPerUser)
{
    // Every command is answered, by its echo or by the refusal: all 30 answers are awaited, not
    // a count within a fixed time. A burst of 20 goes through, and the budget grows by 5 a
    // second: the time the flood took (as seen here, longer than the server's) bounds how many
    // more may have gone through, so a slow machine cannot fail the count.
    auto a = online("flood-a");
    // The clock starts before the first command, so the measured time cannot be shorter than the
    // time in which the budget grew.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i)
        a.ws->send({{"type", "global"}, {"content", "spam " + std::to_string(i)}});
    std::size_t echoed = 0, refused = 0;
    while (echoed + refused < 30) {
        // The long wait is for one answer, not for the whole flood. If none comes, the assertion
        // below ends the loop.
        auto o = a.ws->next(20000);
        ASSERT_TRUE(o) << "answer " << echoed + refused;
        if (o->at("type") == "global") {
            ++echoed;
        } else if (o->at("type") == "error") {
            EXPECT_EQ(o->at("error"), "操作太频繁，请稍后再试");
            ++refused;
        }  // other events (presence) are not answers
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(echoed, 19u) << "a burst of about 20 gets through";
    // If the flood took one second, at most 20 + 5 + 1 = 26 echoes are allowed. The extra one
    // covers rounding.
    EXPECT_LE(double(echoed), 20 + 5 * seconds + 1) << "after " << seconds << " s";
}

TEST(WsIdle, SilentLinksAreClosedAndHeartbeatsKeepThemOpen)
{
    // This test needs its own server, as a limit of 2 seconds would cut the quiet links of the
    // other tests.
    ServerProcess server({"--idle-timeout", "2"});
    auto acc = registerUser(server, "idle-user");
    WsClient silent(server);
    WsClient beating(server);
    beating.auth(acc.token);
    // Both links log in with the same token, so they differ only in whether they send anything.
    silent.auth(acc.token);
    bool beatingClosed = false;
    // Four rounds of 0.9 seconds make 3.6, well past the limit, while the gap between two
    // heartbeats stays below it.
    for (int i = 0; i < 4 && !beatingClosed; ++i) {
        beating.sendText("ping");
        // The check also serves as the pause between heartbeats, and a close during it ends the
        // loop early.
        beatingClosed = beating.closedWithin(900);
    }
    EXPECT_FALSE(beatingClosed);
    // The silent link has been quiet for longer than the limit by now; the 3 seconds are only
    // slack.
    EXPECT_TRUE(silent.closedWithin(3000));
}

TEST(WsDurability, EchoedMessageSurvivesSigkill)
{
    ServerProcess server;
    auto acc = registerUser(server, "durable");
    std::string id;
    {
        WsClient c(server);
        c.auth(acc.token);
        c.send({{"type", "global"}, {"content", "keep me"}});
        id = std::string(c.waitFor("global").at("id").as_string());
        // The kill follows the echo directly, and SIGKILL leaves no chance to write anything on
        // the way out. The message must therefore be stored before its echo is sent.
        server.kill9();
    }
    server.start();
    // The first link died with the process. Logging in with the old token shows that the login
    // outlived the kill as well.
    WsClient c(server);
    auto hello = c.auth(acc.token);
    const auto& msgs = hello.at("globalMsgs").as_array();
    ASSERT_FALSE(msgs.empty());
    // The id must match too, so the message is the stored original and not a new one with the same
    // text.
    EXPECT_EQ(msgs.back().at("id"), id.c_str());
    EXPECT_EQ(msgs.back().at("content"), "keep me");
}
