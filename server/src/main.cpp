// halcyra-server: the chat server behind the Halcyra client.
#include "admin.h"
#include "app.h"
#include "backends.h"
#include "crypto.h"
#include "hub.h"
#include "log.h"
#include "net.h"
#include "store.h"
#include "tls_setup.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

namespace {

void usage()
{
    std::cerr << "usage: halcyra-server [--config FILE] [--version] [--listen HOST:PORT] [--data-dir DIR] [--tls-cert "
                 "FILE --tls-key FILE]\n"
                 "                      [--database postgresql://...] [--db-pool N] [--db-timeout SECONDS] [--bus "
                 "redis://...]\n"
                 "                      [--presence-ttl SECONDS]\n"
                 "                      [--log-level debug|info|warn|error|off] [--idle-timeout SECONDS]\n"
                 "                      [--max-connections N] [--max-connections-per-address N]\n"
                 "                      [--handshake-timeout SECONDS] [--max-body-bytes N] [--max-post-bytes N]\n"
                 "                      [--hello-dm-rooms N] [--hello-room-messages N] [--hello-history-bytes N]\n"
                 "                      [--max-queue-bytes N] [--stall-timeout SECONDS] [--hello-pending N]\n"
                 "                      [--recent-login SECONDS]\n"
                 "                      [--trusted-proxy CIDR]...\n"
                 "  A configuration file holds the same options as \"name = value\" lines (no \"--\");\n"
                 "  options given on the command line win over it.\n"
                 "       halcyra-server admin [--config FILE] [--data-dir DIR] [--database URL] [--bus URL] COMMAND "
                 "[ARGS...]\n";
}

// Numeric settings: flag, where it goes, smallest value accepted.
struct NumberOption {
    const char* flag;
    // Gets the number after the check against min and converts it to the field's type and unit:
    // --recent-login 300 stores 300000 ms.
    std::function<void(hsrv::Config&, long long)> set;
    long long min;
};

// Built once on first use. The reference matters: main pairs begin() and end() from separate
// calls, which is valid only because each call returns the same vector.
const std::vector<NumberOption>& numberOptions()
{
    static const std::vector<NumberOption> opts = {
        {"--idle-timeout", [](hsrv::Config& c, long long v) { c.idleTimeoutSec = static_cast<int>(v); }, 1},
        {"--max-connections", [](hsrv::Config& c, long long v) { c.maxConnections = static_cast<std::size_t>(v); }, 1},
        {"--max-connections-per-address",
         [](hsrv::Config& c, long long v) { c.maxConnectionsPerAddress = static_cast<std::size_t>(v); }, 1},
        {"--handshake-timeout", [](hsrv::Config& c, long long v) { c.handshakeTimeoutSec = static_cast<int>(v); }, 1},
        {"--max-body-bytes", [](hsrv::Config& c, long long v) { c.maxBodyBytes = static_cast<std::size_t>(v); }, 1024},
        {"--max-post-bytes", [](hsrv::Config& c, long long v) { c.maxPostBodyBytes = static_cast<std::size_t>(v); },
         1024},
        {"--hello-dm-rooms", [](hsrv::Config& c, long long v) { c.helloDmRooms = static_cast<int>(v); }, 0},
        {"--hello-room-messages", [](hsrv::Config& c, long long v) { c.roomHistory = static_cast<int>(v); }, 0},
        {"--max-queue-bytes", [](hsrv::Config& c, long long v) { c.maxQueueBytes = static_cast<std::size_t>(v); },
         64 * 1024},
        {"--stall-timeout", [](hsrv::Config& c, long long v) { c.stallTimeoutSec = static_cast<int>(v); }, 1},
        {"--hello-history-bytes",
         [](hsrv::Config& c, long long v) { c.helloHistoryBytes = static_cast<std::size_t>(v); }, 0},
        {"--hello-pending", [](hsrv::Config& c, long long v) { c.helloPending = static_cast<std::size_t>(v); }, 0},
        {"--recent-login", [](hsrv::Config& c, long long v) { c.recentLoginMs = v * 1000; }, 1},
    };
    return opts;
}

// A busy server needs more descriptors than the usual soft limit of 1024: take what the hard
// limit allows, and keep the connection cap below it.
void raiseDescriptorLimit(hsrv::Config& cfg)
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit want = rl;
        want.rlim_cur = rl.rlim_max;
        // A refused raise leaves rl at the old soft limit, and the cap below is worked out from
        // that.
        if (setrlimit(RLIMIT_NOFILE, &want) == 0)
            rl = want;
    }
    // Database, uploads, the control socket and the reserve need some of their own.
    const rlim_t spare = 64;
    // A limit of 4096 leaves room for 4032 connections. At 128 or less, room is a flat 64. The
    // configured cap is only lowered to this, not raised.
    const std::size_t room = rl.rlim_cur > 2 * spare ? static_cast<std::size_t>(rl.rlim_cur - spare) : spare;
    cfg.maxConnections = std::min(cfg.maxConnections, room);
}

