#pragma once
// Fan-out of events to connected users, behind a small interface so a pub/sub fan-out across
// several server nodes can replace the in-process one without touching the handlers.
#include "store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace hsrv {

using Frame = std::shared_ptr<const std::string>;

// One real-time link as the handlers see it. Implemented by the WebSocket session.
class Conn {
public:
    virtual ~Conn() = default;
    // Queues a text frame; a link whose queue is over its cap is dropped instead.
    virtual void send(Frame frame) = 0;
    // Closes the link once the frames queued so far have gone out.
    virtual void close() = 0;
    virtual std::string remoteAddress() const = 0;

    bool authed = false;
    UserRec user;  // refreshed whenever the account changes
    std::string tokenHash;  // of the token this link was opened with
    double sendBudget = 0;  // token bucket for chat messages
    std::int64_t budgetAt = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

class Hub {
public:
    virtual ~Hub() = default;
    // Returns true when the user had no other link (came online).
    virtual bool attach(const ConnPtr& c) = 0;
    // Returns true when the user's last link went away (went offline).
    virtual bool detach(Conn* c) = 0;
    virtual void toUser(const std::string& uid, const Frame& f) = 0;
    virtual void toUsers(const std::vector<std::string>& uids, const Frame& f) = 0;
    virtual void toAll(const Frame& f) = 0;
    virtual std::vector<std::string> onlineUsers() const = 0;
    virtual std::vector<ConnPtr> connsOf(const std::string& uid) const = 0;
};

class LocalHub final : public Hub {
public:
    bool attach(const ConnPtr& c) override;
    bool detach(Conn* c) override;
    void toUser(const std::string& uid, const Frame& f) override;
    void toUsers(const std::vector<std::string>& uids, const Frame& f) override;
    void toAll(const Frame& f) override;
    std::vector<std::string> onlineUsers() const override;
    std::vector<ConnPtr> connsOf(const std::string& uid) const override;

private:
    std::unordered_map<std::string, std::vector<ConnPtr>> m_byUser;
    std::vector<std::string> m_order;  // users in the order they came online
};

}  // namespace hsrv
