/*
 * Turns one BackendSettings into the concrete parts a node runs on. An empty database or bus
 * setting selects the local implementation, a recognised URL the networked one, and another
 * database or bus value makes openStore or openHub throw. storeThreads branches on the same
 * database setting as openStore, so the thread split fits the store opened. checkSecretKey needs a
 * store that is already open.
 */
#include "backends.h"

#include "crypto.h"
#include "pg_store.h"
#include "redis_counters.h"
#include "redis_hub.h"
#include "redis_link.h"
#include "sqlite_pool.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace hsrv {

namespace {
// Reader connections beside SQLite's one writer.
constexpr int kSqliteReaders = 3;
}  // namespace

std::unique_ptr<Store> openStore(const BackendSettings& s)
{
    // The SQLite pool is given its timeout in milliseconds (5 s becomes 5000), the PostgreSQL
    // store in seconds.
    if (s.database.empty())
        return openSqlitePool(s.dataDir + "/halcyra.db", s.dbTimeoutSec * 1000, kSqliteReaders);
    if (isPgUrl(s.database))
        return openPgStore(s.database, s.dbPool, s.dbTimeoutSec);
    throw std::runtime_error("--database takes a postgresql:// URL");
}

StoreThreads storeThreads(const BackendSettings& s)
{
    if (s.database.empty())
        return {kSqliteReaders, 1};
    // The floor of 2 leaves each side a thread even for a pool of 0 or 1; a pool of 5 gives 2
    // writers and 3 readers.
    const int all = std::max(2, s.dbPool);
    const int writes = std::max(1, all / 2);
    return {all - writes, writes};
}

namespace {

std::string hex(const std::string& b)
{
    // sodium_bin2hex also writes a terminating NUL, hence the extra byte, dropped again below.
    std::string out(b.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(b.data()), b.size());
    out.pop_back();
    return out;
}

std::optional<std::string> unhex(const std::string& h)
{
    std::string out(h.size() / 2, '\0');
    std::size_t len = 0;
    // With no end pointer passed, a non-hex character or an odd digit count fails the whole
    // conversion.
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), h.data(), h.size(), nullptr, &len,
                       nullptr)
        != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace

std::unique_ptr<Hub> openHub(const BackendSettings& s, boost::asio::any_io_executor io, bool subscribe)
{
    if (s.bus.empty())
        return std::make_unique<LocalHub>();
    if (!isRedisUrl(s.bus))
        throw std::runtime_error("--bus takes a redis:// URL");
    RedisHubSettings r;
    r.url = s.bus;
    r.presenceTtlMs = s.presenceTtlMs;
    // A fifth of the TTL, kept within 100 to 1000 ms: 2000 gives 400, 300 gives 100 rather than
    // 60.
    r.resyncMs = std::clamp(s.presenceTtlMs / 5, 100, 1000);
    r.subscribe = subscribe;
    return std::make_unique<RedisHub>(r, std::move(io));
}

std::shared_ptr<SharedCounters> openCounters(const BackendSettings& s, const CounterLimits& limits,
                                             boost::asio::any_io_executor io)
{
    if (s.bus.empty())
        return std::make_shared<LocalCounters>(limits);
    RedisCounterSettings r;
    r.url = s.bus;
    return std::make_shared<RedisCounters>(r, limits, std::move(io));
}

void checkSecretKey(Store& store, const std::string& keyFile)
{
    static const std::string kProbe = "halcyra secret key check";
    SecretBox box(keyFile);
    // A missing value, bad hex and a box that does not open to the probe all count as a mismatch.
    auto matches = [&](const std::optional<std::string>& stored) {
        auto sealed = stored ? unhex(*stored) : std::nullopt;
        return sealed && box.open(*sealed) == kProbe;
    };
    auto stored = store.meta("secret_key_check");
    if (!stored) {
        store.setMeta("secret_key_check", hex(box.seal(kProbe)));
        stored = store.meta("secret_key_check");  // another node may have written first
    }
    if (!matches(stored))
        throw std::runtime_error(keyFile
                                 + " is not the key this database's secrets were sealed with; every node "
                                   "needs the same secret.key");
}

}  // namespace hsrv
