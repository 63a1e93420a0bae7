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
#include <future>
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

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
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

struct Stats {
    std::atomic<int> ready{0};
    std::atomic<long> deliveries{0};
    std::vector<double> latMs;  // touched only on the client thread
    std::int64_t lastNs = 0;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    Client(asio::io_context& ioc, ssl::context& ctx, Stats& st, std::string token) :
        ws(ioc, ctx),
        stats(st),
        token(std::move(token))
    { }
    void start(tcp::endpoint ep)
    {
        auto self = shared_from_this();
        beast::get_lowest_layer(ws).async_connect(ep, [self](beast::error_code ec) {
            if (ec)
                return;
            beast::get_lowest_layer(self->ws).socket().set_option(tcp::no_delay(true));
            SSL_set_tlsext_host_name(self->ws.next_layer().native_handle(), "localhost");
            self->ws.next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code ec2) {
                if (ec2)
                    return;
                self->ws.read_message_max(64 * 1024 * 1024);
                self->ws.async_handshake("localhost", "/ws", [self](beast::error_code ec3) {
                    if (ec3)
                        return;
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
        if (!writing)
            write();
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
            if (ec)
                return;
            self->q.pop_front();
            self->write();
        });
    }
    void read()
    {
        auto self = shared_from_this();
        ws.async_read(buf, [self](beast::error_code ec, std::size_t) {
            if (ec)
                return;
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

// K connected (and, for the chat server, authenticated) clients on their own thread.
class Fleet {
public:
    Fleet(unsigned short port, const std::string& ca, const std::vector<std::string>& tokens, int k) : m_k(k)
    {
        m_ctx.set_verify_mode(ssl::verify_peer);
        m_ctx.load_verify_file(ca);
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        for (int i = 0; i < k; ++i) {
            m_clients.push_back(
                std::make_shared<Client>(m_ioc, m_ctx, m_st, tokens.empty() ? std::string() : tokens[i]));
            m_clients.back()->start(ep);
        }
        m_thread = std::thread([this] { m_ioc.run(); });
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (m_st.ready < k && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let presence settle
    }
    ~Fleet()
    {
        asio::post(m_ioc, [this] {
            for (auto& c : m_clients)
                c->close();
        });
        m_guard.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_ioc.stop();
        m_thread.join();
    }
    bool ready() const { return m_st.ready >= m_k; }

    // `senders` clients send `perSender` hall messages each, a round every intervalUs (0: at once);
    // waits until every delivery arrived or the time is up.
    Result run(int senders, int perSender, int intervalUs)
    {
        Result r;
        r.expected = static_cast<long>(m_k) * senders * perSender;
        if (!ready())
            return r;
        asio::post(m_ioc, [this] {
            m_st.deliveries = 0;
            m_st.latMs.clear();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto start = nowNs();
        for (int n = 0; n < perSender; ++n) {
            asio::post(m_ioc, [this, n, senders] {
                for (int s = 0; s < senders; ++s)
                    m_clients[static_cast<std::size_t>(s)]->send("{\"type\":\"global\",\"content\":\"t"
                                                                 + std::to_string(nowNs()) + " #" + std::to_string(n)
                                                                 + "\"}");
            });
            if (intervalUs > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
        }
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (m_st.deliveries < r.expected && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::promise<void> done;
        asio::post(m_ioc, [&] {
            r.delivered = m_st.deliveries;
            double secs = (m_st.lastNs - start) / 1e9;
            r.perSec = secs > 0 ? r.delivered / secs : 0;
            auto lat = m_st.latMs;
            std::sort(lat.begin(), lat.end());
            if (!lat.empty()) {
                r.p50 = lat[lat.size() / 2];
                r.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
            }
            done.set_value();
        });
        done.get_future().wait();
        return r;
    }

private:
    int m_k;
    asio::io_context m_ioc;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard = asio::make_work_guard(m_ioc);
    ssl::context m_ctx{ssl::context::tls_client};
    Stats m_st;
    std::vector<std::shared_ptr<Client>> m_clients;
    std::thread m_thread;
};

}  // namespace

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
    cfg.msgRatePerSec = 1e6;  // the benchmark measures fan-out, not the flood guard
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

    std::printf("bench_server: %d clients on loopback; flood: %d senders x %d hall messages\n", K, senders, perSender);
    auto report = [](const char* name, const Result& r) {
        std::printf("  %-26s %9.0f deliveries/s  latency median %8.2f ms  p99 %8.2f ms  (%ld/%ld delivered)\n", name,
                    r.perSec, r.p50, r.p99, r.delivered, r.expected);
    };
    Result bareFlood, chatFlood, barePaced, chatPaced;
    int interval = paceUs;
    {
        Fleet fleet(barePort, ca, {}, K);
        bareFlood = fleet.run(senders, perSender, 0);
        // Paced load: a quarter of what the bare broadcast managed, unless set by hand.
        if (interval <= 0 && bareFlood.perSec > 0)
            interval = static_cast<int>(1e6 * pacedSenders * K / (0.25 * bareFlood.perSec));
        interval = std::clamp(interval, 1000, 1000000);
        barePaced = fleet.run(pacedSenders, pacedMessages, interval);
    }
    {
        Fleet fleet(chatPort, ca, tokens, K);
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
    std::printf(
        "  throughput ratio server/bare: %.2f (goal >= 0.5); server p99 at paced load: %.2f ms (goal < 100 ms)\n",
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
