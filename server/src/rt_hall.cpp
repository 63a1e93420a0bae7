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
namespace asio = boost::asio;

asio::awaitable<void> App::onAnnounce(const ConnPtr& c, const json::object& m)
{
    if (!adminOrRefuse(c, "只有管理员可以发布公告"))
        co_return;
    std::string text = trim(jsonString(m, "content").value_or(""));
    // Blank text is refused after trimming, so this command can replace an announcement but can't
    // take it down.
    if (text.empty())
        co_return sendError(c, "公告不能为空");
    // Measured with utf8Length because text.size() would count bytes, and most Chinese characters
    // take three in UTF-8.
    if (utf8Length(text) > m_cfg.maxAnnouncementChars)
        co_return sendError(c, "公告不能超过" + std::to_string(m_cfg.maxAnnouncementChars) + "个字符");
    // Stored before the broadcast, so a failing store call throws here and no client shows an
    // announcement that wasn't kept.
    const auto job = [text](Store& s) { s.setMeta("announcement", text); };
    co_await db(job);
    logLine(LogLevel::Info, "admin cmd=announce user=" + logField(c->user.id));
    auto e = event("announcement-update");
    e["announcement"] = text;
    m_hub.toAll(std::make_shared<const std::string>(json::serialize(e)));
}

asio::awaitable<void> App::onClearHall(const ConnPtr& c, const json::object&)
{
    if (!adminOrRefuse(c, "只有管理员可以清空大厅"))
        co_return;
    // The time is fixed when the job is built, not when the store gets round to it, so a wait in
    // between doesn't move the point of clearing.
    const auto job = [at = nowMs()](Store& s) { s.clearHall(at); };
    co_await db(job);
    logLine(LogLevel::Info, "admin cmd=clear-hall user=" + logField(c->user.id));
    m_hub.toAll(std::make_shared<const std::string>(json::serialize(event("hall-cleared"))));
}

// Wraps runAdminCommand so that success and refusal each leave one log line. The log names the
// command and, on refusal, the reason; the remaining arguments are not written out as such.
asio::awaitable<std::string> App::admin(const std::vector<std::string>& args, const std::string& pwHash)
{
    // With no arguments the name stays empty for the log, and runAdminCommand does the refusing.
    const std::string cmd = args.empty() ? std::string() : args[0];
    std::string out, refusal;
    try {
        out = co_await runAdminCommand(args, pwHash);
    } catch (const std::exception& e) {
        // Keeps just the text. Whatever std::exception was thrown, from the command or from the
        // store, the caller gets a runtime_error with the same message.
        refusal = e.what();
    }
    if (!refusal.empty()) {
        logLine(LogLevel::Info, "admin cmd=" + logField(cmd) + " refused reason=" + logField(refusal));
        throw std::runtime_error(refusal);
    }
    logLine(LogLevel::Info, "admin cmd=" + logField(cmd) + " ok");
    co_return out;
}

