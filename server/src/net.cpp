#include "net.h"

#include "app.h"
#include "util.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <iostream>
#include <unordered_set>

namespace hsrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

class WsSession;

}  // namespace

struct NetServer::Impl {
    asio::io_context& ioc;
    App& app;
    ssl::context ctx{ssl::context::tls_server};
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::unique_ptr<asio::local::stream_protocol::acceptor> control;
    std::string controlPath;
    std::unordered_set<WsSession*> sessions;
    bool stopping = false;

    Impl(asio::io_context& i, App& a) : ioc(i), app(a) { }
};

namespace {

class WsSession final : public Conn, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(TlsStream&& s, NetServer::Impl& srv, std::string remote) :
        m_ws(std::move(s)),
        m_srv(srv),
        m_remote(std::move(remote)),
        m_idle(m_ws.get_executor())
    { }

    // By reference: by-value arguments of an awaited coroutine are destroyed twice by GCC 12.
    awaitable<void> run(const http::request<http::string_body>& req)
    {
        auto self = shared_from_this();
        const Config& cfg = m_srv.app.config();
        beast::get_lowest_layer(m_ws).expires_never();
        m_ws.set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
        m_ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& r) { r.set(http::field::server, "halcyra-server"); }));
        m_ws.read_message_max(cfg.maxFrameBytes);
        m_ws.auto_fragment(false);
        co_await m_ws.async_accept(req, use_awaitable);
        m_srv.sessions.insert(this);
        m_lastRead = std::chrono::steady_clock::now();
        asio::co_spawn(m_ws.get_executor(), watchdog(self), asio::detached);

        beast::flat_buffer buf;
        try {
            for (;;) {
                co_await m_ws.async_read(buf, use_awaitable);
                m_lastRead = std::chrono::steady_clock::now();
                if (m_ws.got_text() && !m_dead) {
                    auto data = buf.data();
                    std::string_view text(static_cast<const char*>(data.data()), data.size());
                    m_srv.app.wsText(self, text);
                }
                buf.consume(buf.size());
            }
        } catch (const std::exception&) { }
        finish();
    }

    void send(Frame f) override
    {
        if (m_dead || m_closeRequested)
            return;
        const Config& cfg = m_srv.app.config();
        if (m_queue.size() >= cfg.maxQueueFrames || m_queueBytes + f->size() > cfg.maxQueueBytes) {
            // Too slow to keep up: drop the link rather than buffer without bound.
            abort();
            return;
        }
        m_queueBytes += f->size();
        m_queue.push_back(std::move(f));
        kickWriter();
    }

    void close() override
    {
        if (m_dead || m_closeRequested)
            return;
        m_closeRequested = true;
        kickWriter();
    }

    std::string remoteAddress() const override { return m_remote; }

    void abort()
    {
        if (m_dead)
            return;
        beast::error_code ec;
        beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(m_ws).close();
        finish();
    }

