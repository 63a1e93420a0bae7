#pragma once
// An App on an in-memory store, with one I/O context for everything, for the fuzz targets.
#include "app.h"
#include "hub.h"
#include "store.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace fuzzkit {

struct World {
    World();
    ~World();
    // Runs what the handlers posted (commits, fan-out) until nothing is left.
    void settle();

    std::string dir;
    boost::asio::io_context ioc;
    std::unique_ptr<hsrv::Store> store;
    hsrv::LocalHub hub;
    std::unique_ptr<hsrv::App> app;
    std::string userToken, adminToken;  // live logins of a user and an administrator
};

// One real-time link that only counts what it is sent.
class FakeConn final : public hsrv::Conn {
public:
    void send(hsrv::Frame f) override { sent += f->size(); }
    void closeWith(std::uint16_t) override { closed = true; }
    std::string remoteAddress() const override { return "127.0.0.1"; }
    std::size_t sent = 0;
    bool closed = false;
};

} // namespace fuzzkit
