#pragma once
// Fan-out across several server nodes through Redis pub/sub. Every event is published once on
// one channel; each node delivers it to the links it holds. Presence lives in Redis as one hash
// per node that expires unless the node renews it, so a node that dies stops counting its users
// within presenceTtl plus one resync interval.
#include "hub.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace hsrv {

struct RedisHubSettings {
    // redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]; without a password in it, HALCYRA_BUS_PASSWORD
    // from the environment is used when set.
    std::string url;
    int presenceTtlMs = 5000;  // a silent node's users vanish after this
    int resyncMs = 1000;  // how often a node reads every node's presence and renews its own
    // false: publish only (the admin command line without a running node): no subscription,
    // no presence of its own.
    bool subscribe = true;
    std::size_t maxQueueBytes = 64 * 1024 * 1024;  // waiting to be published; more is dropped
};

class RedisHub final : public Hub {
public:
    // io: the executor of the I/O thread, where everything from the bus is handled. Throws
    // when the URL is malformed; an unreachable Redis is retried in the background.
    RedisHub(RedisHubSettings settings, boost::asio::any_io_executor io);
    // Leaves the cluster (this node's users go offline everywhere at once) and waits a little
    // for what is still queued to be published.
    ~RedisHub() override;
    RedisHub(const RedisHub&) = delete;
    RedisHub& operator=(const RedisHub&) = delete;

    bool attach(const ConnPtr& c) override;
    bool detach(Conn* c) override;
    void toUser(const std::string& uid, const Frame& f) override;
    void toUserExcept(const std::string& uid, const Conn* except, const Frame& f) override;
    void toUsers(const std::vector<std::string>& uids, const Frame& f) override;
    void toAll(const Frame& f) override;
    void toLocal(const Frame& f) override;
    void linkOp(const std::string& uid, const LinkOp& op) override;
    std::vector<std::string> onlineUsers() const override;
    std::vector<ConnPtr> connsOf(const std::string& uid) const override;
    std::size_t nodesHolding(const std::string& uid) const override;

    const std::string& nodeId() const;

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

}  // namespace hsrv
