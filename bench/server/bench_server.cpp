// Hall fan-out of the chat server against a bare Beast broadcast (TLS + WebSocket, no auth, no
// storage) with the same K clients on loopback. Prints deliveries per second, send-to-receive
// latency (median, p99) and the ratio to the bare broadcast. Stops by itself.
#include "bare_broadcast.h"
#include "bench_server_kit.h"
#include "crypto.h"
#include "hall_fleet.h"
#include "store.h"
#include "util.h"
#include "verdict.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using bench::envInt;
using bench::HallFleet;
using bench::Result;

}  // namespace

int httpsPost(unsigned short port, const std::string& ca, const std::string& target, const std::string& body)
{
    asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.load_verify_file(ca);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream.handshake(ssl::stream_base::client);
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "localhost");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    beast::error_code ec;
    stream.shutdown(ec);
    return static_cast<int>(res.result_int());
}

// A moment with four 1 MB pictures, as Base64 in JSON.
std::string picturePost(const std::string& token)
{
    std::string png = "\x89PNG\r\n\x1a\n";
    png.resize(1024 * 1024, 'p');
    std::string b64(sodium_base64_ENCODED_LEN(png.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(png.data()), png.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(std::strlen(b64.c_str()));
    boost::json::array images;
    for (int i = 0; i < 4; ++i)
        images.emplace_back(b64);
    return boost::json::serialize(boost::json::object{{"token", token}, {"text", "pictures"}, {"images", images}});
}

int main()
{
    const int K = envInt("BENCH_CLIENTS", 500);
    const int senders = envInt("BENCH_SENDERS", 10);
    const int perSender = envInt("BENCH_MESSAGES", 10);
    const int paceUs = envInt("BENCH_INTERVAL_US", 0);
    const int pacedSenders = envInt("BENCH_PACED_SENDERS", 2);
    const int pacedMessages = envInt("BENCH_PACED_MESSAGES", 10);

    bench::startServerBench();
    bench::ScratchDir dir("/tmp/halcyra-bench-XXXXXX");
    if (!dir.ok())
        return 1;
    const hsrv::TlsFiles tls = dir.tls();
    const std::string ca = dir.ca();

    // Chat server in process: real TLS, auth, SQLite (synchronous=FULL) and fan-out.
    hsrv::BackendSettings backend;  // as a node serves it: one writer and reader connections
    backend.dataDir = dir.path();
    auto seeded = hsrv::openStore(backend);
    const bench::Accounts accounts = bench::seedUsers(*seeded, K);
    const std::vector<std::string>& userIds = accounts.ids;
    const std::vector<std::string>& tokens = accounts.tokens;
    hsrv::Config cfg = bench::benchConfig(dir.path());
    cfg.postLimit = 1000000;
    bench::ChatNode node(std::move(seeded), backend, cfg, tls);
    const unsigned short chatPort = node.port();
    asio::io_context& sioc = node.ioc();
    hsrv::Store* store = &node.store();

    bench::BareBroadcast bare(sioc, tls.cert, tls.key);
    const unsigned short barePort = bare.port();

    std::printf("bench_server: %d clients on loopback; flood: %d senders x %d hall messages\n", K, senders, perSender);
    auto report = [](const char* name, const Result& r) {
        std::printf("  %-26s %9.0f deliveries/s  latency median %8.2f ms  p99 %8.2f ms  (%ld/%ld delivered)\n", name,
                    r.perSec, r.p50, r.p99, r.delivered, r.expected);
    };
    Result bareFlood, chatFlood, barePaced, chatPaced;
    int interval = paceUs;
    {
        HallFleet fleet({barePort}, ca, std::vector<std::string>(static_cast<std::size_t>(K)));
        bareFlood = fleet.run(senders, perSender, 0);
        // Paced load: a quarter of what the bare broadcast managed, unless set by hand.
        if (interval <= 0 && bareFlood.perSec > 0)
            interval = static_cast<int>(1e6 * pacedSenders * K / (0.25 * bareFlood.perSec));
        interval = std::clamp(interval, 1000, 1000000);
        barePaced = fleet.run(pacedSenders, pacedMessages, interval);
    }
    {
        HallFleet fleet({chatPort}, ca, tokens);
        if (!fleet.ready())
            std::fprintf(stderr, "not every chat client authenticated\n");
        chatFlood = fleet.run(senders, perSender, 0);
        chatPaced = fleet.run(pacedSenders, pacedMessages, interval);
    }
    report("bare broadcast, flood", bareFlood);
    report("halcyra-server, flood", chatFlood);
    std::printf("  paced: %d senders, a message each every %.1f ms (%.0f deliveries/s offered)\n", pacedSenders,
                interval / 1000.0, 1e6 * pacedSenders * K / interval);
    report("bare broadcast, paced", barePaced);
    report("halcyra-server, paced", chatPaced);
    const double floodRatio = bareFlood.perSec > 0 ? chatFlood.perSec / bareFlood.perSec : 0.0;
    std::printf(
        "  throughput ratio server/bare: %.2f (goal >= 0.9); server p99 at paced load: %.2f ms (goal < 50 ms)\n",
        floodRatio, chatPaced.p99);
    bench::verdict("bench_server", "hall flood, deliveries/s halcyra-server / bare broadcast", floodRatio, ">=", 0.9);
    // A p99 over a run that lost messages says nothing: missed.
    const bool pacedWhole = chatPaced.delivered == chatPaced.expected;
    bench::verdict("bench_server", "hall at paced load, halcyra-server p99 latency",
                   pacedWhole ? chatPaced.p99 : std::nan(""), "<", 50, " ms");
    bench::verdict("bench_server", "hall at paced load, p99 latency halcyra-server / bare broadcast",
                   pacedWhole && barePaced.p99 > 0 ? chatPaced.p99 / barePaced.p99 : std::nan(""), "<=", 1.2);

    // Echo latency while pictures are uploaded: the same uploads, each written once with fsync, on
    // the worker pool (now) or on the I/O thread of a server built the old way (before).
    {
        const int echoClients = envInt("BENCH_ECHO_CLIENTS", 20);
        const std::vector<std::string> echoTokens(tokens.begin() + 2, tokens.begin() + 2 + echoClients);
        const std::string body = picturePost(tokens[1]);
        for (const bool onIoThread : {true, false}) {
            // The server as it was before picture writes and store calls left the I/O thread: the
            // same App on the same database (a connection of its own), each upload written once,
            // with fsync, on the thread that serves the links.
            std::unique_ptr<bench::ChatNode> oldWay = onIoThread
                ? std::make_unique<bench::ChatNode>(hsrv::openSqliteStore(dir.path() + "/halcyra.db"), backend, cfg,
                                                    tls, bench::Threads::IoThread)
                : nullptr;
            const unsigned short port = oldWay ? oldWay->port() : chatPort;
            HallFleet fleet({port}, ca, echoTokens);
            std::atomic<bool> stop{false};
            std::atomic<int> posts{0};
            std::thread uploader([&] {
                while (!stop)
                    if (httpsPost(port, ca, "/api/moment-post", body) == 200)
                        ++posts;
            });
            auto r = fleet.run(1, envInt("BENCH_ECHO_MESSAGES", 100), 20000);
            stop = true;
            uploader.join();
            std::printf("  echo to %d clients while uploading (%d posts of 4 x 1 MB), %s: median %.2f ms, p99 "
                        "%.2f ms (%ld/%ld)\n",
                        echoClients, posts.load(),
                        onIoThread ? "writes on the I/O thread (before)"
                                   : "writes on the "
                                     "worker pool (now)",
                        r.p50, r.p99, r.delivered, r.expected);
        }
    }

    // A like on a large feed: statements and time per like, with the feed at 250 and 1,000 moments.
    {
        const int users = envInt("BENCH_LIKE_USERS", 100);
        const int likes = envInt("BENCH_LIKES", 20);
        auto addMoments = [&](int n) {
            std::promise<void> done;
            asio::post(sioc, [&] {
                for (int i = 0; i < n; ++i) {
                    hsrv::MomentRec m;
                    m.id = hsrv::randomId('p', 16);
                    m.author = userIds[static_cast<std::size_t>(i) % userIds.size()];
                    m.text = "moment " + std::to_string(i);
                    m.time = hsrv::nowMs();
                    store->addMoment(m);
                }
                done.set_value();
            });
            done.get_future().wait();
        };
        auto statements = [&] {
            std::promise<std::uint64_t> v;
            asio::post(sioc, [&] { v.set_value(store->statementsRun()); });
            return v.get_future().get();
        };
        HallFleet fleet({chatPort}, ca, std::vector<std::string>(tokens.begin() + 30, tokens.begin() + 30 + users));
        for (const int total : {250, 1000}) {
            std::promise<std::string> mid;
            addMoments(total - (total == 250 ? 0 : 250));
            asio::post(sioc, [&] { mid.set_value(store->feed(1).front().id); });
            const std::string likeCmd = "{\"type\":\"moment-like\",\"mid\":\"" + mid.get_future().get() + "\"}";
            std::vector<double> ms;
            const auto before = statements();
            for (int i = 0; i < likes; ++i) {
                const long want = fleet.feeds() + users;
                const auto t0 = Clock::now();
                fleet.sendFrom(0, likeCmd);
                while (fleet.feeds() < want && Clock::now() - t0 < std::chrono::seconds(10))
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            const double perLike = static_cast<double>(statements() - before) / likes;
            std::sort(ms.begin(), ms.end());
            std::printf("  like on a %d-moment feed, %d users online: %.1f statements per like, %.2f ms median / "
                        "%.2f ms max until every user has the new feed (lists wait for %d ms of quiet)\n",
                        total, users, perLike, ms[ms.size() / 2], ms.back(), cfg.listDelayMs);
        }
    }

    // A like storm: one account on 4 links likes one moment as fast as it can; what one watcher
    // receives. Every like once sent everyone the whole feed; now changes are coalesced.
    {
        const int stormLikes = envInt("BENCH_STORM_LIKES", 900);
        HallFleet watcher({chatPort}, ca, {tokens[static_cast<std::size_t>(K - 1)]});
        HallFleet storm({chatPort}, ca, std::vector<std::string>(4, tokens[static_cast<std::size_t>(K - 2)]));
        std::promise<std::string> mid;
        asio::post(sioc, [&] { mid.set_value(store->feed(1).front().id); });
        const std::string likeCmd = "{\"type\":\"moment-like\",\"mid\":\"" + mid.get_future().get() + "\"}";
        const long feeds0 = watcher.feeds(), bytes0 = watcher.feedBytes();
        const auto t0 = Clock::now();
        for (int i = 0; i < stormLikes; ++i) {
            storm.sendFrom(i % 4, likeCmd);
            if (i % 4 == 3)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        // Settled: no feed for twice the longest a change may wait.
        for (long last = -1; last != watcher.feeds();) {
            last = watcher.feeds();
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * cfg.listMaxDelayMs));
        }
        const long feeds = watcher.feeds() - feeds0, bytes = watcher.feedBytes() - bytes0;
        std::printf("  like storm, %d likes from 4 links in %.1f s: one watcher got %ld feeds, %ld bytes, %.0f bytes "
                    "per like (%.3f feeds per like; every like once cost a whole feed)\n",
                    stormLikes, secs, feeds, bytes, static_cast<double>(bytes) / stormLikes,
                    static_cast<double>(feeds) / stormLikes);
    }

    node.stop();  // and the bare broadcast with it, before either is taken down
    return 0;
}
