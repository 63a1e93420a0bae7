/*
 * Turns a bus URL into an address, opens a blocking hiredis connection to it, and wraps commands
 * and replies so that unique_ptr types own what hiredis allocates. The address from parseRedisUrl
 * goes to redisConnect, which logs in and selects the database through redisRun before it hands
 * the connection over. A caller then runs single commands, or queues several with redisAppend and
 * calls redisNextReply once for each. A broken connection shows as a null reply, a refusal by the
 * server as a reply of the error type, so both need checking.
 */
#include "redis_link.h"

#include "util.h"

#include <cstdlib>
#include <stdexcept>

namespace hsrv {

bool isRedisUrl(const std::string& url)
{
    return url.starts_with("redis://");
}

RedisAddress parseRedisUrl(const std::string& url)
{
    if (!isRedisUrl(url))
        throw std::runtime_error("--bus takes a redis:// URL");
    RedisAddress a;
    std::string rest = url.substr(8);
    if (auto slash = rest.find('/'); slash != std::string::npos) {
        const std::string db = rest.substr(slash + 1);
        rest.resize(slash);
        if (!db.empty()) {
            // At most four digits, so stoi cannot overflow; a bare trailing slash keeps database
            // 0.
            if (db.find_first_not_of("0123456789") != std::string::npos || db.size() > 4)
                throw std::runtime_error("the database number in the bus URL is not a number");
            a.db = std::stoi(db);
        }
    }
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        const std::string cred = rest.substr(0, at);
        rest = rest.substr(at + 1);
        auto colon = cred.find(':');
        // Without a colon the whole part is the password and the user stays empty.
        a.user = colon == std::string::npos ? std::string() : cred.substr(0, colon);
        a.password = colon == std::string::npos ? cred : cred.substr(colon + 1);
        auto decoded = percentDecode(a.password);
        if (!decoded)
            throw std::runtime_error("the password in the bus URL is not properly escaped");
        a.password = *decoded;
    }
    auto colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(']') == std::string::npos) {
        const std::string port = rest.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error("the port in the bus URL is not a number");
        a.port = std::stoi(port);
        rest.resize(colon);
    }
    if (rest.size() > 2 && rest.front() == '[' && rest.back() == ']')
        rest = rest.substr(1, rest.size() - 2);
    if (!rest.empty())
        a.host = rest;
    // From the environment rather than the command line, where every local user can read it.
    if (const char* pw = std::getenv("HALCYRA_BUS_PASSWORD"); pw && *pw && a.password.empty())
        a.password = pw;
    return a;
}

RedisReply redisRun(redisContext* c, const std::vector<std::string>& args)
{
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    // Lengths travel with the pointers, so an argument may hold spaces or zero bytes.
    return RedisReply(
        static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

bool redisAppend(redisContext* c, const std::vector<std::string>& args)
{
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    return redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) == REDIS_OK;
}

RedisReply redisNextReply(redisContext* c)
{
    void* r = nullptr;
    // Queued commands are written out here, before the wait for one reply.
    if (redisGetReply(c, &r) != REDIS_OK)
        return nullptr;
    return RedisReply(static_cast<redisReply*>(r));
}

std::string redisReplyString(const redisReply* r)
{
    return r && r->str ? std::string(r->str, r->len) : std::string();
}

namespace {

timeval toTimeval(int ms)
{
    // 1500 ms becomes 1 s and 500000 µs.
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

}  // namespace

RedisContext redisConnect(const RedisAddress& a, int connectTimeoutMs, int ioTimeoutMs, std::string& err)
{
    RedisContext c(redisConnectWithTimeout(a.host.c_str(), a.port, toTimeval(connectTimeoutMs)));
    if (!c || c->err) {
        // The text is copied into err before the return frees the context that holds it.
        err = c ? c->errstr : "out of memory";
        return nullptr;
    }
    if (ioTimeoutMs > 0)
        redisSetTimeout(c.get(), toTimeval(ioTimeoutMs));
    redisEnableKeepAlive(c.get());
    if (!a.password.empty()) {
        auto r = a.user.empty() ? redisRun(c.get(), {"AUTH", a.password})
                                : redisRun(c.get(), {"AUTH", a.user, a.password});
        if (!r || r->type == REDIS_REPLY_ERROR) {
            err = r ? "authentication refused" : c->errstr;
            return nullptr;
        }
    }
    // A new connection starts in database 0, so only another one needs SELECT.
    if (a.db != 0) {
        auto r = redisRun(c.get(), {"SELECT", std::to_string(a.db)});
        if (!r || r->type == REDIS_REPLY_ERROR) {
            err = r ? redisReplyString(r.get()) : c->errstr;
            return nullptr;
        }
    }
    return c;
}

}  // namespace hsrv
