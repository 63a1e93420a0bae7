// Hall fan-out of the chat server against a bare Beast broadcast (TLS + WebSocket, no auth, no
// storage) with the same K clients on loopback. Prints deliveries per second, send-to-receive
// latency (median, p99) and the ratio to the bare broadcast. Stops by itself.
#include "app.h"
#include "backends.h"
#include "crypto.h"
#include "hall_fleet.h"
#include "hub.h"
#include "log.h"
#include "net.h"
#include "store.h"
#include "tls_setup.h"
#include "util.h"

#include "hall_fleet.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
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

int envInt(const char* name, int def)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : def;
}

// ---------------------------------------------------------------- bare broadcast server

class BareSession;
struct Bare {
    asio::io_context& ioc;
    ssl::context& ctx;
    tcp::acceptor acc;
    std::vector<std::shared_ptr<BareSession>> sessions;
    Bare(asio::io_context& i, ssl::context& c) :
        ioc(i),
        ctx(c),
        acc(i, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    { }
    void accept();
    void broadcast(std::shared_ptr<const std::string> f);
};

class BareSession : public std::enable_shared_from_this<BareSession> {
public:
    BareSession(tcp::socket s, Bare& b) : ws(std::move(s), b.ctx), bare(b) { }
    void start()
    {
        auto self = shared_from_this();
        ws.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
            if (ec)
                return;
            self->ws.async_accept([self](beast::error_code ec2) {
                if (ec2)
                    return;
                self->bare.sessions.push_back(self);
                self->read();
            });
        });
    }
    void read()
    {
        auto self = shared_from_this();
        ws.async_read(buf, [self](beast::error_code ec, std::size_t) {
            if (ec)
                return;
            // Same shape and size as the chat server's hall message.
            std::string content = beast::buffers_to_string(self->buf.data());
            self->buf.consume(self->buf.size());
            auto v = boost::json::parse(content);
            boost::json::object m;
            m["type"] = "global";
            m["id"] = hsrv::randomId('m', 16);
            m["from"] = "ubenchsender0";
            m["fromName"] = "sender";
            m["fromRole"] = "user";
            m["content"] = v.at("content");
            m["time"] = hsrv::nowMs();
            self->bare.broadcast(std::make_shared<const std::string>(boost::json::serialize(m)));
            self->read();
        });
    }
    void send(std::shared_ptr<const std::string> f)
    {
        q.push_back(std::move(f));
        if (!writing)
            write();
    }
    void write()
    {
        if (q.empty()) {
            writing = false;
            return;
        }
        writing = true;
        auto self = shared_from_this();
        ws.text(true);
        ws.async_write(asio::buffer(*q.front()), [self](beast::error_code ec, std::size_t) {
            if (ec)
                return;
            self->q.pop_front();
            self->write();
        });
    }
    websocket::stream<beast::ssl_stream<tcp::socket>> ws;
    Bare& bare;
    beast::flat_buffer buf;
    std::deque<std::shared_ptr<const std::string>> q;
    bool writing = false;
};

void Bare::accept()
{
    acc.async_accept([this](beast::error_code ec, tcp::socket s) {
        if (ec)
            return;
        s.set_option(tcp::no_delay(true));
        std::make_shared<BareSession>(std::move(s), *this)->start();
        accept();
    });
}

void Bare::broadcast(std::shared_ptr<const std::string> f)
{
    for (auto& s : sessions)
        s->send(f);
}

// ---------------------------------------------------------------- load clients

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

// What the picture writes cost when they ran on the I/O thread: four 1 MB files with fsync.
void writeOnThisThread(const std::string& dir)
{
    std::string bytes(1024 * 1024, 'p');
    for (int i = 0; i < 4; ++i) {
        const std::string path = dir + "/old-way-" + std::to_string(i);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        if (::write(fd, bytes.data(), bytes.size()) < 0 || ::fsync(fd) != 0)
            std::perror("write");
        ::close(fd);
        ::unlink(path.c_str());
    }
}

