// Reconnecting after one new message: the hello a link gets when its "auth" carries "resume" (per
// room the newest message it holds, taken from a full hello just before) against that full hello,
// on the real server in process (SQLite, as a node serves by default) with a large account: a
// hall of 500 messages, 50 direct conversations of 200, 30 groups of 20 members with 100 each,
// 50 friends, a feed of 30 moments, read marks in every room. Between the two hellos a friend
// sends the user one direct message over a link of his own.
//
// Goals: the resumed hello's bytes <= 2 % of the full one's, and its decode on the client (parse
// + HelloMessage::fromJson, the path a received frame takes; median thread CPU time of many
// decodes) <= 5 % of the full one's.

#include "backends.h"
#include "bench_server_kit.h"
#include "crypto.h"
#include "json_read.h"
#include "records.h"
#include "room_key.h"
#include "store.h"
#include "util.h"
#include "verdict.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kName = "bench_resume";
constexpr int kFriends = 50, kDirectPerRoom = 200, kHall = 500, kGroups = 30, kGroupMembers = 20, kGroupPerRoom = 100,
              kMoments = 30;

const char* const kPhrases[] = {
    "你好",
    "今天天气不错",
    "晚上一起吃饭吗？",
    "ok",
    "see you at 8",
    "收到",
    "哈哈哈哈",
    "the build is green again",
    "明天的会议改到下午三点",
    "can you review my PR",
    "好的，没问题",
    "周末去爬山",
    "lol",
    "这个问题我来看一下",
    "deploying to staging now",
    "稍等一下",
};

std::string phrase(int seed)
{
    std::string out;
    for (int w = 0; w <= seed % 6; ++w) {
        if (!out.empty())
            out += ' ';
        out += kPhrases[static_cast<std::size_t>(seed * 7 + w * 3) % std::size(kPhrases)];
    }
    return out;
}

// The account the benchmark reconnects, and who else it needs.
struct Seeded {
    std::string me, meToken;
    std::string friendId, friendToken;  // sends the one new message
};

