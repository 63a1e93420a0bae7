// Hall fan-out of the chat server against a bare Beast broadcast (TLS + WebSocket, no auth, no
// storage) with the same K clients on loopback. Prints deliveries per second, send-to-receive
// latency (median, p99) and the ratio to the bare broadcast. Stops by itself.
#include "app.h"
#include "crypto.h"
#include "hub.h"
#include "net.h"
#include "store.h"
#include "tls_setup.h"
#include "util.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

int envInt(const char* name, int def)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : def;
}

std::int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// ---------------------------------------------------------------- bare broadcast server

class BareSession;
struct Bare {
    asio::io_context& ioc;
    ssl::context& ctx;
    tcp::acceptor acc;
    std::vector<std::shared_ptr<BareSession>> sessions;
    Bare(asio::io_context& i, ssl::context& c) : ioc(i), ctx(c), acc(i, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    void accept();
    void broadcast(std::shared_ptr<const std::string> f);
};

class BareSession : public std::enable_shared_from_this<BareSession> {
public:
    BareSession(tcp::socket s, Bare& b) : ws(std::move(s), b.ctx), bare(b) {}
    void start()
    {
        auto self = shared_from_this();
        ws.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
            if (ec) return;
            self->ws.async_accept([self](beast::error_code ec2) {
                if (ec2) return;
                self->bare.sessions.push_back(self);
                self->read();
            });
        });
    }
    void read()
    {
        auto self = shared_from_this();
        ws.async_read(buf, [self](beast::error_code ec, std::size_t) {
            if (ec) return;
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
        if (!writing) write();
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
            if (ec) return;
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
        if (ec) return;
        s.set_option(tcp::no_delay(true));
        std::make_shared<BareSession>(std::move(s), *this)->start();
        accept();
    });
}

void Bare::broadcast(std::shared_ptr<const std::string> f)
{
    for (auto& s : sessions) s->send(f);
}

// ---------------------------------------------------------------- load clients

struct Stats {
    std::atomic<int> ready{0};
    std::atomic<long> deliveries{0};
    std::vector<double> latMs; // touched only on the client thread
    std::int64_t lastNs = 0;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    Client(asio::io_context& ioc, ssl::context& ctx, Stats& st, std::string token)
        : ws(ioc, ctx), stats(st), token(std::move(token))
    {
    }
    void start(tcp::endpoint ep)
    {
        auto self = shared_from_this();
        beast::get_lowest_layer(ws).async_connect(ep, [self](beast::error_code ec) {
            if (ec) return;
            beast::get_lowest_layer(self->ws).socket().set_option(tcp::no_delay(true));
            SSL_set_tlsext_host_name(self->ws.next_layer().native_handle(), "localhost");
            self->ws.next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code ec2) {
                if (ec2) return;
                self->ws.read_message_max(64 * 1024 * 1024);
                self->ws.async_handshake("localhost", "/ws", [self](beast::error_code ec3) {
                    if (ec3) return;
                    if (self->token.empty())
                        ++self->stats.ready;
                    else
                        self->send("{\"type\":\"auth\",\"token\":\"" + self->token + "\"}");
                    self->read();
                });
            });
        });
    }
    void send(std::string text)
    {
        q.push_back(std::move(text));
        if (!writing) write();
    }
    void close()
    {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
    }

private:
    void write()
    {
        if (q.empty()) {
            writing = false;
            return;
        }
        writing = true;
        auto self = shared_from_this();
        ws.text(true);
        ws.async_write(asio::buffer(q.front()), [self](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->q.pop_front();
            self->write();
        });
    }
    void read()
    {
        auto self = shared_from_this();
        ws.async_read(buf, [self](beast::error_code ec, std::size_t) {
            if (ec) return;
            auto d = self->buf.data();
            std::string_view text(static_cast<const char*>(d.data()), d.size());
            if (text.starts_with("{\"type\":\"hello\"")) {
                ++self->stats.ready;
            } else if (auto p = text.find("\"content\":\"t"); p != std::string_view::npos) {
                std::int64_t sent = std::atoll(text.data() + p + 12);
                auto now = nowNs();
                self->stats.latMs.push_back((now - sent) / 1e6);
                self->stats.lastNs = now;
                ++self->stats.deliveries;
            }
            self->buf.consume(self->buf.size());
            self->read();
        });
    }
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    Stats& stats;
    std::string token;
    beast::flat_buffer buf;
    std::deque<std::string> q;
    bool writing = false;
};

struct Result {
    double perSec = 0, p50 = 0, p99 = 0;
    long delivered = 0, expected = 0;
};

