#include "redis_counters.h"

#include "pool_call.h"

#include "crypto.h"
#include "log.h"
#include "redis_link.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

namespace hsrv {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Each script runs atomically in Redis: no node sees a count between its check and its update.
// A count's window starts with its first hit (the key's expiry); a check slot is a member of a
// sorted set scored by when it lapses.

// KEYS: account failures, address failures, account slots, address slots. ARGV: account limit,
// address limit, window ms, slots per account, slots per address, slot id, slot ttl ms.
// 0: go (counted, slots taken); 1: too many failures; 2: too many running (account counted).
constexpr const char* kBeginCheck = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local function count(k) return tonumber(redis.call('GET', k) or '0') end
local function hit(k)
  if redis.call('INCR', k) == 1 or redis.call('PTTL', k) < 0 then redis.call('PEXPIRE', k, ARGV[3]) end
end
if count(KEYS[1]) >= tonumber(ARGV[1]) or count(KEYS[2]) >= tonumber(ARGV[2]) then return 1 end
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now)
redis.call('ZREMRANGEBYSCORE', KEYS[4], '-inf', now)
if redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[4]) or redis.call('ZCARD', KEYS[4]) >= tonumber(ARGV[5]) then
  hit(KEYS[1])
  return 2
end
hit(KEYS[1])
hit(KEYS[2])
for i = 3, 4 do
  redis.call('ZADD', KEYS[i], now + tonumber(ARGV[7]), ARGV[6])
  redis.call('PEXPIRE', KEYS[i], ARGV[7])
end
return 0
)lua";

// KEYS: account failures, address failures.
constexpr const char* kCheckSucceeded = R"lua(
redis.call('DEL', KEYS[1])
if tonumber(redis.call('GET', KEYS[2]) or '0') > 0 then redis.call('DECR', KEYS[2]) end
return 0
)lua";

// KEYS: account slots, address slots. ARGV: slot id.
constexpr const char* kEndCheck = R"lua(
redis.call('ZREM', KEYS[1], ARGV[1])
redis.call('ZREM', KEYS[2], ARGV[1])
return 0
)lua";

// KEYS: the count. ARGV: window ms.
constexpr const char* kHit = R"lua(
local n = redis.call('INCR', KEYS[1])
if n == 1 or redis.call('PTTL', KEYS[1]) < 0 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end
return n
)lua";

constexpr const char* kCount = "return tonumber(redis.call('GET', KEYS[1]) or '0')";

// Names and addresses stay out of Redis: keys carry a hash of them.
std::string keyOf(const char* what, const std::string& key)
{
    return std::string("halcyra:lim:") + what + ":" + tokenHash(key);
}

}  // namespace

struct RedisCounters::Impl {
    Impl(const RedisCounterSettings& s, asio::any_io_executor e) :
        settings(s),
        addr(parseRedisUrl(s.url)),
        io(std::move(e))
    { }

    RedisCounterSettings settings;
    RedisAddress addr;
    asio::any_io_executor io;
    asio::thread_pool pool{1};  // every Redis call, in the order asked

    // the pool's thread only
    RedisContext ctx;
    Clock::time_point retryAt;
    bool down = false;

    // The script's integer answer; nothing when Redis did not give one.
    std::optional<long long> eval(const char* script, const std::vector<std::string>& keys,
                                  const std::vector<std::string>& args)
    {
        if (!ready())
            return std::nullopt;
        std::vector<std::string> cmd{"EVAL", script, std::to_string(keys.size())};
        cmd.insert(cmd.end(), keys.begin(), keys.end());
        cmd.insert(cmd.end(), args.begin(), args.end());
        auto r = redisRun(ctx.get(), cmd);
        if (!r) {
            lost(ctx->errstr);
            return std::nullopt;
        }
        if (r->type != REDIS_REPLY_INTEGER) {
            lost(r->type == REDIS_REPLY_ERROR ? redisReplyString(r.get()) : "unexpected reply");
            return std::nullopt;
        }
        if (down) {
            down = false;
            logLine(LogLevel::Info,
                    "limits shared again addr=" + logField(addr.host) + ":" + std::to_string(addr.port));
        }
        return r->integer;
    }

    bool ready()
    {
        if (ctx)
            return true;
        if (Clock::now() < retryAt)
            return false;
        std::string err;
        ctx = redisConnect(addr, 500, 1000, err);
        if (!ctx) {
            lost(err);
            return false;
        }
        return true;
    }

