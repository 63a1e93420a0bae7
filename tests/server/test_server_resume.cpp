// A hello that resumes: a client names the newest message it holds per room and gets only what
// it lacks, what was recalled meanwhile, and where holes are; on the real server.
#include "server_kit.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace kit;
namespace json = boost::json;

namespace {

// The one helper is static because a test calls it with different accounts and resume values; each
// call logs in afresh, so a test can compare a full hello with a resumed one for the same account.
class Resume : public SharedServerTest {
protected:
    // A new link of the account whose "auth" carries `resume` (any JSON); its hello.
    static json::object helloWith(const Account& acc, const json::value& resume, std::unique_ptr<WsClient>* keep = {})
    {
        // The "auth" frame is built by hand here so that "resume" can be put into it, whatever its
        // shape, malformed values included.
        auto ws = std::make_unique<WsClient>(*server);
        json::object auth{{"type", "auth"}, {"token", acc.token}};
        // Null stands for a client without a cache: the key is left out altogether, and the hello
        // that comes back is the full one the tests compare with.
        if (!resume.is_null())
            auth["resume"] = resume;
        ws->send(auth);
        // A full hello may carry thousands of messages (the first test seeds 5,500), hence the
        // long limit.
        auto hello = ws->waitFor("hello", 30000);
        // Without `keep` the link is destroyed on return. A test that must still hear events on it
        // afterwards takes it over here.
        if (keep)
            *keep = std::move(ws);
        return hello;
    }
};

// Builds a record to be put straight into the store, without a link sending it. A dm sets `to`, a
// group message sets `gid`, and a hall message leaves both empty. The id is random, so a caller
// that needs it reads it back from the record.
hsrv::MessageRec stored(const std::string& kind, const std::string& from, std::int64_t time, const std::string& to = {},
                        const std::string& gid = {})
{
    hsrv::MessageRec m;
    m.id = hsrv::randomId('m', 16);
    m.kind = kind;
    m.fromId = from;
    m.toId = to;
    m.gid = gid;
    m.time = time;
    // The time at the end makes the texts differ, and the length counts: the first test compares
    // the sizes of whole hellos.
    m.content = "a message of some ordinary length, as people write them in a chat room " + std::to_string(time);
    return m;
}

// Keeps the order of the array, so comparing the result with a list checks order as well as
// content. A value that is not an array throws and fails the test.
std::vector<std::string> ids(const json::value& msgs)
{
    std::vector<std::string> out;
    for (const auto& m : msgs.as_array())
        out.push_back(s(m.at("id")));
    return out;
}

// The id goes along with the time because several messages of a room can share a millisecond.
json::object pointOf(const json::object& msg)
{
    return {{"time", msg.at("time")}, {"id", msg.at("id")}};
}

// Every room a hello carries messages of, by room key, at its newest message: what a client that
// cached this hello would send.
json::object pointsOf(const json::object& hello, const std::string& self)
{
    json::object points;
    // Messages are listed oldest first, so back() is the newest. An empty hall gets no entry, as
    // there is no message to point at.
    if (const auto& hall = hello.at("globalMsgs").as_array(); !hall.empty())
        points["global"] = pointOf(hall.back().as_object());
    // A group is listed even when it has no messages, so empty ones must be skipped: back() needs
    // at least one element.
    for (const auto& [gid, msgs] : hello.at("groupMsgs").as_object())
        if (!msgs.as_array().empty())
            points["group:" + std::string(gid)] = pointOf(msgs.as_array().back().as_object());
    // The hello's key for a conversation is turned into the other user's id as seen from `self`.
    // There is no check for an empty list, so this needs a hello that lists a conversation only
    // with messages in it; the tests here pass full hellos.
    for (const auto& [key, msgs] : hello.at("dmRooms").as_object())
        points["dm:" + std::string(hsrv::dmPeer(key, self))] = pointOf(msgs.as_array().back().as_object());
    return points;
}

// Adds up the hall, the groups and the conversations, so that a message carried in the wrong room
// also shows in the total.
std::size_t messageCount(const json::object& hello)
{
    std::size_t n = hello.at("globalMsgs").as_array().size();
    for (const auto& [k, msgs] : hello.at("groupMsgs").as_object())
        n += msgs.as_array().size();
    for (const auto& [k, msgs] : hello.at("dmRooms").as_object())
        n += msgs.as_array().size();
    return n;
}

}  // namespace

