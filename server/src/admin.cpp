/*
 * Carries out an administrator's command from the command line. runAdmin hashes the password if
 * one is needed, then offers the command as JSON to a running server over its control socket. If
 * no connection can be made, it takes the data directory's lock, opens the store itself and runs
 * the same App command in this process. The lock keeps the two ways apart: a server and a direct
 * change never work on one data directory at once.
 */
#include "admin.h"

#include "app.h"
#include "crypto.h"
#include "hub.h"
#include "store.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>

namespace hsrv {

namespace json = boost::json;

// A variable that is set but empty counts as unset; the last resort is relative to the working
// directory.
std::string defaultDataDir()
{
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
        return std::string(x) + "/halcyra-server";
    if (const char* h = std::getenv("HOME"); h && *h)
        return std::string(h) + "/.local/share/halcyra-server";
    return "halcyra-data";
}

bool lockDataDir(const std::string& dataDir, int& fdOut)
{
    int fd = ::open((dataDir + "/server.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // LOCK_NB makes a held lock fail at once instead of waiting. The lock lasts as long as the
    // descriptor, so on success the caller must keep fdOut open; the file itself stays behind and
    // means nothing on its own.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fdOut = fd;
    return true;
}

namespace {

std::string readPassword()
{
    const bool tty = ::isatty(STDIN_FILENO);
    termios old{};
    if (tty) {
        // The prompt goes to standard error, so standard output carries only the command's result.
        std::cerr << "password: " << std::flush;
        tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string pw;
    std::getline(std::cin, pw);
    if (tty) {
        // Echo must come back before returning, or the user's shell would stay silent; the newline
        // replaces the unechoed Enter.
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
        std::cerr << "\n";
    }
    // Piped input with CRLF line ends would otherwise make the carriage return part of the
    // password.
    if (!pw.empty() && pw.back() == '\r')
        pw.pop_back();
    return pw;
}

// Sends one request to the control socket; nullopt when no server listens there.
std::optional<std::string> viaControl(const std::string& path, const std::string& request)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An equal size is refused too: strcpy also writes the terminating null, so a 108-byte array
    // takes a path of at most 107.
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return std::nullopt;
    }
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out = request + "\n";
    for (std::size_t off = 0; off < out.size();) {
        ssize_t n = ::write(fd, out.data() + off, out.size() - off);
        if (n <= 0)
            break;
        off += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buf[4096];
    // The reply has no length or end mark; it ends when the server closes the connection. A server
    // that closes without answering gives an empty string, not nullopt, so runAdmin fails on
    // parsing it and does not go on to change the database directly.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

}  // namespace

// Returns 0 on success, 1 when the command failed and 2 for a missing command or a password of the
// wrong length.
int runAdmin(const BackendSettings& backend, const std::vector<std::string>& args)
{
    const std::string& dataDir = backend.dataDir;
    if (args.empty()) {
        std::cerr << "admin commands:\n"
                     "  create-user NAME [admin|bot|user]   (password read from standard input)\n"
                     "  set-role NAME admin|bot|user\n"
                     "  ban NAME | unban NAME | kick NAME\n"
                     "  create-group NAME OWNER [MEMBER...]\n"
                     "  rename-hall NAME\n"
                     "  set-join-policy GROUP-ID auto|approve\n"
                     "  approve APPLICATION-ID | reject APPLICATION-ID\n"
                     "  list-users | list-groups | list-applications\n";
        return 2;
    }
    try {
        cryptoInit();
        std::string pwHash;
        if (args[0] == "create-user") {
            std::string pw = readPassword();
            if (pw.size() < 6 || pw.size() > 128) {
                std::cerr << "the password must have 6 to 128 characters\n";
                return 2;
            }
            // Hashed here, so the password itself never crosses the socket.
            pwHash = hashPassword(pw);
        }
        json::object req;
        json::array a;
        for (const auto& s : args)
            a.emplace_back(s);
        req["args"] = std::move(a);
        if (!pwHash.empty())
            req["pwHash"] = pwHash;

        if (auto reply = viaControl(dataDir + "/control.sock", json::serialize(req))) {
            auto v = json::parse(*reply);
            const auto& o = v.as_object();
            if (o.at("ok").as_bool()) {
                std::cout << o.at("output").as_string().c_str();
                if (!o.at("output").as_string().empty() && o.at("output").as_string().back() != '\n')
                    std::cout << "\n";
                return 0;
            }
            std::cerr << "error: " << o.at("error").as_string().c_str() << "\n";
            return 1;
        }
        // No server listening: apply directly, holding the lock so none starts meanwhile.
        std::filesystem::create_directories(dataDir);
        int lockFd = -1;
        if (!lockDataDir(dataDir, lockFd)) {
            std::cerr << "error: a server holds " << dataDir << " but its control socket does not answer\n";
            return 1;
        }
        auto store = openStore(backend);
        // Store jobs run on this one thread, while the command's coroutine runs on the I/O context
        // below.
        boost::asio::thread_pool pool(1);
        // With a bus, what the command does to online users reaches the nodes that hold them.
        auto hub = openHub(backend, pool.get_executor(), false);
        Config cfg;
        cfg.dataDir = dataDir;
        cfg.dbTimeoutMs = backend.dbTimeoutSec * 1000;
        boost::asio::io_context ioc;
        App app(cfg, *store, *hub, ioc.get_executor(), pool.get_executor(), {pool.get_executor(), pool.get_executor()});
        std::string out;
        std::exception_ptr failed;
        // An exception is only kept here and rethrown after run(), so it reaches the catch below
        // and becomes exit code 1.
        boost::asio::co_spawn(ioc, app.admin(args, pwHash), [&](std::exception_ptr ep, std::string o) {
            failed = ep;
            out = std::move(o);
        });
        // Returns only when no work is left, which includes delayed list updates the command
        // scheduled on the App's timers.
        ioc.run();
        if (failed)
            std::rethrow_exception(failed);
        std::cout << out;
        if (!out.empty() && out.back() != '\n')
            std::cout << "\n";
        // Waits for jobs still queued, such as deleting a removed moment's pictures, before the
        // lock is given up.
        pool.join();
        ::close(lockFd);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace hsrv