// Everything in one go, straight into the store: the account, its friends (and two strangers
// asking to be friends), the rooms with their messages and read marks, the feed.
Seeded seedAccount(hsrv::Store& store)
{
    const bench::Accounts a = bench::seedUsers(store, 1 + kFriends + 2, "resume");
    const std::string& me = a.ids[0];
    const auto friendOf
        = [&](int i) -> const std::string& { return a.ids[static_cast<std::size_t>(1 + i % kFriends)]; };
    const std::int64_t now = hsrv::nowMs();
    std::int64_t t = now - 2 * 3600 * 1000;
    int seq = 0;
    const auto message = [&](const std::string& kind, const std::string& from) {
        hsrv::MessageRec m;
        m.id = hsrv::randomId('m', 16);
        m.kind = kind;
        m.fromId = from;
        m.content = phrase(++seq);
        m.time = t += 100;
        return m;
    };
    const auto mark = [&](const std::string& room, const std::vector<hsrv::MessageRec>& ms, std::size_t unread) {
        const hsrv::MessageRec& read = ms[ms.size() - 1 - std::min(unread, ms.size() - 1)];
        store.raiseReadMark(me, hsrv::ReadMark{room, read.id, read.time});
    };

    std::vector<hsrv::MessageRec> hall;
    for (int i = 0; i < kHall; ++i)
        hall.push_back(message("global", i % 5 == 0 ? me : a.ids[static_cast<std::size_t>(1 + i % (kFriends + 2))]));
    store.addMessages(hall);
    mark("global", hall, 12);

    for (int f = 0; f < kFriends; ++f) {
        const std::string& peer = friendOf(f);
        hsrv::FriendRequestRec r;
        r.id = hsrv::randomId('r', 12);
        r.fromId = peer;
        r.toId = me;
        r.time = now - 86400000;
        store.addFriendRequest(r);
        store.acceptFriendRequest(r.id);
        std::vector<hsrv::MessageRec> dm;
        for (int i = 0; i < kDirectPerRoom; ++i) {
            const bool mine = i % 2 == 0;
            hsrv::MessageRec m = message("dm", mine ? me : peer);
            m.toId = mine ? peer : me;
            dm.push_back(std::move(m));
        }
        store.addMessages(dm);
        mark("dm:" + peer, dm, f % 7 == 0 ? 3 : 0);
    }
    for (int s = 0; s < 2; ++s) {
        hsrv::FriendRequestRec r;
        r.id = hsrv::randomId('r', 12);
        r.fromId = a.ids[static_cast<std::size_t>(1 + kFriends + s)];
        r.toId = me;
        r.time = now - 60000;
        store.addFriendRequest(r);
    }

    for (int g = 0; g < kGroups; ++g) {
        hsrv::GroupRec rec;
        rec.id = hsrv::randomId('g', 12);
        rec.name = "项目组 " + std::to_string(g);
        rec.owner = g % 3 == 0 ? me : friendOf(g);
        rec.createdAt = now - 86400000 + g;
        std::vector<std::string> members{rec.owner};
        if (rec.owner != me)
            members.push_back(me);
        for (int k = 0; static_cast<int>(members.size()) < kGroupMembers; ++k)
            if (friendOf(g + k) != rec.owner)
                members.push_back(friendOf(g + k));
        store.createGroup(rec, members);
        std::vector<hsrv::MessageRec> msgs;
        for (int i = 0; i < kGroupPerRoom; ++i) {
            hsrv::MessageRec m = message("group", members[static_cast<std::size_t>(i) % members.size()]);
            m.gid = rec.id;
            msgs.push_back(std::move(m));
        }
        store.addMessages(msgs);
        mark("group:" + rec.id, msgs, g % 4 == 0 ? 5 : 0);
    }

    for (int p = 0; p < kMoments; ++p) {
        hsrv::MomentRec m;
        m.id = hsrv::randomId('p', 12);
        m.author = friendOf(p);
        m.text = phrase(p * 11) + " " + phrase(p * 13);
        for (int k = 0; k < p % 3; ++k)
            m.images.push_back("/uploads/moments/" + m.id + "_" + std::to_string(k) + ".jpg");
        m.time = now - 3600000 + p * 1000;
        store.addMoment(m);
        for (int k = 0; k < p % 4; ++k)
            store.toggleLike(m.id, friendOf(p + k + 1));
        for (int k = 0; k < p % 3; ++k)
            store.addComment(
                m.id,
                hsrv::CommentRec{hsrv::randomId('c', 12), friendOf(p + k + 2), phrase(p + k), m.time + k + 1, {}});
    }
    return {me, a.tokens[0], friendOf(0), a.tokens[1]};
}

// One client link, blocking, every read bounded.
class Link {
public:
    Link(asio::io_context& ioc, ssl::context& ctx, unsigned short port) : m_ws(ioc, ctx)
    {
        tcp::socket& socket = beast::get_lowest_layer(m_ws);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        socket.set_option(tcp::no_delay(true));
        const timeval bound{30, 0};  // a server that stops answering ends the benchmark, not hangs it
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        SSL_set_tlsext_host_name(m_ws.next_layer().native_handle(), "localhost");
        m_ws.next_layer().handshake(ssl::stream_base::client);
        m_ws.read_message_max(64 * 1024 * 1024);
        m_ws.handshake("localhost", "/ws");
        m_ws.text(true);
    }
    ~Link()
    {
        beast::error_code ec;
        beast::get_lowest_layer(m_ws).close(ec);
    }

    void send(const json::object& o)
    {
        const std::string text = json::serialize(o);
        m_ws.write(asio::buffer(text));
    }
    // The next frame of this type, skipping others; an "error" before it ends the benchmark.
    std::string await(std::string_view type)
    {
        const std::string prefix = R"({"type":")" + std::string(type) + '"';
        for (;;) {
            beast::flat_buffer buf;
            m_ws.read(buf);
            std::string text = beast::buffers_to_string(buf.data());
            if (text.starts_with(prefix))
                return text;
            if (text.starts_with(R"({"type":"error")"))
                throw std::runtime_error("the server refused: " + text.substr(0, 200));
        }
    }

private:
    websocket::stream<beast::ssl_stream<tcp::socket>> m_ws;
};