// A large account (a full hall, 20 conversations and 5 groups of 200 messages) reconnects after
// one new group message: its hello carries that message alone, and a small fraction of the bytes.
TEST_F(Resume, AfterOneNewMessageTheHelloCarriesThatMessageOnly)
{
    auto me = online("resume-big");
    auto other = online("resume-big-o");
    std::vector<std::string> gids;
    for (int g = 0; g < 5; ++g)
        gids.push_back(createGroup("resume-g" + std::to_string(g), {&me, &other}));
    {
        auto store = server->openStore();
        std::vector<hsrv::MessageRec> batch;
        // An hour back leaves room for 5,500 messages one millisecond apart: the last is 5.5
        // seconds after the start and still far older than the live message sent below. As ++t
        // never repeats, time alone orders them.
        std::int64_t t = hsrv::nowMs() - 3'600'000;
        for (int i = 0; i < 500; ++i)
            batch.push_back(stored("global", i % 2 ? me.acc.id : other.acc.id, ++t));
        for (int p = 0; p < 20; ++p) {
            // The peers only have to exist as the other end of a conversation. Nobody logs in as
            // them here, so any text does for pwHash.
            hsrv::UserRec peer;
            peer.id = hsrv::randomId('u', 12);
            peer.username = "resume-peer" + std::to_string(p);
            peer.pwHash = "unused";
            peer.createdAt = t;
            ASSERT_TRUE(store->createUser(peer));
            // Odd messages go from this account to the peer and even ones come back; both
            // directions belong to the same conversation, which thus gets 200 messages.
            for (int i = 0; i < 200; ++i)
                batch.push_back(i % 2 ? stored("dm", me.acc.id, ++t, peer.id) : stored("dm", peer.id, ++t, me.acc.id));
        }
        for (const auto& gid : gids)
            for (int i = 0; i < 200; ++i)
                batch.push_back(stored("group", i % 2 ? me.acc.id : other.acc.id, ++t, {}, gid));
        store->addMessages(batch);
    }
    const auto full = helloWith(me.acc, nullptr);
    // Makes sure the seeding took effect before anything is concluded from the small hello.
    ASSERT_EQ(full.at("groupMsgs").at(gids[2]).as_array().size(), 200u);
    const auto points = pointsOf(full, me.acc.id);
    // One hall, 20 conversations and 5 groups give 26 points. A room missing here would be resumed
    // without a point, and the count of one message below would no longer mean much.
    ASSERT_EQ(points.size(), 1u + 20u + 5u);

    // Sent by the other account over its own link. Waiting for the echo yields the id the server
    // gave it and makes sure the message was handled before the next login.
    other.ws->send({{"type", "group"}, {"gid", gids[2]}, {"content", "the one new message"}});
    const auto sent = s(other.ws->waitFor("group").at("id"));

    const auto resumed = helloWith(me.acc, points);
    EXPECT_EQ(resumed.at("resumed"), true);
    EXPECT_EQ(messageCount(resumed), 1u);
    EXPECT_EQ(ids(resumed.at("groupMsgs").at(gids[2])), std::vector<std::string>{sent});
    EXPECT_TRUE(resumed.at("groupMsgs").at(gids[0]).as_array().empty()) << "every group is still listed";
    // These three keys are there even with nothing to tell, since at() throws on a missing one.
    // "hallClearedAt", in contrast, is left out.
    EXPECT_TRUE(resumed.at("recalledIds").as_object().empty());
    EXPECT_TRUE(resumed.at("resumeGaps").as_array().empty());
    EXPECT_TRUE(resumed.at("resumeReset").as_array().empty());
    EXPECT_FALSE(resumed.contains("hallClearedAt"));
    EXPECT_EQ(resumed.at("groups").as_array().size(), 5u) << "the small lists come whole";

    const auto fullBytes = json::serialize(full).size();
    const auto resumedBytes = json::serialize(resumed).size();
    std::printf("hello bytes: full %zu, resumed after one new message %zu (%.2f %%)\n", fullBytes, resumedBytes,
                100.0 * static_cast<double>(resumedBytes) / static_cast<double>(fullBytes));
    // Multiplying avoids a fraction: with a full hello of 2,000,000 bytes the resumed one must
    // stay below 40,000.
    EXPECT_LT(resumedBytes * 50, fullBytes) << "at most 2 % of the full hello";
}

