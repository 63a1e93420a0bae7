/*
 * Brings k XMPP clients into one chat room on a loopback server, times that, and then counts how
 * posted messages reach them. Each client is a state machine: read() feeds bytes to a splitter,
 * and handle() takes each whole stanza, acts on the current phase and sends the next request. The
 * fleet's constructor starts client 0 alone, and every join starts further clients until all are
 * under way. Clients report into one shared Stats, which the constructor polls; run() sends only
 * once all have joined.
 */
#include "xmpp_fleet.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace bench {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

// Packs three bytes into 24 bits and writes them as four 6-bit indexes into the alphabet. The
// casts to unsigned char keep bytes above 127 from sign-extending over their neighbours.
std::string base64(std::string_view in)
{
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8
            | static_cast<unsigned char>(in[i + 2]);
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    // One byte left over gives two characters and two pads: 'M' is 77, so the indexes are 77 >> 2
    // = 19 and (77 << 4) & 63 = 16, which makes "TQ==".
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

// The value of attribute `name` in the opening tag at the start of `stanza`.
std::string_view attr(std::string_view stanza, std::string_view name)
{
    const std::string_view tag = stanza.substr(0, stanza.find('>'));
    // A hit counts only with a space before it and '=' after it. Looking for type in <iq
    // subtype='a' type='b'>, the first hit follows a 'b' and is passed over, and the result is b.
    for (std::size_t p = tag.find(name); p != std::string_view::npos; p = tag.find(name, p + 1)) {
        const std::size_t eq = p + name.size();
        if (p == 0 || tag[p - 1] != ' ' || eq + 1 >= tag.size() || tag[eq] != '=')
            continue;
        const char q = tag[eq + 1];
        const std::size_t end = tag.find(q, eq + 2);
        if (end == std::string_view::npos)
            return {};
        return tag.substr(eq + 2, end - eq - 2);
    }
    return {};
}

// Cuts the stanzas (children of the stream element) out of what the server sent so far.
class StanzaSplitter {
public:
    // Each new stream begins with its own header, so bytes and depth left from the one before must
    // not carry over.
    void reset()
    {
        m_buf.clear();
        m_pos = 0;
        m_depth = 0;
        m_start = 0;
    }
    void append(std::string_view bytes) { m_buf.append(bytes); }
    // The next whole stanza, or nothing until more bytes arrive. Sets `closed` on </stream:stream>.
    std::optional<std::string> next(bool& closed)
    {
        // m_depth is 0 before the stream header, 1 between stanzas and more inside one. For
        // <message><body>t5</body></message> it goes 1, 2, 3, 2, 1, and the return to 1 marks the
        // end of the stanza that began at m_start.
        while (true) {
            const std::size_t lt = m_buf.find('<', m_pos);
            if (lt == std::string::npos) {
                m_pos = m_buf.size();
                return std::nullopt;
            }
            std::size_t gt = lt + 1;
            // A '>' inside a quoted attribute value does not end the tag, so the open quote is
            // tracked.
            char quote = 0;
            for (; gt < m_buf.size(); ++gt) {
                const char c = m_buf[gt];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '\'' || c == '"') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (gt >= m_buf.size()) {
                // The next call starts again at this '<', so a tag split over two reads is scanned
                // whole.
                m_pos = lt;  // the tag is not complete yet
                return std::nullopt;
            }
            m_pos = gt + 1;
            const std::string_view tag(m_buf.data() + lt, gt + 1 - lt);
            if (tag.starts_with("<?"))
                continue;
            if (tag.starts_with("<stream:stream")) {
                m_depth = 1;
                continue;
            }
            if (tag.starts_with("</stream:stream")) {
                closed = true;
                return std::nullopt;
            }
            const bool closing = tag[1] == '/';
            const bool selfClosing = tag[tag.size() - 2] == '/';
            // Only a tag opened directly under the stream begins a stanza; nested ones must leave
            // m_start alone.
            if (!closing && m_depth == 1)
                m_start = lt;
            if (closing)
                --m_depth;
            else if (!selfClosing)
                ++m_depth;
            // A self-closing tag at this level, such as <proceed/>, never changes the depth and so
            // comes out as a stanza of its own.
            if (m_depth == 1) {
                std::string stanza = m_buf.substr(m_start, m_pos - m_start);
                // Positions count from the front of the buffer, so m_pos goes back to 0 together
                // with the erase.
                m_buf.erase(0, m_pos);
                m_pos = 0;
                return stanza;
            }
        }
    }

private:
    std::string m_buf;
    std::size_t m_pos = 0, m_start = 0;
    int m_depth = 0;
};

// Written by the clients' handlers and read by the thread that owns the fleet, hence the atomic
// counters and the lock around the string.
struct Stats : DeliveryTally {
    std::atomic<int> loggedIn{0};
    std::atomic<int> joined{0};
    std::mutex errorMutex;
    std::string error;
    void fail(const std::string& why)
    {
        std::lock_guard lock(errorMutex);
        // Only the first failure is kept, as later ones often just follow from it.
        if (error.empty())
            error = why;
    }
};

// Every asynchronous handler holds a shared_ptr to its client, so the object outlives its pending
// operations. The Stats and the target are held by reference and must live longer than the client.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(asio::io_context& ioc, ssl::context& ctx, Stats& st, const XmppTarget& t, int index,
           std::function<void()> onJoined) :
        m_s(ioc, ctx),
        m_stats(st),
        m_t(t),
        m_user(t.userPrefix + std::to_string(index)),
        m_nick("n" + std::to_string(index)),
        m_creator(index == 0),
        m_onJoined(std::move(onJoined))
    { }

    void start()
    {
        auto self = shared_from_this();
        // The connection begins on the bare TCP socket under the TLS stream, as XMPP starts in
        // plain text and may switch to TLS on the same connection.
        m_s.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_t.port),
                                       [self](error_code ec) {
                                           if (ec)
                                               return self->fail("connect: " + ec.message());
                                           // Nagle's algorithm could hold small stanzas back until
                                           // earlier data is acknowledged, which would show up in
                                           // the measured delays.
                                           self->m_s.next_layer().set_option(tcp::no_delay(true));
                                           self->openStream();
                                           self->read();
                                       });
    }
    // The body goes into the XML unescaped, so it must hold no markup characters. To be counted on
    // arrival it has to start with 't' and a number, which is what handle() looks for. The queue
    // has no lock, so call this on the thread that runs the io_context.
    void sendMessage(std::string body)
    {
        send("<message to='" + m_t.room + "' type='groupchat'><body>" + body + "</body></message>");
    }
    void close()
    {
        // The overload with an error code does not throw, so closing a socket that is already
        // closed does no harm.
        error_code ec;
        m_s.next_layer().close(ec);
    }

