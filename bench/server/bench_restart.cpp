// A node restart: BENCH_USERS (2,000) registered users reconnect at once to a freshly started node
// (SQLite, in process) and each authenticates, while two other users exchange paced hall messages.
// Goals: every hello within the time the same hellos take one after another (one link at a time:
// connect, auth, hello, close, next user); no link dropped; the pair's live messages p99 < 200 ms.
// Refusals of "auth" (the store busy) are counted and the auth sent again, as the app does.
#include "backends.h"
#include "bench_server_kit.h"
#include "fleet_stats.h"
#include "log.h"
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
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using bench::nowNs;

namespace {

constexpr const char* kName = "bench_restart";
constexpr std::string_view kHello = R"({"type":"hello")";
constexpr std::string_view kError = R"({"type":"error")";
constexpr std::string_view kPresence = R"({"type":"presence")";
constexpr std::string_view kBusy = "服务器繁忙";

struct Tally {
    std::atomic<int> hellos{0};
    std::atomic<int> dropped{0};  // closed by the server or never connected
    std::atomic<int> droppedEarly{0};  // of them, before their hello
    std::atomic<int> droppedAt[5]{};  // by stage: connect, TLS, upgrade, auth, after the hello
    // What the links received: hellos, presence lists, everything else (bytes and frames).
    std::atomic<long> helloBytes{0}, presenceBytes{0}, otherBytes{0};
    std::atomic<long> presenceFrames{0}, otherFrames{0};
    std::atomic<int> busy{0};  // "auth" refused with the store busy, then sent again
    std::atomic<int> refused{0};  // any other error before the hello
};

// One client link on a client thread: connects, authenticates (again after a busy refusal) and
// reads every frame; onFrame sees each frame after the hello.
class Link : public std::enable_shared_from_this<Link> {
public:
    Link(asio::io_context& ioc, ssl::context& ctx, Tally& t, std::string token,
         std::function<void(std::string_view)> onFrame = {}) :
        m_ws(ioc, ctx),
        m_retry(ioc),
        m_tally(t),
        m_token(std::move(token)),
        m_onFrame(std::move(onFrame))
    { }

    void start(const tcp::endpoint& ep)
    {
        auto self = shared_from_this();
        beast::get_lowest_layer(m_ws).async_connect(ep, [self](beast::error_code ec) {
            if (ec)
                return self->lost();
            self->m_stage = 1;
            beast::get_lowest_layer(self->m_ws).socket().set_option(tcp::no_delay(true));
            SSL_set_tlsext_host_name(self->m_ws.next_layer().native_handle(), "localhost");
            self->m_ws.next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code ec2) {
                if (ec2)
                    return self->lost();
                self->m_stage = 2;
                self->m_ws.read_message_max(64 * 1024 * 1024);
                self->m_ws.async_handshake("localhost", "/ws", [self](beast::error_code ec3) {
                    if (ec3)
                        return self->lost();
                    self->m_stage = 3;
                    self->auth();
                    self->read();
                });
            });
        });
    }
    void send(std::string text)
    {
        m_out.push_back(std::move(text));
        if (m_out.size() == 1)
            write();
    }
    void close()
    {
        m_closing = true;
        m_retry.cancel();
        beast::error_code ec;
        beast::get_lowest_layer(m_ws).socket().close(ec);
    }

