#pragma once
// The network front: HTTPS and secure WebSocket on one port, and the admin control socket.
// Beast stays inside net.cpp and net_link.cpp.
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace hsrv {

class App;

class NetServer {
public:
    NetServer(boost::asio::io_context& ioc, App& app, const std::string& certFile, const std::string& keyFile);
    ~NetServer();
    // Binds and starts accepting; returns the bound port (useful with port 0).
    unsigned short listen(const std::string& host, unsigned short port);
    // Unix socket for the admin command line: mode 0600, only the owning uid is served.
    void listenControl(const std::string& path);
    // Stops accepting and closes every link.
    void shutdown();

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

}  // namespace hsrv