private:
    enum class Phase { Features, StartTls, Register, Auth, Bind, Join, Configure, Joined };

    void fail(const std::string& why)
    {
        // Closing the socket makes the pending read and write end with an error and come back
        // here; the flag stops that second round.
        if (m_failed)
            return;
        m_failed = true;
        m_stats.fail(m_user + ": " + why);
        close();
    }
    void openStream()
    {
        // Runs after the connect, after the TLS handshake and after authentication, since XMPP
        // begins a new stream at each of these points. The server answers each with a fresh
        // feature list, hence the phase.
        m_parser.reset();
        m_phase = Phase::Features;
        send("<?xml version='1.0'?><stream:stream to='" + m_t.domain
             + "' version='1.0' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>");
    }
    void send(std::string text)
    {
        // Only one write runs at a time, as overlapping async_write calls on one stream could mix
        // their bytes. Text added meanwhile waits here, and push_back on a deque leaves the front
        // string, which the running write still uses, in place.
        m_queue.push_back(std::move(text));
        if (!m_writing)
            write();
    }
    void write()
    {
        if (m_queue.empty()) {
            m_writing = false;
            return;
        }
        m_writing = true;
        auto done = [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec)
                return self->fail("write: " + ec.message());
            self->m_queue.pop_front();
            self->write();
        };
        if (m_tls)
            asio::async_write(m_s, asio::buffer(m_queue.front()), std::move(done));
        else
            asio::async_write(m_s.next_layer(), asio::buffer(m_queue.front()), std::move(done));
    }
    void read()
    {
        // One read is pending at a time, and all whole stanzas in the buffer are handled before
        // the next begins. When handle() returns false no read is issued: either the client has
        // failed, or the handshake now reads from the socket itself.
        auto done = [self = shared_from_this()](error_code ec, std::size_t n) {
            if (ec)
                return self->fail("read: " + ec.message());
            self->m_parser.append(std::string_view(self->m_in.data(), n));
            bool closed = false;
            while (auto stanza = self->m_parser.next(closed)) {
                if (!self->handle(*stanza))
                    return;  // the stream changes hands (TLS) or ended
            }
            if (closed)
                return self->fail("the server closed the stream");
            self->read();
        };
        if (m_tls)
            m_s.async_read_some(asio::buffer(m_in), std::move(done));
        else
            m_s.next_layer().async_read_some(asio::buffer(m_in), std::move(done));
    }
    void sendAuth()
    {
        m_phase = Phase::Auth;
        // PLAIN wants an authorization identity, a NUL, the user name, a NUL and the password; the
        // identity is left empty. The NULs are added as single characters, because a literal "\0"
        // would count as an empty string.
        send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>"
             + base64(std::string(1, '\0') + m_user + '\0' + m_t.password) + "</auth>");
    }
    void join()
    {
        m_phase = Phase::Join;
        // With maxstanzas='0' the room replays no old messages, which would otherwise be counted
        // as deliveries.
        send("<presence to='" + m_t.room + "/" + m_nick
             + "'><x xmlns='http://jabber.org/protocol/muc'><history maxstanzas='0'/></x></presence>");
    }
    void joined()
    {
        m_phase = Phase::Joined;
        ++m_stats.joined;
        if (m_onJoined)
            m_onJoined();
    }

    // False when reading must stop here.
    bool handle(const std::string& st)
    {
        // Once joined, only messages matter. "<body>t" is 7 characters, so p + 7 is the first
        // digit, and atoll stops at the next '<': <body>t123</body> records 123. The sender's own
        // copy, which the room sends back, counts as well.
        if (m_phase == Phase::Joined) {
            if (st.starts_with("<message")) {
                const auto p = st.find("<body>t");
                if (p != std::string::npos) {
                    m_stats.record(std::atoll(st.c_str() + p + 7));
                }
            }
            return true;  // other occupants' presence, pings and the like
        }
        if (st.starts_with("<stream:error"))
            return fail("stream error: " + st.substr(0, 300)), false;
        switch (m_phase) {
        // Features arrive once per stream, and the flags tell which stream this is. With STARTTLS
        // and registration on, the first list leads to StartTls, the second (m_tls set) to
        // Register, and the third (m_authenticated set) to Bind. A tag other than the feature list
        // is ignored.
        case Phase::Features:
            if (!st.starts_with("<stream:features"))
                return true;
            if (!m_tls && m_t.starttls) {
                if (st.find("<starttls") == std::string::npos)
                    return fail("STARTTLS is not offered"), false;
                m_phase = Phase::StartTls;
                send("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
            } else if (!m_authenticated && m_t.registerAccounts) {
                m_phase = Phase::Register;
                send("<iq type='set' id='reg'><query xmlns='jabber:iq:register'><username>" + m_user
                     + "</username><password>" + m_t.password + "</password></query></iq>");
            } else if (!m_authenticated) {
                sendAuth();
            } else {
                m_phase = Phase::Bind;
                send(
                    "<iq type='set' id='bind'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>bench</resource>"
                    "</bind></iq>");
            }
            return true;
        case Phase::StartTls:
            if (!st.starts_with("<proceed"))
                return fail("STARTTLS refused: " + st.substr(0, 300)), false;
            // The socket is connected to an address, not a name, so the domain has to be given for
            // both SNI and the certificate check. Both must be set before the handshake starts.
            SSL_set_tlsext_host_name(m_s.native_handle(), m_t.domain.c_str());
            m_s.set_verify_callback(ssl::host_name_verification(m_t.domain));
            m_s.async_handshake(ssl::stream_base::client, [self = shared_from_this()](error_code ec) {
                if (ec)
                    return self->fail("TLS handshake: " + ec.message());
                // Set only after the handshake, since read() and write() choose their layer by it.
                // The new stream header then goes out encrypted.
                self->m_tls = true;
                self->openStream();
                self->read();
            });
            return false;
        case Phase::Register:
            if (!st.starts_with("<iq"))
                return true;
            // An account left from an earlier run with the same name is as good as a new one.
            if (attr(st, "type") == "result" || st.find("<conflict") != std::string::npos) {
                sendAuth();
                return true;
            }
            return fail("registration refused: " + st.substr(0, 300)), false;
        case Phase::Auth:
            if (st.starts_with("<success")) {
                // Must be set before the new stream's features arrive, or the client would log in
                // again instead of binding.
                m_authenticated = true;
                openStream();
                return true;
            }
            return fail("authentication refused: " + st.substr(0, 300)), false;
        case Phase::Bind:
            if (!st.starts_with("<iq"))
                return true;
            if (attr(st, "type") != "result")
                return fail("bind refused: " + st.substr(0, 300)), false;
            // A client counts as logged in only when its resource is bound, so loginSeconds covers
            // the connection, TLS, registration and bind too.
            ++m_stats.loggedIn;
            join();
            return true;
        case Phase::Join: {
            if (!st.starts_with("<presence"))
                return true;  // the room's subject, for one
            if (attr(st, "type") == "error")
                return fail("join refused: " + st.substr(0, 300)), false;
            // The room answers a join with the presence of its occupants, and the client's own
            // comes back under its own nick: client 3 waits for the room address followed by
            // "/n3".
            if (attr(st, "from") != m_t.room + "/" + m_nick)
                return true;  // someone already in the room
            // Status code 201 says that this join made the room. Both quote styles are tried
            // because servers differ in which they write. If the room was already there, client 0
            // skips the configuration and counts as joined at once.
            const bool created
                = st.find("code='201'") != std::string::npos || st.find("code=\"201\"") != std::string::npos;
            if (m_creator && created) {
                // A new room: the default configuration, except that only moderators' presence
                // is broadcast, so that K joins do not cost K * K presence stanzas (the joins are
                // not what is measured); the room then opens for the others.
                m_phase = Phase::Configure;
                send("<iq type='set' id='cfg' to='" + m_t.room
                     + "'><query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' "
                       "type='submit'><field var='FORM_TYPE'><value>http://jabber.org/protocol/muc#roomconfig</value>"
                       "</field><field var='muc#roomconfig_presencebroadcast'><value>moderator</value></field>"
                       "</x></query></iq>");
                return true;
            }
            joined();
            return true;
        }
        case Phase::Configure:
            if (!st.starts_with("<iq"))
                return true;
            if (attr(st, "type") != "result")
                return fail("room configuration refused: " + st.substr(0, 300)), false;
            // Client 0 reports its join only now, so the others, which that report starts, find
            // the room already open.
            joined();
            return true;
        case Phase::Joined:
            break;
        }
        return true;
    }

    ssl::stream<tcp::socket> m_s;
    Stats& m_stats;
    // Refers to the copy in Impl, not to the caller's object.
    const XmppTarget& m_t;
    std::string m_user, m_nick;
    bool m_creator;
    std::function<void()> m_onJoined;
    Phase m_phase = Phase::Features;
    bool m_tls = false, m_authenticated = false, m_failed = false;
    StanzaSplitter m_parser;
    std::array<char, 16 * 1024> m_in{};
    // The front string is the one being written; it leaves only when its write has completed.
    std::deque<std::string> m_queue;
    bool m_writing = false;
};

}  // namespace

