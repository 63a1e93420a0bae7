// halcyra-server: the chat server behind the Halcyra client.
#include "admin.h"
#include "app.h"
#include "backends.h"
#include "crypto.h"
#include "hub.h"
#include "net.h"
#include "store.h"
#include "tls_setup.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>

namespace {

void usage()
{
    std::cerr << "usage: halcyra-server [--listen HOST:PORT] [--data-dir DIR] [--tls-cert FILE --tls-key FILE]\n"
                 "                      [--idle-timeout SECONDS] [--database postgresql://...] [--db-pool N]\n"
                 "       halcyra-server admin [--data-dir DIR] [--database URL] COMMAND [ARGS...]\n";
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool adminMode = !args.empty() && args[0] == "admin";
    if (adminMode)
        args.erase(args.begin());

    std::string listen = "127.0.0.1:8443", dataDir = hsrv::defaultDataDir(), cert, key;
    int idle = 60;
    hsrv::BackendSettings backend;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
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
        else if (args[i] == "--db-pool")
            backend.dbPool = std::atoi(value("--db-pool").c_str());
        else if (!adminMode && args[i] == "--listen")
            listen = value("--listen");
        else if (!adminMode && args[i] == "--tls-cert")
            cert = value("--tls-cert");
        else if (!adminMode && args[i] == "--tls-key")
            key = value("--tls-key");
        else if (!adminMode && args[i] == "--idle-timeout")
            idle = std::atoi(value("--idle-timeout").c_str());
        else if (!adminMode && (args[i] == "-h" || args[i] == "--help")) {
            usage();
            return 0;
        } else if (adminMode)
            rest.push_back(args[i]);
        else {
            usage();
            return 2;
        }
    }
    backend.dataDir = dataDir;
    if (backend.dbPool < 1) {
        usage();
        return 2;
    }
    if (adminMode)
        return hsrv::runAdmin(backend, rest);
    if (cert.empty() != key.empty()) {
        std::cerr << "--tls-cert and --tls-key go together\n";
        return 2;
    }
    auto colon = listen.rfind(':');
    if (colon == std::string::npos || idle <= 0) {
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
        if (!hsrv::lockDataDir(dataDir, lockFd)) {
            std::cerr << "halcyra-server: another server is running with " << dataDir << "\n";
            return 1;
        }
        hsrv::cryptoInit();
        hsrv::TlsFiles tls{cert, key};
        if (cert.empty())
            tls = hsrv::ensureDevCertificate(dataDir);

        auto store = hsrv::openStore(backend);
        hsrv::checkSecretKey(*store, dataDir + "/secret.key");
        hsrv::LocalHub hub;
        boost::asio::io_context ioc(1);
        boost::asio::thread_pool workers(2);
        hsrv::Config cfg;
        cfg.dataDir = dataDir;
        cfg.idleTimeoutSec = idle;
        hsrv::App app(cfg, *store, hub, ioc.get_executor(), workers.get_executor());
        hsrv::NetServer net(ioc, app, tls.cert, tls.key);
        unsigned short bound = net.listen(host, static_cast<unsigned short>(port));
        net.listenControl(dataDir + "/control.sock");

        boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code&, int) {
            net.shutdown();
            ioc.stop();
        });
        std::cout << "listening on " << (host.find(':') != std::string::npos ? "[" + host + "]" : host) << ":" << bound
                  << std::endl;
        if (cert.empty())
            std::cout << "development CA: " << dataDir << "/tls/ca.crt" << std::endl;
        ioc.run();
        workers.join();
        std::cout << "stopped" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "halcyra-server: " << e.what() << "\n";
        return 1;
    }
}