int main()
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    const int K = envInt("BENCH_CLIENTS", 500);
    const int senders = envInt("BENCH_SENDERS", 10);
    const int perSender = envInt("BENCH_MESSAGES", 10);
    const int paceUs = envInt("BENCH_INTERVAL_US", 0);
    const int pacedSenders = envInt("BENCH_PACED_SENDERS", 2);
    const int pacedMessages = envInt("BENCH_PACED_MESSAGES", 10);

    hsrv::cryptoInit();
    char tmpl[] = "/tmp/halcyra-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    auto tls = hsrv::ensureDevCertificate(dir);
    const std::string ca = dir + "/tls/ca.crt";

    // Chat server in process: real TLS, auth, SQLite (synchronous=FULL) and fan-out.
    hsrv::BackendSettings backend;  // as a node serves it: one writer and reader connections
    backend.dataDir = dir;
    auto store = hsrv::openStore(backend);
    const std::string pwHash = hsrv::hashPassword("bench-password");
    std::vector<std::string> tokens, userIds;
    for (int i = 0; i < K; ++i) {
        hsrv::UserRec u;
        u.id = hsrv::randomId('u', 12);
        u.username = "bench" + std::to_string(i);
        u.pwHash = pwHash;
        u.createdAt = hsrv::nowMs();
        store->createUser(u);
        userIds.push_back(u.id);
        tokens.push_back(hsrv::newToken());
        store->addToken(hsrv::tokenHash(tokens.back()), u.id, hsrv::nowMs() + 3600000);
    }
    hsrv::LocalHub hub;
    asio::io_context sioc(1);
    asio::thread_pool workers(1);
    asio::thread_pool storeThreads(static_cast<std::size_t>(hsrv::storeThreadCount(backend)));
    hsrv::Config cfg;
    cfg.dataDir = dir;
    cfg.msgRatePerSec = 1e6;  // the benchmark measures fan-out, not the flood guard
    cfg.msgBurst = 1e6;
    cfg.postLimit = 1000000;
    cfg.maxConnectionsPerAddress = cfg.maxConnections;  // every client comes from 127.0.0.1
    hsrv::setLogLevel(hsrv::LogLevel::Warn);
    hsrv::App app(cfg, *store, hub, sioc.get_executor(), workers.get_executor(), storeThreads.get_executor());
    hsrv::NetServer net(sioc, app, tls.cert, tls.key);
    unsigned short chatPort = net.listen("127.0.0.1", 0);

    ssl::context bctx(ssl::context::tls_server);
    bctx.use_certificate_chain_file(tls.cert);
    bctx.use_private_key_file(tls.key, ssl::context::pem);
    Bare bare(sioc, bctx);
    bare.accept();
    unsigned short barePort = bare.acc.local_endpoint().port();

    auto sguard = asio::make_work_guard(sioc);
    std::thread server([&] { sioc.run(); });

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
    std::printf("  flood ratio %.2f >= 0.9: %s\n", floodRatio, floodRatio >= 0.9 ? "met" : "missed");
    const double p99Ratio = barePaced.p99 > 0 ? chatPaced.p99 / barePaced.p99 : 0.0;
    std::printf("  paced p99 %.2f ms <= 1.2 x the bare broadcast's %.2f ms (%.2fx): %s\n", chatPaced.p99, barePaced.p99,
                p99Ratio, p99Ratio <= 1.2 ? "met" : "missed");

    // Echo latency while pictures are uploaded: the writes with fsync run on the worker pool;
    // "before" adds the same writes on the I/O thread, as the server once did.
    {
        const int echoClients = envInt("BENCH_ECHO_CLIENTS", 20);
        HallFleet fleet({chatPort}, ca, std::vector<std::string>(tokens.begin() + 2, tokens.begin() + 2 + echoClients));
        const std::string body = picturePost(tokens[1]);
        for (const bool onIoThread : {true, false}) {
            std::atomic<bool> stop{false};
            std::atomic<int> posts{0};
            std::thread uploader([&] {
                while (!stop) {
                    if (onIoThread)
                        asio::post(sioc, [&dir] { writeOnThisThread(dir); });
                    if (httpsPost(chatPort, ca, "/api/moment-post", body) == 200)
                        ++posts;
                }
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

    asio::post(sioc, [&] { net.shutdown(); });
    sguard.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sioc.stop();
    server.join();
    workers.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