// What a client holding the full hello's messages names in its "auth": per room its newest one.
json::object resumePoints(const HelloMessage& hello, const QString& me)
{
    json::object points;
    const auto add = [&](const RoomKey& room, const QList<ChatMessagePtr>& messages) {
        if (messages.isEmpty())
            return;
        points[room.toString().toStdString()]
            = json::object{{"time", messages.last()->time}, {"id", messages.last()->id.toStdString()}};
    };
    add(RoomKey::hall(), hello.globalMsgs.value_or(QList<ChatMessagePtr>()));
    for (const auto& [key, messages] : hello.dmRooms.value_or(MessageMap()))
        add(RoomKey::direct(dmListPeer(key, me)), messages);
    for (const auto& [gid, messages] : hello.groupMsgs.value_or(MessageMap()))
        add(RoomKey::group(gid), messages);
    return points;
}

long long messageCount(const HelloMessage& h)
{
    long long n = h.globalMsgs ? h.globalMsgs->size() : 0;
    for (const std::optional<MessageMap>* map : {&h.dmRooms, &h.groupMsgs})
        for (const auto& [key, messages] : map->value_or(MessageMap()))
            n += messages.size();
    return n;
}

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct DecodeTimes {
    double wholeMs = std::nan("");  // parse + fromJson
    double fromJsonMs = std::nan("");  // of that, fromJson alone
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The median thread CPU times of `runs` decodes of the frame as the client decodes a received one.
DecodeTimes decodeTimes(const std::string& frame, int runs)
{
    std::vector<double> whole, fromJson;
    for (int i = 0; i < runs; ++i) {
        const double start = threadCpuMs();
        json::object o = jsonread::parseObject(frame);
        const double parsed = threadCpuMs();
        HelloMessagePtr h = HelloMessage::fromJson(o);
        const double done = threadCpuMs();  // what is freed after is not the decode's
        if (!h)
            return {};
        whole.push_back(done - start);
        fromJson.push_back(done - parsed);
    }
    return {median(whole), median(fromJson)};
}

// The bytes of each top-level member of a hello, largest first.
void printMembers(const char* what, const std::string& frame)
{
    std::vector<std::pair<std::size_t, std::string>> sizes;
    const json::value hello = json::parse(frame);
    for (const auto& member : hello.as_object())
        sizes.emplace_back(json::serialize(member.value()).size() + member.key().size() + 4, member.key());
    std::sort(sizes.rbegin(), sizes.rend());
    std::printf("  %s by member:", what);
    for (std::size_t i = 0; i < sizes.size() && i < 8; ++i)
        std::printf(" %s %.1f kB%s", sizes[i].second.c_str(), double(sizes[i].first) / 1e3,
                    i + 1 < std::min<std::size_t>(sizes.size(), 8) ? "," : "\n");
}

void verdicts(double bytesPercent, double decodePercent)
{
    bench::verdict(kName, "resumed hello after one new message, bytes / full hello's", bytesPercent, "<=", 2.0, " %");
    bench::verdict(kName, "resumed hello after one new message, decode / full hello's (median thread CPU)",
                   decodePercent, "<=", 5.0, " %");
}

// The goals, missed: the benchmark could not run.
int cannotRun(const std::string& why)
{
    std::fprintf(stderr, "%s: cannot run: %s\n", kName, why.c_str());
    verdicts(std::nan(""), std::nan(""));
    return 1;
}

}  // namespace

