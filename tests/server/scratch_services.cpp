/*
 * Runs real PostgreSQL and Redis servers as child processes of the test program, each with a
 * folder of its own under /tmp. A constructor sweeps old folders, makes a new one, takes a free
 * loopback port, spawns the server and polls it until it answers, trying up to three ports. The
 * destructor resumes a frozen server, signals it, reaps it and removes the folder. The pid member
 * carries the state between these steps: -1 means no running child, and the start loops go on
 * while it is negative.
 */
#include "scratch_services.h"

#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <pqxx/pqxx>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace scratch {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The prefix both names a new folder and selects the old ones to sweep, so neither prefix may be
// the beginning of the other, or one kind of server would sweep the folders of the other.
const char* kPgPrefix = "halcyra-pg-";
const char* kRedisPrefix = "halcyra-redis-";

// Gives the bin folder of the highest installed major version that has both programs, or an empty
// string when there is none. A missing parent directory only sets ec, and the loop then runs zero
// times.
std::string pgBinDir()
{
    std::string best;
    int bestVersion = -1;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        if (!fs::exists(e.path() / "bin" / "initdb") || !fs::exists(e.path() / "bin" / "postgres"))
            continue;
        // Compared as numbers: "16" beats "9.6" (read as 9), while a comparison of the texts would
        // choose "9.6".
        int v = std::atoi(e.path().filename().c_str());
        if (v > bestVersion) {
            bestVersion = v;
            best = (e.path() / "bin").string();
        }
    }
    return best;
}

// Returns an absolute path because spawn() uses execv, which does not search PATH. The first
// folder with an executable of that name wins; an empty string means it was found in none.
std::string findProgram(const std::string& name)
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/sbin"})
        if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0)
            return std::string(dir) + "/" + name;
    return {};
}

// The account PostgreSQL runs as: it refuses root, so root hands it to the postgres user.
struct RunAs {
    // uid and gid count only when drop is true; a default RunAs keeps the current account.
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

RunAs postgresAccount()
{
    RunAs r;
    if (::geteuid() != 0)
        return r;
    const passwd* pw = ::getpwnam("postgres");
    if (!pw)
        throw std::runtime_error("running as root, but there is no postgres user to run PostgreSQL as");
    r.drop = true;
    r.uid = pw->pw_uid;
    r.gid = pw->pw_gid;
    return r;
}

// Starts argv with output to logFile; the child gets SIGINT when this thread ends.
pid_t spawn(const std::vector<std::string>& argv, const RunAs& as, const std::string& logFile)
{
    // Everything the child needs is made before fork: it may not allocate (another thread can
    // hold the allocator's lock at that moment).
    std::vector<char*> a;
    // The pointers lead into the strings of argv, which therefore must stay unchanged until the
    // fork has copied them.
    for (const auto& s : argv)
        a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    // Taken before the fork so that the child can compare: a parent that dies before prctl takes
    // effect sends no death signal, and only a changed getppid() reveals it.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setsid();
        // Appending lets initdb and every start attempt share one log, which is what the error
        // messages quote. The copies made by dup2 lose the close-on-exec flag, so they stay open
        // in the server while fd itself closes.
        int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull >= 0)
            ::dup2(devnull, 0);
        if (as.drop) {
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0)
                _exit(126);
        }
        // After the credential change, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGINT);
        if (::getppid() != parent)
            _exit(125);  // the parent is already gone
        ::execv(a[0], a.data());
        // _exit skips the exit handlers and the buffered output that the child inherited from the
        // test program; running them here would do the parent's work twice.
        _exit(127);
    }
    return pid;
}

// Blocks until the child ends and returns its exit code, or -1 when a signal killed it.
int waitExit(pid_t pid)
{
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Does not block: waitpid returns 0 while the child runs. Once it has ended, the same call reaps
// it and returns its pid.
bool exited(pid_t pid)
{
    int st = 0;
    return ::waitpid(pid, &st, WNOHANG) == pid;
}

// Asks with sig, looks every 20 ms for up to 20 s, then kills. The child is waited for, so that
// the caller can remove its folder without the server still writing there.
void stopChild(pid_t pid, int sig)
{
    // kill() with 0 or -1 would signal a whole process group or every process within reach, so an
    // unset pid must stop here.
    if (pid <= 0)
        return;
    ::kill(pid, sig);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (exited(pid))
            return;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    waitExit(pid);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Removes the folders of earlier runs whose owning process is gone (their servers died with it).
void sweep(const std::string& prefix)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/tmp", ec)) {
        if (!e.path().filename().string().starts_with(prefix))
            continue;
        int owner = std::atoi(readFile((e.path() / "owner").string()).c_str());
        // Signal 0 delivers nothing and only tests whether the process exists. Any error but
        // ESRCH, such as EPERM for another user's process, still means that it lives, and the
        // folder stays.
        if (owner > 0 && (::kill(owner, 0) == 0 || errno != ESRCH))
            continue;
        // A missing or empty owner file reads as 0. Another program may be between mkdtemp and
        // writing that file, so such a folder is kept for ten minutes: one changed 3 minutes ago
        // stays, one of 11 minutes goes.
        if (owner <= 0 && fs::last_write_time(e.path(), ec) > fs::file_time_type::clock::now() - 10min)
            continue;
        fs::remove_all(e.path(), ec);
    }
}

