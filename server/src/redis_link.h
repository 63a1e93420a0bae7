#pragma once
// A blocking hiredis connection as the nodes use it: the bus URL, connecting with time-outs,
// authenticating and picking the database. Only for threads of their own, never the I/O thread.
#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

namespace hsrv {

// True for the URLs the bus takes.
bool isRedisUrl(const std::string& url);

struct RedisAddress {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string user, password;
    int db = 0;
};

// redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]; without a password in it, HALCYRA_BUS_PASSWORD
// from the environment is used when set. Throws when the URL is malformed.
RedisAddress parseRedisUrl(const std::string& url);

struct RedisReplyDeleter {
    void operator()(redisReply* r) const
    {
        if (r)
            freeReplyObject(r);
    }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

struct RedisContextDeleter {
    void operator()(redisContext* c) const
    {
        if (c)
            redisFree(c);
    }
};
using RedisContext = std::unique_ptr<redisContext, RedisContextDeleter>;

// Connects, authenticates and picks the database; the reason in err when it cannot.
// ioTimeoutMs 0: reads may block (a subscriber waiting for messages).
RedisContext redisConnect(const RedisAddress& a, int connectTimeoutMs, int ioTimeoutMs, std::string& err);
// One command; nothing when the connection failed.
RedisReply redisRun(redisContext* c, const std::vector<std::string>& args);
// Pipelining: queue a command, then read the replies in order.
bool redisAppend(redisContext* c, const std::vector<std::string>& args);
RedisReply redisNextReply(redisContext* c);
std::string redisReplyString(const redisReply* r);

}  // namespace hsrv