// Copies the client may hold that were recalled since are named; a message sent and recalled
// after the point is not (the client never had it), and is not carried either.
TEST_F(Resume, RecallsSinceThePointAreNamed)
{
    auto owner = online("resume-rc-o");
    auto member = online("resume-rc-m");
    const std::string gid = createGroup("resume-rc", {&owner, &member});
    std::vector<std::string> said;
    for (int i = 0; i < 3; ++i) {
        member.ws->send({{"type", "group"}, {"gid", gid}, {"content", "said " + std::to_string(i)}});
        said.push_back(s(member.ws->waitFor("group").at("id")));
    }
    // A second link of the owner, kept open because a read mark is announced to the user's other
    // links and not to the one that set it.
    std::unique_ptr<WsClient> other;
    const auto points = pointsOf(helloWith(owner.acc, nullptr, &other), owner.acc.id);
    ASSERT_TRUE(points.contains("group:" + gid));
    // The mark is put on the very message that is recalled next, so that the last check can see it
    // move.
    owner.ws->send({{"type", "read"}, {"room", {{"type", "group"}, {"id", gid}}}, {"upTo", said[1]}});
    // The recall comes over another user's link, and nothing orders two links against each other.
    // Waiting here makes sure the mark is set first.
    other->waitFor("read-marks");

    member.ws->send({{"type", "recall"}, {"id", said[1]}});
    EXPECT_EQ(s(owner.ws->waitFor("recalled").at("id")), said[1]);
    // Sent after the points were taken and recalled before the next login, so the resuming client
    // cannot have cached it.
    member.ws->send({{"type", "group"}, {"gid", gid}, {"content", "said and taken back"}});
    const auto later = s(member.ws->waitFor("group").at("id"));
    member.ws->send({{"type", "recall"}, {"id", later}});
    EXPECT_EQ(s(owner.ws->waitFor("recalled").at("id")), later);

    const auto hello = helloWith(owner.acc, points);
    EXPECT_EQ(hello.at("resumed"), true);
    // The point is said[2], the newest message at that time. said[1] is older than it, so the
    // client may hold a copy and has to be told.
    EXPECT_EQ(strings(hello.at("recalledIds").at("group:" + gid)), std::vector<std::string>{said[1]});
    EXPECT_TRUE(hello.at("groupMsgs").at(gid).as_array().empty());
    EXPECT_EQ(s(hello.at("readMarks").at("group:" + gid)), said[0]) << "the mark on the recalled one moves back";
}

// More new messages than a room's window (200): the newest window, and the room named a gap.
TEST_F(Resume, AGapLargerThanTheWindowIsReported)
{
    auto owner = online("resume-gap-o");
    auto member = online("resume-gap-m");
    const std::string gid = createGroup("resume-gap", {&owner, &member});
    // The comparison room: it has a point too but gets nothing new, so it must not be named a gap.
    const std::string quiet = createGroup("resume-quiet", {&owner, &member});
    member.ws->send({{"type", "group"}, {"gid", gid}, {"content", "before"}});
    member.ws->waitFor("group");
    member.ws->send({{"type", "group"}, {"gid", quiet}, {"content", "only this"}});
    member.ws->waitFor("group");
    // Each group needs its one message by now, because pointsOf() skips groups without any.
    const auto points = pointsOf(helloWith(owner.acc, nullptr), owner.acc.id);

    std::vector<std::string> seeded;
    {
        std::vector<hsrv::MessageRec> batch;
        // Starting a second ahead of the clock puts all 250 messages after the point, which
        // carries the time of "before".
        std::int64_t t = hsrv::nowMs() + 1000;
        for (int i = 0; i < 250; ++i) {
            batch.push_back(stored("group", member.acc.id, ++t, {}, gid));
            seeded.push_back(batch.back().id);
        }
        server->openStore()->addMessages(batch);
    }
    const auto hello = helloWith(owner.acc, points);
    EXPECT_EQ(strings(hello.at("resumeGaps")), std::vector<std::string>{"group:" + gid});
    // Of the 250 seeded messages the last 200 arrive, seeded[50] to seeded[249]. The first 50 are
    // the hole between the cached "before" and this window.
    EXPECT_EQ(ids(hello.at("groupMsgs").at(gid)), std::vector<std::string>(seeded.end() - 200, seeded.end()));
    EXPECT_TRUE(hello.at("groupMsgs").at(quiet).as_array().empty());
}