std::string makeFolder(const std::string& prefix)
{
    sweep(prefix);
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    // The temporary stream is flushed and closed at the end of this statement, so the owner is on
    // record before a server is started in the folder.
    std::ofstream(tmpl + "/owner") << ::getpid();
    return tmpl;
}

}  // namespace

unsigned short freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which makes bind choose a free one; getsockname then reads back which.
    // The socket is closed before the server opens the port, so another process can take it in
    // between, and callers have to retry.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// ---------------------------------------------------------------- PostgreSQL

std::string Postgres::unavailable()
{
    if (pgBinDir().empty())
        return "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)";
    // The same condition makes postgresAccount() throw; reported here, it lets a test skip
    // instead.
    if (::geteuid() == 0 && !::getpwnam("postgres"))
        return "no postgres user to run PostgreSQL as";
    return {};
}

Postgres::Postgres(bool durable)
{
    const std::string bin = pgBinDir();
    if (bin.empty())
        throw std::runtime_error(unavailable());
    const RunAs as = postgresAccount();
    m_dir = makeFolder(kPgPrefix);
    // mkdtemp makes a folder that only its owner may enter, so the postgres account must own it
    // before initdb can create the data folder inside.
    if (as.drop && ::chown(m_dir.c_str(), as.uid, as.gid) != 0)
        throw std::runtime_error("chown " + m_dir);
    const std::string data = m_dir + "/data", log = m_dir + "/log";
    if (as.drop) {
        // The log file is opened by the child after it has become postgres.
        std::ofstream(log).flush();
        if (::chown(log.c_str(), as.uid, as.gid) != 0)
            throw std::runtime_error("chown " + log);
    }
    // Trust authentication and the superuser name given here are what url() relies on: it names
    // that user and carries no password.
    pid_t init
        = spawn({bin + "/initdb", "-D", data, "-A", "trust", "-U", "halcyra", "-E", "UTF8", "--locale=C", "--no-sync"},
                as, log);
    if (waitExit(init) != 0)
        throw std::runtime_error("initdb failed: " + readFile(log));
    for (int attempt = 0; attempt < 3 && m_pid < 0; ++attempt) {
        m_port = freePort();
        // -k puts the Unix socket into the folder as well, so the default socket directory is
        // neither needed nor shared with another server.
        std::vector<std::string> argv{bin + "/postgres", "-D", data, "-p", std::to_string(m_port), "-k", m_dir};
        std::vector<const char*> settings{"listen_addresses=127.0.0.1", "max_connections=200"};
        if (!durable)
            settings.insert(settings.end(), {"fsync=off", "full_page_writes=off"});
        for (const char* setting : settings)
            argv.insert(argv.end(), {"-c", setting});
        m_pid = spawn(argv, as, log);
        const std::string ping = "host=127.0.0.1 port=" + std::to_string(m_port) + " user=halcyra dbname=postgres";
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Only PQPING_OK means that connections are accepted. A server still starting up
            // rejects them or does not respond, and both lead to another round.
            if (PQping(ping.c_str()) == PQPING_OK)
                return;
            if (exited(m_pid))
                break;
            std::this_thread::sleep_for(50ms);
        }
        stopChild(m_pid, SIGQUIT);  // lost the port race, or hung: try another port
        m_pid = -1;
    }
    // No destructor runs for an object whose constructor throws, so the folder is removed here,
    // after the log has been read out of it.
    std::string text = readFile(log);
    std::error_code ec;
    fs::remove_all(m_dir, ec);
    throw std::runtime_error("PostgreSQL did not start: " + text);
}

Postgres::~Postgres()
{
    if (m_frozen)
        freeze(false);  // a stopped server would never see the signal below
    stopChild(m_pid, SIGQUIT);  // immediate: the cluster is thrown away, no checkpoint needed
    std::error_code ec;
    fs::remove_all(m_dir, ec);
}

// PostgreSQL serves each connection from a process of its own, a child of the one spawned here.
// Signalling m_pid alone would leave open sessions answering, so the children are looked up in
// /proc by their parent's pid.
void Postgres::freeze(bool frozen)
{
    std::vector<int> pids{m_pid};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;
        // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        // With m_pid 790, the line "812 (postgres) S 790 ..." yields state S and parent 790, and
        // atoi takes 812 from its start.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == m_pid)
            pids.push_back(std::atoi(stat.c_str()));
    }
    for (int pid : pids)
        ::kill(pid, frozen ? SIGSTOP : SIGCONT);
    m_frozen = frozen;
}