private:
    void auth() { send(R"({"type":"auth","token":")" + m_token + "\"}"); }
    void lost()
    {
        if (!m_closing && !m_lost) {
            m_lost = true;
            ++m_tally.dropped;
            ++m_tally.droppedAt[m_stage];
            if (!m_hello)
                ++m_tally.droppedEarly;
        }
    }
    void write()
    {
        auto self = shared_from_this();
        m_ws.text(true);
        m_ws.async_write(asio::buffer(m_out.front()), [self](beast::error_code ec, std::size_t) {
            if (ec)
                return self->lost();
            self->m_out.erase(self->m_out.begin());
            if (!self->m_out.empty())
                self->write();
        });
    }
    void read()
    {
        auto self = shared_from_this();
        m_ws.async_read(m_buf, [self](beast::error_code ec, std::size_t) {
            if (ec)
                return self->lost();
            auto d = self->m_buf.data();
            const std::string_view text(static_cast<const char*>(d.data()), d.size());
            Tally& t = self->m_tally;
            if (text.starts_with(kHello)) {
                t.helloBytes += static_cast<long>(text.size());
            } else if (text.starts_with(kPresence)) {
                t.presenceBytes += static_cast<long>(text.size());
                ++t.presenceFrames;
            } else {
                t.otherBytes += static_cast<long>(text.size());
                ++t.otherFrames;
            }
            if (!self->m_hello && text.starts_with(kHello)) {
                self->m_hello = true;
                self->m_stage = 4;
                ++self->m_tally.hellos;
            } else if (!self->m_hello && text.starts_with(kError)) {
                if (text.find(kBusy) != std::string_view::npos) {
                    ++self->m_tally.busy;
                    self->m_retry.expires_after(std::chrono::milliseconds(200));
                    self->m_retry.async_wait([self](beast::error_code ec2) {
                        if (!ec2 && !self->m_closing)
                            self->auth();
                    });
                } else {
                    ++self->m_tally.refused;
                }
            } else if (self->m_hello && self->m_onFrame) {
                self->m_onFrame(text);
            }
            self->m_buf.consume(self->m_buf.size());
            self->read();
        });
    }

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> m_ws;
    asio::steady_timer m_retry;
    Tally& m_tally;
    std::string m_token;
    std::function<void(std::string_view)> m_onFrame;
    beast::flat_buffer m_buf;
    std::vector<std::string> m_out;
    int m_stage = 0;  // Tally::droppedAt
    bool m_hello = false, m_closing = false, m_lost = false;
};

tcp::endpoint at(unsigned short port)
{
    return {asio::ip::make_address("127.0.0.1"), port};
}

// The hellos one after another, one link at a time; seconds, or NaN when one failed.
double sequentialHellos(unsigned short port, const std::string& ca, const std::vector<std::string>& tokens)
{
    asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.load_verify_file(ca);
    const auto start = Clock::now();
    try {
        for (const auto& token : tokens) {
            websocket::stream<beast::ssl_stream<tcp::socket>> ws(ioc, ctx);
            beast::get_lowest_layer(ws).connect(at(port));
            beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
            SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
            ws.next_layer().handshake(ssl::stream_base::client);
            ws.read_message_max(64 * 1024 * 1024);
            ws.handshake("localhost", "/ws");
            const std::string auth = R"({"type":"auth","token":")" + token + "\"}";
            ws.text(true);
            ws.write(asio::buffer(auth));
            for (beast::flat_buffer buf;; buf.clear()) {
                ws.read(buf);
                auto d = buf.data();
                const std::string_view text(static_cast<const char*>(d.data()), d.size());
                if (text.starts_with(kHello))
                    break;
                if (text.starts_with(kError) && text.find(kBusy) != std::string_view::npos) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    ws.write(asio::buffer(auth));
                } else if (text.starts_with(kError)) {
                    std::fprintf(stderr, "sequential: auth refused: %.*s\n", static_cast<int>(text.size()),
                                 text.data());
                    return std::nan("");
                }
            }
            beast::error_code ec;
            beast::get_lowest_layer(ws).close(ec);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sequential: %s\n", e.what());
        return std::nan("");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The goals, all missed: the benchmark could not run.
void cannotRun(const char* why)
{
    std::fprintf(stderr, "%s: cannot run: %s\n", kName, why);
    bench::verdict(kName, "all hellos at once / one after another", std::nan(""), "<=", 1.0);
    bench::verdict(kName, "links dropped", std::nan(""), "<=", 0, "", 0);
    bench::verdict(kName, "live hall message p99 during the reconnect", std::nan(""), "<", 200, " ms", 1);
}

}  // namespace

