#pragma once
// Picks the store a node uses from its settings: SQLite in the data dir unless a database URL
// is given.
#include "store.h"

#include <memory>
#include <string>

namespace hsrv {

struct BackendSettings {
    std::string dataDir;
    std::string database;  // empty: SQLite in dataDir; postgresql://... : PostgreSQL
    int dbPool = 4;  // PostgreSQL connections per node
};

std::unique_ptr<Store> openStore(const BackendSettings& s);

// Refuses to run a node whose secret.key differs from the one that sealed the stored TOTP
// secrets (every node of a cluster needs the same file); records a check value on first use.
void checkSecretKey(Store& store, const std::string& keyFile);

}  // namespace hsrv
