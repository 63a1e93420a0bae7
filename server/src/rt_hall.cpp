// Real time, the hall: announcements and clearing; and the administrator's commands, which
// reach the server through the control socket.
#include "app.h"

#include "json_forms.h"
#include "log.h"
#include "util.h"

#include <boost/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace hsrv {

namespace json = boost::json;

void App::onAnnounce(const ConnPtr& c, const json::object& m)
{
    if (!adminOrRefuse(c, "只有管理员可以发布公告"))
        return;
    std::string text = trim(jsonString(m, "content").value_or(""));
    if (text.empty())
        return sendError(c, "公告不能为空");
    if (utf8Length(text) > m_cfg.maxAnnouncementChars)
        return sendError(c, "公告不能超过" + std::to_string(m_cfg.maxAnnouncementChars) + "个字符");
    m_store.setMeta("announcement", text);
    logLine(LogLevel::Info, "admin cmd=announce user=" + logField(c->user.id));
    auto e = event("announcement-update");
    e["announcement"] = text;
    m_hub.toAll(std::make_shared<const std::string>(json::serialize(e)));
}

void App::onClearHall(const ConnPtr& c, const json::object&)
{
    if (!adminOrRefuse(c, "只有管理员可以清空大厅"))
        return;
    m_store.clearHall();
    logLine(LogLevel::Info, "admin cmd=clear-hall user=" + logField(c->user.id));
    m_hub.toAll(std::make_shared<const std::string>(json::serialize(event("hall-cleared"))));
}

std::string App::admin(const std::vector<std::string>& args, const std::string& pwHash)
{
    const std::string cmd = args.empty() ? std::string() : args[0];
    try {
        std::string out = runAdminCommand(args, pwHash);
        logLine(LogLevel::Info, "admin cmd=" + logField(cmd) + " ok");
        return out;
    } catch (const std::exception& e) {
        logLine(LogLevel::Info, "admin cmd=" + logField(cmd) + " refused reason=" + logField(e.what()));
        throw;
    }
}

