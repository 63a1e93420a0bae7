// Rooms beyond the hello, on the real server: paging back through history, read marks shared
// by a user's links, and a group owner answering join applications in the app.
#include "server_kit.h"
#include "util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace kit;
namespace json = boost::json;

namespace {

// Adds nothing to the shared fixture but a suite name. The byte bound test further down stands
// apart, because it needs a server started with its own option.
class Rooms : public SharedServerTest { };

// Used both for commands and for the expected "room" in replies. JSON objects compare by their
// members, so the order of the keys does not matter.
json::object room(const std::string& type, const std::string& id)
{
    return {{"type", type}, {"id", id}};
}

// Every frame up to and including the first of this type.
std::vector<json::object> framesUntil(WsClient& ws, const std::string& type)
{
    // Keeps the frames in order of arrival, which lets a test show that something did not come
    // before a known reply. The wait applies to each frame and not to the whole loop. Running dry
    // records a failure but does not end the test: the caller gets what was seen so far.
    std::vector<json::object> seen;
    while (auto f = ws.next(3000)) {
        seen.push_back(*f);
        if (f->at("type") == type.c_str())
            return seen;
    }
    ADD_FAILURE() << "no \"" << type << "\" event arrived";
    return seen;
}

// Meant for the frames framesUntil() collected. A frame without "type" makes at() throw.
bool anyOfType(const std::vector<json::object>& frames, const char* type)
{
    return std::any_of(frames.begin(), frames.end(), [&](const json::object& f) { return f.at("type") == type; });
}

std::vector<std::string> ids(const json::array& msgs)
{
    std::vector<std::string> out;
    for (const auto& m : msgs)
        out.push_back(s(m.at("id")));
    return out;
}

}  // namespace

TEST_F(Rooms, HelloNamesTheExtensions)
{
    auto a = online("rooms-features");
    const auto features = strings(a.hello.at("features"));
    for (const char* f : {"client-ids", "read-marks", "history", "apply-respond"})
        EXPECT_TRUE(contains(features, f)) << f;
    // A new account has read nothing, yet the key is there as an object, so a client need not
    // treat a missing one apart.
    EXPECT_TRUE(a.hello.at("readMarks").is_object());
}