std::string Postgres::url(const std::string& database) const
{
    return "postgresql://halcyra@127.0.0.1:" + std::to_string(m_port) + "/" + database;
}

std::string Postgres::createDatabase()
{
    // Process 4321 gets t4321_1, then t4321_2: the counter never goes back, so no name repeats
    // within one cluster.
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++m_databases);
    exec("CREATE DATABASE " + name);
    return url(name);
}

void Postgres::exec(const std::string& sql, const std::string& database) const
{
    pqxx::connection c(url(database));
    // CREATE DATABASE is refused inside a transaction block, so the statement runs without one.
    pqxx::nontransaction w(c);
    w.exec(sql);
}

// ---------------------------------------------------------------- Redis

std::string Redis::unavailable()
{
    if (findProgram("redis-server").empty())
        return "Redis is not installed (no redis-server)";
    return {};
}

Redis::Redis(std::string password) : m_password(std::move(password))
{
    if (findProgram("redis-server").empty())
        throw std::runtime_error(unavailable());
    m_dir = makeFolder(kRedisPrefix);
    for (int attempt = 0; attempt < 3 && m_pid < 0; ++attempt)
        launch(freePort());
    if (m_pid < 0) {
        std::string text = readFile(m_dir + "/log");
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        throw std::runtime_error("Redis did not start: " + text);
    }
}

// Leaves either a server that has answered a PING, or m_pid at -1 with the child stopped; both
// callers loop on that.
void Redis::launch(unsigned short port)
{
    m_port = port;
    // With --daemonize no the server stays in the spawned process. Otherwise m_pid would belong to
    // a launcher that exits at once, and signals would miss the server.
    std::vector<std::string> argv{findProgram("redis-server"),
                                  "--port",
                                  std::to_string(m_port),
                                  "--bind",
                                  "127.0.0.1",
                                  "--save",
                                  "",
                                  "--appendonly",
                                  "no",
                                  "--dir",
                                  m_dir,
                                  "--daemonize",
                                  "no"};
    if (!m_password.empty())
        argv.insert(argv.end(), {"--requirepass", m_password});
    m_pid = spawn(argv, RunAs{}, m_dir + "/log");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        timeval tv{0, 200000};
        redisContext* c = redisConnectWithTimeout("127.0.0.1", m_port, tv);
        bool up = false;
        if (c && !c->err) {
            auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
            up = r != nullptr;  // PONG, or NOAUTH when a password is set
            if (r)
                freeReplyObject(r);
        }
        if (c)
            redisFree(c);
        if (up)
            return;
        if (exited(m_pid))
            break;
        std::this_thread::sleep_for(30ms);
    }
    stopChild(m_pid, SIGKILL);
    m_pid = -1;
}

void Redis::restart()
{
    // SIGKILL also ends a stopped process; resuming matters for m_frozen, which would otherwise
    // describe the new server wrongly.
    if (m_frozen)
        freeze(false);
    stopChild(m_pid, SIGKILL);
    m_pid = -1;
    for (int attempt = 0; attempt < 50 && m_pid < 0; ++attempt) {
        launch(m_port);  // the port can stay taken for a moment
        if (m_pid < 0)
            std::this_thread::sleep_for(100ms);
    }
    if (m_pid < 0)
        throw std::runtime_error("Redis did not come back on port " + std::to_string(m_port));
}

void Redis::flush(int db) const
{
    timeval tv{2, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", m_port, tv);
    bool done = c && !c->err;
    // After the first failure the remaining commands are not sent. This protects the other
    // databases: if SELECT 3 failed and FLUSHDB still ran, it would empty database 0, where each
    // connection begins.
    const auto run = [&](const char* format, auto... args) {
        if (!done)
            return;
        auto* r = static_cast<redisReply*>(redisCommand(c, format, args...));
        done = r && r->type != REDIS_REPLY_ERROR;
        if (r)
            freeReplyObject(r);
    };
    if (!m_password.empty())
        run("AUTH %s", m_password.c_str());
    run("SELECT %d", db);
    run("FLUSHDB");
    if (c)
        redisFree(c);
    if (!done)
        throw std::runtime_error("cannot empty Redis database " + std::to_string(db));
}

void Redis::freeze(bool frozen)
{
    ::kill(m_pid, frozen ? SIGSTOP : SIGCONT);
    m_frozen = frozen;
}

Redis::~Redis()
{
    if (m_frozen)
        freeze(false);  // a stopped server would never see the signal below
    stopChild(m_pid, SIGTERM);
    std::error_code ec;
    fs::remove_all(m_dir, ec);
}

std::string Redis::url() const
{
    return "redis://127.0.0.1:" + std::to_string(m_port);
}

}  // namespace scratch
