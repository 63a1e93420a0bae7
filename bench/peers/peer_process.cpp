/*
 * Runs one child process in a process group of its own and reports on its life. The constructor
 * forks and execs, waitListening() polls until a port on the loopback address accepts a
 * connection, and stop() ends the whole group. Both of these first ask running(), which also reaps
 * the child: it fills m_status and sets m_pid to -1, so that a pid the system may hand out again
 * is not signalled later.
 */
#include "peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

extern char** environ;

namespace bench {

namespace {

sockaddr_in loopback(unsigned short port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

// Binding to port 0 lets the kernel pick a port, which getsockname() then reads back. The socket
// is closed before the return, so the port is not reserved; 0 means that no port was found.
unsigned short freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

std::string tailOf(const std::string& file, int lines)
{
    std::ifstream in(file);
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back(line);
        // Trimming on each line keeps at most `lines` strings in memory: with lines = 2 and a file
        // of a, b, c, reading c drops a.
        if (static_cast<int>(last.size()) > lines)
            last.pop_front();
    }
    std::string out;
    for (auto& l : last)
        out += "    | " + l + "\n";
    return out;
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd, const std::string& logFile)
{
    // Everything the child needs is made before fork: only async-signal-safe calls after it.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore(env);
    // The caller's entries stand before the inherited ones, so a lookup that scans from the front
    // finds them first.
    for (char** e = environ; *e; ++e)
        envStore.emplace_back(*e);
    std::vector<char*> envp;
    // Pointers are taken only once envStore has its final size, as growth would move the strings
    // and leave them dangling.
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // O_CLOEXEC drops these descriptors at exec, while the copies dup2() makes on 0, 1 and 2 stay
    // open.
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        // A benchmark that is killed takes its peer along (its own group gets no terminal signals).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl() took effect, and then no signal would come; a
        // changed parent pid shows that.
        if (::getppid() != parent)
            ::_exit(125);
        ::setpgid(0, 0);
        // The codes tell the failed step apart in waitListening()'s message: 126 for chdir, 127
        // for exec.
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::dup2(devNull, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (m_pid > 0)
        ::setpgid(m_pid, m_pid);  // no race with the child's own call: either one is enough
    ::close(log);
    ::close(devNull);
}

PeerProcess::~PeerProcess()
{
    stop();
}

bool PeerProcess::running()
{
    if (m_pid <= 0)
        return false;
    const pid_t r = ::waitpid(m_pid, &m_status, WNOHANG);
    if (r == m_pid) {
        // Reaped: whatever it left in its group goes too.
        ::kill(-m_pid, SIGKILL);
        m_pid = -1;
        return false;
    }
    return true;
}

bool PeerProcess::waitListening(unsigned short port, int timeoutSec, std::string& why)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before each attempt, so an early exit is reported at once and not as a timeout.
        if (!running()) {
            why = WIFEXITED(m_status) ? "it exited with status " + std::to_string(WEXITSTATUS(m_status))
                                      : "it ended on signal " + std::to_string(WTERMSIG(m_status));
            return false;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0)
            ::close(fd);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why = "nothing listened on port " + std::to_string(port) + " after " + std::to_string(timeoutSec) + " s";
    return false;
}

void PeerProcess::stop(int graceSec)
{
    if (!running())
        return;
    ::kill(-m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(graceSec);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
            ::kill(-m_pid, SIGKILL);  // stragglers of the group, if any
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-m_pid, SIGKILL);
    ::waitpid(m_pid, &m_status, 0);
    m_pid = -1;
}

}  // namespace bench