// K clients connect; `senders` of them send `perSender` hall messages, one every intervalUs
// (0 = as fast as possible). Waits until every delivery arrived or the time is up.
Result runLoad(unsigned short port, const std::string& ca, const std::vector<std::string>& tokens, int K, int senders,
               int perSender, int intervalUs)
{
    asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.load_verify_file(ca);
    Stats st;
    st.latMs.reserve(static_cast<std::size_t>(K) * senders * perSender);
    std::vector<std::shared_ptr<Client>> clients;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < K; ++i) {
        clients.push_back(std::make_shared<Client>(ioc, ctx, st, tokens.empty() ? std::string() : tokens[i]));
        clients.back()->start(ep);
    }
    auto guard = asio::make_work_guard(ioc);
    std::thread t([&] { ioc.run(); });
    auto deadline = Clock::now() + std::chrono::seconds(25);
    while (st.ready < K && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let presence settle
    Result r;
    r.expected = static_cast<long>(K) * senders * perSender;
    if (st.ready < K) {
        std::fprintf(stderr, "only %d of %d clients ready\n", st.ready.load(), K);
    } else {
        const auto start = nowNs();
        for (int n = 0; n < perSender; ++n) {
            asio::post(ioc, [&, n] {
                for (int s = 0; s < senders; ++s)
                    clients[static_cast<std::size_t>(s)]->send("{\"type\":\"global\",\"content\":\"t" + std::to_string(nowNs()) +
                                                               " #" + std::to_string(n) + "\"}");
            });
            if (intervalUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
        }
        deadline = Clock::now() + std::chrono::seconds(15);
        while (st.deliveries < r.expected && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        asio::post(ioc, [&] {
            r.delivered = st.deliveries;
            double secs = (st.lastNs - start) / 1e9;
            r.perSec = secs > 0 ? r.delivered / secs : 0;
            auto lat = st.latMs;
            std::sort(lat.begin(), lat.end());
            if (!lat.empty()) {
                r.p50 = lat[lat.size() / 2];
                r.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    asio::post(ioc, [&] {
        for (auto& c : clients) c->close();
    });
    guard.reset();
    ioc.stop();
    t.join();
    return r;
}

} // namespace

int main()
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    const int K = envInt("BENCH_CLIENTS", 500);
    const int senders = envInt("BENCH_SENDERS", 10);
    const int perSender = envInt("BENCH_MESSAGES", 20);
    const int paceUs = envInt("BENCH_INTERVAL_US", 20000);

    hsrv::cryptoInit();
    char tmpl[] = "/tmp/halcyra-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    auto tls = hsrv::ensureDevCertificate(dir);
    const std::string ca = dir + "/tls/ca.crt";

    // Chat server in process: real TLS, auth, SQLite (synchronous=FULL) and fan-out.
    auto store = hsrv::openSqliteStore(dir + "/halcyra.db");
    const std::string pwHash = hsrv::hashPassword("bench-password");
    std::vector<std::string> tokens;
    for (int i = 0; i < K; ++i) {
        hsrv::UserRec u;
        u.id = hsrv::randomId('u', 12);
        u.username = "bench" + std::to_string(i);
        u.pwHash = pwHash;
        u.createdAt = hsrv::nowMs();
        store->createUser(u);
        tokens.push_back(hsrv::newToken());
        store->addToken(hsrv::tokenHash(tokens.back()), u.id, hsrv::nowMs() + 3600000);
    }
    hsrv::LocalHub hub;
    asio::io_context sioc(1);
    asio::thread_pool workers(1);
    hsrv::Config cfg;
    cfg.dataDir = dir;
    cfg.msgRatePerSec = 1e6; // the benchmark measures fan-out, not the flood guard
    cfg.msgBurst = 1e6;
    hsrv::App app(cfg, *store, hub, sioc.get_executor(), workers.get_executor());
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

    std::printf("bench_server: %d clients, %d senders x %d hall messages\n", K, senders, perSender);
    auto report = [](const char* name, const Result& r) {
        std::printf("  %-28s %9.0f deliveries/s  latency median %7.2f ms  p99 %7.2f ms  (%ld/%ld delivered)\n", name,
                    r.perSec, r.p50, r.p99, r.delivered, r.expected);
    };
    Result bareFlood = runLoad(barePort, ca, {}, K, senders, perSender, 0);
    report("bare broadcast, flood", bareFlood);
    Result chatFlood = runLoad(chatPort, ca, tokens, K, senders, perSender, 0);
    report("halcyra-server, flood", chatFlood);
    Result barePaced = runLoad(barePort, ca, {}, K, senders, perSender, paceUs);
    report("bare broadcast, paced", barePaced);
    Result chatPaced = runLoad(chatPort, ca, tokens, K, senders, perSender, paceUs);
    report("halcyra-server, paced", chatPaced);
    std::printf("  throughput ratio server/bare: %.2f (goal >= 0.5); paced p99 %.2f ms (goal < 100 ms)\n",
                bareFlood.perSec > 0 ? chatFlood.perSec / bareFlood.perSec : 0.0, chatPaced.p99);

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
