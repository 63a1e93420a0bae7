// Hall fan-out of two server nodes sharing PostgreSQL and Redis against one node, with the same
// K clients on loopback: K on one node (SQLite and the in-process hub, as `make run` has it; and
// on PostgreSQL and Redis), then K/2 on each of two nodes. PostgreSQL flushes every commit to
// disk as a production server does. Prints deliveries per second, send-to-receive latency
// (median, p99) and the ratio of the two-node run to the one-node run. Stops by itself.
#include "app.h"
#include "backends.h"
#include "crypto.h"
#include "hall_fleet.h"
#include "log.h"
#include "net.h"
#include "pg_store.h"
#include "scratch_services.h"
#include "tls_setup.h"
#include "util.h"
#include "verdict.h"

#include <boost/asio.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace asio = boost::asio;

namespace {

int envInt(const char* name, int def)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : def;
}

// One server node in this process: its own I/O thread, store, hub, handlers and listener.
class Node {
public:
    Node(const std::string& dataDir, hsrv::BackendSettings backend, const hsrv::TlsFiles& tls)
    {
        std::filesystem::create_directories(dataDir);
        backend.dataDir = dataDir;
        m_store = hsrv::openStore(backend);
        m_hub = hsrv::openHub(backend, m_ioc.get_executor());
        hsrv::Config cfg;
        cfg.dataDir = dataDir;
        cfg.msgRatePerSec = 1e6;  // the benchmark measures fan-out, not the flood guard
        cfg.msgBurst = 1e6;
        cfg.maxConnectionsPerAddress = 100000;  // every client comes from 127.0.0.1
        m_app = std::make_unique<hsrv::App>(cfg, *m_store, *m_hub, m_ioc.get_executor(), m_workers.get_executor());
        m_net = std::make_unique<hsrv::NetServer>(m_ioc, *m_app, tls.cert, tls.key);
        m_port = m_net->listen("127.0.0.1", 0);
        m_thread = std::thread([this] { m_ioc.run(); });
    }
    ~Node()
    {
        asio::post(m_ioc, [this] { m_net->shutdown(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m_guard.reset();
        m_ioc.stop();
        m_thread.join();
        m_workers.join();
        m_net.reset();
        m_app.reset();
        m_hub.reset();  // leaves the cluster
        m_store.reset();
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    unsigned short port() const { return m_port; }

private:
    asio::io_context m_ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> m_guard = asio::make_work_guard(m_ioc);
    asio::thread_pool m_workers{1};
    std::unique_ptr<hsrv::Store> m_store;
    std::unique_ptr<hsrv::Hub> m_hub;
    std::unique_ptr<hsrv::App> m_app;
    std::unique_ptr<hsrv::NetServer> m_net;
    std::thread m_thread;
    unsigned short m_port = 0;
};

// K accounts with a login token each, in the given store.
std::vector<std::string> seedUsers(hsrv::Store& store, int k, const std::string& pwHash)
{
    std::vector<std::string> tokens;
    for (int i = 0; i < k; ++i) {
        hsrv::UserRec u;
        u.id = hsrv::randomId('u', 12);
        u.username = "bench" + std::to_string(i);
        u.pwHash = pwHash;
        u.createdAt = hsrv::nowMs();
        store.createUser(u);
        tokens.push_back(hsrv::newToken());
        store.addToken(hsrv::tokenHash(tokens.back()), u.id, hsrv::nowMs() + 3600000);
    }
    return tokens;
}

struct Run {
    bench::Result flood, paced;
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
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    hsrv::setLogLevel(hsrv::LogLevel::Warn);  // one line per link would drown the summary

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
    hsrv::cryptoInit();
    char tmpl[] = "/tmp/halcyra-bench-cluster-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    int status = 0;
    try {
        const auto tls = hsrv::ensureDevCertificate(dir);
        const std::string ca = dir + "/tls/ca.crt";
        scratch::Postgres pg(true);
        scratch::Redis redis;
        const std::string pwHash = hsrv::hashPassword("bench-password");

        hsrv::BackendSettings local;
        local.dataDir = dir + "/single";
        std::filesystem::create_directories(local.dataDir);
        std::vector<std::string> localTokens;
        {
            auto s = hsrv::openStore(local);
            localTokens = seedUsers(*s, K, pwHash);
        }
        hsrv::BackendSettings shared;
        shared.database = pg.createDatabase();
        shared.bus = redis.url();
        std::vector<std::string> tokens;
        {
            auto s = hsrv::openPgStore(shared.database, 1);
            tokens = seedUsers(*s, K, pwHash);
        }

        std::printf("bench_cluster: %d clients on loopback; flood: %d senders x %d hall messages\n", K, senders,
                    perSender);
        Run single, singleShared, two;
        {
            Node n(local.dataDir, local, tls);
            single = measure({n.port()}, ca, localTokens, senders, perSender, pacedSenders, pacedMessages, interval);
        }
        {
            Node n(dir + "/shared", shared, tls);
            singleShared = measure({n.port()}, ca, tokens, senders, perSender, pacedSenders, pacedMessages, interval);
        }
        {
            Node a(dir + "/node-a", shared, tls);
            Node b(dir + "/node-b", shared, tls);
            two = measure({a.port(), b.port()}, ca, tokens, senders, perSender, pacedSenders, pacedMessages, interval);
        }

        auto report = [](const char* name, const bench::Result& r) {
            std::printf("  %-40s %9.0f deliveries/s  latency median %8.2f ms  p99 %8.2f ms  (%ld/%ld delivered)\n",
                        name, r.perSec, r.p50, r.p99, r.delivered, r.expected);
        };
        report("one node, SQLite, flood", single.flood);
        report("one node, PostgreSQL + Redis, flood", singleShared.flood);
        report("two nodes, PostgreSQL + Redis, flood", two.flood);
        std::printf("  paced: %d senders, a message each every %.1f ms (%.0f deliveries/s offered)\n", pacedSenders,
                    interval / 1000.0, 1e6 * pacedSenders * K / interval);
        report("one node, SQLite, paced", single.paced);
        report("one node, PostgreSQL + Redis, paced", singleShared.paced);
        report("two nodes, PostgreSQL + Redis, paced", two.paced);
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
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_cluster: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