// A thousand messages, many sharing a millisecond: paging back from the newest hands out each
// exactly once, in the order the hello lists them, and a recalled one stays recalled.
TEST_F(Rooms, HistoryPagesThroughAGroupWithoutGapsOrRepeats)
{
    auto owner = online("hist-owner");
    auto member = online("hist-member");
    auto outsider = online("hist-outsider");
    const std::string gid = createGroup("hist-group", {&owner, &member});

    // What a room is ordered by: the time first, then the id among messages of the same
    // millisecond.
    struct Sent {
        std::int64_t time;
        std::string id;
    };
    std::vector<Sent> expected;
    std::string recalled;
    {
        std::vector<hsrv::MessageRec> batch;
        // An hour back keeps the seeded messages in the past. With i / 4 they cover 250
        // milliseconds, base to base + 249.
        const std::int64_t base = hsrv::nowMs() - 3'600'000;
        for (int i = 0; i < 1000; ++i) {
            hsrv::MessageRec m;
            m.id = hsrv::randomId('m', 16);
            m.kind = "group";
            m.gid = gid;
            m.fromId = i % 3 ? owner.acc.id : member.acc.id;
            m.content = "history " + std::to_string(i);
            m.time = base + i / 4;  // four to a millisecond
            batch.push_back(m);
            expected.push_back({m.time, m.id});
        }
        server->openStore()->addMessages(batch);
        // 500 % 3 is 2, so this message is the owner's, and the owner's link can recall it below
        // as its sender.
        recalled = batch[500].id;  // from the owner
    }
    // The ids are random, so within a millisecond the order of creation is not the room's order.
    // The expected list has to be sorted the way the server lists messages.
    std::sort(expected.begin(), expected.end(),
              [](const Sent& x, const Sent& y) { return std::tie(x.time, x.id) < std::tie(y.time, y.id); });
    owner.ws->send({{"type", "recall"}, {"id", recalled}});
    // The member pages through the history, so it must have heard of the recall before it asks for
    // the first page.
    EXPECT_EQ(member.ws->waitFor("recalled").at("id"), recalled.c_str());
    std::vector<std::string> want;
    for (const auto& e : expected)
        if (e.id != recalled)
            want.push_back(e.id);

    std::vector<std::string> got;
    std::optional<std::string> before;
    json::array newestPage;
    // 999 messages at 100 a page take 10 pages. The bound of 20 ends the loop if the server never
    // stops saying there is more.
    for (int page = 0; page < 20; ++page) {
        json::object cmd{{"type", "history"}, {"room", room("group", gid)}, {"limit", 100}};
        if (before)
            cmd["before"] = *before;
        member.ws->send(cmd);
        auto h = member.ws->waitFor("history");
        EXPECT_EQ(h.at("room"), room("group", gid));
        // The reply repeats "before" when the request had one and leaves it out otherwise, so a
        // client can match a page to its question.
        EXPECT_EQ(h.contains("before"), before.has_value());
        if (before) {
            EXPECT_EQ(h.at("before"), before->c_str());
        }
        const auto& msgs = h.at("messages").as_array();
        EXPECT_LE(msgs.size(), 100u);
        if (page == 0)
            newestPage = msgs;
        auto pageIds = ids(msgs);
        // Pages arrive newest first, while each page lists its messages oldest first. Putting each
        // in front of the last keeps the whole list oldest first.
        got.insert(got.begin(), pageIds.begin(), pageIds.end());
        if (!h.at("more").as_bool())
            break;
        // An empty page that promises more would leave no message to continue from, and front()
        // needs one.
        ASSERT_FALSE(msgs.empty());
        // The oldest message of this page is the next cursor. The next page ends just before it,
        // so it is not handed out twice.
        before = s(msgs.front().at("id"));
    }
    // 1,000 seeded messages less the recalled one.
    EXPECT_EQ(got.size(), 999u);
    EXPECT_EQ(got, want) << "every message once, oldest first";

    // The newest page is what the hello carries, message for message.
    auto again = link(member.acc);
    const auto& helloMsgs = again.hello.at("groupMsgs").at(gid).as_array();
    // The range below counts back from the end of the hello's list, so that list must be at least
    // as long as the page.
    ASSERT_GE(helloMsgs.size(), newestPage.size());
    EXPECT_EQ(json::array(helloMsgs.end() - static_cast<std::ptrdiff_t>(newestPage.size()), helloMsgs.end()),
              newestPage);

    // The page size: 50 when not given, and kept within 1..100.
    const std::pair<json::value, std::size_t> sizes[] = {{nullptr, 50}, {1000, 100}, {0, 1}};
    // Null leaves "limit" out and gives 50. A limit of 1000 is cut to 100, and 0 is raised to 1.
    for (const auto& [limit, size] : sizes) {
        json::object cmd{{"type", "history"}, {"room", room("group", gid)}};
        if (!limit.is_null())
            cmd["limit"] = limit;
        again.ws->send(cmd);
        auto h = again.ws->waitFor("history");
        EXPECT_EQ(h.at("messages").as_array().size(), size) << json::serialize(limit);
        // The largest page holds 100 of 999 messages, so there is more in each case.
        EXPECT_TRUE(h.at("more").as_bool());
    }

    // Only rooms the user may read now, from messages of that room.
    struct Case {
        const char* what;
        // The link that asks matters: the outsider is not in the group but may read the hall,
        // while `again` is a member's link. Where a room may be read, the refusal therefore comes
        // from the message named in "before".
        Online* who;
        json::object cmd;
        const char* error;
    } refused[] = {
        {"a group of others", &outsider, {{"type", "history"}, {"room", room("group", gid)}}, "你不是该群成员"},
        {"a message of another room",
         &outsider,
         {{"type", "history"}, {"room", room("global", "")}, {"before", want.back()}},
         "消息不存在或已撤回"},
        {"no such kind of room", &outsider, {{"type", "history"}, {"room", room("moments", "")}}, "会话不存在"},
        {"a recalled message",
         &again,
         {{"type", "history"}, {"room", room("group", gid)}, {"before", recalled}},
         "消息不存在或已撤回"},
    };
    for (const auto& c : refused) {
        c.who->ws->send(c.cmd);
        EXPECT_EQ(c.who->ws->waitFor("error").at("error"), c.error) << c.what;
    }
    // The same outsider is served when it asks without a foreign cursor, so the refusals above are
    // not about the account.
    outsider.ws->send({{"type", "history"}, {"room", room("global", "")}});
    EXPECT_TRUE(outsider.ws->waitFor("history").at("messages").is_array()) << "the hall is everyone's";
}

