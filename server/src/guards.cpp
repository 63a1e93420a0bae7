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

bool App::adminOrRefuse(const ConnPtr& c, const char* refusal)
{
    if (c->user.role == "admin")
        return true;
    sendError(c, refusal);
    return false;
}

// Token bucket per link: many commands fan out to everyone (a like resends the whole feed),
// so a flood gets an error instead of filling everyone's queue.
bool App::withinBudget(const ConnPtr& c)
{
    const auto now = nowMs();
    c->sendBudget = std::min(m_cfg.msgBurst, c->sendBudget + (now - c->budgetAt) * m_cfg.msgRatePerSec / 1000.0);
    c->budgetAt = now;
    if (c->sendBudget < 1) {
        sendError(c, "操作太频繁，请稍后再试");
        return false;
    }
    c->sendBudget -= 1;
    return true;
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
