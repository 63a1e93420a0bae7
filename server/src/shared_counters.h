#pragma once
// The attempt limits: failed password and code checks per account and per address, checks
// running at once, registrations per address and moments per account. Behind an interface so
// the nodes of a cluster can keep one count between them (Redis) instead of one each.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace hsrv {

// Counts hits per key in a fixed window that starts with the first hit; memory stays bounded.
class RateLimiter {
public:
    RateLimiter(int limit, std::int64_t windowMs) : m_limit(limit), m_windowMs(windowMs) { }
    bool blocked(const std::string& key, std::int64_t now);
    void hit(const std::string& key, std::int64_t now);
    void reset(const std::string& key) { m_hits.erase(key); }
    // Gives back an attempt counted before a check that then succeeded.
    void refund(const std::string& key);

private:
    struct Entry {
        std::int64_t start = 0;
        int count = 0;
    };
    int m_limit;
    std::int64_t m_windowMs;
    std::unordered_map<std::string, Entry> m_hits;
};

struct CounterLimits {
    int accountFailures = 10, addressFailures = 50;  // per failure window
    std::int64_t failureWindowMs = 900'000;
    int checksPerAccount = 2, checksPerAddress = 4;  // running at once
    int registrations = 100;  // per address per failure window
    int posts = 30;
    std::int64_t postWindowMs = 600'000;
};

enum class CounterKind { Registrations, Posts };

// One password or code check: the account and address it counts against, and an id of its own
// (a check slot held in Redis is released by it).
struct CheckKeys {
    std::string acct, addr, slot;
};

struct CheckTicket {
    enum class Verdict { Go, TooManyFailures, TooManyRunning } verdict = Verdict::Go;
    bool shared = false;  // counted in the cluster's count, not only this node's
};

// Everything runs on the I/O thread; awaiting never blocks it.
class SharedCounters {
public:
    virtual ~SharedCounters() = default;
    // Whether key is at its limit, and one more for it.
    virtual boost::asio::awaitable<bool> blocked(CounterKind kind, const std::string& key) = 0;
    virtual void hit(CounterKind kind, const std::string& key) = 0;
    // Refuses a check when the account or address is over its failures or its checks running
    // (a guess sent beside others then still counts against the account); otherwise counts it
    // as a failure of both and takes a slot of each until endCheck.
    virtual boost::asio::awaitable<CheckTicket> beginCheck(const CheckKeys& k) = 0;
    // The check passed: the account's failures go, the address gets its attempt back.
    virtual void checkSucceeded(const CheckKeys& k, const CheckTicket& t) = 0;
    virtual void endCheck(const CheckKeys& k, const CheckTicket& t) = 0;
};

// This node's own counts, in memory.
class LocalCounters final : public SharedCounters {
public:
    explicit LocalCounters(const CounterLimits& l);

    boost::asio::awaitable<bool> blocked(CounterKind kind, const std::string& key) override;
    void hit(CounterKind kind, const std::string& key) override;
    boost::asio::awaitable<CheckTicket> beginCheck(const CheckKeys& k) override;
    void checkSucceeded(const CheckKeys& k, const CheckTicket& t) override;
    void endCheck(const CheckKeys& k, const CheckTicket& t) override;

    // The same, without waiting: for a shared count that falls back on this one.
    bool isBlocked(CounterKind kind, const std::string& key);
    CheckTicket::Verdict tryBegin(const CheckKeys& k);
    // Counts a check the cluster let through, so this node's count stays close to it.
    void begin(const CheckKeys& k);
    void refused(const CheckKeys& k, CheckTicket::Verdict v);
    void succeeded(const CheckKeys& k);
    void end(const CheckKeys& k);

private:
    RateLimiter& limiter(CounterKind kind) { return kind == CounterKind::Registrations ? m_registers : m_posts; }
    int running(const std::string& key) const;

    CounterLimits m_limits;
    RateLimiter m_acctFails, m_addrFails, m_registers, m_posts;
    std::unordered_map<std::string, int> m_running;  // by "acct:" and "addr:" key
};

}  // namespace hsrv
