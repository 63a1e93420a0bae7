/*
 * Accepts TCP connections, starts TLS on them and serves HTTP requests, or hands a /ws upgrade to
 * serveLink; a second accept loop answers admin commands on a Unix socket. listen and
 * listenControl each spawn their loop on the io_context, and a connection that is let in gets a
 * coroutine of its own. The coroutines share one Impl, which holds the connection counts, the
 * stopping flag and the spare descriptor, and keep it alive through a shared_ptr. shutdown sets
 * the flag before it closes the acceptors, so the loops leave when their accept fails.
 */
#include "net_link.h"

#include "app.h"
#include "log.h"
#include "proxy.h"
#include "util.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <unordered_map>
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

http::response<http::string_body> makeResponse(HttpReply&& r, unsigned version, bool keepAlive, bool head)
{
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::server, "halcyra-server");
    res.set(http::field::content_type, r.contentType);
    res.set("X-Content-Type-Options", "nosniff");
    // JSON answers must not be kept by a cache. Anything else is cached for a year as unchanging
    // content, and its policy forbids it to load or run anything if a browser opens it as a page.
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
        res.body() = std::move(r.body);
        res.prepare_payload();
    }
    return res;
}

const char* refusalText(int status)
{
    switch (status) {
    case 404:
        return "接口不存在";
    case 405:
        return "请求方法不支持";
    case 413:
        return "请求内容过大";
    case 431:
        return "请求头过大";
    default:
        return "请求格式错误";
    }
}

void logRequest(std::string_view method, std::string_view target, int status,
                std::chrono::steady_clock::time_point start, const std::string& addr)
{
    if (!logEnabled(LogLevel::Info))
        return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The query is left out: "/a?b=1" is logged as path=/a. Without a '?' find gives npos and the
    // whole target stays.
    logLine(LogLevel::Info,
            "http method=" + logField(method, 16) + " path=" + logField(target.substr(0, target.find('?'))) + " status="
                + std::to_string(status) + " ms=" + std::to_string(ms.count()) + " addr=" + logField(addr));
}

// After a refusal sent before the body was read: stop sending, then read and drop what the
// client still sends, so a client that sends its whole body before it reads gets the refusal
// instead of a reset. Up to what it declared (with room for TLS framing), at most 64 MiB or 10 s.
awaitable<void> lingerClose(TlsStream& ss, std::optional<std::uint64_t> declared)
{
    constexpr std::uint64_t kMaxDrain = 64ull * 1024 * 1024;
    // A declared 1 MiB gives 1048576 + 32768 + 65536 = 1146880 bytes. Testing against kMaxDrain
    // first keeps the sum from overflowing on a huge declared length; an unknown length gets the
    // full cap.
    const std::uint64_t limit
        = declared && *declared < kMaxDrain ? std::min(kMaxDrain, *declared + *declared / 32 + 64 * 1024) : kMaxDrain;
    // Reads go to the TCP layer below TLS: the bytes are thrown away, so nothing needs decrypting.
    auto& tcpStream = beast::get_lowest_layer(ss);
    beast::error_code ec;
    tcpStream.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Set once, outside the loop, so the 10 s cover the whole drain and a slow sender cannot
    // stretch them.
    tcpStream.expires_after(10s);
    std::array<char, 16384> junk;
    for (std::uint64_t total = 0; total < limit;) {
        const std::size_t n
            = co_await tcpStream.async_read_some(asio::buffer(junk), asio::redirect_error(use_awaitable, ec));
        if (ec)
            break;
        total += n;
    }
}

// The reply is a named local: it must outlive the write, whatever a compiler makes of a
// temporary inside a co_await.
awaitable<void> refuseAndClose(TlsStream& ss, int status, unsigned version, std::optional<std::uint64_t> declared)
{
    auto res = makeResponse(errorReply(status, refusalText(status)), version, false, false);
    beast::get_lowest_layer(ss).expires_after(10s);
    beast::error_code ec;
    co_await http::async_write(ss, res, asio::redirect_error(use_awaitable, ec));
    co_await lingerClose(ss, declared);
}

