#pragma once
// Picks the store and the fan-out a node uses from its settings: SQLite in the data dir and the
// in-process hub unless a database or bus URL is given.
#include "hub.h"
#include "shared_counters.h"
#include "store.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace hsrv {

struct BackendSettings {
    std::string dataDir;
    std::string database;  // empty: SQLite in dataDir; postgresql://... : PostgreSQL
    int dbPool = 4;  // PostgreSQL connections per node, and the threads that use them
    int dbTimeoutSec = 5;  // connecting and each statement; then a call fails busy
    std::string bus;  // empty: this process only; redis://... : Redis pub/sub between nodes
    int presenceTtlMs = 5000;  // Redis: a node that stops renewing its presence for this long is gone
};

std::unique_ptr<Store> openStore(const BackendSettings& s);
// How many threads call the store, apart for reads and writes so reads never queue behind writes
// stuck on a lock: SQLite one per reader connection and one writer; PostgreSQL one per pooled
// connection, at most half of them (and at least one) for writes.
struct StoreThreads {
    int reads = 1, writes = 1;
};
StoreThreads storeThreads(const BackendSettings& s);
// io: the I/O thread's executor. subscribe false: only publish (the admin command line).
std::unique_ptr<Hub> openHub(const BackendSettings& s, boost::asio::any_io_executor io, bool subscribe = true);

// Where the attempt limits are counted: this process alone, or with the bus, in Redis for every
// node at once.
std::shared_ptr<SharedCounters> openCounters(const BackendSettings& s, const CounterLimits& limits,
                                             boost::asio::any_io_executor io);

// Refuses to run a node whose secret.key differs from the one that sealed the stored TOTP
// secrets (every node of a cluster needs the same file); records a check value on first use.
void checkSecretKey(Store& store, const std::string& keyFile);

}  // namespace hsrv