int main()
{
    bench::startServerBench();
    bench::ScratchDir dir("/tmp/halcyra-bench-resume-XXXXXX");
    if (!dir.ok())
        return cannotRun("no scratch folder");
    hsrv::BackendSettings backend;
    backend.dataDir = dir.path();

    Seeded seeded;
    try {
        auto store = hsrv::openStore(backend);
        seeded = seedAccount(*store);
    } catch (const std::exception& e) {
        return cannotRun(std::string("seeding: ") + e.what());
    }

    std::string full, resumed;
    const std::string newText = "刚到家，明天见";
    try {
        bench::ChatNode node(hsrv::openStore(backend), backend, bench::benchConfig(dir.path()), dir.tls());
        asio::io_context ioc;
        ssl::context ctx(ssl::context::tls_client);
        ctx.set_verify_mode(ssl::verify_peer);
        ctx.load_verify_file(dir.ca());

        // The app's first link: the full hello, which the cache keeps.
        {
            Link link(ioc, ctx, node.port());
            link.send({{"type", "auth"}, {"token", seeded.meToken}});
            full = link.await("hello");
        }
        // While the app is closed a friend writes once.
        {
            Link link(ioc, ctx, node.port());
            link.send({{"type", "auth"}, {"token", seeded.friendToken}});
            link.await("hello");
            link.send({{"type", "dm"}, {"to", seeded.me}, {"content", newText}, {"clientId", "bench-resume-1"}});
            link.await("dm");
        }
        // The next start: the auth names what the cache holds.
        const HelloMessagePtr h = HelloMessage::fromJson(jsonread::parseObject(full));
        if (!h->features.contains(QStringLiteral("resume")))
            return cannotRun("the server does not announce \"resume\"");
        {
            Link link(ioc, ctx, node.port());
            link.send({{"type", "auth"},
                       {"token", seeded.meToken},
                       {"resume", resumePoints(*h, QString::fromStdString(seeded.me))}});
            resumed = link.await("hello");
        }
    } catch (const std::exception& e) {
        return cannotRun(e.what());
    }

    // The full hello must hold everything seeded (else it was cut), the resumed one exactly the
    // new message (else its size says nothing).
    const HelloMessagePtr f = HelloMessage::fromJson(jsonread::parseObject(full));
    const HelloMessagePtr r = HelloMessage::fromJson(jsonread::parseObject(resumed));
    const long long seededMessages = kHall + kFriends * kDirectPerRoom + kGroups * kGroupPerRoom;
    std::printf("%s: full hello %.2f MB: %lld messages (%lld seeded) in %zu direct and %zu group rooms, %lld "
                "friends, %lld moments\n",
                kName, double(full.size()) / 1e6, messageCount(*f), seededMessages,
                f->dmRooms.value_or(MessageMap()).size(), f->groupMsgs.value_or(MessageMap()).size(),
                (long long)f->friends.value_or(QList<UserPtr>()).size(),
                (long long)f->moments.value_or(QList<MomentPtr>()).size());
    std::printf("%s: resumed hello %.1f kB: resumed %s, %lld messages, gaps %lld, resets %lld\n", kName,
                double(resumed.size()) / 1e3, r->resumed ? "yes" : "no", messageCount(*r),
                (long long)r->resumeGaps.size(), (long long)r->resumeReset.size());
    printMembers("full hello", full);
    printMembers("resumed hello", resumed);
    if (messageCount(*f) != seededMessages)
        return cannotRun("the full hello does not hold every seeded message");
    bool carriesNew = false;
    for (const auto& [key, messages] : r->dmRooms.value_or(MessageMap()))
        for (const ChatMessagePtr& m : messages)
            carriesNew = carriesNew || m->content == QString::fromStdString(newText);
    if (!r->resumed || messageCount(*r) != 1 || !carriesNew)
        return cannotRun("the resumed hello does not carry exactly the new message");

    const DecodeTimes fullMs = decodeTimes(full, 31);
    const DecodeTimes resumedMs = decodeTimes(resumed, 501);
    const double bytesPercent = 100.0 * double(resumed.size()) / double(full.size());
    const double decodePercent = 100.0 * resumedMs.wholeMs / fullMs.wholeMs;
    std::printf("summary: hello bytes, resumed after one new message / full: %zu / %zu = %.2f %% (goal <= 2 %%)\n",
                resumed.size(), full.size(), bytesPercent);
    std::printf("summary: hello decode (parse + fromJson, median thread CPU), resumed / full: %.3f / %.2f ms = "
                "%.2f %% (goal <= 5 %%)\n",
                resumedMs.wholeMs, fullMs.wholeMs, decodePercent);
    std::printf("  of that HelloMessage::fromJson alone: %.3f / %.2f ms = %.2f %%\n", resumedMs.fromJsonMs,
                fullMs.fromJsonMs, 100.0 * resumedMs.fromJsonMs / fullMs.fromJsonMs);
    verdicts(bytesPercent, decodePercent);
    return 0;
}
