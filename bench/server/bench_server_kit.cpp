/*
 * Sets up what a benchmark needs around a chat server running in its own process: process limits,
 * a scratch directory with a certificate, seeded accounts and a relaxed configuration. A node then
 * ties store, hub, app and listener together and serves them from one I/O thread, with store work
 * either on separate pools or on that same thread. Construction runs from the store up to the
 * listener, and teardown stops the threads first, then releases the objects in reverse.
 */
#include "bench_server_kit.h"

#include "crypto.h"
#include "log.h"
#include "util.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace bench {

namespace asio = boost::asio;

int envInt(const char* name, int def)
{
    const char* v = std::getenv(name);
    // Unset or empty gives def, but text that is not a number gives 0, because atoi reports no
    // error.
    return v && *v ? std::atoi(v) : def;
}

void startServerBench()
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    hsrv::cryptoInit();
    hsrv::setLogLevel(hsrv::LogLevel::Warn);
}

ScratchDir::ScratchDir(std::string pattern)
{
    // mkdtemp rewrites the trailing XXXXXX in place, hence the by-value pattern. On failure m_path
    // stays empty and the destructor deletes nothing.
    if (mkdtemp(pattern.data()))
        m_path = pattern;
}

ScratchDir::~ScratchDir()
{
    if (m_path.empty())
        return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

const hsrv::TlsFiles& ScratchDir::tls()
{
    if (!m_tls)
        m_tls = hsrv::ensureDevCertificate(m_path);
    return *m_tls;
}

Accounts seedUsers(hsrv::Store& store, int k, const std::string& prefix)
{
    // Hashed once and shared by all k accounts, since password hashing is slow by design.
    const std::string pwHash = hsrv::hashPassword("bench-password");
    Accounts a;
    for (int i = 0; i < k; ++i) {
        hsrv::UserRec u;
        u.id = hsrv::randomId('u', 12);
        u.username = prefix + std::to_string(i);
        u.pwHash = pwHash;
        u.createdAt = hsrv::nowMs();
        store.createUser(u);
        a.ids.push_back(u.id);
        a.tokens.push_back(hsrv::newToken());
        // The store gets only the hash; the plain token goes back to the caller at the same index
        // as its user id.
        store.addToken(hsrv::tokenHash(a.tokens.back()), u.id, hsrv::nowMs() + 3600000);
    }
    return a;
}

hsrv::Config benchConfig(const std::string& dataDir)
{
    hsrv::Config cfg;
    cfg.dataDir = dataDir;
    cfg.msgRatePerSec = 1e6;  // the benchmarks measure fan-out and round trips, not the flood guard
    cfg.msgBurst = 1e6;
    cfg.maxConnectionsPerAddress = cfg.maxConnections;  // every client comes from 127.0.0.1
    return cfg;
}

ChatNode::ChatNode(std::unique_ptr<hsrv::Store> store, const hsrv::BackendSettings& backend, const hsrv::Config& cfg,
                   const hsrv::TlsFiles& tls, Threads threads) :
    m_cfg(cfg),
    m_store(std::move(store))
{
    start(backend, tls, threads);
}

ChatNode::ChatNode(const std::string& dataDir, hsrv::BackendSettings backend, const hsrv::TlsFiles& tls) :
    m_cfg(benchConfig(dataDir))
{
    std::filesystem::create_directories(dataDir);
    backend.dataDir = dataDir;
    m_store = hsrv::openStore(backend);
    start(backend, tls, Threads::Pools);
}

void ChatNode::start(const hsrv::BackendSettings& backend, const hsrv::TlsFiles& tls, Threads threads)
{
    m_hub = hsrv::openHub(backend, m_ioc.get_executor());
    if (threads == Threads::Pools) {
        m_workers = std::make_unique<asio::thread_pool>(1);
        const auto counts = hsrv::storeThreads(backend);
        m_storeThreads = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(counts.reads));
        m_storeWrites = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(counts.writes));
        m_app = std::make_unique<hsrv::App>(m_cfg, *m_store, *m_hub, m_ioc.get_executor(), m_workers->get_executor(),
                                            hsrv::App::StoreThreads{m_storeThreads->get_executor(),
                                                                    m_storeWrites->get_executor()});
    } else {
        m_app = std::make_unique<hsrv::App>(m_cfg, *m_store, *m_hub, m_ioc.get_executor(), m_ioc.get_executor(),
                                            hsrv::App::StoreThreads{m_ioc.get_executor(), m_ioc.get_executor()});
    }
    m_net = std::make_unique<hsrv::NetServer>(m_ioc, *m_app, tls.cert, tls.key);
    // Port 0 lets the system pick a free port, known before the constructor returns.
    m_port = m_net->listen("127.0.0.1", 0);
    m_thread = std::thread([this] { m_ioc.run(); });
}

void ChatNode::stop()
{
    if (!m_thread.joinable())
        return;
    // Posted so that shutdown runs on the I/O thread; the pause lets it run before stop() abandons
    // queued handlers.
    asio::post(m_ioc, [this] { m_net->shutdown(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_guard.reset();
    m_ioc.stop();
    m_thread.join();
    // Pool tasks may still use the app and store, so they finish before the destructor releases
    // either.
    if (m_workers)
        m_workers->join();
    if (m_storeThreads)
        m_storeThreads->join();
    if (m_storeWrites)
        m_storeWrites->join();
}

ChatNode::~ChatNode()
{
    stop();
    m_net.reset();
    m_app.reset();
    m_hub.reset();  // leaves the cluster
    m_store.reset();
}

}  // namespace bench