// Members are destroyed in reverse order, so the fleet lets go of the clients before the Stats,
// TLS context and target they refer to go away.
struct XmppFleet::Impl : ClientThread {
    XmppTarget t;
    int k = 0;
    ssl::context ctx{ssl::context::tls_client};
    Stats stats;
    std::vector<std::shared_ptr<Client>> clients;
    double loginSeconds = 0, joinSeconds = 0;
    int nextToStart = 0;  // touched only on the client thread once it runs
};

// Blocks until all clients have joined, one has failed or timeoutSec has passed. It does not throw
// on a failed login, so the caller has to look at ready() and error().
XmppFleet::XmppFleet(const XmppTarget& target, int k, int timeoutSec) : d(std::make_unique<Impl>())
{
    d->t = target;
    d->k = k;
    // With a CA file, a handshake fails unless the server's certificate leads back to it and,
    // through the callback each client sets, matches the domain.
    if (!d->t.caFile.empty()) {
        d->ctx.set_verify_mode(ssl::verify_peer);
        d->ctx.load_verify_file(d->t.caFile);
    }
    // Client 0 makes the room; then at most `window` clients are on their way in at a time, as a
    // pile of 500 handshakes and logins at once costs the servers far more than the sum.
    const int window = 32;
    // All clients are made up front, but start only from these callbacks. With k = 100, client 0's
    // join starts clients 1 to 32 and sets nextToStart to 33. Each later join starts one more, so
    // 32 stay under way until nextToStart reaches 100.
    for (int i = 0; i < k; ++i) {
        d->clients.push_back(std::make_shared<Client>(d->ioc, d->ctx, d->stats, d->t, i, [this, i] {
            for (int n = i == 0 ? window : 1; n > 0 && d->nextToStart < d->k; --n)
                d->clients[static_cast<std::size_t>(d->nextToStart++)]->start();
        }));
    }
    if (!d->clients.empty()) {
        // Set before d->start(), so the callbacks find it ready and no lock is needed.
        d->nextToStart = 1;
        d->clients.front()->start();
    }
    d->start();
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(timeoutSec);
    // The counters are polled every 20 ms, so both times may come out late by about that much. A
    // single error ends the wait for the whole fleet.
    while (d->stats.joined < d->k && error().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The test for 0 makes sure the time is taken once, at the first poll that sees all
        // clients logged in.
        if (d->loginSeconds == 0 && d->stats.loggedIn == d->k)
            d->loginSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    d->joinSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A timeout becomes an error of its own, such as "480 of 500 clients joined in 60 s", unless a
    // client has already given a reason.
    if (d->stats.joined < d->k && error().empty())
        d->stats.fail(std::to_string(d->stats.joined.load()) + " of " + std::to_string(k) + " clients joined in "
                      + std::to_string(timeoutSec) + " s");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the joins' presence settle
}

XmppFleet::~XmppFleet()
{
    d->finish(d->clients);
}

bool XmppFleet::ready() const
{
    // The count never goes down, so this says that all clients got in, not that all are still
    // connected.
    return d->stats.joined >= d->k;
}

int XmppFleet::joined() const
{
    return d->stats.joined;
}

double XmppFleet::loginSeconds() const
{
    return d->loginSeconds;
}

double XmppFleet::joinSeconds() const
{
    return d->joinSeconds;
}

std::string XmppFleet::error() const
{
    // A client may be writing the string at this moment, so the copy is made under the lock.
    std::lock_guard lock(d->stats.errorMutex);
    return d->stats.error;
}

Result XmppFleet::run(int senders, int perSender, int intervalUs)
{
    // Sender numbers index the client list, so there cannot be more senders than clients; the cap
    // comes first because the expected count depends on it.
    senders = std::min(senders, d->k);
    Result r;
    // Every message goes to all k clients, its sender included: 500 clients and 10 senders with 20
    // messages each make 100000 deliveries. The cast comes first so that the whole product is
    // computed as long.
    r.expected = static_cast<long>(d->k) * senders * perSender;
    if (!ready())
        return r;
    // A server still working off an earlier run would lend that run's backlog to this one.
    const auto quietBy = Clock::now() + std::chrono::seconds(30);
    // Starting from -1 forces at least one pass. The loop ends when the count has not moved for
    // 500 ms, or after 30 s at the latest.
    for (long last = -1; last != d->stats.deliveries && Clock::now() < quietBy;) {
        last = d->stats.deliveries;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::promise<void> cleared;
    // The tally is cleared on the thread that also records deliveries, so the two cannot overlap.
    // The wait is needed because the posted lambda refers to locals of this call, and because the
    // new run must start from an empty tally.
    asio::post(d->ioc, [&] {
        d->stats.clear();
        cleared.set_value();
    });
    cleared.get_future().wait();
    // Sender s is simply client s, so the first `senders` clients do the posting while all of them
    // receive.
    return runRounds(
        d->ioc, d->stats, r.expected, senders, perSender, intervalUs, std::chrono::seconds(60),
        [this](int s, std::string stamp) { d->clients[static_cast<std::size_t>(s)]->sendMessage(std::move(stamp)); });
}

}  // namespace bench
