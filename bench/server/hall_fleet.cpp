/*
 * Opens TLS WebSocket connections to chat servers and measures how long a hall message takes to
 * reach each of them. A Client chains connect, handshakes and authentication, then loops on reads,
 * counting hellos and feed events and handing stamped content to the shared Stats. Clients need no
 * locks: once the thread runs, their handlers and sends stay on it, while the public methods post
 * to it or read atomics.
 */
#include "hall_fleet.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The counters are atomic because the client thread raises them while the caller's thread polls
// them.
struct Stats : DeliveryTally {
    std::atomic<int> ready{0};
    std::atomic<long> feeds{0};  // "moments" events received
    std::atomic<long> feedBytes{0};
};

class Client : public std::enable_shared_from_this<Client> {
public:
    Client(asio::io_context& ioc, ssl::context& ctx, Stats& st, std::string token) :
        m_ws(ioc, ctx),
        m_stats(st),
        m_token(std::move(token))
    { }
    void start(tcp::endpoint ep)
    {
        // Each pending handler holds self, which keeps the client alive until its last operation
        // completes. A failed step ends the chain, so that client never counts as ready.
        auto self = shared_from_this();
        beast::get_lowest_layer(m_ws).async_connect(ep, [self](beast::error_code ec) {
            if (ec)
                return;
            beast::get_lowest_layer(self->m_ws).socket().set_option(tcp::no_delay(true));
            SSL_set_tlsext_host_name(self->m_ws.next_layer().native_handle(), "localhost");
            self->m_ws.next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code ec2) {
                if (ec2)
                    return;
                self->m_ws.read_message_max(64 * 1024 * 1024);
                self->m_ws.async_handshake("localhost", "/ws", [self](beast::error_code ec3) {
                    if (ec3)
                        return;
                    if (self->m_token.empty())
                        ++self->m_stats.ready;  // a bare broadcast server: nothing to authenticate
                    else
                        self->send("{\"type\":\"auth\",\"token\":\"" + self->m_token + "\"}");
                    self->read();
                });
            });
        });
    }
    void send(std::string text)
    {
        // A Beast stream allows one async_write at a time, so text sent during a write waits in
        // the queue.
        m_queue.push_back(std::move(text));
        if (!m_writing)
            write();
    }
    void close()
    {
        beast::error_code ec;
        // Closes the TCP socket without a WebSocket or TLS goodbye; pending operations then
        // complete with an error and release the client.
        beast::get_lowest_layer(m_ws).socket().close(ec);
    }

private:
    void write()
    {
        if (m_queue.empty()) {
            m_writing = false;
            return;
        }
        m_writing = true;
        auto self = shared_from_this();
        m_ws.text(true);
        // The buffer points into the queue's front string, which must stay until the write
        // completes. Appending to a deque leaves that reference valid.
        m_ws.async_write(asio::buffer(m_queue.front()), [self](beast::error_code ec, std::size_t) {
            if (ec)
                return;
            self->m_queue.pop_front();
            self->write();
        });
    }
    void read()
    {
        auto self = shared_from_this();
        m_ws.async_read(m_buf, [self](beast::error_code ec, std::size_t) {
            if (ec)
                return;
            auto d = self->m_buf.data();
            // A flat_buffer keeps the message in one contiguous piece, so a view can cover it
            // without copying.
            std::string_view text(static_cast<const char*>(d.data()), d.size());
            if (text.starts_with("{\"type\":\"hello\"")) {
                ++self->m_stats.ready;
            } else if (text.starts_with("{\"type\":\"moments\"")) {
                ++self->m_stats.feeds;
                self->m_stats.feedBytes += static_cast<long>(text.size());
            } else if (auto p = text.find("\"content\":\"t"); p != std::string_view::npos) {
                // The needle is 12 characters long, so parsing starts right after the t; for
                // "t1500 #3" atoll stops at the space and yields 1500.
                self->m_stats.record(std::atoll(text.data() + p + 12));
            }
            // Without this the next message would be appended to this one and the prefix checks
            // would see the old text.
            self->m_buf.consume(self->m_buf.size());
            self->read();
        });
    }
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> m_ws;
    Stats& m_stats;
    std::string m_token;
    beast::flat_buffer m_buf;
    std::deque<std::string> m_queue;
    bool m_writing = false;
};

}  // namespace

// Members are destroyed before the base, so the clients vector goes first and the ioc its streams
// use goes last.
struct HallFleet::Impl : ClientThread {
    int k = 0;
    ssl::context ctx{ssl::context::tls_client};
    Stats stats;
    std::vector<std::shared_ptr<Client>> clients;
};

HallFleet::HallFleet(const std::vector<unsigned short>& ports, const std::string& caFile,
                     const std::vector<std::string>& tokens) :
    d(std::make_unique<Impl>())
{
    d->k = static_cast<int>(tokens.size());
    d->ctx.set_verify_mode(ssl::verify_peer);
    d->ctx.load_verify_file(caFile);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        d->clients.push_back(std::make_shared<Client>(d->ioc, d->ctx, d->stats, tokens[i]));
        // With two ports and five tokens, clients 0, 2 and 4 go to the first port, 1 and 3 to the
        // second. ports must not be empty. The operations only start here; their handlers wait for
        // the thread started below.
        d->clients.back()->start(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ports[i % ports.size()]));
    }
    d->start();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (d->stats.ready < d->k && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let presence settle
}

HallFleet::~HallFleet()
{
    d->finish(d->clients);
}

bool HallFleet::ready() const
{
    return d->stats.ready >= d->k;
}

Result HallFleet::run(int senders, int perSender, int intervalUs)
{
    // Senders receive their own messages too: 100 clients, 2 senders and 5 rounds make 1000
    // deliveries.
    const long expected = static_cast<long>(d->k) * senders * perSender;
    if (!ready()) {
        Result r;
        r.expected = expected;
        return r;
    }
    // The samples belong to the client thread, so they are cleared there. The pause lets that
    // happen before runRounds polls the count; a stale total could end its wait early.
    asio::post(d->ioc, [this] { d->stats.clear(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return runRounds(d->ioc, d->stats, expected, senders, perSender, intervalUs, std::chrono::seconds(20),
                     [this](int s, std::string stamp) {
                         // senders must not exceed the number of clients, as the index is not
                         // checked.
                         d->clients[static_cast<std::size_t>(s)]->send("{\"type\":\"global\",\"content\":\""
                                                                       + std::move(stamp) + "\"}");
                     });
}

void HallFleet::sendFrom(int i, std::string text)
{
    // The client's queue and writing flag are touched only on the client thread, hence the post.
    asio::post(d->ioc, [this, i, text = std::move(text)]() mutable {
        d->clients[static_cast<std::size_t>(i)]->send(std::move(text));
    });
}

long HallFleet::feeds() const
{
    // A running total that run() does not reset; take the difference of two readings to measure
    // one run.
    return d->stats.feeds;
}

long HallFleet::feedBytes() const
{
    return d->stats.feedBytes;
}

}  // namespace bench
