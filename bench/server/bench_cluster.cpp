// Hall fan-out of two server nodes sharing PostgreSQL and Redis against one node, with the same
// K clients on loopback: K on one node (SQLite and the in-process hub, as `make run` has it; and
// on PostgreSQL and Redis), then K/2 on each of two nodes. PostgreSQL flushes every commit to
// disk as a production server does. Then one and two nodes again with PostgreSQL behind a relay
// that delays everything by half a millisecond each way (a database on another machine), where
// the store off the I/O thread lets a node keep its links busy while queries travel. Prints
// deliveries per second, send-to-receive latency (median, p99) and the ratio of the two-node run
// to the one-node run. Stops by itself.
#include "backends.h"
#include "bench_server_kit.h"
#include "hall_fleet.h"
#include "pg_store.h"
#include "scratch_services.h"
#include "verdict.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <thread>

namespace asio = boost::asio;

namespace {

using bench::envInt;

struct Run {
    bench::Result flood, paced;
};

// A TCP relay on loopback that holds every chunk for `delay` before passing it on, both ways:
// the round trip to the database grows by twice that, as across a network.
class DelayRelay {
public:
    DelayRelay(unsigned short upstream, std::chrono::microseconds delay) :
        m_upstream(upstream),
        m_delay(delay),
        m_acceptor(m_ioc, {asio::ip::make_address("127.0.0.1"), 0})
    {
        asio::co_spawn(m_ioc, accept(), asio::detached);
        m_thread = std::thread([this] { m_ioc.run(); });
    }
    ~DelayRelay()
    {
        m_ioc.stop();
        m_thread.join();
    }
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;
    unsigned short port() const { return m_acceptor.local_endpoint().port(); }

private:
    using Socket = asio::ip::tcp::socket;
    struct Chunk {
        std::chrono::steady_clock::time_point due;
        std::string bytes;
    };
    // One direction: chunks are read as they come and each written once its delay is over, in order.
    struct Pipe {
        explicit Pipe(std::shared_ptr<Socket> f, std::shared_ptr<Socket> t) :
            from(std::move(f)),
            to(std::move(t)),
            wake(from->get_executor())
        { }
        std::shared_ptr<Socket> from, to;
        std::deque<Chunk> queue;
        asio::steady_timer wake;
        bool done = false;
    };

