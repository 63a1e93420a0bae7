// The checks many handlers share, each in one place. A guard that refuses has already told
// the link why.
#include "app.h"

#include "names.h"
#include "util.h"

#include <boost/json.hpp>

#include <algorithm>

namespace hsrv {

namespace json = boost::json;

std::optional<std::string> App::checkName(const std::string& name, const std::string& what) const
{
    return nameProblem(name, m_cfg.maxNameChars, what);
}

boost::asio::awaitable<std::optional<GroupRec>> App::groupOrRefuse(const ConnPtr& c, const json::object& m)
{
    const auto job = [gid = jsonString(m, "gid").value_or("")](Store& s) { return s.group(gid); };
    auto g = co_await dbRead(job);
    if (!g)
        sendError(c, "群聊不存在");
    co_return g;
}

bool App::ownerOrRefuse(const ConnPtr& c, const GroupRec& g, const char* refusal)
{
    if (g.owner == c->user.id)
        return true;
    sendError(c, refusal);
    return false;
}

bool App::memberOrRefuse(const ConnPtr& c, const GroupRec& g)
{
    if (g.hasMember(c->user.id))
        return true;
    sendError(c, "你不是该群成员");
    return false;
}

bool RoomRef::holds(const MessageRec& m) const
{
    if (m.kind != type)
        return false;
    if (type == "dm")
        return (m.fromId == userId && m.toId == id) || (m.fromId == id && m.toId == userId);
    if (type == "group")
        return m.gid == id;
    return true;
}

// The hall, the user's own direct conversations, and the groups the user is in now.
boost::asio::awaitable<std::optional<RoomRef>> App::readableRoomOrRefuse(const ConnPtr& c, const json::object& m)
{
    auto it = m.find("room");
    const json::object* room = it != m.end() ? it->value().if_object() : nullptr;
    const auto type = room ? jsonString(*room, "type") : std::nullopt;
    RoomRef r;
    r.type = type.value_or("");
    r.id = room ? jsonString(*room, "id").value_or("") : "";
    r.userId = c->user.id;
    if (r.type == "global") {
        r.id.clear();
        r.key = "global";
        co_return r;
    }
    if (r.type == "dm") {
        const auto job = [id = r.id](Store& s) { return s.userById(id).has_value(); };
        if (r.id.empty() || !co_await dbRead(job)) {
            sendError(c, "用户不存在");
            co_return std::nullopt;
        }
        r.key = "dm:" + r.id;
        r.storeRoom = dmKey(c->user.id, r.id);
        co_return r;
    }
    if (r.type == "group") {
        const auto job = [gid = r.id](Store& s) { return s.group(gid); };
        auto g = co_await dbRead(job);
        if (!g) {
            sendError(c, "群聊不存在");
            co_return std::nullopt;
        }
        if (!memberOrRefuse(c, *g))
            co_return std::nullopt;
        r.key = "group:" + r.id;
        r.storeRoom = r.id;
        co_return r;
    }
    sendError(c, "会话不存在");
    co_return std::nullopt;
}

bool App::adminOrRefuse(const ConnPtr& c, const char* refusal)
{
    if (c->user.role == "admin")
        return true;
    sendError(c, refusal);
    return false;
}

// Token bucket per user, shared by all their links: many commands fan out to everyone (a like
// changes the feed everyone is sent), so a flood gets an error instead of filling everyone's
// queue, and more links buy no more of it. A user with links on several nodes gets an even
// share of it on each, so more nodes buy no more of it either, without a Redis round trip on
// every command.
bool App::withinBudget(const ConnPtr& c)
{
    const auto now = nowMs();
    const auto refillMs = static_cast<std::int64_t>(m_cfg.msgBurst * 1000.0 / m_cfg.msgRatePerSec);
    if (m_budgets.size() > 1024 && now >= m_budgetsPrunedAt + refillMs) {
        // Users idle long enough to have refilled lose nothing by being forgotten.
        std::erase_if(m_budgets, [&](const auto& kv) { return now - kv.second.at >= refillMs; });
        m_budgetsPrunedAt = now;
    }
    const double share = 1.0 / static_cast<double>(std::max<std::size_t>(1, m_hub.nodesHolding(c->user.id)));
    const double burst = std::max(1.0, m_cfg.msgBurst * share);
    auto it = m_budgets.try_emplace(c->user.id, Budget{burst, now}).first;
    Budget& b = it->second;
    b.tokens = std::min(burst, b.tokens + static_cast<double>(now - b.at) * m_cfg.msgRatePerSec * share / 1000.0);
    b.at = now;
    if (b.tokens < 1) {
        sendError(c, "操作太频繁，请稍后再试");
        return false;
    }
    b.tokens -= 1;
    return true;
}

App::Attempt::Attempt(App& app, std::string acct, std::string addr) :
    m_counters(app.m_counters),
    m_keys{std::move(acct), std::move(addr), randomId('c', 16)}
{ }

App::Attempt::~Attempt()
{
    if (m_ticket)
        m_counters->endCheck(m_keys, *m_ticket);
}

boost::asio::awaitable<std::optional<HttpReply>> App::Attempt::begin()
{
    m_ticket = co_await m_counters->beginCheck(m_keys);
    if (m_ticket->verdict == CheckTicket::Verdict::Go)
        co_return std::nullopt;
    co_return HttpReply{429, "application/json", R"({"error":"尝试次数过多，请稍后再试"})"};
}

void App::Attempt::succeeded()
{
    if (m_ticket)
        m_counters->checkSucceeded(m_keys, *m_ticket);
}

// A token's age is its lifetime less what is left of it.
boost::asio::awaitable<std::optional<HttpReply>> App::staleLoginRefused(const Request& r)
{
    const auto now = nowMs();
    const auto job = [h = r.tokenHash, now](Store& s) { return s.tokenExpiresAt(h, now); };
    const auto expires = co_await dbRead(job);
    if (expires && now - (*expires - m_cfg.tokenLifetimeMs) <= m_cfg.recentLoginMs)
        co_return std::nullopt;
    co_return HttpReply{403, "application/json", R"({"error":"请重新登录后再试"})"};
}

boost::asio::awaitable<std::optional<UserRec>> App::userFromToken(const json::object& b, HttpReply& err,
                                                                  std::string* hashOut)
{
    auto token = jsonString(b, "token");
    std::optional<UserRec> u;
    std::string h;
    if (token && !token->empty()) {
        h = tokenHash(*token);
        const auto job = [h, now = nowMs()](Store& s) -> std::optional<UserRec> {
            if (auto uid = s.userForToken(h, now))
                return s.userById(*uid);
            return std::nullopt;
        };
        u = co_await dbRead(job);
    }
    if (!u) {
        err = {401, "application/json", R"({"error":"登录已失效，请重新登录"})"};
        co_return std::nullopt;
    }
    if (u->banned) {
        err = {403, "application/json", R"({"error":"账号已被封禁"})"};
        co_return std::nullopt;
    }
    if (hashOut)
        *hashOut = h;
    co_return u;
}

}  // namespace hsrv
