#pragma once
// K WebSocket clients on one thread of their own, spread over one or more chat server ports on
// loopback: each authenticates (an empty token: a bare broadcast server, no authentication), a few
// of them send hall messages, and every delivery's send-to-receive latency is recorded.
#include "fleet_stats.h"

#include <memory>
#include <string>
#include <vector>

namespace bench {

class HallFleet {
public:
    // Client i connects to ports[i % ports.size()] and authenticates with tokens[i]; waits until
    // every hello arrived (or 30 s passed).
    HallFleet(const std::vector<unsigned short>& ports, const std::string& caFile,
              const std::vector<std::string>& tokens);
    ~HallFleet();
    HallFleet(const HallFleet&) = delete;
    HallFleet& operator=(const HallFleet&) = delete;

    bool ready() const;
    // Clients 0..senders-1 send perSender hall messages each, a round every intervalUs (0: all
    // at once); returns when every client got every message, or after 20 s.
    Result run(int senders, int perSender, int intervalUs);
    // Sends one raw command from client i.
    void sendFrom(int i, std::string text);
    // "moments" events received by all clients so far, and their bytes.
    long feeds() const;
    long feedBytes() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

}  // namespace bench
