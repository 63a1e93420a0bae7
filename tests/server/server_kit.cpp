/*
 * Starts the server binary as a child process and drives it as clients would, over HTTPS and
 * secure WebSocket. ServerProcess owns the child, its data folder and the port it reports on
 * stdout; the request helpers and WsClient connect to that port and verify the certificate against
 * its caFile(). WsClient reads events only while one of its waiting calls runs the io_context, and
 * keeps parsed ones in a queue. WriteLock blocks writes from a database connection of its own, and
 * SharedServerTest keeps one server for a whole suite of tests.
 */
#include "server_kit.h"

#include "backends.h"
#include "crypto.h"
#include "scratch_env.h"

#include <gtest/gtest.h>
#include <liboath/oath.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Descriptors handed back through stdinFd and stdoutFd belong to the caller, who must close them.
// With a null stdinFd the child reads end of file at once. An empty stderrFile leaves stderr
// shared with the test program, and a noFile of 0 keeps the inherited limit.
pid_t spawn(const std::vector<std::string>& argv, int* stdinFd, int* stdoutFd, const std::string& stderrFile = {},
            rlim_t noFile = 0)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child must not keep its copy of in[1]: while any write end is open, its stdin never
        // reaches end of file.
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        if (!stderrFile.empty()) {
            int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (err >= 0)
                dup2(err, 2);
        }
        if (noFile > 0) {
            // The soft and the hard limit are set together, so an unprivileged server cannot raise
            // its own again.
            rlimit rl{noFile, noFile};
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        std::vector<char*> a;
        for (const auto& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(in[0]);
    // While this side held the write end too, the reads in start() and admin() would never see the
    // end of the output when the child exits.
    close(out[1]);
    if (stdinFd)
        *stdinFd = in[1];
    else
        close(in[1]);
    if (stdoutFd)
        *stdoutFd = out[0];
    else
        close(out[0]);
    return pid;
}

void waitPid(int pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) { }
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> extraArgs, bool startNow) : m_extra(std::move(extraArgs))
{
    char tmpl[] = "/tmp/halcyra-server-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    m_dir = tmpl;
    // Options given by the caller win over the cluster chosen by the environment. Their values are
    // also kept in m_database and m_bus, so that admin() and openStore() work on the same data as
    // the server; an empty m_database makes WriteLock use the SQLite file in the data folder.
    auto db = std::find(m_extra.begin(), m_extra.end(), "--database");
    auto bus = std::find(m_extra.begin(), m_extra.end(), "--bus");
    if (bus != m_extra.end() && bus + 1 != m_extra.end())
        m_bus = *(bus + 1);
    if (db != m_extra.end() && db + 1 != m_extra.end()) {
        m_database = *(db + 1);
    } else if (const char* cluster = std::getenv("HALCYRA_TEST_CLUSTER"); cluster && *cluster) {
        // A one-node cluster: PostgreSQL, and Redis on a database number of its own so that
        // servers of the same program never hear each other, emptied first: the attempt
        // counts an earlier server left there outlive it, as they are meant to.
        auto& env = scratch::SharedServices::get();
        // A constructor cannot skip a test, so the whole program ends, with the skip code or, in
        // CI, with a failure. When PostgreSQL is missing, Redis is not tried and its error text
        // stays empty.
        if (!env.postgres() || !env.redis()) {
            std::fprintf(stderr, "skipped: %s%s\n", env.postgresError().c_str(), env.redisError().c_str());
            std::exit(scratch::SharedServices::inCi() ? 1 : kSkipExitCode);
        }
        static int redisDb = 0;
        m_database = env.postgres()->createDatabase();
        // Redis has databases 0 to 15 by default. The first server gets 1, the fifteenth 15, the
        // sixteenth 0 and the seventeenth 1 again, so at most sixteen may live at the same time
        // without sharing one.
        const int db = ++redisDb % 16;
        env.redis()->flush(db);
        m_bus = env.redis()->url() + "/" + std::to_string(db);
        m_extra.insert(m_extra.end(), {"--database", m_database, "--bus", m_bus});
    }
    if (startNow)
        start();
}

