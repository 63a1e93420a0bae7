// One "read" round trip on the chat server with many users online: a user's link sends "read",
// the same user's second link receives "read-marks". The server runs in process on SQLite
// (synchronous=FULL; a mark is committed without the flush), with BENCH_CLIENTS users online on
// loopback. Prints the median and p99.
#include "backends.h"
#include "bench_server_kit.h"
#include "hall_fleet.h"
#include "store.h"
#include "util.h"
#include "verdict.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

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
    const int K = bench::envInt("BENCH_CLIENTS", 500);
    const int reads = bench::envInt("BENCH_READS", 200);

    bench::startServerBench();
    bench::ScratchDir dir("/tmp/halcyra-bench-read-XXXXXX");
    if (!dir.ok())
        return 1;
    const std::string ca = dir.ca();

    hsrv::BackendSettings backend;  // as a node serves it: one writer and reader connections
    backend.dataDir = dir.path();
    auto store = hsrv::openStore(backend);
    const bench::Accounts accounts = bench::seedUsers(*store, K, "reader");
    const std::vector<std::string>& tokens = accounts.tokens;
    const std::string& firstUser = accounts.ids.at(0);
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
    bench::ChatNode node(std::move(store), backend, bench::benchConfig(dir.path()), dir.tls());
    const unsigned short port = node.port();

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
    bench::verdict("bench_read", "one \"read\" round trip, median", median, "<=", 1.0, " ms", 3);

    return 0;
}
