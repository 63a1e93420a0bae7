#pragma once
// K XMPP clients on one thread of their own against one server on loopback: each opens a stream,
// upgrades it with STARTTLS when asked to, registers its account in band when asked to, logs in
// with SASL PLAIN, binds a resource and joins one multi-user chat room. Then a few of them send
// groupchat messages and every delivery's send-to-receive latency is recorded, as HallFleet does
// for the chat server.
#include "hall_fleet.h"

#include <memory>
#include <string>

namespace bench {

struct XmppTarget {
    unsigned short port = 0;
    std::string domain = "localhost";  // accounts live here
    std::string room = "hall@conference.localhost";
    std::string caFile;  // STARTTLS certificates are verified against it
    bool starttls = true;
    bool registerAccounts = true;  // in-band registration before logging in
    std::string userPrefix = "bench";
    std::string password = "bench-password";
};

class XmppFleet {
public:
    // Client 0 creates the room (an instant room) first, then the other k - 1 join; waits until
    // every client is in the room, one failed, or timeoutSec passed.
    XmppFleet(const XmppTarget& target, int k, int timeoutSec);
    ~XmppFleet();
    XmppFleet(const XmppFleet&) = delete;
    XmppFleet& operator=(const XmppFleet&) = delete;

    bool ready() const;
    int joined() const;
    // Seconds from the start until every client had logged in (0: not all did), and until every
    // client was in the room or the wait ended.
    double loginSeconds() const;
    double joinSeconds() const;
    // The first failure a client met, empty when none did.
    std::string error() const;
    // As HallFleet::run: clients 0..senders-1 send perSender messages each, a round every
    // intervalUs (0: all at once); returns when every client got every message, or after 60 s
    // (peers far slower than our server still finish the flood, so the paced run starts clean).
    Result run(int senders, int perSender, int intervalUs);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

}  // namespace bench