    asio::awaitable<void> accept()
    {
        for (;;) {
            auto down = std::make_shared<Socket>(co_await m_acceptor.async_accept(asio::use_awaitable));
            auto up = std::make_shared<Socket>(m_ioc);
            co_await up->async_connect({asio::ip::make_address("127.0.0.1"), m_upstream}, asio::use_awaitable);
            down->set_option(asio::ip::tcp::no_delay(true));
            up->set_option(asio::ip::tcp::no_delay(true));
            for (auto pipe : {std::make_shared<Pipe>(down, up), std::make_shared<Pipe>(up, down)}) {
                asio::co_spawn(m_ioc, reader(pipe, m_delay), asio::detached);
                asio::co_spawn(m_ioc, writer(pipe), asio::detached);
            }
        }
    }
    static asio::awaitable<void> reader(std::shared_ptr<Pipe> p, std::chrono::microseconds delay)
    {
        std::array<char, 65536> buf;
        boost::system::error_code ec;
        for (;;) {
            const std::size_t n
                = co_await p->from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;
            p->queue.push_back({std::chrono::steady_clock::now() + delay, std::string(buf.data(), n)});
            p->wake.cancel();
        }
        p->done = true;
        p->wake.cancel();
    }
    static asio::awaitable<void> writer(std::shared_ptr<Pipe> p)
    {
        boost::system::error_code ec;
        for (;;) {
            if (p->queue.empty()) {
                if (p->done)
                    break;
                p->wake.expires_at(std::chrono::steady_clock::time_point::max());
                co_await p->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            p->wake.expires_at(p->queue.front().due);
            co_await p->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (std::chrono::steady_clock::now() < p->queue.front().due)
                continue;  // woken by a new chunk: the front's time has not come yet
            Chunk c = std::move(p->queue.front());
            p->queue.pop_front();
            co_await asio::async_write(*p->to, asio::buffer(c.bytes), asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;
        }
        p->to->shutdown(Socket::shutdown_send, ec);
    }

    asio::io_context m_ioc{1};
    unsigned short m_upstream;
    std::chrono::microseconds m_delay;
    asio::ip::tcp::acceptor m_acceptor;
    std::thread m_thread;
};

Run measure(const std::vector<unsigned short>& ports, const std::string& ca, const std::vector<std::string>& tokens,
            int senders, int perSender, int pacedSenders, int pacedMessages, int& intervalUs)
{
    Run r;
    bench::HallFleet fleet(ports, ca, tokens);
    if (!fleet.ready())
        std::fprintf(stderr, "not every client authenticated\n");
    r.flood = fleet.run(senders, perSender, 0);
    // Paced load: a quarter of what the first (one-node) run managed, unless set by hand.
    if (intervalUs <= 0 && r.flood.perSec > 0)
        intervalUs = std::clamp(
            static_cast<int>(1e6 * pacedSenders * static_cast<double>(tokens.size()) / (0.25 * r.flood.perSec)), 1000,
            1000000);
    r.paced = fleet.run(pacedSenders, pacedMessages, intervalUs);
    return r;
}

}  // namespace

int main()
{
    bench::startServerBench();

    const int K = envInt("BENCH_CLIENTS", 500);
    const int senders = envInt("BENCH_SENDERS", 10);
    const int perSender = envInt("BENCH_MESSAGES", 10);
    int interval = envInt("BENCH_INTERVAL_US", 0);
    const int pacedSenders = envInt("BENCH_PACED_SENDERS", 2);
    const int pacedMessages = envInt("BENCH_PACED_MESSAGES", 10);

    for (const auto& why : {scratch::Postgres::unavailable(), scratch::Redis::unavailable()}) {
        if (!why.empty()) {
            std::printf("bench_cluster: skipped: %s\n", why.c_str());
            return 0;
        }
    }
    bench::ScratchDir scratchDir("/tmp/halcyra-bench-cluster-XXXXXX");
    if (!scratchDir.ok())
        return 1;
    const std::string dir = scratchDir.path();
    int status = 0;
    try {
        const auto tls = scratchDir.tls();
        const std::string ca = scratchDir.ca();
        scratch::Postgres pg(true);
        scratch::Redis redis;

        hsrv::BackendSettings local;
        local.dataDir = dir + "/single";
        std::filesystem::create_directories(local.dataDir);
        std::vector<std::string> localTokens;
        {
            auto s = hsrv::openStore(local);
            localTokens = bench::seedUsers(*s, K).tokens;
        }
        hsrv::BackendSettings shared;
        shared.database = pg.createDatabase();
        shared.bus = redis.url();
        std::vector<std::string> tokens;
        {
            auto s = hsrv::openPgStore(shared.database, 1);
            tokens = bench::seedUsers(*s, K).tokens;
        }

        std::printf("bench_cluster: %d clients on loopback; flood: %d senders x %d hall messages\n", K, senders,
                    perSender);
        Run single, singleShared, two;
        {
            bench::ChatNode n(local.dataDir, local, tls);
            single = measure({n.port()}, ca, localTokens, senders, perSender, pacedSenders, pacedMessages, interval);
        }
        {
            bench::ChatNode n(dir + "/shared", shared, tls);
            singleShared = measure({n.port()}, ca, tokens, senders, perSender, pacedSenders, pacedMessages, interval);
        }
        {
            bench::ChatNode a(dir + "/node-a", shared, tls);
            bench::ChatNode b(dir + "/node-b", shared, tls);
            two = measure({a.port(), b.port()}, ca, tokens, senders, perSender, pacedSenders, pacedMessages, interval);
        }

        // The same database a network away: every round trip to it grows by twice the delay.
        const int delayUs = envInt("BENCH_DB_DELAY_US", 500);
        DelayRelay relay(pg.port(), std::chrono::microseconds(delayUs));
        hsrv::BackendSettings remote = shared;
        const std::string direct = ":" + std::to_string(pg.port()) + "/";
        remote.database.replace(remote.database.find(direct), direct.size(), ":" + std::to_string(relay.port()) + "/");
        Run remoteOne, remoteTwo;
        {
            bench::ChatNode n(dir + "/remote", remote, tls);
            remoteOne = measure({n.port()}, ca, tokens, senders, perSender, pacedSenders, pacedMessages, interval);
        }
        {
            bench::ChatNode a(dir + "/remote-a", remote, tls);
            bench::ChatNode b(dir + "/remote-b", remote, tls);
            remoteTwo
                = measure({a.port(), b.port()}, ca, tokens, senders, perSender, pacedSenders, pacedMessages, interval);
        }

        auto report = [](const char* name, const bench::Result& r) {
            std::printf("  %-46s %9.0f deliveries/s  latency median %8.2f ms  p99 %8.2f ms  (%ld/%ld delivered)\n",
                        name, r.perSec, r.p50, r.p99, r.delivered, r.expected);
        };
        report("one node, SQLite, flood", single.flood);
        report("one node, PostgreSQL + Redis, flood", singleShared.flood);
        report("two nodes, PostgreSQL + Redis, flood", two.flood);
        report("one node, PostgreSQL +1 ms RTT + Redis, flood", remoteOne.flood);
        report("two nodes, PostgreSQL +1 ms RTT + Redis, flood", remoteTwo.flood);
        std::printf("  paced: %d senders, a message each every %.1f ms (%.0f deliveries/s offered)\n", pacedSenders,
                    interval / 1000.0, 1e6 * pacedSenders * K / interval);
        report("one node, SQLite, paced", single.paced);
        report("one node, PostgreSQL + Redis, paced", singleShared.paced);
        report("two nodes, PostgreSQL + Redis, paced", two.paced);
        report("one node, PostgreSQL +1 ms RTT + Redis, paced", remoteOne.paced);
        report("two nodes, PostgreSQL +1 ms RTT + Redis, paced", remoteTwo.paced);
        auto ratio
            = [](const bench::Result& a, const bench::Result& b) { return b.perSec > 0 ? a.perSec / b.perSec : 0.0; };
        std::printf("  throughput two nodes / one node: %.2f against SQLite, %.2f against PostgreSQL + Redis "
                    "(goal >= 0.7); two nodes p99 at paced load: %.2f ms (goal < 100 ms)\n",
                    ratio(two.flood, single.flood), ratio(two.flood, singleShared.flood), two.paced.p99);
        bench::verdict("bench_cluster", "hall flood, deliveries/s two nodes / one node on SQLite",
                       ratio(two.flood, single.flood), ">=", 0.7);
        bench::verdict("bench_cluster", "hall flood, deliveries/s two nodes / one node on PostgreSQL + Redis",
                       ratio(two.flood, singleShared.flood), ">=", 0.7);
        // A p99 over a run that lost messages says nothing: missed.
        bench::verdict("bench_cluster", "hall at paced load, two nodes p99 latency",
                       two.paced.delivered == two.paced.expected ? two.paced.p99 : std::nan(""), "<", 100, " ms");
        bench::verdict("bench_cluster", "hall flood with PostgreSQL further away, two nodes / one node",
                       ratio(remoteTwo.flood, remoteOne.flood), ">=", 1.3);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_cluster: %s\n", e.what());
        status = 1;
    }
    return status;
}