std::string App::runAdminCommand(const std::vector<std::string>& args, const std::string& pwHash)
{
    auto need = [&](std::size_t n, const char* usage) {
        if (args.size() < n)
            throw std::runtime_error(std::string("usage: ") + usage);
    };
    auto userNamed = [&](const std::string& name) {
        auto u = m_store.userByName(name);
        if (!u)
            throw std::runtime_error("no such user: " + name);
        return *u;
    };
    auto checkRole = [](const std::string& r) {
        if (r != "admin" && r != "bot" && r != "user")
            throw std::runtime_error("role must be admin, bot or user");
    };
    if (args.empty())
        throw std::runtime_error("missing admin command");
    const std::string& cmd = args[0];

    if (cmd == "create-user") {
        need(2, "create-user NAME [ROLE]  (password on standard input)");
        std::string name = trim(args[1]);
        if (checkName(name, "用户名"))
            throw std::runtime_error("invalid user name");
        std::string role = args.size() > 2 ? args[2] : "user";
        checkRole(role);
        if (pwHash.empty())
            throw std::runtime_error("missing password");
        UserRec u;
        u.id = randomId('u', 12);
        u.username = name;
        u.role = role;
        u.createdAt = nowMs();
        u.pwHash = pwHash;
        if (!m_store.createUser(u))
            throw std::runtime_error("user name taken: " + name);
        return "created user " + name + " (" + u.id + ", " + role + ")";
    }
    if (cmd == "set-role") {
        need(3, "set-role NAME admin|bot|user");
        checkRole(args[2]);
        auto u = userNamed(args[1]);
        m_store.setRole(u.id, args[2]);
        m_hub.linkOp(u.id, {LinkOp::Kind::Hello, {}, {}, {}});
        return "role of " + u.username + " is now " + args[2];
    }
    if (cmd == "ban" || cmd == "unban") {
        need(2, "ban|unban NAME");
        auto u = userNamed(args[1]);
        m_store.setBanned(u.id, cmd == "ban");
        if (cmd == "ban")
            endSessions(u.id, "banned", "账号已被封禁");
        return u.username + (cmd == "ban" ? " banned" : " unbanned");
    }
    if (cmd == "kick") {
        need(2, "kick NAME");
        auto u = userNamed(args[1]);
        endSessions(u.id, "kicked", "你已被管理员移出服务器");
        return u.username + " kicked";
    }
    if (cmd == "create-group") {
        need(3, "create-group NAME OWNER [MEMBER...]");
        std::string name = trim(args[1]);
        if (checkName(name, "群名称"))
            throw std::runtime_error("invalid group name");
        auto owner = userNamed(args[2]);
        std::vector<std::string> ids{owner.id};
        for (std::size_t i = 3; i < args.size(); ++i) {
            auto u = userNamed(args[i]);
            if (std::find(ids.begin(), ids.end(), u.id) == ids.end())
                ids.push_back(u.id);
        }
        GroupRec g;
        g.id = randomId('g', 12);
        g.name = name;
        g.owner = owner.id;
        g.createdAt = nowMs();
        m_store.createGroup(g, ids);
        auto fresh = m_store.group(g.id);
        auto e = event("group-created");
        e["group"] = groupJson(*fresh);
        m_hub.toUsers(ids, std::make_shared<const std::string>(json::serialize(e)));
        return "created group " + name + " (" + g.id + ")";
    }
    if (cmd == "rename-hall") {
        need(2, "rename-hall NAME");
        std::string name = trim(args[1]);
        if (checkName(name, "名称"))
            throw std::runtime_error("invalid hall name");
        m_store.setMeta("hall_name", name);
        auto e = event("hall-renamed");
        e["hallName"] = name;
        m_hub.toAll(std::make_shared<const std::string>(json::serialize(e)));
        return "hall renamed to " + name;
    }
    if (cmd == "set-join-policy") {
        need(3, "set-join-policy GROUP-ID auto|approve");
        if (args[2] != "auto" && args[2] != "approve")
            throw std::runtime_error("policy must be auto or approve");
        if (!m_store.group(args[1]))
            throw std::runtime_error("no such group: " + args[1]);
        m_store.setJoinPolicy(args[1], args[2]);
        return "join policy of " + args[1] + " is now " + args[2];
    }
    if (cmd == "approve" || cmd == "reject") {
        need(2, "approve|reject APPLICATION-ID");
        auto a = m_store.apply(args[1]);
        if (!a || a->status != "pending")
            throw std::runtime_error("no pending application " + args[1]);
        if (cmd == "approve") {
            auto g = m_store.group(a->gid);
            if (!g)
                throw std::runtime_error("the group no longer exists");
            if (g->members.size() >= m_cfg.maxGroupMembers)
                throw std::runtime_error("the group is full");
            if (!acceptApply(*a))
                throw std::runtime_error("no pending application " + args[1]);
        } else if (!rejectApply(*a)) {
            throw std::runtime_error("no pending application " + args[1]);
        }
        return "application " + a->id + (cmd == "approve" ? " approved" : " rejected");
    }
    if (cmd == "list-users") {
        std::string out;
        for (const auto& u : m_store.listUsers())
            out += u.id + "\t" + u.username + "\t" + u.role + (u.banned ? "\tbanned" : "") + "\n";
        return out;
    }
    if (cmd == "list-groups") {
        std::string out;
        for (const auto& g : m_store.listGroups())
            out += g.id + "\t" + g.name + "\towner=" + g.ownerName + "\tmembers=" + std::to_string(g.members.size())
                + "\tpolicy=" + g.joinPolicy + "\n";
        return out;
    }
    if (cmd == "list-applications") {
        std::string out;
        for (const auto& a : m_store.pendingApplies())
            out += a.id + "\t" + a.groupName + " (" + a.gid + ")\tfrom " + a.fromName + "\n";
        return out;
    }
    throw std::runtime_error("unknown admin command: " + cmd);
}

}  // namespace hsrv
