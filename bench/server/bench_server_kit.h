#pragma once
// The chat server in process as the benchmarks run it: a scratch folder with a development
// certificate, seeded accounts, and a node (store, hub, App, listener) on an I/O thread of its own.
#include "app.h"
#include "backends.h"
#include "net.h"
#include "store.h"
#include "tls_setup.h"

#include <boost/asio.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// An integer from the environment, or def when unset or empty.
int envInt(const char* name, int def);

// What every server benchmark does first: as many open files as allowed (every client is a
// socket on each side), libsodium ready, and one log line per link kept out of the summary.
void startServerBench();

// A folder made from a mkdtemp pattern, with a development certificate in it; removed again on
// destruction. ok() is false when the folder could not be made.
class ScratchDir {
public:
    explicit ScratchDir(std::string pattern);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    // Made on first use, as a benchmark that skips needs none.
    const hsrv::TlsFiles& tls();
    std::string ca() const { return m_path + "/tls/ca.crt"; }

private:
    std::string m_path;
    std::optional<hsrv::TlsFiles> m_tls;
};

// Accounts named prefix0..prefixK-1, each with a login token valid for an hour.
struct Accounts {
    std::vector<std::string> ids, tokens;
};
Accounts seedUsers(hsrv::Store& store, int k, const std::string& prefix = "bench");

// The settings a benchmark measures fan-out under: no flood guard, and every client from
// 127.0.0.1 allowed in.
hsrv::Config benchConfig(const std::string& dataDir);

// Where the App runs its work and store calls.
enum class Threads {
    Pools,  // as a node serves: a worker thread and store threads beside the I/O thread
    IoThread,  // everything on the I/O thread, as the server once did
};

// One server node in this process on a store already opened (and seeded): hub from the backend
// settings, App, and a listener on a free loopback port, run by an I/O thread of its own.
class ChatNode {
public:
    ChatNode(std::unique_ptr<hsrv::Store> store, const hsrv::BackendSettings& backend, const hsrv::Config& cfg,
             const hsrv::TlsFiles& tls, Threads threads = Threads::Pools);
    // A store opened from the backend settings in dataDir (made when missing).
    ChatNode(const std::string& dataDir, hsrv::BackendSettings backend, const hsrv::TlsFiles& tls);
    ~ChatNode();
    ChatNode(const ChatNode&) = delete;
    ChatNode& operator=(const ChatNode&) = delete;

    unsigned short port() const { return m_port; }
    // The I/O thread's context: other loopback servers may share it, store calls may be posted to it.
    boost::asio::io_context& ioc() { return m_ioc; }
    hsrv::Store& store() { return *m_store; }
    const hsrv::Config& config() const { return m_cfg; }
    // Closes every link and stops the threads; what shares ioc() is stopped with it.
    void stop();

private:
    void start(const hsrv::BackendSettings& backend, const hsrv::TlsFiles& tls, Threads threads);

    hsrv::Config m_cfg;
    boost::asio::io_context m_ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard
        = boost::asio::make_work_guard(m_ioc);
    std::unique_ptr<boost::asio::thread_pool> m_workers;
    std::unique_ptr<boost::asio::thread_pool> m_storeThreads;  // reads
    std::unique_ptr<boost::asio::thread_pool> m_storeWrites;
    std::unique_ptr<hsrv::Store> m_store;
    std::unique_ptr<hsrv::Hub> m_hub;
    std::unique_ptr<hsrv::App> m_app;
    std::unique_ptr<hsrv::NetServer> m_net;
    unsigned short m_port = 0;
    std::thread m_thread;
};

}  // namespace bench