// A trusted balancer's connection starts with a PROXY v2 header: read it, and count the
// connection against the client's address from then on. False: drop the connection.
awaitable<bool> takeProxyHeader(NetServer::Impl& srv, beast::tcp_stream& stream, beast::flat_buffer& buf,
                                std::shared_ptr<Slot>& slot)
{
    for (;;) {
        const auto data = buf.data();
        const auto h = parseProxyV2(std::string_view(static_cast<const char*>(data.data()), data.size()));
        if (h.state == ProxyHeader::State::Bad) {
            logLine(LogLevel::Warn,
                    "connection refused addr=" + logField(slot->addr()) + " reason=\"bad proxy header\"");
            co_return false;
        }
        if (h.state == ProxyHeader::State::Done) {
            // Only the header is removed; bytes of the TLS hello that came in the same read stay
            // in buf for async_detect_ssl.
            buf.consume(h.length);
            if (h.clientAddress.empty())
                co_return true;
            if (srv.perAddress[h.clientAddress] >= srv.app.config().maxConnectionsPerAddress) {
                if (srv.perAddress[h.clientAddress] == 0)
                    srv.perAddress.erase(h.clientAddress);
                logLine(LogLevel::Warn,
                        "connection refused addr=" + logField(h.clientAddress) + " reason=\"too many from address\"");
                co_return false;
            }
            slot = std::make_shared<Slot>(srv, h.clientAddress);  // the balancer's slot goes
            co_return true;
        }
        // The largest v2 header is 16 fixed bytes plus a length of at most 65535, so waiting for
        // more than that is pointless.
        if (buf.size() >= 16 + 65535)
            co_return false;
        const std::size_t n = co_await stream.async_read_some(buf.prepare(4096), use_awaitable);
        buf.commit(n);
    }
}

awaitable<void> serveConnection(std::shared_ptr<NetServer::Impl> srv, tcp::socket sock, std::shared_ptr<Slot> slot,
                                bool viaProxy)
{
    const Config& cfg = srv->app.config();
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    // The whole TLS start must finish soon: an idle connection holds a descriptor.
    stream.expires_after(std::chrono::seconds(cfg.handshakeTimeoutSec));
    if (viaProxy) {
        const bool ok = co_await takeProxyHeader(*srv, stream, buf, slot);
        if (!ok)
            co_return;
    }
    // Read after takeProxyHeader, which may have put the client's slot in place of the balancer's.
    const std::string remote = slot->addr();
    bool tls = co_await beast::async_detect_ssl(stream, buf, use_awaitable);
    if (!tls)
        co_return;  // plain text is never served
    TlsStream ss(std::move(stream), srv->ctx);
    // async_detect_ssl left the first TLS bytes in buf. The handshake is given them and reports
    // how many it used, and those are dropped before HTTP is read into the same buffer. The
    // deadline set at the start still runs.
    auto used = co_await ss.async_handshake(ssl::stream_base::server, buf.data(), use_awaitable);
    buf.consume(used);
    for (;;) {
        // The route is chosen from the request line and headers; the body is read only for a
        // known route, and only up to that route's limit.
        http::request_parser<http::empty_body> head;
        head.header_limit(static_cast<std::uint32_t>(cfg.maxHeaderBytes));
        head.body_limit(boost::none);  // judged below, once the route is known
        beast::get_lowest_layer(ss).expires_after(60s);
        beast::error_code ec;
        co_await http::async_read_header(ss, buf, head, asio::redirect_error(use_awaitable, ec));
        // Taken after the header arrived, so the logged time leaves out the idle wait of a
        // kept-alive connection.
        const auto start = std::chrono::steady_clock::now();
        int refuse = 0;
        // An oversized or malformed header still gets an answer; a client that left, or did not
        // finish a header within 60 s, is just closed.
        if (ec == http::error::header_limit)
            refuse = 431;
        else if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout
                 || ec == asio::error::operation_aborted || ec == ssl::error::stream_truncated)
            break;
        else if (ec)
            refuse = 400;
        std::string method, target;
        std::size_t bodyLimit = 0;
        if (!refuse) {
            const auto& req = head.get();
            method = std::string(req.method_string());
            target = std::string(req.target());
            if (websocket::is_upgrade(req)) {
                if (req.target() == "/ws") {
                    co_await serveLink(ss, *srv, slot, req);
                    co_return;
                }
                refuse = 404;
            } else {
                RouteCheck rc = srv->app.route(method, target);
                refuse = rc.status;
                bodyLimit = rc.bodyLimit;
                // Refused on the declared length, before the body is parsed. A chunked body
                // declares none and is caught by the parser's body_limit below.
                if (!refuse && head.content_length() && *head.content_length() > bodyLimit)
                    refuse = 413;
            }
        }
        if (refuse) {
            // Nothing of the body was read, so the connection cannot go on.
            const unsigned version = refuse == 400 || refuse == 431 ? 11 : head.get().version();
            logRequest(method.empty() ? "-" : method, target, refuse, start, remote);
            std::optional<std::uint64_t> declared;
            if (refuse != 400 && refuse != 431 && head.content_length())
                declared = *head.content_length();
            co_await refuseAndClose(ss, refuse, version, declared);
            co_return;
        }
        if (head.get().version() >= 11 && beast::iequals(head.get()[http::field::expect], "100-continue")) {
            // The client waits for this before it sends the body it asked about.
            http::response<http::empty_body> cont{http::status::continue_, head.get().version()};
            beast::get_lowest_layer(ss).expires_after(60s);
            co_await http::async_write(ss, cont, use_awaitable);
        }
        // Continues from the header already parsed, now with a string body. The limit has to be
        // set on this parser, as head ran without one.
        http::request_parser<http::string_body> parser(std::move(head));
        parser.body_limit(bodyLimit);
        beast::get_lowest_layer(ss).expires_after(60s);
        co_await http::async_read(ss, buf, parser, asio::redirect_error(use_awaitable, ec));
        if (ec == http::error::body_limit) {
            logRequest(method, target, 413, start, remote);
            // A declared length over the limit was refused earlier, so this body had none.
            // lingerClose therefore gets no size and falls back to its 64 MiB cap.
            co_await refuseAndClose(ss, 413, 11, std::nullopt);
            co_return;
        }
        if (ec)
            break;
        auto req = parser.release();
        beast::get_lowest_layer(ss).expires_after(120s);
        HttpReply r = co_await srv->app.http(method, target, req.body(), remote);
        logRequest(method, target, r.status, start, remote);
        // A stopping server answers this request and then closes, even if the client asked to keep
        // the connection.
        const bool keep = req.keep_alive() && !srv->stopping;
        auto res = makeResponse(std::move(r), req.version(), keep, req.method() == http::verb::head);
        beast::get_lowest_layer(ss).expires_after(60s);
        co_await http::async_write(ss, res, use_awaitable);
        if (!keep)
            break;
    }
    beast::get_lowest_layer(ss).expires_after(5s);
    beast::error_code ec;
    co_await ss.async_shutdown(asio::redirect_error(use_awaitable, ec));
}

