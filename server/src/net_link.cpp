#include "net_link.h"

#include "app.h"
#include "log.h"
#include "util.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <optional>

namespace hsrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

class WsSession final : public Conn, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(TlsStream&& s, NetServer::Impl& srv, std::shared_ptr<Slot> slot) :
        m_ws(std::move(s)),
        m_srv(srv),
        m_slot(std::move(slot)),
        m_idle(m_ws.get_executor()),
        m_authDeadline(m_ws.get_executor()),
        m_stallTimer(m_ws.get_executor()),
        m_overTimer(m_ws.get_executor())
    { }

    // By reference: by-value arguments of an awaited coroutine are destroyed twice by GCC 12.
    awaitable<void> run(const http::request<http::empty_body>& req)
    {
        auto self = shared_from_this();
        const Config& cfg = m_srv.app.config();
        beast::get_lowest_layer(m_ws).expires_never();
        // The kernel takes at most this much not yet sent: beyond it frames wait in the link's
        // own queue, where its bound and the stall time-out see a client that stops reading,
        // instead of megabytes vanishing into the socket first.
        const int unsentMax = 128 * 1024;
        ::setsockopt(beast::get_lowest_layer(m_ws).socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT,
                     &unsentMax, sizeof unsentMax);
        m_ws.set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
        m_ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& r) { r.set(http::field::server, "halcyra-server"); }));
        m_ws.read_message_max(cfg.maxFrameBytes);
        m_ws.auto_fragment(false);
        co_await m_ws.async_accept(req, use_awaitable);
        m_srv.sessions.insert(this);
        logLine(LogLevel::Info, "link open addr=" + logField(m_slot->addr()));
        m_lastRead = std::chrono::steady_clock::now();
        asio::co_spawn(m_ws.get_executor(), watchdog(self), asio::detached);
        // A link that never logs in only holds a connection slot, whatever it sends meanwhile.
        m_authDeadline.expires_after(std::chrono::seconds(cfg.authTimeoutSec));
        m_authDeadline.async_wait([self](const boost::system::error_code& ec) {
            if (!ec && !self->authed)
                self->abort("no auth");
        });

        beast::flat_buffer buf;
        const char* reason = "client closed";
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
        } catch (const boost::system::system_error& e) {
            if (e.code() == websocket::error::message_too_big)
                reason = "frame too big";
            else if (e.code() != websocket::error::closed)
                reason = "connection lost";
        } catch (const std::exception&) {
            reason = "connection lost";
        }
        finish(reason);
    }

    void send(Frame f) override
    {
        if (m_dead || m_closeRequested)
            return;
        const Config& cfg = m_srv.app.config();
        const int kind = wholeListKind(*f);
        Queued* older = nullptr;
        if (kind != 0) {
            // The front frame may be in flight; any other older list of this kind is replaced in
            // its place, so a slow link holds one list of a kind and gets the newest.
            for (std::size_t i = m_writing ? 1 : 0; i < m_queue.size() && !older; ++i)
                if (m_queue[i].kind == kind)
                    older = &m_queue[i];
        }
        const std::size_t bytes = m_queueBytes + f->size() - (older ? older->frame->size() : 0);
        const std::size_t frames = m_queue.size() + (older ? 0 : 1);
        if (frames > kHardCap * cfg.maxQueueFrames || bytes > kHardCap * cfg.maxQueueBytes) {
            // However long a burst, a link holds no more than this.
            drop("send queue full");
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (m_queue.empty()) {
            m_busySince = now;
            armStallTimer();
        }
        m_queueBytes = bytes;
        if (older) {
            older->frame = std::move(f);
        } else {
            m_queue.push_back({std::move(f), kind});
            kickWriter();
        }
        if (!m_overSince && overBound()) {
            // A burst may pass the bound; the link has a grace to write it out.
            m_overSince = now;
            armOverTimer();
        }
    }

    void closeWith(std::uint16_t code) override
    {
        if (m_dead || m_closeRequested)
            return;
        m_closeRequested = true;
        m_closeCode = code;
        kickWriter();
    }

    std::string remoteAddress() const override { return m_slot->addr(); }

    void abort(const char* reason)
    {
        if (m_dead)
            return;
        beast::error_code ec;
        beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(m_ws).close();
        finish(reason);
    }

private:
    // A link that cannot keep up: what the kernel still holds for it is thrown away too (a reset),
    // so neither the memory nor the peer waits until a slow reader gets through megabytes.
    void drop(const char* reason)
    {
        if (m_dead)
            return;
        beast::error_code ec;
        beast::get_lowest_layer(m_ws).socket().set_option(asio::socket_base::linger(true, 0), ec);
        abort(reason);
    }

    void finish(const char* reason)
    {
        if (m_dead)
            return;
        m_dead = true;
        if (m_closeRequested && std::string_view(reason) == "client closed")
            reason = "closed by server";
        logLine(LogLevel::Info,
                "link close user=" + logField(user.id) + " addr=" + logField(m_slot->addr()) + " reason=\"" + reason
                    + "\"");
        m_queue.clear();
        m_queueBytes = 0;
        m_idle.cancel();
        m_authDeadline.cancel();
        m_stallTimer.cancel();
        m_overTimer.cancel();
        m_srv.sessions.erase(this);
        m_srv.app.wsClosed(this);
    }

    void kickWriter()
    {
        if (m_writing)
            return;
        m_writing = true;
        writeNext();
    }

    // One frame at a time, straight from the completion of the previous one; the frame's
    // buffer is shared by every recipient and never copied.
    void writeNext()
    {
        if (m_dead) {
            m_writing = false;
            return;
        }
        if (m_queue.empty()) {
            if (m_closeRequested) {
                beast::get_lowest_layer(m_ws).expires_after(5s);
                m_ws.async_close(websocket::close_reason(m_closeCode),
                                 [self = shared_from_this()](beast::error_code) { self->abort("closed by server"); });
                return;
            }
            m_writing = false;
            return;
        }
        m_ws.text(true);
        // The handler owns the frame: a dropped link clears its queue while this write may still
        // be reading the frame, and other recipients may have let go of it already.
        Frame frame = m_queue.front().frame;
        const auto bytes = asio::buffer(*frame);
        m_ws.async_write(bytes,
                         [self = shared_from_this(), frame = std::move(frame)](beast::error_code ec, std::size_t) {
                             if (ec) {
                                 self->m_writing = false;
                                 self->abort("connection lost");
                                 return;
                             }
                             if (self->m_dead) {
                                 self->m_writing = false;
                                 return;
                             }
                             self->m_queueBytes -= frame->size();
                             self->m_queue.pop_front();
                             if (self->m_overSince && !self->overBound())
                                 self->m_overSince.reset();
                             self->writeNext();
                         });
    }

    bool overBound() const
    {
        const Config& cfg = m_srv.app.config();
        return m_queue.size() > cfg.maxQueueFrames || m_queueBytes > cfg.maxQueueBytes;
    }

    // A queue that has not once been empty for the stall time-out: the peer is not reading.
    // Armed at most once at a time; it moves itself on when the queue emptied meanwhile.
    void armStallTimer()
    {
        if (m_stallArmed)
            return;
        m_stallArmed = true;
        m_stallTimer.expires_at(m_busySince + std::chrono::seconds(m_srv.app.config().stallTimeoutSec));
        m_stallTimer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
            self->m_stallArmed = false;
            if (self->m_dead || self->m_queue.empty())
                return;
            const auto stall = std::chrono::seconds(self->m_srv.app.config().stallTimeoutSec);
            if (std::chrono::steady_clock::now() >= self->m_busySince + stall) {
                self->drop("stalled");
                return;
            }
            self->armStallTimer();
        });
    }

    // Over the bound for the whole grace, never once back within it: the link cannot keep up.
    void armOverTimer()
    {
        if (m_overArmed)
            return;
        m_overArmed = true;
        m_overTimer.expires_at(*m_overSince + kOverGrace);
        m_overTimer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
            self->m_overArmed = false;
            if (self->m_dead || !self->m_overSince)
                return;
            if (std::chrono::steady_clock::now() >= *self->m_overSince + kOverGrace) {
                self->drop("send queue full");
                return;
            }
            self->armOverTimer();
        });
    }

    awaitable<void> watchdog([[maybe_unused]] std::shared_ptr<WsSession> self)
    {
        const auto idle = std::chrono::seconds(m_srv.app.config().idleTimeoutSec);
        while (!m_dead) {
            m_idle.expires_at(m_lastRead + idle);
            beast::error_code ec;
            co_await m_idle.async_wait(asio::redirect_error(use_awaitable, ec));
            if (m_dead)
                co_return;
            if (std::chrono::steady_clock::now() >= m_lastRead + idle) {
                abort("idle");  // no frame for too long
                co_return;
            }
        }
    }

    websocket::stream<TlsStream> m_ws;
    NetServer::Impl& m_srv;
    std::shared_ptr<Slot> m_slot;
    asio::steady_timer m_idle;
    asio::steady_timer m_authDeadline;
    std::chrono::steady_clock::time_point m_lastRead;
    struct Queued {
        Frame frame;
        int kind = 0;  // wholeListKind
    };
    std::deque<Queued> m_queue;
    std::size_t m_queueBytes = 0;
    // The queue's bound (frames, bytes) is soft: a link goes over it only for kOverGrace, and
    // never past kHardCap times it.
    static constexpr std::size_t kHardCap = 4;
    static constexpr auto kOverGrace = std::chrono::seconds(2);
    std::chrono::steady_clock::time_point m_busySince;  // when the queue last stopped being empty
    std::optional<std::chrono::steady_clock::time_point> m_overSince;  // since when over the bound
    asio::steady_timer m_stallTimer;
    asio::steady_timer m_overTimer;
    bool m_stallArmed = false;
    bool m_overArmed = false;
    bool m_writing = false;
    bool m_closeRequested = false;
    std::uint16_t m_closeCode = 1000;
    bool m_dead = false;
};

awaitable<void> serveLink(TlsStream& stream, NetServer::Impl& srv, const std::shared_ptr<Slot>& slot,
                          const http::request<http::empty_body>& req)
{
    auto session = std::make_shared<WsSession>(std::move(stream), srv, slot);
    co_await session->run(req);
}

void abortLinks(NetServer::Impl& srv, const char* reason)
{
    std::vector<WsSession*> all(srv.sessions.begin(), srv.sessions.end());
    for (auto* s : all)
        s->abort(reason);
}

}  // namespace hsrv