std::unique_ptr<hsrv::Store> ServerProcess::openStore() const
{
    hsrv::BackendSettings b;
    b.dataDir = m_dir;
    b.database = m_database;
    b.dbPool = 1;
    return hsrv::openStore(b);
}

// Makes this server use the certificate and secret key of another one. Call it before start(),
// which passes m_extra on, and only when the other server's files exist: copy_file throws if the
// key is missing.
void ServerProcess::shareIdentityOf(const ServerProcess& other)
{
    m_extra.insert(
        m_extra.end(),
        {"--tls-cert", other.dataDir() + "/tls/server.crt", "--tls-key", other.dataDir() + "/tls/server.key"});
    m_ca = other.caFile();
    std::filesystem::copy_file(other.dataDir() + "/secret.key", m_dir + "/secret.key",
                               std::filesystem::copy_options::overwrite_existing);
}

ServerProcess::~ServerProcess()
{
    // The server has to be gone before its folder is removed, or it could still write there.
    // Setting HALCYRA_KEEP_TEST_DIRS to any value keeps the folder for inspection.
    stop();
    std::error_code ec;
    if (!std::getenv("HALCYRA_KEEP_TEST_DIRS"))
        std::filesystem::remove_all(m_dir, ec);
}

// Asks for port 0, so the system picks one and the server prints it. Every start can therefore end
// on a different port, and clients made earlier do not reach a restarted server.
void ServerProcess::start()
{
    std::vector<std::string> argv{HALCYRA_SERVER_BIN, "--listen", "127.0.0.1:0", "--data-dir", m_dir};
    argv.insert(argv.end(), m_extra.begin(), m_extra.end());
    int out = -1;
    m_pid = spawn(argv, nullptr, &out, logFile(), m_noFile);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out, POLLIN, 0};
        // The wait is cut into 200 ms pieces so that the deadline is checked even when the server
        // prints nothing.
        if (poll(&p, 1, 200) > 0) {
            char buf[256];
            ssize_t n = read(out, buf, sizeof buf);
            // End of file means that the server exited or closed its output; waiting out the rest
            // of the minute would bring nothing.
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
            auto pos = text.find("listening on 127.0.0.1:");
            if (pos != std::string::npos && text.find('\n', pos) != std::string::npos) {
                m_port = static_cast<unsigned short>(std::stoi(text.substr(pos + 23)));
                close(out);
                return;
            }
        }
    }
    close(out);
    throw std::runtime_error("server did not start: " + text);
}

void ServerProcess::stop()
{
    endWith(SIGTERM);
}

void ServerProcess::kill9()
{
    endWith(SIGKILL);
}

// Returns only when the child has been reaped. Setting m_pid to -1 makes a second call do nothing,
// so a test may stop the server itself before the destructor does, and may call start() again on
// the same data folder.
void ServerProcess::endWith(int signal)
{
    if (m_pid <= 0)
        return;
    kill(m_pid, signal);
    waitPid(m_pid);
    m_pid = -1;
}

// Runs the server binary once in its admin mode on the same data folder, database and bus, and
// returns its exit code, or -1 when a signal ended it. The input is written whole before any
// output is read, so keep it well below the capacity of a pipe.
int ServerProcess::admin(const std::vector<std::string>& args, const std::string& input, std::string* outText) const
{
    std::vector<std::string> argv{HALCYRA_SERVER_BIN, "admin", "--data-dir", m_dir};
    if (!m_database.empty())
        argv.insert(argv.end(), {"--database", m_database});
    if (!m_bus.empty())
        argv.insert(argv.end(), {"--bus", m_bus});
    argv.insert(argv.end(), args.begin(), args.end());
    int in = -1, out = -1;
    pid_t pid = spawn(argv, &in, &out);
    if (!input.empty())
        (void)!write(in, input.data(), input.size());
    // Closing stdin tells the command that the input is complete. The output is then read to its
    // end before waitpid, since a command blocked on a full pipe would never exit.
    close(in);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(out);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) { }
    if (outText)
        *outText = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