awaitable<void> runConnection(std::shared_ptr<NetServer::Impl> srv, tcp::socket sock, std::shared_ptr<Slot> slot,
                              bool viaProxy)
{
    try {
        co_await serveConnection(srv, std::move(sock), std::move(slot), viaProxy);
    } catch (const std::exception&) {
        // handshake failures, time-outs and resets end just this connection
    }
}

// acc points to an acceptor owned by Impl, which srv keeps alive; shutdown closes the acceptor but
// does not destroy it.
awaitable<void> acceptLoop(std::shared_ptr<NetServer::Impl> srv, tcp::acceptor* acc)
{
    const Config& cfg = srv->app.config();
    for (;;) {
        beast::error_code ec;
        tcp::socket sock = co_await acc->async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || srv->stopping)
                co_return;
            // At the descriptor limit the waiting connection stays queued and accept would fail
            // again at once. ENFILE is the same shortage for the whole system.
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                // Spend the reserve on taking the waiting connection off the queue and closing it.
                if (srv->reserveFd >= 0) {
                    ::close(srv->reserveFd);
                    srv->reserveFd = -1;
                }
                int fd = ::accept4(acc->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
                // Taken back at once, so the next shortage can be handled too. If open fails,
                // reserveFd is -1 and the next round tries without a reserve.
                srv->reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                logLine(LogLevel::Warn, "connection refused reason=\"out of descriptors\"");
            }
            // Pause instead of spinning.
            asio::steady_timer t(srv->ioc, 20ms);
            co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        std::string remote;
        bool viaProxy = false;
        {
            auto ep = sock.remote_endpoint(ec);
            // A peer that has already left has no endpoint: it is counted as "unknown" and not
            // treated as a balancer.
            remote = ec ? "unknown" : ep.address().to_string();
            viaProxy = !ec && srv->trustedProxies.contains(ep.address());
        }
        // A balancer's connections are counted against their clients once the header is read.
        if (srv->open >= cfg.maxConnections || (!viaProxy && srv->perAddress[remote] >= cfg.maxConnectionsPerAddress)) {
            // operator[] creates a zero entry for an address not seen before; it is removed so
            // that refused addresses do not pile up in the map.
            if (srv->perAddress[remote] == 0)
                srv->perAddress.erase(remote);
            logLine(LogLevel::Warn,
                    "connection refused addr=" + logField(remote) + " reason=\""
                        + (srv->open >= cfg.maxConnections ? "server full" : "too many from address") + "\"");
            sock.close(ec);
            continue;
        }
        sock.set_option(tcp::no_delay(true), ec);
        auto slot = std::make_shared<Slot>(*srv, remote);
        asio::co_spawn(srv->ioc, runConnection(srv, std::move(sock), std::move(slot), viaProxy), asio::detached);
    }
}