// A page that would pass the history byte bound is cut short and says there is more.
TEST(RoomsBounded, HistoryPagesStayWithinTheByteBound)
{
    // The bound is a start option, so this test runs a server of its own and leaves the shared one
    // with its settings.
    ServerProcess server({"--hello-history-bytes", "3000"});
    auto acc = registerUser(server, "bounded-writer");
    WsClient ws(server);
    ws.auth(acc.token);
    std::vector<std::pair<std::int64_t, std::string>> sent;
    for (int i = 0; i < 12; ++i) {
        // Each text is at least 601 characters, so five messages already pass 3,000 bytes. A page
        // holds four at most, and the 12 messages need three pages or more.
        ws.send({{"type", "global"}, {"content", std::to_string(i) + std::string(600, 'x')}});
        auto echo = ws.waitFor("global");
        sent.emplace_back(echo.at("time").to_number<std::int64_t>(), s(echo.at("id")));
    }
    std::sort(sent.begin(), sent.end());  // a room's order: by time, then id
    std::vector<std::string> got;
    std::optional<std::string> before;
    // Each page holds at least one message, as asserted below, so 12 pages are enough for 12
    // messages.
    for (int page = 0; page < 12; ++page) {
        json::object cmd{{"type", "history"}, {"room", room("global", "")}, {"limit", 12}};
        if (before)
            cmd["before"] = *before;
        ws.send(cmd);
        auto h = ws.waitFor("history");
        const auto& msgs = h.at("messages").as_array();
        ASSERT_FALSE(msgs.empty());
        std::size_t bytes = 0;
        // The extra byte stands for the comma between array elements. It is counted for the last
        // message too, so the sum is never below what the elements and their commas take.
        for (const auto& m : msgs)
            bytes += json::serialize(m).size() + 1;
        EXPECT_LE(bytes, 3000u);
        // The request allows 12 and as many exist at first, so a shorter page shows that the byte
        // bound cut it.
        EXPECT_LT(msgs.size(), 12u);
        auto pageIds = ids(msgs);
        got.insert(got.begin(), pageIds.begin(), pageIds.end());
        if (!h.at("more").as_bool())
            break;
        before = s(msgs.front().at("id"));
    }
    // The loop below indexes both lists, so their lengths must agree first.
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(got[i], sent[i].second) << i;
}