// Entries the server cannot take are ignored: that room gets its whole window as without resume.
// A point older than the server remembers recalls resets the room instead.
TEST_F(Resume, MalformedEntriesAreIgnored)
{
    auto owner = online("resume-bad-o");
    auto member = online("resume-bad-m");
    const std::string gid = createGroup("resume-bad", {&owner, &member});
    for (int i = 0; i < 3; ++i) {
        member.ws->send({{"type", "group"}, {"gid", gid}, {"content", "m" + std::to_string(i)}});
        member.ws->waitFor("group");
    }
    const auto full = helloWith(owner.acc, nullptr);
    const auto window = ids(full.at("groupMsgs").at(gid));
    ASSERT_EQ(window.size(), 3u);
    // A valid point. The cases below either spoil one part of it or put it under a room key that
    // cannot be used, so each refusal has a single cause.
    const json::value point = pointsOf(full, owner.acc.id).at("group:" + gid);
    const std::string key = "group:" + gid;
    const std::string tooLong(65, 'm');
    const struct {
        const char* what;
        json::value resume;
    } cases[] = {
        {"resume not an object", json::array{key}},
        {"entry not an object", json::object{{key, window.back()}}},
        {"no time", json::object{{key, json::object{{"id", window.back()}}}}},
        {"time a string", json::object{{key, json::object{{"time", "1"}, {"id", window.back()}}}}},
        {"time not whole", json::object{{key, json::object{{"time", 1.5}, {"id", window.back()}}}}},
        {"time negative", json::object{{key, json::object{{"time", -1}, {"id", window.back()}}}}},
        {"no id", json::object{{key, json::object{{"time", point.at("time")}}}}},
        {"id empty", json::object{{key, json::object{{"time", point.at("time")}, {"id", ""}}}}},
        {"id too long", json::object{{key, json::object{{"time", point.at("time")}, {"id", tooLong}}}}},
        {"id not a string", json::object{{key, json::object{{"time", point.at("time")}, {"id", 7}}}}},
        {"unknown kind of room", json::object{{"room:" + gid, point}}},
        {"group without id", json::object{{"group:", point}}},
        {"group id too long", json::object{{"group:" + tooLong, point}}},
        {"not a member's group", json::object{{"group:g000000000000", point}}},
    };
    for (const auto& c : cases) {
        const auto hello = helloWith(owner.acc, c.resume);
        // A valid point at the newest message, once taken, would leave this list empty. All three
        // ids coming back shows that the entry was not used.
        EXPECT_EQ(ids(hello.at("groupMsgs").at(gid)), window) << c.what;
        // No case holds a usable entry, so the hello must look like an ordinary one and not claim
        // to have resumed anything.
        EXPECT_FALSE(hello.contains("resumed")) << c.what;
    }
    // Unlike -1 or 1.5 in the table, a time of 1 is well formed. The entry is therefore answered,
    // with the room named in "resumeReset" and its whole window sent again.
    const auto stale = helloWith(owner.acc, json::object{{key, json::object{{"time", 1}, {"id", window.back()}}}});
    EXPECT_EQ(strings(stale.at("resumeReset")), std::vector<std::string>{key});
    EXPECT_EQ(ids(stale.at("groupMsgs").at(gid)), window);
}

// A hall cleared since the point: the client is told up to when to drop its cached hall.
TEST_F(Resume, AHallClearedSinceThePointIsTold)
{
    auto admin = online("resume-admin");
    ASSERT_EQ(server->admin({"set-role", admin.acc.name, "admin"}), 0);
    // The role change is followed by another hello on this link. Waiting for it makes sure the new
    // role is in place before "clear-hall" is sent.
    admin.ws->waitFor("hello");
    admin.ws->send({{"type", "global"}, {"content", "soon gone"}});
    admin.ws->waitFor("global");
    const auto points = pointsOf(helloWith(admin.acc, nullptr), admin.acc.id);
    const std::int64_t pointTime = points.at("global").at("time").as_int64();

    // The same points as after the clear, so the later difference can come only from the clearing.
    const auto before = helloWith(admin.acc, points);
    EXPECT_FALSE(before.contains("hallClearedAt")) << "nothing cleared yet";
    admin.ws->send({{"type", "clear-hall"}});
    admin.ws->waitFor("hall-cleared");
    admin.ws->send({{"type", "global"}, {"content", "after the clear"}});
    const auto after = s(admin.ws->waitFor("global").at("id"));

    const auto hello = helloWith(admin.acc, points);
    ASSERT_TRUE(hello.contains("hallClearedAt"));
    // Equal is allowed: the clear may fall into the same millisecond as the message the point
    // names.
    EXPECT_GE(hello.at("hallClearedAt").as_int64(), pointTime);
    EXPECT_EQ(ids(hello.at("globalMsgs")), std::vector<std::string>{after});
}
