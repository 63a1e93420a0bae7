#pragma once
// What the HTTP front (net.cpp) and the WebSocket links (net_link.cpp) share. Two files, so the
// two halves of Beast's templates compile side by side.
#include "net.h"
#include "proxy.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace hsrv {

class App;
class WsSession;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct NetServer::Impl {
    boost::asio::io_context& ioc;
    App& app;
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
    std::unique_ptr<boost::asio::local::stream_protocol::acceptor> control;
    std::string controlPath;
    std::unordered_set<WsSession*> sessions;
    bool stopping = false;
    // Open connections, in total and per remote address.
    std::size_t open = 0;
    std::unordered_map<std::string, std::size_t> perAddress;
    AddressSet trustedProxies;
    // Held back so that, out of descriptors, the acceptor can still take a waiting connection
    // and close it instead of leaving it, and every later one, hanging.
    int reserveFd = -1;

    Impl(boost::asio::io_context& i, App& a) : ioc(i), app(a) { reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
    ~Impl()
    {
        if (reserveFd >= 0)
            ::close(reserveFd);
    }
};

// One counted connection; the counts drop when the last owner lets go.
class Slot {
public:
    Slot(NetServer::Impl& srv, std::string addr) : m_srv(srv), m_addr(std::move(addr))
    {
        ++m_srv.open;
        ++m_srv.perAddress[m_addr];
    }
    ~Slot()
    {
        --m_srv.open;
        if (auto it = m_srv.perAddress.find(m_addr); it != m_srv.perAddress.end() && --it->second == 0)
            m_srv.perAddress.erase(it);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    const std::string& addr() const { return m_addr; }

private:
    NetServer::Impl& m_srv;
    std::string m_addr;
};

// Serves the WebSocket link a request upgraded to; returns when the link has ended.
boost::asio::awaitable<void> serveLink(TlsStream& stream, NetServer::Impl& srv, const std::shared_ptr<Slot>& slot,
                                       const boost::beast::http::request<boost::beast::http::empty_body>& req);
// Drops every open link (the server is stopping).
void abortLinks(NetServer::Impl& srv, const char* reason);

}  // namespace hsrv