awaitable<void> serveControl(std::shared_ptr<NetServer::Impl> srv, asio::local::stream_protocol::socket sock)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel reports who connected. Only the user the server runs as is served; root is turned
    // away too unless the server itself runs as root.
    if (getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid())
        co_return;
    std::string line;
    beast::error_code ec;
    // A request line longer than 1 MiB ends as a read error, and the socket is closed without a
    // reply.
    auto dyn = asio::dynamic_buffer(line, 1024 * 1024);
    co_await asio::async_read_until(sock, dyn, '\n', asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return;
    json::object reply;
    try {
        // async_read_until may read past the newline, so only the text before the first one is
        // parsed.
        auto v = json::parse(line.substr(0, line.find('\n')));
        const auto& o = v.as_object();
        std::vector<std::string> args;
        for (const auto& a : o.at("args").as_array())
            args.emplace_back(a.as_string());
        std::string pwHash = jsonString(o, "pwHash").value_or("");
        reply["ok"] = true;
        reply["output"] = co_await srv->app.admin(args, pwHash);
    } catch (const std::exception& e) {
        // Bad JSON, a missing args or a non-string argument land here just like a failed command.
        // ok may already be true from above, so it is overwritten.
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
        if (ec) {
            if (ec == asio::error::operation_aborted || srv->stopping)
                co_return;
            asio::steady_timer t(srv->ioc, 20ms);
            co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        asio::co_spawn(srv->ioc, serveControl(srv, std::move(sock)), asio::detached);
    }
}

}  // namespace

NetServer::NetServer(asio::io_context& ioc, App& app, const std::string& certFile, const std::string& keyFile) :
    d(std::make_shared<Impl>(ioc, app))
{
    for (const auto& cidr : app.config().trustedProxies)
        d->trustedProxies.add(cidr);
    // With SSL 2, SSL 3, TLS 1.0 and TLS 1.1 off, TLS 1.2 is the oldest version a client can use.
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
    // make_address takes only numeric addresses; a name such as localhost makes it throw.
    tcp::endpoint ep(asio::ip::make_address(host), port);
    acc->open(ep.protocol());
    acc->set_option(asio::socket_base::reuse_address(true));
    acc->bind(ep);
    acc->listen(asio::socket_base::max_listen_connections);
    unsigned short bound = acc->local_endpoint().port();
    // The vector may move its unique_ptrs as it grows, but the acceptor itself stays put, so raw
    // remains valid.
    tcp::acceptor* raw = acc.get();
    d->acceptors.push_back(std::move(acc));
    asio::co_spawn(d->ioc, acceptLoop(d, raw), asio::detached);
    return bound;
}

void NetServer::listenControl(const std::string& path)
{
    ::unlink(path.c_str());  // a leftover of a killed run; the data dir lock says we own it
    // bind creates the socket file with 0777 less the mask: 0777 & ~0177 = 0600, so other users
    // are kept out even before the chmod. The old mask is put back on both ways out.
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
    // Set first: the loops and serveConnection check it, and a second call, as from the destructor
    // after a signal, returns early.
    d->stopping = true;
    beast::error_code ec;
    // Closing makes the waiting accept fail with operation_aborted, which ends its loop.
    for (auto& a : d->acceptors)
        a->close(ec);
    if (d->control) {
        d->control->close(ec);
        ::unlink(d->controlPath.c_str());
    }
    abortLinks(*d, "shutdown");
}

}  // namespace hsrv