private:
    void finish()
    {
        if (m_dead)
            return;
        m_dead = true;
        m_queue.clear();
        m_queueBytes = 0;
        m_idle.cancel();
        m_srv.sessions.erase(this);
        m_srv.app.wsClosed(this);
    }

    void kickWriter()
    {
        if (m_writing)
            return;
        m_writing = true;
        asio::co_spawn(m_ws.get_executor(), writeLoop(shared_from_this()), asio::detached);
    }

    awaitable<void> writeLoop(std::shared_ptr<WsSession> self)
    {
        try {
            while (!m_queue.empty() && !m_dead) {
                Frame f = m_queue.front();
                m_ws.text(true);
                co_await m_ws.async_write(asio::buffer(*f), use_awaitable);
                if (m_dead)
                    break;
                m_queue.pop_front();
                m_queueBytes -= f->size();
            }
            if (m_closeRequested && !m_dead) {
                beast::get_lowest_layer(m_ws).expires_after(5s);
                co_await m_ws.async_close(websocket::close_code::normal, use_awaitable);
            }
        } catch (const std::exception&) {
            abort();
        }
        m_writing = false;
    }

    awaitable<void> watchdog(std::shared_ptr<WsSession> self)
    {
        const auto idle = std::chrono::seconds(m_srv.app.config().idleTimeoutSec);
        while (!m_dead) {
            m_idle.expires_at(m_lastRead + idle);
            beast::error_code ec;
            co_await m_idle.async_wait(asio::redirect_error(use_awaitable, ec));
            if (m_dead)
                co_return;
            if (std::chrono::steady_clock::now() >= m_lastRead + idle) {
                abort();  // no frame for too long
                co_return;
            }
        }
    }

    websocket::stream<TlsStream> m_ws;
    NetServer::Impl& m_srv;
    std::string m_remote;
    asio::steady_timer m_idle;
    std::chrono::steady_clock::time_point m_lastRead;
    std::deque<Frame> m_queue;
    std::size_t m_queueBytes = 0;
    bool m_writing = false;
    bool m_closeRequested = false;
    bool m_dead = false;
};

http::response<http::string_body> makeResponse(const HttpReply& r, unsigned version, bool keepAlive, bool head)
{
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::server, "halcyra-server");
    res.set(http::field::content_type, r.contentType);
    res.set("X-Content-Type-Options", "nosniff");
    if (r.contentType == "application/json") {
        res.set(http::field::cache_control, "no-store");
    } else {
        res.set(http::field::cache_control, "public, max-age=31536000, immutable");
        res.set("Content-Security-Policy", "default-src 'none'");
    }
    res.keep_alive(keepAlive);
    if (head) {
        res.content_length(r.body.size());
    } else {
        res.body() = r.body;
        res.prepare_payload();
    }
    return res;
}

awaitable<void> serveConnection(std::shared_ptr<NetServer::Impl> srv, tcp::socket sock)
{
    std::string remote;
    {
        beast::error_code ec;
        auto ep = sock.remote_endpoint(ec);
        remote = ec ? "unknown" : ep.address().to_string();
    }
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    stream.expires_after(30s);
    bool tls = co_await beast::async_detect_ssl(stream, buf, use_awaitable);
    if (!tls)
        co_return;  // plain text is never served
    TlsStream ss(std::move(stream), srv->ctx);
    auto used = co_await ss.async_handshake(ssl::stream_base::server, buf.data(), use_awaitable);
    buf.consume(used);
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(16 * 1024 * 1024);  // a few pictures in Base64; bounds memory per request
        beast::get_lowest_layer(ss).expires_after(60s);
        co_await http::async_read(ss, buf, parser, use_awaitable);
        auto req = parser.release();
        if (websocket::is_upgrade(req)) {
            if (req.target() != "/ws") {
                HttpReply nf{404, "application/json", R"({"error":"接口不存在"})"};
                co_await http::async_write(ss, makeResponse(nf, req.version(), false, false), use_awaitable);
                break;
            }
            auto session = std::make_shared<WsSession>(std::move(ss), *srv, remote);
            co_await session->run(req);
            co_return;
        }
        beast::get_lowest_layer(ss).expires_after(120s);
        const std::string method(req.method_string()), target(req.target());
        HttpReply r = co_await srv->app.http(method, target, req.body(), remote);
        const bool keep = req.keep_alive() && !srv->stopping;
        auto res = makeResponse(r, req.version(), keep, req.method() == http::verb::head);
        beast::get_lowest_layer(ss).expires_after(60s);
        co_await http::async_write(ss, res, use_awaitable);
        if (!keep)
            break;
    }
    beast::get_lowest_layer(ss).expires_after(5s);
    beast::error_code ec;
    co_await ss.async_shutdown(asio::redirect_error(use_awaitable, ec));
}

