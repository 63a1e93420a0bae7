#pragma once
// The store on PostgreSQL, for several server nodes sharing one database.
#include "store.h"

#include <memory>
#include <string>

namespace hsrv {

// url: a libpq connection URI (postgresql://user@host:port/db). Brings the schema to the
// current version before returning; poolSize connections at most are open at once. Connecting and
// each statement time out after timeoutSec; then calls fail with StoreBusy.
std::unique_ptr<Store> openPgStore(const std::string& url, int poolSize, int timeoutSec = 5);

// True for the URLs openPgStore takes.
bool isPgUrl(const std::string& url);

}  // namespace hsrv
