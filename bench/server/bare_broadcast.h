#pragma once
// The bare Beast broadcast the chat server is measured against: TLS + WebSocket on loopback, no
// authentication, no storage; every frame received is re-sent, in the chat server's hall message
// shape, to every client.
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace bench {

class BareBroadcast {
public:
    // Listens on 127.0.0.1 at a free port; runs on ioc.
    BareBroadcast(boost::asio::io_context& ioc, const std::string& certFile, const std::string& keyFile);
    ~BareBroadcast();
    BareBroadcast(const BareBroadcast&) = delete;
    BareBroadcast& operator=(const BareBroadcast&) = delete;

    unsigned short port() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

}  // namespace bench
