/*
 * Builds one in-process App on an in-memory SQLite store, with a temporary data directory and two
 * accounts already logged in. The App gets a single I/O context for its network, worker and store
 * work alike, so nothing it posts runs until settle() drives that context on the caller's thread.
 */
#include "fuzz_kit.h"

#include "crypto.h"
#include "log.h"
#include "util.h"

#include <filesystem>
#include <stdexcept>

namespace fuzzkit {

namespace {

std::string addUser(hsrv::Store& store, const std::string& name, const std::string& role)
{
    hsrv::UserRec u;
    u.id = hsrv::randomId('u', 12);
    u.username = name;
    u.role = role;
    u.pwHash = hsrv::hashPassword("fuzz-password", 1, 8192);  // the cheapest Argon2id: speed, not safety
    u.createdAt = hsrv::nowMs();
    store.createUser(u);
    std::string token = hsrv::newToken();
    store.addToken(hsrv::tokenHash(token), u.id, hsrv::nowMs() + 3600000);
    return token;
}

}  // namespace

World::World()
{
    hsrv::cryptoInit();
    hsrv::setLogLevel(hsrv::LogLevel::Off);
    char t[] = "/tmp/halcyra-fuzz-XXXXXX";
    if (!mkdtemp(t))
        throw std::runtime_error("mkdtemp");
    dir = t;
    store = hsrv::openSqliteStore(":memory:");
    userToken = addUser(*store, "fuzz-user", "user");
    adminToken = addUser(*store, "fuzz-admin", "admin");
    hsrv::Config cfg;
    cfg.dataDir = dir;
    cfg.pwOpsLimit = 1;
    cfg.pwMemLimit = 8192;
    cfg.presenceDelayMs = 0;
    cfg.msgRatePerSec = 1e9;
    cfg.msgBurst = 1e9;
    app = std::make_unique<hsrv::App>(cfg, *store, hub, ioc.get_executor(), ioc.get_executor(),
                                     hsrv::App::StoreThreads{ioc.get_executor(), ioc.get_executor()});
}

World::~World()
{
    // The App goes first, while the hub it unregisters from and its data directory are still
    // there.
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void World::settle()
{
    // A context that ran out of work stays stopped: without restart() the next run() would return
    // at once.
    ioc.restart();
    ioc.run();
}

}  // namespace fuzzkit