TEST_F(Rooms, ReadMarksMoveForwardAndReachTheUsersOtherLinks)
{
    auto reader = online("mark-reader");
    // A second link of the same account. It listens for the marks the first one sets.
    auto second = link(reader.acc);
    auto peer = online("mark-peer");
    std::vector<std::string> dms;
    for (const char* text : {"one", "two", "three"}) {
        peer.ws->send({{"type", "dm"}, {"to", reader.acc.id}, {"content", text}});
        dms.push_back(s(peer.ws->waitFor("dm").at("id")));
    }
    peer.ws->send({{"type", "global"}, {"content", "hall"}});
    const std::string hall = s(peer.ws->waitFor("global").at("id"));
    // Marks are keyed from the reader's side: the conversation is named by the other user's id.
    const std::string key = "dm:" + peer.acc.id;
    // Only sends. The reading link gets no "read-marks" event for its own mark, so there is
    // nothing to wait for here; the tests watch the second link instead.
    auto read = [&](const json::object& r, const std::string& upTo) {
        reader.ws->send({{"type", "read"}, {"room", r}, {"upTo", upTo}});
    };

    read(room("dm", peer.acc.id), dms[1]);
    auto marks = second.ws->waitFor("read-marks");
    EXPECT_EQ(marks.at("marks"), (json::object{{key, dms[1]}}));
    // Not back to the link that read: a reply it asks for next comes first.
    reader.ws->send({{"type", "history"}, {"room", room("dm", peer.acc.id)}, {"limit", 1}});
    EXPECT_FALSE(anyOfType(framesUntil(*reader.ws, "history"), "read-marks"));

    // An older mark changes nothing; the next newer one is the next the other link hears of.
    read(room("dm", peer.acc.id), dms[0]);
    // Both marks are sent before anything is read back. Had the step back to dms[0] been
    // announced, it would reach the second link first and fail the comparison with dms[2].
    read(room("dm", peer.acc.id), dms[2]);
    EXPECT_EQ(second.ws->waitFor("read-marks").at("marks"), (json::object{{key, dms[2]}}));
    read(room("global", ""), hall);
    // The event names just the room that changed: the conversation's mark, already set, is not
    // repeated.
    EXPECT_EQ(second.ws->waitFor("read-marks").at("marks"), (json::object{{"global", hall}}));

    // The next login starts from them; the peer's own marks are the peer's.
    auto later = link(reader.acc);
    // A hello, unlike the event, lists the marks of all rooms together.
    EXPECT_EQ(later.hello.at("readMarks"), (json::object{{key, dms[2]}, {"global", hall}}));
    EXPECT_EQ(link(peer.acc).hello.at("readMarks"), json::object{});

    // A group's mark, kept while the user is in the group; a group left leaves the hello's marks.
    const std::string left = createGroup("mark-left", {&peer, &reader});
    second.ws->waitFor("group-created");
    peer.ws->send({{"type", "group"}, {"gid", left}, {"content", "in the group"}});
    const std::string inGroup = s(peer.ws->waitFor("group").at("id"));
    read(room("group", left), inGroup);
    EXPECT_EQ(second.ws->waitFor("read-marks").at("marks"), (json::object{{"group:" + left, inGroup}}));
    EXPECT_TRUE(link(reader.acc).hello.at("readMarks").as_object().contains("group:" + left));
    reader.ws->send({{"type", "group-leave"}, {"gid", left}});
    // The leave is sent over one link and the check below logs in over another. Waiting for this
    // event makes sure the leave was handled first.
    second.ws->waitFor("group-removed");
    // An exact comparison: the group's mark is gone, and the other two are untouched.
    EXPECT_EQ(link(reader.acc).hello.at("readMarks"), (json::object{{key, dms[2]}, {"global", hall}}));

    // Refused: a message of another room, a room not the user's, an unknown message.
    auto outsider = online("mark-outsider");
    const std::string gid = createGroup("mark-group", {&peer});
    // In the second case the room means the outsider's own conversation with the reader. dms[0] is
    // not in it, so the answer is the one for a message of another room and gives nothing away
    // about whose it is.
    struct Case {
        const char* what;
        json::object room;
        std::string upTo;
        const char* error;
    } refused[] = {
        {"the hall's message as a dm's", room("dm", peer.acc.id), hall, "消息不存在或已撤回"},
        {"someone else's conversation", room("dm", reader.acc.id), dms[0], "消息不存在或已撤回"},
        {"a group of others", room("group", gid), dms[0], "你不是该群成员"},
        {"no such message", room("global", ""), "m-none", "消息不存在或已撤回"},
    };
    for (const auto& c : refused) {
        outsider.ws->send({{"type", "read"}, {"room", c.room}, {"upTo", c.upTo}});
        EXPECT_EQ(outsider.ws->waitFor("error").at("error"), c.error) << c.what;
    }
}

// A mark keeps its place when its message is recalled: the hello names the newest message before
// it, so the client counts only what came after; a mark older than every message stays as it is.
TEST_F(Rooms, ReadMarkOfARecalledMessageKeepsItsPlace)
{
    auto reader = online("recall-reader");
    auto peer = online("recall-peer");
    std::vector<std::string> dms;
    // The fourth message is neither read nor recalled. It remains as the one message newer than
    // the mark.
    for (const char* text : {"one", "two", "three", "four"}) {
        peer.ws->send({{"type", "dm"}, {"to", reader.acc.id}, {"content", text}});
        dms.push_back(s(peer.ws->waitFor("dm").at("id")));
    }
    const std::string key = "dm:" + peer.acc.id;
    auto second = link(reader.acc);
    reader.ws->send({{"type", "read"}, {"room", room("dm", peer.acc.id)}, {"upTo", dms[2]}});
    // Its event on the second link shows that the mark is set before the recalls begin on the
    // peer's link.
    second.ws->waitFor("read-marks");

    // Waits for the sender's own "recalled" event, so the login that follows each call sees the
    // recall done.
    auto recall = [&](const std::string& id) {
        peer.ws->send({{"type", "recall"}, {"room", "dm"}, {"id", id}, {"to", reader.acc.id}});
        peer.ws->waitFor("recalled");
    };
    recall(dms[2]);
    EXPECT_EQ(link(reader.acc).hello.at("readMarks"), (json::object{{key, dms[1]}})) << "the one before it";
    recall(dms[1]);
    recall(dms[0]);
    EXPECT_EQ(link(reader.acc).hello.at("readMarks"), (json::object{{key, dms[2]}}))
        << "nothing before it: every message there is newer, and the mark is left as it was";
}

