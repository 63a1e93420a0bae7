/*
 * Accepts TLS WebSocket links on loopback and turns each text frame a client sends into one JSON
 * message for every link in a shared session list, the sender's included. Each session reads in a
 * loop and hands the finished message to the broadcast, which queues it on each session for
 * writing. The list and the queues have no lock, so one thread must run the io_context.
 */
#include "bare_broadcast.h"

#include "util.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <deque>
#include <vector>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Declared ahead because Impl lists sessions while a session's constructor needs Impl complete.
class BareSession;

}  // namespace

struct BareBroadcast::Impl {
    ssl::context ctx{ssl::context::tls_server};
    tcp::acceptor acc;
    std::vector<std::shared_ptr<BareSession>> sessions;
    // Port 0 lets the system pick a free one; port() reads it back.
    explicit Impl(asio::io_context& ioc) : acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) { }
    void accept();
    void broadcast(const std::shared_ptr<const std::string>& f);
};

namespace {

class BareSession : public std::enable_shared_from_this<BareSession> {
public:
    BareSession(tcp::socket s, BareBroadcast::Impl& b) : ws(std::move(s), b.ctx), bare(b) { }
    void start()
    {
        // Each handler holds self, which alone keeps the session alive until the list has it.
        auto self = shared_from_this();
        ws.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
            if (ec)
                return;
            self->ws.async_accept([self](beast::error_code ec2) {
                if (ec2)
                    return;
                // Listed only after both handshakes, so a broadcast never writes to a stream that
                // is still negotiating.
                self->bare.sessions.push_back(self);
                self->read();
            });
        });
    }
    void read()
    {
        auto self = shared_from_this();
        ws.async_read(buf, [self](beast::error_code ec, std::size_t) {
            if (ec)
                return;
            // Same shape and size as the chat server's hall message.
            std::string content = beast::buffers_to_string(self->buf.data());
            // async_read appends to buf, so the old frame must go before the next read.
            self->buf.consume(self->buf.size());
            auto v = boost::json::parse(content);
            boost::json::object m;
            m["type"] = "global";
            m["id"] = hsrv::randomId('m', 16);
            m["from"] = "ubenchsender0";
            m["fromName"] = "sender";
            m["fromRole"] = "user";
            m["content"] = v.at("content");
            m["time"] = hsrv::nowMs();
            self->bare.broadcast(std::make_shared<const std::string>(boost::json::serialize(m)));
            self->read();
        });
    }
    // Beast allows one async_write at a time, so a frame arriving during a write waits in q. With
    // three queued, write() sends the first and its handler pops it and starts the second.
    void send(std::shared_ptr<const std::string> f)
    {
        q.push_back(std::move(f));
        if (!writing)
            write();
    }
    void write()
    {
        if (q.empty()) {
            writing = false;
            return;
        }
        writing = true;
        auto self = shared_from_this();
        ws.text(true);
        // The buffer doesn't own its bytes: the front stays queued until the write completes.
        ws.async_write(asio::buffer(*q.front()), [self](beast::error_code ec, std::size_t) {
            if (ec)
                return;
            self->q.pop_front();
            self->write();
        });
    }
    void close()
    {
        beast::error_code ec;
        // Closes the TCP socket with no closing handshake; pending operations end with an error
        // and their handlers let go of the session.
        beast::get_lowest_layer(ws).close(ec);
    }
    websocket::stream<beast::ssl_stream<tcp::socket>> ws;
    BareBroadcast::Impl& bare;
    beast::flat_buffer buf;
    std::deque<std::shared_ptr<const std::string>> q;
    bool writing = false;
};

}  // namespace

void BareBroadcast::Impl::accept()
{
    acc.async_accept([this](beast::error_code ec, tcp::socket s) {
        if (ec)
            return;
        s.set_option(tcp::no_delay(true));
        std::make_shared<BareSession>(std::move(s), *this)->start();
        // Each accept takes one connection, so the next is armed here; closing the acceptor ends
        // the chain.
        accept();
    });
}

// Serialized once: all queues share the same string.
void BareBroadcast::Impl::broadcast(const std::shared_ptr<const std::string>& f)
{
    for (auto& s : sessions)
        s->send(f);
}

BareBroadcast::BareBroadcast(asio::io_context& ioc, const std::string& certFile, const std::string& keyFile) :
    d(std::make_unique<Impl>(ioc))
{
    d->ctx.use_certificate_chain_file(certFile);
    d->ctx.use_private_key_file(keyFile, ssl::context::pem);
    // Accepting starts last, since each session's TLS stream takes its certificate and key from
    // ctx when constructed.
    d->accept();
}

// Runs on the io_context's thread or after it stopped.
BareBroadcast::~BareBroadcast()
{
    beast::error_code ec;
    d->acc.close(ec);
    for (auto& s : d->sessions)
        s->close();
}

unsigned short BareBroadcast::port() const
{
    return d->acc.local_endpoint().port();
}

}  // namespace bench
