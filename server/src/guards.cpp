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

std::optional<GroupRec> App::groupOrRefuse(const ConnPtr& c, const json::object& m)
{
    auto g = m_store.group(jsonString(m, "gid").value_or(""));
    if (!g)
        sendError(c, "群聊不存在");
    return g;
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
std::optional<RoomRef> App::readableRoomOrRefuse(const ConnPtr& c, const json::object& m)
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
        return r;
    }
    if (r.type == "dm") {
        if (r.id.empty() || !m_store.userById(r.id)) {
            sendError(c, "用户不存在");
            return std::nullopt;
        }
        r.key = "dm:" + r.id;
        r.storeRoom = dmKey(c->user.id, r.id);
        return r;
    }
    if (r.type == "group") {
        auto g = m_store.group(r.id);
        if (!g) {
            sendError(c, "群聊不存在");
            return std::nullopt;
        }
        if (!memberOrRefuse(c, *g))
            return std::nullopt;
        r.key = "group:" + r.id;
        r.storeRoom = r.id;
        return r;
    }
    sendError(c, "会话不存在");
    return std::nullopt;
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
// queue, and more links buy no more of it.
bool App::withinBudget(const ConnPtr& c)
{
    const auto now = nowMs();
    const auto refillMs = static_cast<std::int64_t>(m_cfg.msgBurst * 1000.0 / m_cfg.msgRatePerSec);
    if (m_budgets.size() > 1024 && now >= m_budgetsPrunedAt + refillMs) {
        // Users idle long enough to have refilled lose nothing by being forgotten.
        std::erase_if(m_budgets, [&](const auto& kv) { return now - kv.second.at >= refillMs; });
        m_budgetsPrunedAt = now;
    }
    auto it = m_budgets.try_emplace(c->user.id, Budget{m_cfg.msgBurst, now}).first;
    Budget& b = it->second;
    b.tokens = std::min(m_cfg.msgBurst, b.tokens + static_cast<double>(now - b.at) * m_cfg.msgRatePerSec / 1000.0);
    b.at = now;
    if (b.tokens < 1) {
        sendError(c, "操作太频繁，请稍后再试");
        return false;
    }
    b.tokens -= 1;
    return true;
}

App::Attempt::Attempt(App& app, std::string acct, std::string addr) :
    m_app(app),
    m_inFlight(app.m_checksInFlight),
    m_acct(std::move(acct)),
    m_addr(std::move(addr))
{
    const auto now = nowMs();
    m_app.m_authFails.hit(m_acct, now);
    m_app.m_addrFails.hit(m_addr, now);
    ++(*m_inFlight)[m_acct];
    ++(*m_inFlight)[m_addr];
}

App::Attempt::~Attempt()
{
    for (const auto* key : {&m_acct, &m_addr})
        if (auto it = m_inFlight->find(*key); it != m_inFlight->end() && --it->second <= 0)
            m_inFlight->erase(it);
}

void App::Attempt::succeeded()
{
    m_app.m_authFails.reset(m_acct);
    m_app.m_addrFails.refund(m_addr);
}

std::optional<HttpReply> App::attemptRefused(const std::string& acct, const std::string& addr)
{
    const auto now = nowMs();
    const auto running = [this](const std::string& key) {
        auto it = m_checksInFlight->find(key);
        return it == m_checksInFlight->end() ? 0 : it->second;
    };
    const HttpReply tooMany{429, "application/json", R"({"error":"尝试次数过多，请稍后再试"})"};
    if (m_authFails.blocked(acct, now) || m_addrFails.blocked(addr, now))
        return tooMany;
    if (running(acct) >= m_cfg.maxChecksPerAccount || running(addr) >= m_cfg.maxChecksPerAddress) {
        // A guess sent beside others still counts against the account it aims at, though it is
        // never checked; the address pays only for checks, so its other users can still log in.
        m_authFails.hit(acct, now);
        return tooMany;
    }
    return std::nullopt;
}

// A token's age is its lifetime less what is left of it.
std::optional<HttpReply> App::staleLoginRefused(const Request& r)
{
    const auto now = nowMs();
    const auto expires = m_store.tokenExpiresAt(r.tokenHash, now);
    if (expires && now - (*expires - m_cfg.tokenLifetimeMs) <= m_cfg.recentLoginMs)
        return std::nullopt;
    return HttpReply{403, "application/json", R"({"error":"请重新登录后再试"})"};
}

std::optional<UserRec> App::userFromToken(const json::object& b, HttpReply& err, std::string* hashOut)
{
    auto token = jsonString(b, "token");
    std::optional<std::string> uid;
    std::string h;
    if (token && !token->empty()) {
        h = tokenHash(*token);
        uid = m_store.userForToken(h, nowMs());
    }
    std::optional<UserRec> u;
    if (uid)
        u = m_store.userById(*uid);
    if (!u) {
        err = {401, "application/json", R"({"error":"登录已失效，请重新登录"})"};
        return std::nullopt;
    }
    if (u->banned) {
        err = {403, "application/json", R"({"error":"账号已被封禁"})"};
        return std::nullopt;
    }
    if (hashOut)
        *hashOut = h;
    return u;
}

}  // namespace hsrv