TEST_F(Rooms, OwnerAnswersJoinApplicationsFromTheApp)
{
    auto owner = online("answer-owner");
    // A second link of the owner, to check that applications and answers reach all the owner's
    // links and that either can answer.
    auto ownerSecond = link(owner.acc);
    auto accepted = online("answer-yes");
    auto rejected = online("answer-no");
    const std::string gid = createGroup("answer-group", {&owner});
    ownerSecond.ws->waitFor("group-created");
    // Under this policy an application waits for the owner's answer, which is what the rest of the
    // test works on.
    ASSERT_EQ(server->admin({"set-join-policy", gid, "approve"}), 0);
    std::string ridYes, ridNo;
    const std::pair<Online*, std::string*> applicants[] = {{&accepted, &ridYes}, {&rejected, &ridNo}};
    for (const auto& [who, rid] : applicants) {
        // One applicant at a time: the request the owner receives next is then this applicant's,
        // and its id is stored through the pointer paired with the link.
        who->ws->send({{"type", "group-apply"}, {"gid", gid}});
        *rid = s(owner.ws->waitFor("group-apply-request").at("apply").at("id"));
        ownerSecond.ws->waitFor("group-apply-request");
    }

    // Only the owner answers, with a known action.
    accepted.ws->send({{"type", "group-apply-respond"}, {"rid", ridYes}, {"action", "accept"}});
    // The refused attempts, here and with the unknown action, do not use up the application: the
    // owner can still accept it below.
    EXPECT_EQ(accepted.ws->waitFor("error").at("error"), "只有群主可以处理入群申请");
    owner.ws->send({{"type", "group-apply-respond"}, {"rid", ridYes}, {"action", "maybe"}});
    EXPECT_EQ(owner.ws->waitFor("error").at("error"), "无效的操作");

    owner.ws->send({{"type", "group-apply-respond"}, {"rid", ridYes}, {"action", "accept"}});
    auto joined = accepted.ws->waitFor("group-apply-accepted");
    EXPECT_EQ(joined.at("gid"), gid.c_str());
    EXPECT_TRUE(contains(strings(joined.at("group").at("members")), accepted.acc.id));
    // Answered from the owner's other link, while the first answer came from `owner`.
    ownerSecond.ws->send({{"type", "group-apply-respond"}, {"rid", ridNo}, {"action", "reject"}});
    EXPECT_EQ(rejected.ws->waitFor("group-apply-rejected").at("gid"), gid.c_str());
    // Both links hear of both answers in the order they were given, including the link that
    // answered. Read marks differ: they skip the link that sent them.
    for (auto* ws : {owner.ws.get(), ownerSecond.ws.get()}) {
        EXPECT_EQ(ws->waitFor("group-apply-handled").at("rid"), ridYes.c_str());
        EXPECT_EQ(ws->waitFor("group-apply-handled").at("rid"), ridNo.c_str());
    }

    // Answered once: a second answer is refused and changes nothing.
    owner.ws->send({{"type", "group-apply-respond"}, {"rid", ridNo}, {"action", "accept"}});
    // Tries to turn the rejection into an acceptance. The refusal alone does not prove that
    // nothing changed, so the new logins below check both sides.
    EXPECT_EQ(owner.ws->waitFor("error").at("error"), "该申请已处理");
    // A new login of the owner has nothing left to answer: accepted and rejected applications are
    // both off the list.
    EXPECT_TRUE(link(owner.acc).hello.at("groupApplyRequests").as_array().empty());
    auto again = link(rejected.acc);
    for (const auto& g : again.hello.at("groups").as_array())
        EXPECT_NE(g.at("id"), gid.c_str()) << "the rejected applicant is not in the group";
}