namespace {

void trust(ssl::context& ctx, const std::string& ca)
{
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.load_verify_file(ca);
}

}  // namespace

HttpResult request(const ServerProcess& s, const std::string& method, const std::string& target,
                   const std::string& body)
{
    asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    trust(ctx, s.caFile());
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    stream.set_verify_callback(ssl::host_name_verification("localhost"));
    beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
    stream.handshake(ssl::stream_base::client);
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "localhost");
    // A POST without a body passes here too: prepare_payload then sends a Content-Length of 0,
    // which tells the server not to wait for one.
    if (!body.empty() || method == "POST") {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
    }
    beast::error_code writeError;  // a server may answer (413) before taking the whole body
    http::write(stream, req, writeError);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Beast limits response bodies to 8 MiB by default, and a larger download would fail in
    // read().
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buf, parser);
    HttpResult r;
    r.status = static_cast<int>(parser.get().result_int());
    r.raw = parser.get().body();
    boost::system::error_code ec;
    // A body that is not JSON sets ec instead of throwing; the test can still look at status and
    // raw.
    r.json = json::parse(r.raw, ec);
    beast::error_code ignore;
    stream.shutdown(ignore);
    return r;
}

HttpResult post(const ServerProcess& s, const std::string& path, const json::object& body)
{
    return request(s, "POST", path, json::serialize(body));
}

Account registerUser(const ServerProcess& s, const std::string& name, const std::string& password)
{
    auto r = post(s, "/api/register", {{"username", name}, {"password", password}, {"password2", password}});
    // EXPECT_EQ records the server's answer but lets the code run on, so the throw below is
    // needed: without a token there is no account to return.
    EXPECT_EQ(r.status, 200) << r.raw;
    if (r.status != 200)
        throw std::runtime_error("register failed: " + r.raw);
    const auto& o = r.obj();
    return {std::string(o.at("user").at("id").as_string()), name, std::string(o.at("token").as_string())};
}

std::int64_t secondsClearOfStepEnd()
{
    auto secs = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Leaves the caller at least three seconds before the 30-second step changes. At second 28 of
    // a step it sleeps 3 and arrives at second 1 of the next; at second 26 or earlier it returns
    // at once.
    if (secs() % 30 > 26)
        std::this_thread::sleep_for(std::chrono::seconds(31 - secs() % 30));
    return secs();
}

// Returns the secret as raw bytes, ready for hsrv::totpCode, not in the base32 form the server
// sends.
std::string switchOnTwoStep(const ServerProcess& s, const Account& a, std::int64_t now)
{
    hsrv::cryptoInit();
    auto en = post(s, "/api/2fa/enable", {{"token", a.token}});
    EXPECT_EQ(en.status, 200) << en.raw;
    if (en.status != 200)
        throw std::runtime_error("2fa enable failed: " + en.raw);
    const std::string b32(en.obj().at("secret").as_string());
    char* out = nullptr;
    size_t len = 0;
    if (oath_base32_decode(b32.data(), b32.size(), &out, &len) != OATH_OK)
        throw std::runtime_error("the secret is not base32");
    const std::string raw(out, len);
    free(out);
    // Confirms with the code of the previous step and leaves the current one unsent. With now at
    // 95 the code is made for 65, which is step 2 instead of 3, so the server has to accept a code
    // one step old.
    auto conf = post(s, "/api/2fa/confirm", {{"token", a.token}, {"code", hsrv::totpCode(raw, now - 30)}});
    EXPECT_EQ(conf.status, 200) << conf.raw;
    if (conf.status != 200)
        throw std::runtime_error("2fa confirm failed: " + conf.raw);
    return raw;
}

