#pragma once
#include "backends.h"

#include <string>
#include <vector>

namespace hsrv {

// `halcyra-server admin [--data-dir DIR] [--database URL] COMMAND ARGS...`: applies the command
// through the running server's control socket, or straight to the database when no server runs.
int runAdmin(const BackendSettings& backend, const std::vector<std::string>& args);

// Takes the data directory's lock; false when a server already holds it.
bool lockDataDir(const std::string& dataDir, int& fdOut);

std::string defaultDataDir();

}  // namespace hsrv
