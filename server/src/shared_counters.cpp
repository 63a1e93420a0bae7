/*
 * Counts events per key in fixed time windows and limits how many login checks run at once, all in
 * this process's memory. A check starts with beginCheck, which refuses it or charges both the
 * account and the address a failure in advance. On success checkSucceeded takes that charge back,
 * and endCheck then frees the running slots, which must happen for every ticket that got Go.
 */
#include "shared_counters.h"

#include "util.h"

#include <iterator>

namespace hsrv {

bool RateLimiter::blocked(const std::string& key, std::int64_t now)
{
    auto it = m_hits.find(key);
    if (it == m_hits.end())
        return false;
    // The window runs from its first hit and later hits don't extend it. An expired entry is
    // dropped here, so the key starts afresh.
    if (now - it->second.start >= m_windowMs) {
        m_hits.erase(it);
        return false;
    }
    return it->second.count >= m_limit;
}

void RateLimiter::hit(const std::string& key, std::int64_t now)
{
    // Sweeps only when the map has grown large, and removes only expired entries; keys still
    // inside their window stay, even above this size.
    if (m_hits.size() > 100000) {
        for (auto it = m_hits.begin(); it != m_hits.end();)
            it = now - it->second.start >= m_windowMs ? m_hits.erase(it) : std::next(it);
    }
    auto& e = m_hits[key];
    // A new key, or one refunded to zero, opens its window now instead of inheriting an old start.
    if (e.count == 0 || now - e.start >= m_windowMs)
        e = {now, 0};
    ++e.count;
}

void RateLimiter::refund(const std::string& key)
{
    // Stops at zero, and an entry already gone is not recreated.
    if (auto it = m_hits.find(key); it != m_hits.end() && it->second.count > 0)
        --it->second.count;
}

LocalCounters::LocalCounters(const CounterLimits& l) :
    m_limits(l),
    m_acctFails(l.accountFailures, l.failureWindowMs),
    m_addrFails(l.addressFailures, l.failureWindowMs),
    m_registers(l.registrations, l.failureWindowMs),
    m_posts(l.posts, l.postWindowMs)
{ }

boost::asio::awaitable<bool> LocalCounters::blocked(CounterKind kind, const std::string& key)
{
    co_return isBlocked(kind, key);
}

void LocalCounters::hit(CounterKind kind, const std::string& key)
{
    limiter(kind).hit(key, nowMs());
}

boost::asio::awaitable<CheckTicket> LocalCounters::beginCheck(const CheckKeys& k)
{
    co_return CheckTicket{tryBegin(k), false};
}

void LocalCounters::checkSucceeded(const CheckKeys& k, const CheckTicket&)
{
    succeeded(k);
}

void LocalCounters::endCheck(const CheckKeys& k, const CheckTicket& t)
{
    // A refused check never raised the running counts; lowering them for it would free a slot that
    // belongs to another check.
    if (t.verdict == CheckTicket::Verdict::Go)
        end(k);
}

bool LocalCounters::isBlocked(CounterKind kind, const std::string& key)
{
    return limiter(kind).blocked(key, nowMs());
}

int LocalCounters::running(const std::string& key) const
{
    auto it = m_running.find(key);
    return it == m_running.end() ? 0 : it->second;
}

CheckTicket::Verdict LocalCounters::tryBegin(const CheckKeys& k)
{
    const auto now = nowMs();
    CheckTicket::Verdict v = CheckTicket::Verdict::Go;
    // Failures are tested first, so TooManyRunning is given only to keys not already blocked.
    if (m_acctFails.blocked(k.acct, now) || m_addrFails.blocked(k.addr, now))
        v = CheckTicket::Verdict::TooManyFailures;
    else if (running(k.acct) >= m_limits.checksPerAccount || running(k.addr) >= m_limits.checksPerAddress)
        v = CheckTicket::Verdict::TooManyRunning;
    if (v == CheckTicket::Verdict::Go)
        begin(k);
    else
        refused(k, v);
    return v;
}

void LocalCounters::begin(const CheckKeys& k)
{
    const auto now = nowMs();
    // Charged before the outcome is known, so checks running side by side count against the limit
    // at once and can't all start on the last free try.
    m_acctFails.hit(k.acct, now);
    m_addrFails.hit(k.addr, now);
    ++m_running[k.acct];
    ++m_running[k.addr];
}

// The address pays only for checks, so its other users can still log in.
void LocalCounters::refused(const CheckKeys& k, CheckTicket::Verdict v)
{
    // Keys already blocked for failures are charged nothing further.
    if (v == CheckTicket::Verdict::TooManyRunning)
        m_acctFails.hit(k.acct, nowMs());
}

void LocalCounters::succeeded(const CheckKeys& k)
{
    // The account is cleared entirely, but the address gets back only this check's charge: at 3
    // failures, begin makes it 4 and success returns it to 3. One good login therefore doesn't
    // wipe out the failures of others at that address.
    m_acctFails.reset(k.acct);
    m_addrFails.refund(k.addr);
}

void LocalCounters::end(const CheckKeys& k)
{
    // Entries are erased at zero, so the map holds only keys with checks in progress; running
    // reads a missing key as 0.
    for (const auto* key : {&k.acct, &k.addr})
        if (auto it = m_running.find(*key); it != m_running.end() && --it->second <= 0)
            m_running.erase(it);
}

}  // namespace hsrv