// Members are destroyed in reverse order, so ws goes before the ctx and ioc it refers to; keep
// them declared in this order.
struct WsClient::Impl {
    asio::io_context ioc;
    ssl::context ctx{ssl::context::tls_client};
    std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
    beast::flat_buffer buf;
    bool reading = false, closed = false;
    std::deque<json::object> pending;

    // Runs the connection for up to ms and takes in at most one message. A read that has not
    // finished by then stays outstanding and is continued by the next call, since a WebSocket
    // stream allows only one read at a time; the reading flag guards that.
    void pump(int ms)
    {
        if (closed)
            return;
        if (!reading) {
            reading = true;
            ws->async_read(buf, [this](beast::error_code ec, std::size_t) {
                reading = false;
                if (ec) {
                    // Any read error counts as closed, whether the server sent a close frame or
                    // the connection just broke.
                    closed = true;
                    return;
                }
                std::string text = beast::buffers_to_string(buf.data());
                buf.consume(buf.size());
                boost::system::error_code pec;
                auto v = json::parse(text, pec);
                // Text that does not parse, or is not an object, is dropped without a trace, so a
                // pump can end early with nothing queued.
                if (!pec && v.is_object())
                    pending.push_back(v.as_object());
            });
        }
        // When a read completes, the context runs out of work and stops. Without restart() the
        // next run_for would return at once.
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(ms));
    }
};

WsClient::WsClient(const ServerProcess& s, int receiveBuffer) : d(std::make_unique<Impl>())
{
    trust(d->ctx, s.caFile());
    d->ws = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(d->ioc, d->ctx);
    SSL_set_tlsext_host_name(d->ws->next_layer().native_handle(), "localhost");
    d->ws->next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
    if (receiveBuffer > 0) {
        // Before connecting: the window offered follows from it.
        auto& sock = beast::get_lowest_layer(*d->ws).socket();
        sock.open(tcp::v4());
        sock.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    beast::get_lowest_layer(*d->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
    d->ws->next_layer().handshake(ssl::stream_base::client);
    d->ws->handshake("localhost", "/ws");
}

// Closes the TCP socket without a WebSocket or TLS goodbye, so to the server the client simply
// vanishes.
WsClient::~WsClient()
{
    beast::error_code ec;
    beast::get_lowest_layer(*d->ws).socket().close(ec);
}

void WsClient::sendText(const std::string& text)
{
    d->ws->text(true);
    // A write error is dropped here; a lost connection shows up in the next call that reads.
    beast::error_code ec;
    d->ws->write(asio::buffer(text), ec);
}

// Queued events come first, even after the connection has closed or with a timeout of 0. Nothing
// is returned only when the queue is empty and either the time is up or the connection is closed.
std::optional<json::object> WsClient::next(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (d->pending.empty() && !d->closed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        d->pump(static_cast<int>(left.count()));
    }
    if (d->pending.empty())
        return std::nullopt;
    auto o = std::move(d->pending.front());
    d->pending.pop_front();
    return o;
}

// Discards every event of another type on the way, so wait for events in the order they arrive.
// When none comes it records a test failure and returns an empty object, on which at() throws. The
// timeout covers the whole search, not each event.
json::object WsClient::waitFor(const std::string& type, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto o = next(static_cast<int>(std::max<long>(left.count(), 0)));
        if (!o) {
            ADD_FAILURE() << "no \"" << type << "\" event arrived";
            return {};
        }
        if (o->contains("type") && o->at("type") == type.c_str())
            return *o;
    }
}

// Takes the events of one type out of what read supplies and keeps the rest for later calls,
// unlike waitFor().
std::vector<json::object> WsClient::sortOut(const std::string& type,
                                            const std::function<std::optional<json::object>()>& read)
{
    std::vector<json::object> hits;
    std::deque<json::object> others;
    while (auto o = read()) {
        if (o->contains("type") && o->at("type") == type.c_str())
            hits.push_back(std::move(*o));
        else
            others.push_back(std::move(*o));
    }
    // Put back only after the loop: read goes through next(), which would otherwise hand out the
    // same events again and never come to an end.
    for (auto& o : others)
        d->pending.push_back(std::move(o));
    return hits;
}

// Needs no fixed waiting time: it sends a recall with an invented id and reads until the error
// that carries the same clientId. That error is swallowed; what came before it is sorted by type.
std::vector<json::object> WsClient::collectBeforeMarker(const std::string& type)
{
    // Shared by all clients of the program, so every marker differs and a late refusal of marker-1
    // cannot end the wait for marker-2.
    static std::atomic<int> counter{0};
    const std::string marker = "marker-" + std::to_string(++counter);
    send({{"type", "recall"}, {"room", "global"}, {"id", marker}, {"clientId", marker}});
    return sortOut(type, [&]() -> std::optional<json::object> {
        auto o = next(10000);
        if (!o) {
            ADD_FAILURE() << "the marker's refusal did not arrive";
            return std::nullopt;
        }
        if (o->contains("type") && o->at("type") == "error" && o->contains("clientId")
            && o->at("clientId") == marker.c_str())
            return std::nullopt;
        return o;
    });
}

// Listens for the full time unless the connection closes, even after a match, so each call costs
// timeoutMs. That suits checks that something does not arrive or arrives just once.
std::vector<json::object> WsClient::collect(const std::string& type, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    return sortOut(type, [&]() -> std::optional<json::object> {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        return next(static_cast<int>(left.count()));
    });
}

// The close is noticed only by reading, so the connection is pumped. Events that arrive meanwhile
// are thrown away, and queued ones go with them; fetch what is needed before calling this.
bool WsClient::closedWithin(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!d->closed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        d->pump(static_cast<int>(left.count()));
        d->pending.clear();
    }
    return true;
}