// The options of a configuration file, as command-line arguments. Admin commands take only the
// storage options from it, so one file serves both. False (after saying why) on an unreadable
// file or a line that is not "name = value".
bool readConfigFile(const std::string& path, bool adminMode, std::vector<std::string>& out)
{
    std::ifstream in(path);
    if (!in) {
        std::cerr << "halcyra-server: cannot read " << path << "\n";
        return false;
    }
    // '\r' is trimmed too, so a file with CRLF line ends reads the same.
    const auto trim = [](std::string s) {
        const auto first = s.find_first_not_of(" \t\r");
        const auto last = s.find_last_not_of(" \t\r");
        return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
    };
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        line = trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        const auto eq = line.find('=');
        // Splits at the first '=', so a value may hold more of them: "x = a=b" gives the name x
        // and the value a=b. A line without '=' gets an empty name and fails the next test.
        const std::string name = eq == std::string::npos ? std::string() : trim(line.substr(0, eq));
        if (name.empty() || name.starts_with("-")) {
            std::cerr << path << ":" << number << ": expected \"name = value\"\n";
            return false;
        }
        static const char* const storage[] = {"data-dir", "database", "bus", "db-pool", "db-timeout"};
        // Skipped silently in admin mode, but only after the form check above: a malformed line
        // stops an admin command too.
        if (adminMode && std::find(std::begin(storage), std::end(storage), name) == std::end(storage))
            continue;
        // Name and value become two separate arguments, so a value with spaces or an empty one
        // needs no quoting. Names are not checked here; in server mode an unknown one is refused
        // by main's option loop.
        out.push_back("--" + name);
        out.push_back(trim(line.substr(eq + 1)));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // Writing to a connection the peer has closed would otherwise raise SIGPIPE and end the
    // process; with it ignored, the write just returns an error.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    // "admin" counts only as the first argument; it is removed so that both modes can share the
    // option loop below.
    const bool adminMode = !args.empty() && args[0] == "admin";
    if (adminMode)
        args.erase(args.begin());
    if (!adminMode && args.size() == 1 && args[0] == "--version") {
        std::cout << "halcyra-server " << HALCYRA_VERSION << "\n";
        return 0;
    }
    // The file's options go first, so the same option on the command line overrides them.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--config")
            continue;
        if (i + 1 >= args.size()) {
            std::cerr << "--config needs a value\n";
            return 2;
        }
        std::vector<std::string> fromFile;
        if (!readConfigFile(args[i + 1], adminMode, fromFile))
            return 2;
        // Name and value go, then the file's options are put in front: --listen A --config F with
        // "listen = B" in F becomes --listen B --listen A, and A wins as the later one.
        // --trusted-proxy adds up instead, so both sources count.
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        args.insert(args.begin(), fromFile.begin(), fromFile.end());
        // Only the first --config is read, and the file cannot pull in another: a "config" line in
        // it ends as an unknown option or, in admin mode, is skipped.
        break;
    }

    std::string listen = "127.0.0.1:8443", dataDir = hsrv::defaultDataDir(), cert, key;
    hsrv::Config cfg;
    hsrv::BackendSettings backend;
    // Admin mode only: whatever the loop does not know, in order, as the command and its
    // arguments. -h lands here too.
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Takes the next argument and moves i past it, so that a value is not read as an option.
        // Exits with 2 when nothing follows.
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << name << " needs a value\n";
                std::exit(2);
            }
            return args[++i];
        };
        if (args[i] == "--data-dir")
            dataDir = value("--data-dir");
        else if (args[i] == "--database")
            backend.database = value("--database");
        else if (args[i] == "--bus")
            backend.bus = value("--bus");
        else if (!adminMode && args[i] == "--presence-ttl")
            backend.presenceTtlMs = std::atoi(value("--presence-ttl").c_str()) * 1000;
        else if (args[i] == "--db-pool")
            backend.dbPool = std::atoi(value("--db-pool").c_str());
        else if (args[i] == "--db-timeout")
            backend.dbTimeoutSec = std::atoi(value("--db-timeout").c_str());
        else if (!adminMode && args[i] == "--listen")
            listen = value("--listen");
        else if (!adminMode && args[i] == "--tls-cert")
            cert = value("--tls-cert");
        else if (!adminMode && args[i] == "--tls-key")
            key = value("--tls-key");
        else if (!adminMode && args[i] == "--trusted-proxy")
            cfg.trustedProxies.push_back(value("--trusted-proxy"));
        else if (!adminMode && args[i] == "--log-level") {
            hsrv::LogLevel level;
            // level is set only on success, so it must not be read before this test.
            if (!hsrv::parseLogLevel(value("--log-level"), level)) {
                usage();
                return 2;
            }
            hsrv::setLogLevel(level);
        } else if (!adminMode
                   && std::any_of(numberOptions().begin(), numberOptions().end(),
                                  [&](const NumberOption& o) { return args[i] == o.flag; })) {
            const auto& opt = *std::find_if(numberOptions().begin(), numberOptions().end(),
                                            [&](const NumberOption& o) { return args[i] == o.flag; });
            const std::string v = value(opt.flag);
            char* end = nullptr;
            const long long n = std::strtoll(v.c_str(), &end, 10);
            // end must reach the end of the text, so "12x" is refused. An empty value needs its
            // own test, since there end points at '\0' at once. --max-body-bytes 1000 fails for
            // being below 1024.
            if (v.empty() || *end != '\0' || n < opt.min) {
                std::cerr << opt.flag << " needs a number of at least " << opt.min << "\n";
                return 2;
            }
            opt.set(cfg, n);
        } else if (!adminMode && (args[i] == "-h" || args[i] == "--help")) {
            usage();
            return 0;
        } else if (adminMode)
            rest.push_back(args[i]);
        else {
            std::cerr << "halcyra-server: unknown option " << args[i] << "\n";
            usage();
            return 2;
        }
    }
    backend.dataDir = dataDir;
    // atoi gives 0 for text that is not a number, so such a value fails here as well. Presence is
    // held in milliseconds: the smallest accepted --presence-ttl is 1, stored as 1000.
    if (backend.dbPool < 1 || backend.dbTimeoutSec < 1 || backend.presenceTtlMs < 1000) {
        usage();
        return 2;
    }
    if (adminMode)
        return hsrv::runAdmin(backend, rest);
    if (cert.empty() != key.empty()) {
        std::cerr << "--tls-cert and --tls-key go together\n";
        return 2;
    }
    // The last colon, as an IPv6 address holds colons of its own: [::1]:8443 splits into [::1] and
    // 8443, and the brackets are then removed for make_address in listen.
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) {
        usage();
        return 2;
    }
    std::string host = listen.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    int port = std::atoi(listen.c_str() + colon + 1);

    try {
        std::filesystem::create_directories(dataDir);
        ::chmod(dataDir.c_str(), 0700);
        int lockFd = -1;
        // Taken before the certificate, the store and the socket are set up, because listenControl
        // deletes the control socket it finds in this directory. main never closes lockFd, so the
        // descriptor stays open until the process ends.
        if (!hsrv::lockDataDir(dataDir, lockFd)) {
            std::cerr << "halcyra-server: another server is running with " << dataDir << "\n";
            return 1;
        }
        hsrv::cryptoInit();
        hsrv::TlsFiles tls{cert, key};
        if (cert.empty())
            tls = hsrv::ensureDevCertificate(dataDir);

        // Locals are destroyed in reverse order, so the store, declared before them, outlives the
        // app and the pools that use it.
        auto store = hsrv::openStore(backend);
        hsrv::checkSecretKey(*store, dataDir + "/secret.key");
        // Only main's ioc.run below drives this loop, hence the hint of 1; its handlers do not run
        // in parallel.
        boost::asio::io_context ioc(1);
        auto hub = hsrv::openHub(backend, ioc.get_executor());
        boost::asio::thread_pool workers(2);
        // After ioc: stopped and joined before it goes, so no store call resumes into a dead loop.
        const auto threads = hsrv::storeThreads(backend);
        boost::asio::thread_pool storeReads(static_cast<std::size_t>(threads.reads));
        boost::asio::thread_pool storeWrites(static_cast<std::size_t>(threads.writes));
        cfg.dataDir = dataDir;
        cfg.dbTimeoutMs = backend.dbTimeoutSec * 1000;
        raiseDescriptorLimit(cfg);
        hsrv::App app(cfg, *store, *hub, ioc.get_executor(), workers.get_executor(),
                      {storeReads.get_executor(), storeWrites.get_executor()});
        app.shareCounters(hsrv::openCounters(backend, app.counterLimits(), ioc.get_executor()));
        app.startTokenPurge();
        app.prepareLoginChecks();
        hsrv::NetServer net(ioc, app, tls.cert, tls.key);
        unsigned short bound = net.listen(host, static_cast<unsigned short>(port));
        net.listenControl(dataDir + "/control.sock");

        boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
        // Runs on the loop's thread as a normal handler, not inside the signal, so it may lock and
        // allocate. stop makes ioc.run return without waiting for open connections to finish.
        signals.async_wait([&](const boost::system::error_code&, int) {
            net.shutdown();
            ioc.stop();
        });
        // An IPv6 host gets its brackets back; endl flushes, so a process reading the output sees
        // the line as soon as the port is open.
        std::cout << "listening on " << (host.find(':') != std::string::npos ? "[" + host + "]" : host) << ":" << bound
                  << std::endl;
        if (cert.empty())
            std::cout << "development CA: " << dataDir << "/tls/ca.crt" << std::endl;
        ioc.run();
        // The loop has ended; work already given to the pools finishes here, while the store and
        // app still exist.
        workers.join();
        storeReads.join();
        storeWrites.join();
        std::cout << "stopped" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "halcyra-server: " << e.what() << "\n";
        return 1;
    }
}
