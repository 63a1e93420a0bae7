#pragma once
// SQLite for a serving node: one writer connection and several readers on the same file.
#include "store.h"

#include <memory>
#include <string>

namespace hsrv {

// Safe to call from 1 + readers threads at once: reads run in parallel beside the one writer,
// and every write goes through the writer, so writes never wait on each other's locks.
// openSqliteStore (store.h) is the same with no readers: everything on the one connection.
std::unique_ptr<Store> openSqlitePool(const std::string& path, int busyTimeoutMs, int readers);

}  // namespace hsrv
