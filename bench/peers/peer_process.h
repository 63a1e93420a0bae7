#pragma once
// A peer server the benchmark starts and stops itself: its own process group, output to a log
// file, stopped (TERM, then KILL) with everything it started.
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// A port on 127.0.0.1 nobody listens on right now.
unsigned short freePort();
// The last `lines` lines of a text file, for saying why a peer did not come up.
std::string tailOf(const std::string& file, int lines);

class PeerProcess {
public:
    // Runs argv[0] (a full path) with `env` added to this process's environment, in `cwd`.
    PeerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
                const std::string& logFile);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // True once 127.0.0.1:port accepts a connection; false (and why) when the process ended first
    // or timeoutSec passed.
    bool waitListening(unsigned short port, int timeoutSec, std::string& why);
    bool running();
    // TERM to the whole group, KILL after graceSec; returns once the process is reaped.
    void stop(int graceSec = 10);

private:
    pid_t m_pid = -1;
    int m_status = 0;
};

}  // namespace bench
