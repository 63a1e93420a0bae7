#pragma once
// The attempt limits kept in Redis, so every node of a cluster sees one count: a guess sent to
// another node behind the balancer counts as much as one sent here. Counts expire with their
// window, and a check slot expires by itself, so a node that dies locks no account for long.
// When Redis does not answer, this node's own counts (kept all along) decide meanwhile.
#include "shared_counters.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace hsrv {

struct RedisCounterSettings {
    std::string url;  // as the bus takes it
    int answerTimeoutMs = 1500;  // then this node's counts decide
    int slotTtlMs = 30000;  // a check slot left by a node that died frees itself after this
};

class RedisCounters final : public SharedCounters {
public:
    // io: the I/O thread's executor. Throws when the URL is malformed; Redis itself is reached
    // on first use, on a thread of its own.
    RedisCounters(const RedisCounterSettings& s, const CounterLimits& l, boost::asio::any_io_executor io);
    ~RedisCounters() override;
    RedisCounters(const RedisCounters&) = delete;
    RedisCounters& operator=(const RedisCounters&) = delete;

    boost::asio::awaitable<bool> blocked(CounterKind kind, const std::string& key) override;
    void hit(CounterKind kind, const std::string& key) override;
    boost::asio::awaitable<CheckTicket> beginCheck(const CheckKeys& k) override;
    void checkSucceeded(const CheckKeys& k, const CheckTicket& t) override;
    void endCheck(const CheckKeys& k, const CheckTicket& t) override;

    struct Impl;

private:
    CounterLimits m_limits;
    LocalCounters m_local;
    std::unique_ptr<Impl> d;
};

}  // namespace hsrv