int main()
{
    const int users = bench::envInt("BENCH_USERS", 2000);
    const int hallMessages = bench::envInt("BENCH_HALL_MESSAGES", 500);
    const int pairRate = std::max(1, bench::envInt("BENCH_PAIR_RATE", 20));  // messages a second, both together

    bench::startServerBench();
    if (bench::envInt("BENCH_SERVER_LOG", 0))
        hsrv::setLogLevel(hsrv::LogLevel::Info);  // the server's line per link event, on standard error
    bench::ScratchDir dir("/tmp/halcyra-bench-restart-XXXXXX");
    if (!dir.ok()) {
        cannotRun("no scratch folder");
        return 1;
    }
    const std::string ca = dir.ca();
    hsrv::BackendSettings backend;  // SQLite, as a node serves it by default
    backend.dataDir = dir.path();

    // The users that reconnect, then the pair; a hall with history, as a hello carries it.
    bench::Accounts accounts;
    const auto seedStart = Clock::now();
    try {
        auto store = hsrv::openStore(backend);
        accounts = bench::seedUsers(*store, users + 2, "restart");
        std::vector<hsrv::MessageRec> hall;
        const std::int64_t t0 = hsrv::nowMs() - 3'600'000;
        for (int i = 0; i < hallMessages; ++i) {
            hsrv::MessageRec m;
            m.id = hsrv::randomId('m', 16);
            m.kind = "global";
            m.fromId = accounts.ids[static_cast<std::size_t>(i % users)];
            m.content = "before the restart, message " + std::to_string(i);
            m.time = t0 + i;
            hall.push_back(std::move(m));
        }
        store->addMessages(hall);
    } catch (const std::exception& e) {
        cannotRun(e.what());
        return 1;
    }
    const std::vector<std::string> tokens(accounts.tokens.begin(), accounts.tokens.begin() + users);
    const std::string pairTokens[2] = {accounts.tokens[static_cast<std::size_t>(users)],
                                       accounts.tokens[static_cast<std::size_t>(users) + 1]};
    std::printf("%s: %d users and a hall of %d messages seeded in %.1f s (SQLite)\n", kName, users, hallMessages,
                std::chrono::duration<double>(Clock::now() - seedStart).count());
    std::fflush(stdout);  // before the certificate is made: a child process would print it again

    // The reference, on a freshly started node of its own.
    double sequentialSec = std::nan("");
    {
        bench::ChatNode node(hsrv::openStore(backend), backend, bench::benchConfig(dir.path()), dir.tls());
        sequentialSec = sequentialHellos(node.port(), ca, tokens);
    }
    std::printf("  one after another: %d hellos in %.2f s (%.2f ms each)\n", users, sequentialSec,
                1000 * sequentialSec / users);
    std::fflush(stdout);

    // The restart: a fresh node, the pair talking, then every user at once.
    hsrv::Config cfg = bench::benchConfig(dir.path());
    cfg.handshakeTimeoutSec = bench::envInt("BENCH_HANDSHAKE_TIMEOUT", cfg.handshakeTimeoutSec);
    bench::ChatNode node(hsrv::openStore(backend), backend, cfg, dir.tls());
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.load_verify_file(ca);

    Tally pairTally;
    bench::ClientThread pairThread;
    // On the pair's thread: each message's sending time, and (sending time, latency) of each one
    // the other of the pair received.
    std::vector<std::int64_t> pairSent;
    std::vector<std::pair<std::int64_t, double>> pairGot;
    std::atomic<long> sentCount{0}, gotCount{0};
    std::vector<std::shared_ptr<Link>> pair;
    for (int k = 0; k < 2; ++k) {
        // A message carries its sending time and sender: "t<ns> #<n> s<k>"; each records the other's.
        const std::string mine = " s" + std::to_string(k) + "\"";
        const auto onFrame = [&, mine](std::string_view t) {
            const auto p = t.find("\"content\":\"t");
            if (p == std::string_view::npos)
                return;
            const auto end = t.find('"', p + 11);
            if (end == std::string_view::npos || t.substr(0, end + 1).ends_with(mine))
                return;
            const std::int64_t sent = std::atoll(t.data() + p + 12);
            pairGot.emplace_back(sent, static_cast<double>(nowNs() - sent) / 1e6);
            ++gotCount;
        };
        pair.push_back(std::make_shared<Link>(pairThread.ioc, ctx, pairTally, pairTokens[k], onFrame));
        pair.back()->start(at(node.port()));
    }
    pairThread.start();
    for (int i = 0; i < 500 && pairTally.hellos < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pairTally.hellos < 2) {
        pairThread.finish(pair);
        cannotRun("the pair did not log in");
        return 1;
    }
    std::atomic<bool> talking{true};
    std::thread pacer([&] {
        auto next = Clock::now();
        for (int n = 0; talking; ++n) {
            const int k = n % 2;
            asio::post(pairThread.ioc, [&, k, n] {
                const std::int64_t stamp = nowNs();
                pairSent.push_back(stamp);
                ++sentCount;
                pair[static_cast<std::size_t>(k)]->send(R"({"type":"global","content":"t)" + std::to_string(stamp)
                                                        + " #" + std::to_string(n) + " s" + std::to_string(k)
                                                        + "\"}");
            });
            next += std::chrono::microseconds(1'000'000 / pairRate);
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the pair talking before the storm

    Tally tally;
    bench::ClientThread stormThread;
    std::vector<std::shared_ptr<Link>> storm;
    for (const auto& token : tokens)
        storm.push_back(std::make_shared<Link>(stormThread.ioc, ctx, tally, token));
    const std::int64_t stormStartNs = nowNs();
    const auto stormStart = Clock::now();
    asio::post(stormThread.ioc, [&] {
        for (auto& l : storm)
            l->start(at(node.port()));
    });
    stormThread.start();
    const auto deadline = stormStart + std::chrono::seconds(120);
    while (tally.hellos + tally.droppedEarly < users && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double atOnceSec = std::chrono::duration<double>(Clock::now() - stormStart).count();
    const bool allIn = tally.hellos == users;
    // The presence and the pair's messages reaching everyone afterwards count too.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::int64_t windowEndNs = nowNs();
    talking = false;
    pacer.join();
    // Every message sent reaches the other of the pair, however late (a bound only as a backstop).
    const auto lastCall = Clock::now() + std::chrono::seconds(30);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (gotCount < sentCount && Clock::now() < lastCall)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The messages sent from the storm's start to a second after the last hello; one that never
    // arrived counts as infinitely late.
    std::promise<std::pair<std::vector<double>, std::size_t>> inWindow;
    asio::post(pairThread.ioc, [&] {
        std::vector<double> ms;
        for (const auto& [sent, lat] : pairGot)
            if (sent >= stormStartNs && sent <= windowEndNs)
                ms.push_back(lat);
        const auto sent = static_cast<std::size_t>(std::count_if(
            pairSent.begin(), pairSent.end(), [&](std::int64_t t) { return t >= stormStartNs && t <= windowEndNs; }));
        inWindow.set_value({std::move(ms), sent});
    });
    auto [ms, windowSent] = inWindow.get_future().get();
    const std::size_t windowGot = ms.size();
    ms.resize(std::max(windowSent, ms.size()), std::numeric_limits<double>::infinity());
    const int dropped = tally.dropped + pairTally.dropped;
    stormThread.finish(storm);
    pairThread.finish(pair);
    node.stop();

    std::sort(ms.begin(), ms.end());
    const double p50 = ms.empty() ? std::nan("") : ms[ms.size() / 2];
    const double p99 = ms.empty() ? std::nan("") : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    std::printf("  all at once: %d of %d hellos in %.2f s; links dropped %d; auth refused busy %d, otherwise %d\n",
                tally.hellos.load(), users, atOnceSec, dropped, tally.busy.load(), tally.refused.load());
    if (dropped > 0)
        std::printf("  dropped at connect %d, TLS %d, upgrade %d (the server's TLS time-out, %d s, includes its "
                    "queue), auth %d, after the hello %d\n",
                    tally.droppedAt[0].load(), tally.droppedAt[1].load(), tally.droppedAt[2].load(),
                    cfg.handshakeTimeoutSec, tally.droppedAt[3].load(), tally.droppedAt[4].load());
    std::printf("  received by the %d: hellos %.1f MB; %ld presence lists, %.1f MB; %ld other frames, %.1f MB\n", users,
                static_cast<double>(tally.helloBytes) / 1e6, tally.presenceFrames.load(),
                static_cast<double>(tally.presenceBytes) / 1e6, tally.otherFrames.load(),
                static_cast<double>(tally.otherBytes) / 1e6);
    std::printf("  the pair meanwhile (%d messages/s): %zu of %zu messages delivered, p50 %.1f ms, p99 %.1f ms\n",
                pairRate, windowGot, windowSent, p50, p99);
    bench::verdict(kName, "all hellos at once / one after another",
                   allIn && sequentialSec > 0 ? atOnceSec / sequentialSec : std::nan(""), "<=", 1.0);
    bench::verdict(kName, "links dropped", dropped, "<=", 0, "", 0);
    bench::verdict(kName, "live hall message p99 during the reconnect", p99, "<", 200, " ms", 1);
    return 0;
}
