#pragma once
// Fan-out of events to connected users, behind a small interface so a pub/sub fan-out across
// several server nodes can replace the in-process one without touching the handlers.
#include "store.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace hsrv {

using Frame = std::shared_ptr<const std::string>;

// Events that carry a whole list ("moments", "presence", "friend-update"): a newer one makes an
// older one still waiting in a link's queue worthless. Read from the frame's start, where every
// event has its "type", so frames from other nodes are known too. 0: any other frame.
int wholeListKind(const std::string& frame);

// One real-time link as the handlers see it. Implemented by the WebSocket session.
class Conn {
public:
    virtual ~Conn() = default;
    // Queues a text frame; a whole list replaces the one of its kind still waiting, if any. A
    // link whose queue is over its cap is dropped instead.
    virtual void send(Frame frame) = 0;
    // Closes the link once the frames queued so far have gone out, with this WebSocket close code.
    virtual void closeWith(std::uint16_t code) = 0;
    void close() { closeWith(1000); }
    virtual std::string remoteAddress() const = 0;

    // How events reach a link: while its hello is being built they wait, and go out right after
    // it. An event newer than the hello's snapshot must never arrive before it (the client would
    // take the older snapshot over it); one the snapshot holds too is the same record twice.
    void deliver(Frame f);
    void hold() { m_holding = true; }
    bool holding() const { return m_holding; }
    // The hello first, then what waited for it.
    void release(Frame hello)
    {
        m_holding = false;
        send(std::move(hello));
        auto held = std::move(m_held);
        dropHeld();
        for (auto& f : held)
            send(std::move(f));
    }
    void dropHeld()
    {
        m_holding = false;
        m_held.clear();
        m_heldBytes = 0;
    }
    // "Try again later": the server could not serve the link now; the client reconnects.
    static constexpr std::uint16_t kCloseTryAgain = 1013;

    bool authed = false;
    UserRec user;  // refreshed whenever the account changes
    std::string tokenHash;  // of the token this link was opened with

    // The link's commands run one at a time in order of arrival (App's); these wait their turn.
    std::deque<std::string> commands;
    std::size_t commandBytes = 0;
    bool handling = false;
    bool gone = false;  // closed: a command still waiting on the store finds this when it resumes
    std::string command, commandClientId;  // the command being handled, for the log and refusals

private:
    static constexpr std::size_t kMaxHeldFrames = 4096;
    static constexpr std::size_t kMaxHeldBytes = 4 * 1024 * 1024;
    bool m_holding = false;
    std::vector<Frame> m_held;
    std::size_t m_heldBytes = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// Something to do to every link of one user, on whichever node holds it.
struct LinkOp {
    enum class Kind {
        Refresh,  // reload the account (role, name, ban) into each link
        Hello,  // reload, then send each link a fresh "hello"
        End,  // send the event {type, error: text}, then close: ban and kick
        CloseToken,  // close the links opened with tokenHash (logout)
        CloseOtherTokens,  // close the links opened with any other token (password change)
    };
    Kind kind = Kind::Refresh;
    std::string type, text, tokenHash;
};

class Hub {
public:
    using LinkOpHandler = std::function<void(const std::string& uid, const LinkOp& op)>;

    virtual ~Hub() = default;
    // The owner's handlers, called on the I/O thread: onLinkOp applies an op to the links this
    // node holds; onPresence tells that users came or went on another node.
    void setHandlers(LinkOpHandler onLinkOp, std::function<void()> onPresence)
    {
        m_onLinkOp = std::move(onLinkOp);
        m_onPresence = std::move(onPresence);
    }

    // Returns true when the user had no other link (came online).
    virtual bool attach(const ConnPtr& c) = 0;
    // Returns true when the user's last link went away (went offline).
    virtual bool detach(Conn* c) = 0;
    virtual void toUser(const std::string& uid, const Frame& f) = 0;
    // Every link of the user but one (the link that caused the event), on every node.
    virtual void toUserExcept(const std::string& uid, const Conn* except, const Frame& f) = 0;
    virtual void toUsers(const std::vector<std::string>& uids, const Frame& f) = 0;
    virtual void toAll(const Frame& f) = 0;
    // Only the links of this node: for what every node works out for itself (presence).
    virtual void toLocal(const Frame& f) = 0;
    // Runs the onLinkOp handler for uid on every node, this one first and at once.
    virtual void linkOp(const std::string& uid, const LinkOp& op) = 0;
    // Users online on any node.
    virtual std::vector<std::string> onlineUsers() const = 0;
    // The links this node holds.
    virtual std::vector<ConnPtr> connsOf(const std::string& uid) const = 0;
    // How many nodes hold links of the user, this one included when it does (as last heard
    // from the others).
    virtual std::size_t nodesHolding(const std::string& uid) const = 0;

protected:
    LinkOpHandler m_onLinkOp;
    std::function<void()> m_onPresence;
};

class LocalHub final : public Hub {
public:
    bool attach(const ConnPtr& c) override;
    bool detach(Conn* c) override;
    void toUser(const std::string& uid, const Frame& f) override;
    void toUserExcept(const std::string& uid, const Conn* except, const Frame& f) override;
    void toUsers(const std::vector<std::string>& uids, const Frame& f) override;
    void toAll(const Frame& f) override;
    void toLocal(const Frame& f) override { toAll(f); }
    void linkOp(const std::string& uid, const LinkOp& op) override
    {
        if (m_onLinkOp)
            m_onLinkOp(uid, op);
    }
    std::vector<std::string> onlineUsers() const override;
    std::vector<ConnPtr> connsOf(const std::string& uid) const override;
    std::size_t nodesHolding(const std::string& uid) const override { return m_byUser.contains(uid) ? 1 : 0; }

private:
    std::unordered_map<std::string, std::vector<ConnPtr>> m_byUser;
    std::vector<std::string> m_order;  // users in the order they came online
};

}  // namespace hsrv