// Runs the branch that matches args[0]. Success returns the text for the administrator; refusals
// are thrown as runtime_error and reach the caller through admin. Arguments are checked before
// anything is written, so a refused command line changes nothing.
asio::awaitable<std::string> App::runAdminCommand(const std::vector<std::string>& args, const std::string& pwHash)
{
    // n counts the command word too: need(3, ...) asks for two arguments after it. Surplus
    // arguments are not refused here.
    auto need = [&](std::size_t n, const char* usage) {
        if (args.size() < n)
            throw std::runtime_error(std::string("usage: ") + usage);
    };
    // Names in the arguments, looked up in one store call; throws naming the first unknown one.
    auto usersNamed = [&](const std::vector<std::string>& names) -> asio::awaitable<std::vector<UserRec>> {
        // Gives one entry per name, empty for an unknown one, so that index i in the result still
        // matches names[i] when the error is worded.
        const auto job = [names](Store& s) {
            std::vector<std::optional<UserRec>> out;
            for (const auto& n : names)
                out.push_back(s.userByName(n));
            return out;
        };
        auto found = co_await dbRead(job);
        std::vector<UserRec> users;
        // Keeps the order and any repeats of the input, which lets callers take found[0] as the
        // first name given.
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!found[i])
                throw std::runtime_error("no such user: " + names[i]);
            users.push_back(std::move(*found[i]));
        }
        co_return users;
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
        // The hash comes in beside the arguments, never among them, so the password has no place
        // on the command line or in the log.
        if (pwHash.empty())
            throw std::runtime_error("missing password");
        UserRec u;
        u.id = randomId('u', 12);
        u.username = name;
        u.role = role;
        u.createdAt = nowMs();
        u.pwHash = pwHash;
        const auto job = [u](Store& s) { return s.createUser(u); };
        // A false result is taken to mean that the name is in use. The store decides this during
        // the insert, so there is no separate lookup that another creation could slip past.
        if (!co_await db(job))
            throw std::runtime_error("user name taken: " + name);
        co_return "created user " + name + " (" + u.id + ", " + role + ")";
    }
    if (cmd == "set-role") {
        need(3, "set-role NAME admin|bot|user");
        checkRole(args[2]);
        // Held in a local because usersNamed takes the list by reference and reads it again after
        // its store call.
        const std::vector<std::string> names{args[1]};
        const auto found = co_await usersNamed(names);
        const auto& u = found[0];
        const auto job = [id = u.id, role = args[2]](Store& s) { s.setRole(id, role); };
        co_await db(job);
        // Pushed to the user's links only after the role is stored, so a store read made in
        // response finds the new role.
        m_hub.linkOp(u.id, {LinkOp::Kind::Hello, {}, {}, {}});
        co_return "role of " + u.username + " is now " + args[2];
    }
    if (cmd == "ban" || cmd == "unban") {
        need(2, "ban|unban NAME");
        const std::vector<std::string> names{args[1]};
        const auto found = co_await usersNamed(names);
        const auto& u = found[0];
        // One job serves both commands: the flag is true for "ban" and false for "unban".
        const auto job = [id = u.id, ban = cmd == "ban"](Store& s) { s.setBanned(id, ban); };
        co_await db(job);
        const std::string type = "banned", text = "账号已被封禁";
        // Only a ban ends sessions, and only after the flag is stored, so the account is already
        // marked when its links drop. Lifting a ban has nothing to end.
        if (cmd == "ban")
            co_await endSessions(u.id, type, text);
        co_return u.username + (cmd == "ban" ? " banned" : " unbanned");
    }
    if (cmd == "kick") {
        need(2, "kick NAME");
        const std::vector<std::string> names{args[1]};
        const auto found = co_await usersNamed(names);
        const auto& u = found[0];
        // Unlike a ban, this sets no flag on the account; it only ends the current sessions.
        const std::string type = "kicked", text = "你已被管理员移出服务器";
        co_await endSessions(u.id, type, text);
        co_return u.username + " kicked";
    }
    if (cmd == "create-group") {
        need(3, "create-group NAME OWNER [MEMBER...]");
        std::string name = trim(args[1]);
        if (checkName(name, "群名称"))
            throw std::runtime_error("invalid group name");
        // Owner and members are looked up together, so one unknown name refuses the command before
        // a group exists. need(3) guarantees at least one entry, which makes named[0] valid.
        const std::vector<std::string> names(args.begin() + 2, args.end());
        const auto named = co_await usersNamed(names);
        const auto& owner = named[0];
        std::vector<std::string> ids;
        // The owner goes in first and counts as a member; repeated names collapse. Owner ann with
        // members bob and ann gives the ids of ann and bob.
        for (const auto& u : named)
            if (std::find(ids.begin(), ids.end(), u.id) == ids.end())
                ids.push_back(u.id);
        GroupRec g;
        g.id = randomId('g', 12);
        g.name = name;
        g.owner = owner.id;
        g.createdAt = nowMs();
        // The event is built from the record read back, since g itself has no member list filled
        // in here.
        const auto job = [g, ids](Store& s) {
            s.createGroup(g, ids);
            return s.group(g.id);
        };
        auto fresh = co_await db(job);
        auto e = event("group-created");
        e["group"] = groupJson(*fresh);
        m_hub.toUsers(ids, std::make_shared<const std::string>(json::serialize(e)));
        co_return "created group " + name + " (" + g.id + ")";
    }
    if (cmd == "rename-hall") {
        need(2, "rename-hall NAME");
        std::string name = trim(args[1]);
        if (checkName(name, "名称"))
            throw std::runtime_error("invalid hall name");
        const auto job = [name](Store& s) { s.setMeta("hall_name", name); };
        co_await db(job);
        auto e = event("hall-renamed");
        e["hallName"] = name;
        m_hub.toAll(std::make_shared<const std::string>(json::serialize(e)));
        co_return "hall renamed to " + name;
    }
    if (cmd == "set-join-policy") {
        need(3, "set-join-policy GROUP-ID auto|approve");
        // The spelling matters: onGroupApply compares the stored policy with "auto", and anything
        // else leaves applications waiting for an answer.
        if (args[2] != "auto" && args[2] != "approve")
            throw std::runtime_error("policy must be auto or approve");
        // Returns false without writing for an unknown group, so a mistyped id is reported instead
        // of passing as success.
        const auto job = [gid = args[1], policy = args[2]](Store& s) {
            if (!s.group(gid))
                return false;
            s.setJoinPolicy(gid, policy);
            return true;
        };
        const bool found = co_await db(job);
        if (!found)
            throw std::runtime_error("no such group: " + args[1]);
        co_return "join policy of " + args[1] + " is now " + args[2];
    }
    if (cmd == "approve" || cmd == "reject") {
        need(2, "approve|reject APPLICATION-ID");
        // Same lookup as in onGroupApplyRespond, but without an ownership test: the administrator
        // may answer for any group.
        const auto job = [id = args[1]](Store& s) {
            auto apply = s.apply(id);
            return std::make_pair(apply, apply ? s.group(apply->gid) : std::nullopt);
        };
        auto [a, g] = co_await db(job);
        if (!a || a->status != "pending")
            throw std::runtime_error("no pending application " + args[1]);
        // Only approval needs the group; a leftover application can still be rejected after its
        // group is gone.
        if (cmd == "approve") {
            if (!g)
                throw std::runtime_error("the group no longer exists");
            const auto outcome = co_await acceptApply(*a);
            if (outcome == Store::JoinOutcome::Full)
                throw std::runtime_error("the group is full");
            // The status was pending when read above, so this means that another answer settled it
            // in between.
            if (outcome == Store::JoinOutcome::NotPending)
                throw std::runtime_error("no pending application " + args[1]);
        } else if (!co_await rejectApply(*a)) {
            throw std::runtime_error("no pending application " + args[1]);
        }
        co_return "application " + a->id + (cmd == "approve" ? " approved" : " rejected");
    }
    if (cmd == "list-users") {
        std::string out;
        const auto job = [](Store& s) { return s.listUsers(); };
        const auto rows = co_await dbRead(job);
        // Tab-separated, one user per line. The fourth column appears only for banned accounts, so
        // a script can't count on its being there.
        for (const auto& u : rows)
            out += u.id + "\t" + u.username + "\t" + u.role + (u.banned ? "\tbanned" : "") + "\n";
        co_return out;
    }
    if (cmd == "list-groups") {
        std::string out;
        const auto job = [](Store& s) { return s.listGroups(); };
        const auto rows = co_await dbRead(job);
        for (const auto& g : rows)
            out += g.id + "\t" + g.name + "\towner=" + g.ownerName + "\tmembers=" + std::to_string(g.members.size())
                + "\tpolicy=" + g.joinPolicy + "\n";
        co_return out;
    }
    if (cmd == "list-applications") {
        std::string out;
        const auto job = [](Store& s) { return s.pendingApplies(); };
        const auto rows = co_await dbRead(job);
        // The leading id is what approve and reject take as their argument.
        for (const auto& a : rows)
            out += a.id + "\t" + a.groupName + " (" + a.gid + ")\tfrom " + a.fromName + "\n";
        co_return out;
    }
    // Reached only when no branch matched, because each one above returns or throws.
    throw std::runtime_error("unknown admin command: " + cmd);
}

}  // namespace hsrv
