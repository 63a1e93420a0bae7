// One "read" round trip on the chat server with many users online: a user's link sends "read",
// the same user's second link receives "read-marks". The server runs in process on SQLite
// (synchronous=FULL; a mark is committed without the flush), with BENCH_CLIENTS users online on
// loopback. Prints the median and p99.
#include "app.h"
#include "crypto.h"
#include "hall_fleet.h"
#include "hub.h"
#include "log.h"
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

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// One blocking link of the measured user.
class Link {
public:
    Link(asio::io_context& ioc, ssl::context& ctx, unsigned short port, const std::string& token) : m_ws(ioc, ctx)
    {
        beast::get_lowest_layer(m_ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        beast::get_lowest_layer(m_ws).set_option(tcp::no_delay(true));
        SSL_set_tlsext_host_name(m_ws.next_layer().native_handle(), "localhost");
        m_ws.next_layer().handshake(ssl::stream_base::client);
        m_ws.read_message_max(64 * 1024 * 1024);
        m_ws.handshake("localhost", "/ws");
        send("{\"type\":\"auth\",\"token\":\"" + token + "\"}");
        waitFor("{\"type\":\"hello\"");
    }
    void send(const std::string& text)
    {
        m_ws.text(true);
        m_ws.write(asio::buffer(text));
    }
    // Reads until a frame starting with this prefix; other frames (presence) are skipped.
    void waitFor(std::string_view prefix)
    {
        for (;;) {
            m_buf.clear();
            m_ws.read(m_buf);
            auto d = m_buf.data();
            if (std::string_view(static_cast<const char*>(d.data()), d.size()).starts_with(prefix))
                return;
        }
    }

private:
    websocket::stream<beast::ssl_stream<tcp::socket>> m_ws;
    beast::flat_buffer m_buf;
};

}  // namespace

int main()
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    const int K = envInt("BENCH_CLIENTS", 500);
    const int reads = envInt("BENCH_READS", 200);

    hsrv::cryptoInit();
    char tmpl[] = "/tmp/halcyra-bench-read-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    auto tls = hsrv::ensureDevCertificate(dir);
    const std::string ca = dir + "/tls/ca.crt";

    auto store = hsrv::openSqliteStore(dir + "/halcyra.db");
    const std::string pwHash = hsrv::hashPassword("bench-password");
    std::vector<std::string> tokens;
    std::string firstUser;
    for (int i = 0; i < K; ++i) {
        hsrv::UserRec u;
        u.id = hsrv::randomId('u', 12);
        u.username = "reader" + std::to_string(i);
        u.pwHash = pwHash;
        u.createdAt = hsrv::nowMs();
        store->createUser(u);
        if (i == 0)
            firstUser = u.id;
        tokens.push_back(hsrv::newToken());
        store->addToken(hsrv::tokenHash(tokens.back()), u.id, hsrv::nowMs() + 3600000);
    }
    // The hall the user reads through, one message further each time.
    std::vector<hsrv::MessageRec> hall;
    const std::int64_t t0 = hsrv::nowMs() - 3'600'000;
    for (int i = 0; i < reads; ++i) {
        hsrv::MessageRec m;
        m.id = hsrv::randomId('m', 16);
        m.kind = "global";
        m.fromId = firstUser;
        m.content = "read me " + std::to_string(i);
        m.time = t0 + i;
        hall.push_back(std::move(m));
    }
    store->addMessages(hall);

    hsrv::LocalHub hub;
    asio::io_context sioc(1);
    asio::thread_pool workers(1);
    hsrv::Config cfg;
    cfg.dataDir = dir;
    cfg.msgRatePerSec = 1e6;  // the round trip, not the flood guard
    cfg.msgBurst = 1e6;
    cfg.maxConnectionsPerAddress = cfg.maxConnections;  // every client comes from 127.0.0.1
    hsrv::setLogLevel(hsrv::LogLevel::Warn);
    hsrv::App app(cfg, *store, hub, sioc.get_executor(), workers.get_executor());
    hsrv::NetServer net(sioc, app, tls.cert, tls.key);
    const unsigned short port = net.listen("127.0.0.1", 0);
    auto guard = asio::make_work_guard(sioc);
    std::thread server([&] { sioc.run(); });

    std::vector<double> ms;
    {
        // Everyone else online, the measured user on two links: K users in all.
        bench::HallFleet others({port}, ca, std::vector<std::string>(tokens.begin() + 1, tokens.end()));
        if (!others.ready())
            std::fprintf(stderr, "not every client authenticated\n");
        asio::io_context cioc;
        ssl::context cctx(ssl::context::tls_client);
        cctx.load_verify_file(ca);
        cctx.set_verify_mode(ssl::verify_peer);
        Link reader(cioc, cctx, port, tokens[0]);
        Link other(cioc, cctx, port, tokens[0]);
        for (const auto& m : hall) {
            const std::string cmd = R"({"type":"read","room":{"type":"global","id":""},"upTo":")" + m.id + "\"}";
            const auto start = Clock::now();
            reader.send(cmd);
            other.waitFor("{\"type\":\"read-marks\"");
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    std::printf("bench_read: %d users online, %zu reads, SQLite (synchronous=FULL; marks skip the flush)\n", K,
                ms.size());
    std::printf("  read round trip median %.3f ms, p99 %.3f ms\n", median, p99);
    std::printf("read round trip median %.3f ms (goal <= 1 ms): %s\n", median, median <= 1.0 ? "met" : "missed");

    asio::post(sioc, [&] { net.shutdown(); });
    guard.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sioc.stop();
    server.join();
    workers.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