// 0 means still open, and also closed without a close frame, for which Beast reports no code;
// isClosed() tells the two apart.
int WsClient::closeCode() const
{
    return d->closed ? int(d->ws->reason().code) : 0;
}

bool WsClient::isClosed() const
{
    return d->closed;
}

// Events that arrive before "hello" are lost, because waitFor() skips them.
json::object WsClient::auth(const std::string& token)
{
    send({{"type", "auth"}, {"token", token}});
    return waitFor("hello");
}

}  // namespace kit

namespace kit {

// Covers all starts of this server, since stderr is opened for appending; a test looking for a new
// line after a restart may find an old one.
std::string ServerProcess::log() const
{
    std::ifstream in(logFile());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::size_t ServerProcess::residentBytes() const
{
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:"))
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// One of the two is used, depending on the server's database; the destructor goes by which pointer
// is set.
struct WriteLock::Impl {
    sqlite3* lite = nullptr;
    PGconn* pg = nullptr;
};

WriteLock::WriteLock(const ServerProcess& s) : d(std::make_unique<Impl>())
{
    if (s.database().empty()) {
        const std::string path = s.dataDir() + "/halcyra.db";
        if (sqlite3_open(path.c_str(), &d->lite) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
        sqlite3_busy_timeout(d->lite, 10000);  // the server may be writing just now
        // IMMEDIATE takes SQLite's write lock at once, while a plain BEGIN would take none until
        // the first write. The open transaction holds it until the destructor rolls back.
        if (sqlite3_exec(d->lite, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("BEGIN IMMEDIATE: ") + sqlite3_errmsg(d->lite));
        return;
    }
    d->pg = PQconnectdb(s.database().c_str());
    if (PQstatus(d->pg) != CONNECTION_OK)
        throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(d->pg));
    // SHARE mode conflicts with the lock that INSERT, UPDATE and DELETE take, but lets SELECT
    // through, so only writes to messages wait. PQexec returns the result of the last statement,
    // here the LOCK.
    PGresult* r = PQexec(d->pg, "BEGIN; LOCK TABLE messages IN SHARE MODE");
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok)
        throw std::runtime_error(std::string("LOCK TABLE: ") + PQerrorMessage(d->pg));
}

WriteLock::~WriteLock()
{
    if (d->lite) {
        sqlite3_exec(d->lite, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(d->lite);
    }
    if (d->pg) {
        PQclear(PQexec(d->pg, "ROLLBACK"));
        PQfinish(d->pg);
    }
}

int connectFrom(const ServerProcess& s, const std::string& sourceAddress)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, sourceAddress.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(s.port());
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

bool closedByPeerWithin(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    char c;
    // Readable can mean data or a close. A result of 0 is an orderly close and -1 a reset, both
    // counted as closed; a byte received means still open, and that byte is consumed.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Sends head exactly as given, so the caller supplies the closing blank line and a fitting
// Content-Length. The filler follows in pieces of up to 64 KiB: 100000 bytes go as 65536 and
// 34464.
RawResult rawRequest(const ServerProcess& s, const std::string& head, std::size_t bodyBytes)
{
    asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    trust(ctx, s.caFile());
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
    stream.handshake(ssl::stream_base::client);
    beast::error_code ec;
    asio::write(stream, asio::buffer(head), ec);
    const std::string chunk(64 * 1024, 'x');
    // A server may refuse a large body before it has all arrived; the first write error ends the
    // sending, and the answer is still read.
    for (std::size_t sent = 0; sent < bodyBytes && !ec;) {
        const std::size_t n = std::min(chunk.size(), bodyBytes - sent);
        asio::write(stream, asio::buffer(chunk.data(), n), ec);
        sent += n;
    }
    RawResult r;
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    http::read(stream, buf, parser, ec);
    // An error after the complete header still leaves a status worth reporting; without a header
    // the untouched result is returned.
    if (ec && !parser.is_header_done())
        return r;
    r.status = static_cast<int>(parser.get().result_int());
    r.raw = parser.get().body();
    boost::system::error_code pec;
    r.json = json::parse(r.raw, pec);
    r.keepAlive = parser.get().keep_alive();
    return r;
}

std::string s(const boost::json::value& v)
{
    return v.is_string() ? std::string(v.as_string()) : std::string("<not a string>");
}

std::vector<std::string> strings(const boost::json::value& v)
{
    std::vector<std::string> out;
    for (const auto& e : v.as_array())
        out.push_back(s(e));
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

// One pointer for all suites built on this class, valid between their set-up and tear-down. Tests
// of a suite share the server, so what one leaves there the next one finds.
ServerProcess* SharedServerTest::server = nullptr;

void SharedServerTest::SetUpTestSuite()
{
    server = new ServerProcess();
}

void SharedServerTest::TearDownTestSuite()
{
    delete server;
    server = nullptr;
}

SharedServerTest::Online SharedServerTest::online(const std::string& name)
{
    return link(registerUser(*server, name));
}

// Also gives an account that is already online a further connection. The answer to auth is kept in
// hello, since it has been taken out of the queue.
SharedServerTest::Online SharedServerTest::link(const Account& acc)
{
    Online o{acc, std::make_unique<WsClient>(*server), {}};
    o.hello = o.ws->auth(acc.token);
    return o;
}

// Each member must be online, because the group's id is learnt from the event sent to them; with
// no members the result is empty.
std::string SharedServerTest::createGroup(const std::string& name, const std::vector<Online*>& members)
{
    std::vector<std::string> args{"create-group", name};
    for (auto* m : members)
        args.push_back(m->acc.name);
    EXPECT_EQ(server->admin(args), 0);
    std::string gid;
    // Waiting on every member, not just one, also removes the event from each connection before
    // the test goes on. They all name the same group, so the last id serves.
    for (auto* m : members)
        gid = s(m->ws->waitFor("group-created").at("group").at("id"));
    return gid;
}

}  // namespace kit