    // Until Redis answers again (tried at most every two seconds), this node counts on its own.
    void lost(const std::string& reason)
    {
        ctx.reset();
        retryAt = Clock::now() + std::chrono::seconds(2);
        if (down)
            return;
        down = true;
        logLine(LogLevel::Warn,
                "limits local-only addr=" + logField(addr.host) + ":" + std::to_string(addr.port) + " error=\""
                    + logField(reason) + "\"");
    }

    template <typename F> void fire(F f)
    {
        asio::post(pool, [this, f = std::move(f)] { f(*this); });
    }
};

namespace {

// Runs f(impl) on the counters' thread; nothing once the time-out passes (the call is then
// left to finish unseen, or skipped when it had not started). f is copied.
template <typename F> asio::awaitable<std::optional<long long>> ask(RedisCounters::Impl& d, const F& f)
{
    const auto job = [fn = f, impl = &d] { return fn(*impl); };
    const asio::any_io_executor pool = d.pool.get_executor();
    const std::chrono::milliseconds timeout(d.settings.answerTimeoutMs);
    const auto answer = co_await onPool(pool, job, timeout, OnceStarted::Abandon);
    co_return answer ? *answer : std::nullopt;
}

}  // namespace

RedisCounters::RedisCounters(const RedisCounterSettings& s, const CounterLimits& l, asio::any_io_executor io) :
    m_limits(l),
    m_local(l),
    d(std::make_unique<Impl>(s, std::move(io)))
{ }

RedisCounters::~RedisCounters()
{
    d->pool.stop();
    d->pool.join();
}

asio::awaitable<bool> RedisCounters::blocked(CounterKind kind, const std::string& key)
{
    const auto job = [k = keyOf("n", key)](Impl& impl) { return impl.eval(kCount, {k}, {}); };
    const auto n = co_await ask(*d, job);
    if (!n)
        co_return m_local.isBlocked(kind, key);
    co_return *n >= (kind == CounterKind::Registrations ? m_limits.registrations : m_limits.posts);
}

void RedisCounters::hit(CounterKind kind, const std::string& key)
{
    m_local.hit(kind, key);
    const auto window = kind == CounterKind::Registrations ? m_limits.failureWindowMs : m_limits.postWindowMs;
    d->fire([k = keyOf("n", key), w = std::to_string(window)](Impl& impl) { impl.eval(kHit, {k}, {w}); });
}

asio::awaitable<CheckTicket> RedisCounters::beginCheck(const CheckKeys& k)
{
    const auto job
        = [keys = std::vector<std::string>{keyOf("fail", k.acct), keyOf("fail", k.addr), keyOf("run", k.acct),
                                           keyOf("run", k.addr)},
           args = std::vector<std::string>{
               std::to_string(m_limits.accountFailures), std::to_string(m_limits.addressFailures),
               std::to_string(m_limits.failureWindowMs), std::to_string(m_limits.checksPerAccount),
               std::to_string(m_limits.checksPerAddress), k.slot, std::to_string(d->settings.slotTtlMs)}](Impl& impl) {
              return impl.eval(kBeginCheck, keys, args);
          };
    const auto answer = co_await ask(*d, job);
    if (!answer || *answer < 0 || *answer > 2)
        co_return CheckTicket{m_local.tryBegin(k), false};
    const auto v = static_cast<CheckTicket::Verdict>(*answer);
    // This node's count follows the cluster's, ready for when Redis does not answer.
    if (v == CheckTicket::Verdict::Go)
        m_local.begin(k);
    else
        m_local.refused(k, v);
    co_return CheckTicket{v, true};
}

void RedisCounters::checkSucceeded(const CheckKeys& k, const CheckTicket& t)
{
    m_local.succeeded(k);
    if (t.shared)
        d->fire([acct = keyOf("fail", k.acct), addr = keyOf("fail", k.addr)](Impl& impl) {
            impl.eval(kCheckSucceeded, {acct, addr}, {});
        });
}

void RedisCounters::endCheck(const CheckKeys& k, const CheckTicket& t)
{
    if (t.verdict != CheckTicket::Verdict::Go)
        return;
    m_local.end(k);
    if (t.shared)
        d->fire([acct = keyOf("run", k.acct), addr = keyOf("run", k.addr), slot = k.slot](Impl& impl) {
            impl.eval(kEndCheck, {acct, addr}, {slot});
        });
}

}  // namespace hsrv