awaitable<void> acceptLoop(std::shared_ptr<NetServer::Impl> srv, tcp::acceptor* acc)
{
    for (;;) {
        beast::error_code ec;
        tcp::socket sock = co_await acc->async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || srv->stopping)
                co_return;
            // Out of descriptors and the like: pause instead of spinning.
            asio::steady_timer t(srv->ioc, 100ms);
            co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        sock.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(srv->ioc, serveConnection(srv, std::move(sock)), asio::detached);
    }
}

awaitable<void> serveControl(std::shared_ptr<NetServer::Impl> srv, asio::local::stream_protocol::socket sock)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid())
        co_return;
    std::string line;
    beast::error_code ec;
    auto dyn = asio::dynamic_buffer(line, 1024 * 1024);
    co_await asio::async_read_until(sock, dyn, '\n', asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return;
    json::object reply;
    try {
        auto v = json::parse(line.substr(0, line.find('\n')));
        const auto& o = v.as_object();
        std::vector<std::string> args;
        for (const auto& a : o.at("args").as_array())
            args.emplace_back(a.as_string());
        std::string pwHash = jsonString(o, "pwHash").value_or("");
        reply["ok"] = true;
        reply["output"] = srv->app.admin(args, pwHash);
    } catch (const std::exception& e) {
        reply["ok"] = false;
        reply["error"] = e.what();
    }
    std::string out = json::serialize(reply) + "\n";
    co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
}

awaitable<void> controlLoop(std::shared_ptr<NetServer::Impl> srv)
{
    for (;;) {
        beast::error_code ec;
        auto sock = co_await srv->control->async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return;
        asio::co_spawn(srv->ioc, serveControl(srv, std::move(sock)), asio::detached);
    }
}

}  // namespace

NetServer::NetServer(asio::io_context& ioc, App& app, const std::string& certFile, const std::string& keyFile) :
    d(std::make_shared<Impl>(ioc, app))
{
    d->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3
                       | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    d->ctx.use_certificate_chain_file(certFile);
    d->ctx.use_private_key_file(keyFile, ssl::context::pem);
}

NetServer::~NetServer()
{
    shutdown();
}

unsigned short NetServer::listen(const std::string& host, unsigned short port)
{
    auto acc = std::make_unique<tcp::acceptor>(d->ioc);
    tcp::endpoint ep(asio::ip::make_address(host), port);
    acc->open(ep.protocol());
    acc->set_option(asio::socket_base::reuse_address(true));
    acc->bind(ep);
    acc->listen(asio::socket_base::max_listen_connections);
    unsigned short bound = acc->local_endpoint().port();
    tcp::acceptor* raw = acc.get();
    d->acceptors.push_back(std::move(acc));
    asio::co_spawn(d->ioc, acceptLoop(d, raw), asio::detached);
    return bound;
}

void NetServer::listenControl(const std::string& path)
{
    ::unlink(path.c_str());  // a leftover of a killed run; the data dir lock says we own it
    const mode_t old = ::umask(0177);
    d->control = std::make_unique<asio::local::stream_protocol::acceptor>(d->ioc);
    try {
        d->control->open();
        d->control->bind(asio::local::stream_protocol::endpoint(path));
        d->control->listen();
    } catch (...) {
        ::umask(old);
        throw;
    }
    ::umask(old);
    ::chmod(path.c_str(), 0600);
    d->controlPath = path;
    asio::co_spawn(d->ioc, controlLoop(d), asio::detached);
}

void NetServer::shutdown()
{
    if (d->stopping)
        return;
    d->stopping = true;
    beast::error_code ec;
    for (auto& a : d->acceptors)
        a->close(ec);
    if (d->control) {
        d->control->close(ec);
        ::unlink(d->controlPath.c_str());
    }
    std::vector<WsSession*> all(d->sessions.begin(), d->sessions.end());
    for (auto* s : all)
        s->abort();
}

}  // namespace hsrv
