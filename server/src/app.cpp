#include "app.h"

#include "util.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hsrv {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const char* kDefaultHallName = "公共大厅";

HttpReply jsonReply(int status, const json::object& o)
{
    return {status, "application/json", json::serialize(o)};
}

HttpReply fail(int status, const std::string& text)
{
    json::object o;
    o["error"] = text;
    return jsonReply(status, o);
}

HttpReply okReply()
{
    json::object o;
    o["ok"] = true;
    return jsonReply(200, o);
}

std::string str(const json::object& o, std::string_view key)
{
    return jsonString(o, key).value_or(std::string());
}

json::array strArray(const std::vector<std::string>& v)
{
    json::array a;
    for (const auto& s : v)
        a.emplace_back(s);
    return a;
}

std::string uriComponent(std::string_view s)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Picture formats accepted for moments, told by their first bytes.
const char* imageExtension(const std::string& b)
{
    auto starts = [&](std::string_view magic) {
        return b.size() >= magic.size() && std::string_view(b).substr(0, magic.size()) == magic;
    };
    if (starts("\x89PNG\r\n\x1a\n"))
        return "png";
    if (starts("\xFF\xD8\xFF"))
        return "jpg";
    if (starts("GIF87a") || starts("GIF89a"))
        return "gif";
    if (b.size() >= 12 && starts("RIFF") && b.compare(8, 4, "WEBP") == 0)
        return "webp";
    return nullptr;
}

bool isUploadName(std::string_view n)
{
    auto dot = n.find('.');
    if (dot == std::string_view::npos || dot < 8 || dot > 64)
        return false;
    for (std::size_t i = 0; i < dot; ++i)
        if (!((n[i] >= 'a' && n[i] <= 'z') || (n[i] >= '2' && n[i] <= '7')))
            return false;
    auto ext = n.substr(dot + 1);
    return ext == "png" || ext == "jpg" || ext == "gif" || ext == "webp";
}

}  // namespace

// ---------------------------------------------------------------- JSON forms

json::object userJson(const UserRec& u, bool self)
{
    json::object o;
    o["id"] = u.id;
    o["username"] = u.username;
    if (!u.avatar.empty())
        o["avatar"] = u.avatar;
    o["role"] = u.role;
    o["banned"] = u.banned;
    o["createdAt"] = u.createdAt;
    if (self)
        o["totpEnabled"] = u.totpEnabled;
    return o;
}

json::object messageJson(const MessageRec& m, bool withType)
{
    json::object o;
    if (withType)
        o["type"] = m.kind;
    o["id"] = m.id;
    o["from"] = m.fromId;
    o["fromName"] = m.fromName;
    if (!m.fromAvatar.empty())
        o["fromAvatar"] = m.fromAvatar;
    o["fromRole"] = m.fromRole;
    o["content"] = m.content;
    if (!m.images.empty())
        o["images"] = strArray(m.images);
    o["time"] = m.time;
    if (m.kind == "dm")
        o["to"] = m.toId;
    if (m.kind == "group")
        o["gid"] = m.gid;
    return o;
}

json::object groupJson(const GroupRec& g)
{
    json::object o;
    o["id"] = g.id;
    o["name"] = g.name;
    o["owner"] = g.owner;
    json::array ids, names, avatars;
    for (const auto& m : g.members) {
        ids.emplace_back(m.id);
        names.emplace_back(m.name);
        avatars.emplace_back(m.avatar);
    }
    o["members"] = std::move(ids);
    o["memberNames"] = std::move(names);
    o["memberAvatars"] = std::move(avatars);
    if (!g.avatar.empty())
        o["avatar"] = g.avatar;
    o["createdAt"] = g.createdAt;
    return o;
}

json::object momentJson(const MomentRec& m)
{
    json::object o;
    o["id"] = m.id;
    o["author"] = m.author;
    o["authorName"] = m.authorName;
    if (!m.authorAvatar.empty())
        o["authorAvatar"] = m.authorAvatar;
    o["text"] = m.text;
    o["images"] = strArray(m.images);
    o["time"] = m.time;
    o["likes"] = strArray(m.likes);
    json::array comments;
    for (const auto& c : m.comments) {
        json::object co;
        co["author"] = c.author;
        co["authorName"] = c.authorName;
        co["text"] = c.text;
        co["time"] = c.time;
        comments.emplace_back(std::move(co));
    }
    o["comments"] = std::move(comments);
    return o;
}

namespace {

json::object friendRequestJson(const FriendRequestRec& r)
{
    json::object o;
    o["id"] = r.id;
    o["from"] = r.fromId;
    o["fromName"] = r.fromName;
    if (!r.fromAvatar.empty())
        o["fromAvatar"] = r.fromAvatar;
    o["time"] = r.time;
    return o;
}

json::object applyJson(const ApplyRec& a)
{
    json::object o;
    o["id"] = a.id;
    o["gid"] = a.gid;
    o["groupName"] = a.groupName;
    o["from"] = a.fromId;
    o["fromName"] = a.fromName;
    if (!a.fromAvatar.empty())
        o["fromAvatar"] = a.fromAvatar;
    o["time"] = a.time;
    o["status"] = a.status;
    return o;
}

json::object event(const char* type)
{
    json::object o;
    o["type"] = type;
    return o;
}

}  // namespace

// ---------------------------------------------------------------- rate limiter

bool RateLimiter::blocked(const std::string& key, std::int64_t now)
{
    auto it = m_hits.find(key);
    if (it == m_hits.end())
        return false;
    if (now - it->second.start >= m_windowMs) {
        m_hits.erase(it);
        return false;
    }
    return it->second.count >= m_limit;
}

void RateLimiter::hit(const std::string& key, std::int64_t now)
{
    if (m_hits.size() > 100000) {
        for (auto it = m_hits.begin(); it != m_hits.end();)
            it = now - it->second.start >= m_windowMs ? m_hits.erase(it) : std::next(it);
    }
    auto& e = m_hits[key];
    if (e.count == 0 || now - e.start >= m_windowMs)
        e = {now, 0};
    ++e.count;
}

// ---------------------------------------------------------------- App

App::App(Config cfg, Store& store, Hub& hub, asio::any_io_executor io, asio::any_io_executor workers) :
    m_cfg(std::move(cfg)),
    m_store(store),
    m_hub(hub),
    m_io(std::move(io)),
    m_workers(std::move(workers)),
    m_box(m_cfg.dataDir + "/secret.key"),
    m_authFails(m_cfg.authFailLimit, m_cfg.rateWindowSec),
    m_addrFails(m_cfg.addrFailLimit, m_cfg.rateWindowSec),
    m_registers(m_cfg.registerLimit, m_cfg.rateWindowSec),
    m_posts(m_cfg.postLimit, 600)
{
    if (auto v = m_store.meta("max_online"))
        m_maxOnline = std::atoll(v->c_str());
    fs::create_directories(m_cfg.dataDir + "/uploads");
}

std::string App::hallName()
{
    return m_store.meta("hall_name").value_or(kDefaultHallName);
}

std::optional<std::string> App::checkName(const std::string& name) const
{
    if (name.empty())
        return "名称不能为空";
    if (utf8Length(name) > m_cfg.maxNameChars)
        return "名称不能超过" + std::to_string(m_cfg.maxNameChars) + "个字符";
    if (hasControlChars(name, false))
        return "名称包含无效字符";
    return std::nullopt;
}

std::string App::issueToken(const std::string& userId)
{
    std::string token = newToken();
    m_store.addToken(tokenHash(token), userId, nowMs() + m_cfg.tokenLifetimeMs);
    return token;
}

HttpReply App::loginReply(const UserRec& u)
{
    json::object o;
    o["token"] = issueToken(u.id);
    o["user"] = userJson(u, true);
    return jsonReply(200, o);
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
        err = fail(401, "登录已失效，请重新登录");
        return std::nullopt;
    }
    if (u->banned) {
        err = fail(403, "账号已被封禁");
        return std::nullopt;
    }
    if (hashOut)
        *hashOut = h;
    return u;
}

asio::awaitable<HttpReply> App::http(const std::string& method, const std::string& target, const std::string& body,
                                     const std::string& remote)
{
    std::string_view path = target;
    std::string_view query;
    if (auto q = path.find('?'); q != std::string_view::npos) {
        query = path.substr(q + 1);
        path = path.substr(0, q);
    }
    try {
        if (path.starts_with("/uploads/")) {
            if (method != "GET" && method != "HEAD")
                co_return fail(405, "请求方法不支持");
            co_return doUpload(path.substr(9));
        }
        if (path == "/api/search-groups") {
            if (method != "GET")
                co_return fail(405, "请求方法不支持");
            co_return doSearch(query);
        }
        static const std::vector<std::string_view> posts = {
            "/api/register",        "/api/login",       "/api/login-totp", "/api/logout",      "/api/change-password",
            "/api/change-username", "/api/moment-post", "/api/2fa/enable", "/api/2fa/confirm", "/api/2fa/disable"};
        if (std::find(posts.begin(), posts.end(), path) == posts.end())
            co_return fail(404, "接口不存在");
        if (method != "POST")
            co_return fail(405, "请求方法不支持");
        if (path != "/api/moment-post" && body.size() > 64 * 1024)
            co_return fail(413, "请求内容过大");

        boost::system::error_code ec;
        json::value v = json::parse(body, ec);
        if (ec || !v.is_object())
            co_return fail(400, "请求格式错误");
        const json::object& b = v.get_object();

        if (path == "/api/register")
            co_return co_await doRegister(b, remote);
        if (path == "/api/login")
            co_return co_await doLogin(b, remote);
        if (path == "/api/login-totp")
            co_return doLoginTotp(b, remote);
        if (path == "/api/logout")
            co_return doLogout(b);
        if (path == "/api/change-password")
            co_return co_await doChangePassword(b, remote);
        if (path == "/api/change-username")
            co_return doChangeUsername(b);
        if (path == "/api/moment-post")
            co_return doMomentPost(b);
        if (path == "/api/2fa/enable")
            co_return do2faEnable(b);
        if (path == "/api/2fa/confirm")
            co_return do2faConfirm(b, remote, false);
        co_return do2faConfirm(b, remote, true);
    } catch (const std::exception&) {
        co_return fail(500, "服务器内部错误，请稍后重试");
    }
}

namespace {
// Runs slow work (password hashing) on the worker pool and resumes on the caller's executor.
// Arguments are references/pointers on purpose: by-value arguments of a coroutine awaited in
// the same expression are destroyed twice by GCC 12.
template <typename F> asio::awaitable<std::invoke_result_t<F>> offload(const asio::any_io_executor& pool, const F* f)
{
    using R = std::invoke_result_t<F>;
    auto home = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        [pool, home](auto handler, const F* work) {
            asio::post(pool, [handler = std::move(handler), work, home]() mutable {
                std::exception_ptr ep;
                R result{};
                try {
                    result = (*work)();
                } catch (...) {
                    ep = std::current_exception();
                }
                asio::post(home, [handler = std::move(handler), ep, result = std::move(result)]() mutable {
                    std::move(handler)(ep, std::move(result));
                });
            });
        },
        asio::use_awaitable, f);
}
}  // namespace

asio::awaitable<HttpReply> App::doRegister(const json::object& b, const std::string& remote)
{
    std::string name = trim(str(b, "username"));
    std::string pw = str(b, "password");
    std::string pw2 = str(b, "password2");
    const auto now = nowMs();
    if (name.empty())
        co_return fail(400, "请输入用户名");
    if (utf8Length(name) > m_cfg.maxNameChars)
        co_return fail(400, "用户名不能超过20个字符");
    if (hasControlChars(name, false))
        co_return fail(400, "用户名包含无效字符");
    if (pw.size() < 6)
        co_return fail(400, "密码至少需要6位");
    if (pw.size() > 128)
        co_return fail(400, "密码不能超过128位");
    if (pw != pw2)
        co_return fail(400, "两次输入的密码不一致");
    if (m_registers.blocked("reg:" + remote, now))
        co_return fail(429, "注册过于频繁，请稍后再试");
    if (m_store.userByName(name))
        co_return fail(409, "用户名已被占用");
    m_registers.hit("reg:" + remote, now);

    UserRec u;
    u.id = randomId('u', 12);
    u.username = name;
    u.createdAt = now;
    const auto job = [&pw] { return hashPassword(pw); };
    u.pwHash = co_await offload(m_workers, &job);
    if (!m_store.createUser(u))
        co_return fail(409, "用户名已被占用");
    co_return loginReply(u);
}

asio::awaitable<HttpReply> App::doLogin(const json::object& b, const std::string& remote)
{
    std::string name = trim(str(b, "username"));
    std::string pw = str(b, "password");
    if (name.empty() || pw.empty())
        co_return fail(400, "请输入用户名和密码");
    const auto now = nowMs();
    auto u = m_store.userByName(name);
    const std::string acct = "acct:" + (u ? u->id : name);
    const std::string addr = "addr:" + remote;
    if (m_authFails.blocked(acct, now) || m_addrFails.blocked(addr, now))
        co_return fail(429, "尝试次数过多，请稍后再试");
    bool ok = false;
    if (u && pw.size() <= 1024) {
        const std::string hash = u->pwHash;
        const auto job = [&hash, &pw] { return verifyPassword(hash, pw); };
        ok = co_await offload(m_workers, &job);
    }
    if (!ok) {
        m_authFails.hit(acct, nowMs());
        m_addrFails.hit(addr, nowMs());
        co_return fail(401, "用户名或密码错误");
    }
    u = m_store.userById(u->id);  // may have changed while hashing
    if (!u)
        co_return fail(401, "用户名或密码错误");
    if (u->banned)
        co_return fail(403, "账号已被封禁");
    m_authFails.reset(acct);
    co_return loginReply(*u);
}

HttpReply App::doLoginTotp(const json::object& b, const std::string& remote)
{
    std::string name = trim(str(b, "username"));
    std::string code = trim(str(b, "code"));
    if (name.empty() || code.empty())
        return fail(400, "请输入用户名和验证码");
    const auto now = nowMs();
    auto u = m_store.userByName(name);
    const std::string acct = "acct:" + (u ? u->id : name);
    const std::string addr = "addr:" + remote;
    if (m_authFails.blocked(acct, now) || m_addrFails.blocked(addr, now))
        return fail(429, "尝试次数过多，请稍后再试");
    std::optional<std::int64_t> step;
    if (u && u->totpEnabled) {
        if (auto secret = m_box.open(u->totpSecret))
            step = totpAccept(*secret, code, now / 1000, u->totpLastStep);
    }
    // The store claims the step, so a login elsewhere with the same code loses the race.
    if (step && !m_store.setTotpLastStep(u->id, *step))
        step.reset();
    if (!step) {
        m_authFails.hit(acct, now);
        m_addrFails.hit(addr, now);
        return fail(401, "用户名或验证码错误");
    }
    if (u->banned)
        return fail(403, "账号已被封禁");
    m_authFails.reset(acct);
    return loginReply(*u);
}

HttpReply App::doLogout(const json::object& b)
{
    auto token = jsonString(b, "token");
    if (token && !token->empty()) {
        const std::string h = tokenHash(*token);
        if (auto uid = m_store.userForToken(h, nowMs())) {
            m_store.revokeToken(h);
            for (auto& c : m_hub.connsOf(*uid))
                if (c->tokenHash == h)
                    c->close();
        }
    }
    return okReply();
}

asio::awaitable<HttpReply> App::doChangePassword(const json::object& b, const std::string& remote)
{
    HttpReply err;
    std::string h;
    auto u = userFromToken(b, err, &h);
    if (!u)
        co_return err;
    std::string oldPw = str(b, "oldPassword"), pw = str(b, "newPassword"), pw2 = str(b, "newPassword2");
    if (pw.size() < 6)
        co_return fail(400, "新密码至少需要6位");
    if (pw.size() > 128)
        co_return fail(400, "新密码不能超过128位");
    if (pw != pw2)
        co_return fail(400, "两次输入的新密码不一致");
    const auto now = nowMs();
    const std::string acct = "acct:" + u->id, addr = "addr:" + remote;
    if (m_authFails.blocked(acct, now) || m_addrFails.blocked(addr, now))
        co_return fail(429, "尝试次数过多，请稍后再试");
    const std::string hash = u->pwHash;
    const auto verifyJob = [&hash, &oldPw] { return verifyPassword(hash, oldPw); };
    bool ok = false;
    if (oldPw.size() <= 1024)
        ok = co_await offload(m_workers, &verifyJob);
    if (!ok) {
        m_authFails.hit(acct, nowMs());
        m_addrFails.hit(addr, nowMs());
        co_return fail(400, "原密码错误");
    }
    const auto hashJob = [&pw] { return hashPassword(pw); };
    std::string newHash = co_await offload(m_workers, &hashJob);
    m_store.setPasswordHash(u->id, newHash);
    // Other logins end with the old password; this one stays.
    m_store.revokeUserTokens(u->id, h);
    for (auto& c : m_hub.connsOf(u->id))
        if (c->tokenHash != h)
            c->close();
    m_authFails.reset(acct);
    co_return okReply();
}

HttpReply App::doChangeUsername(const json::object& b)
{
    HttpReply err;
    auto u = userFromToken(b, err);
    if (!u)
        return err;
    std::string name = trim(str(b, "newUsername"));
    if (name.empty())
        return fail(400, "请输入新用户名");
    if (utf8Length(name) > m_cfg.maxNameChars)
        return fail(400, "用户名不能超过20个字符");
    if (hasControlChars(name, false))
        return fail(400, "用户名包含无效字符");
    if (!m_store.renameUser(u->id, name))
        return fail(409, "用户名已被占用");
    auto fresh = m_store.userById(u->id);
    refreshConns(u->id);
    for (const auto& f : m_store.friendsOf(u->id))
        sendFriendUpdate(f.id);
    for (const auto& gid : m_store.groupIdsOf(u->id))
        if (auto g = m_store.group(gid))
            sendMemberLists(*g, "");
    json::object o;
    o["ok"] = true;
    o["user"] = userJson(*fresh, true);
    return jsonReply(200, o);
}

HttpReply App::doMomentPost(const json::object& b)
{
    HttpReply err;
    auto u = userFromToken(b, err);
    if (!u)
        return err;
    const std::string postKey = "post:" + u->id;
    if (m_posts.blocked(postKey, nowMs()))
        return fail(429, "发布太频繁，请稍后再试");
    std::string text = trim(str(b, "text"));
    if (utf8Length(text) > m_cfg.maxMomentChars)
        return fail(400, "内容不能超过" + std::to_string(m_cfg.maxMomentChars) + "个字符");
    std::vector<std::string> decoded;
    if (auto it = b.find("images"); it != b.end() && !it->value().is_null()) {
        if (!it->value().is_array())
            return fail(400, "图片格式错误");
        const auto& arr = it->value().get_array();
        if (arr.size() > m_cfg.maxImages)
            return fail(400, "图片最多" + std::to_string(m_cfg.maxImages) + "张");
        for (const auto& e : arr) {
            if (!e.is_string())
                return fail(400, "图片格式错误");
            if (e.get_string().size() > m_cfg.maxImageBytes / 3 * 4 + 8)
                return fail(413, "图片过大");
            auto bytes = base64Decode(std::string_view(e.get_string()));
            if (!bytes)
                return fail(400, "图片格式错误");
            if (bytes->size() > m_cfg.maxImageBytes)
                return fail(413, "图片过大");
            if (!imageExtension(*bytes))
                return fail(400, "不支持的图片格式");
            decoded.push_back(std::move(*bytes));
        }
    }
    if (text.empty() && decoded.empty())
        return fail(400, "内容不能为空");

    MomentRec m;
    m.id = randomId('p', 16);
    m.author = u->id;
    m.text = text;
    m.time = nowMs();
    for (const auto& bytes : decoded) {
        std::string name = randomId('i', 24).substr(1) + "." + imageExtension(bytes);
        std::string path = m_cfg.dataDir + "/uploads/" + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail(500, "图片保存失败");
        bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ok = ::fsync(fd) == 0 && ok;
        ::close(fd);
        if (!ok)
            return fail(500, "图片保存失败");
        m.images.push_back("/uploads/" + name);
    }
    m_store.addMoment(m);
    m_posts.hit(postKey, nowMs());
    broadcastMoments();
    json::object o;
    o["ok"] = true;
    o["moment"] = momentJson(*m_store.moment(m.id));
    return jsonReply(200, o);
}

HttpReply App::do2faEnable(const json::object& b)
{
    HttpReply err;
    auto u = userFromToken(b, err);
    if (!u)
        return err;
    if (u->totpEnabled)
        return fail(400, "两步验证已开启");
    std::string raw(20, '\0');
    randombytes_buf(raw.data(), raw.size());
    m_store.setTotpPending(u->id, m_box.seal(raw));
    std::string secret = base32Encode(raw);
    sodium_memzero(raw.data(), raw.size());
    json::object o;
    o["ok"] = true;
    o["secret"] = secret;
    o["uri"] = "otpauth://totp/Halcyra:" + uriComponent(u->username) + "?secret=" + secret + "&issuer=Halcyra";
    return jsonReply(200, o);
}

HttpReply App::do2faConfirm(const json::object& b, const std::string& remote, bool disable)
{
    HttpReply err;
    auto u = userFromToken(b, err);
    if (!u)
        return err;
    std::string code = trim(str(b, "code"));
    if (code.empty())
        return fail(400, "请输入验证码");
    if (disable && !u->totpEnabled)
        return fail(400, "两步验证未开启");
    if (!disable && u->totpEnabled)
        return fail(400, "两步验证已开启");
    if (!disable && u->totpPending.empty())
        return fail(400, "请先开启两步验证");
    const auto now = nowMs();
    const std::string acct = "acct:" + u->id, addr = "addr:" + remote;
    if (m_authFails.blocked(acct, now) || m_addrFails.blocked(addr, now))
        return fail(429, "尝试次数过多，请稍后再试");
    auto secret = m_box.open(disable ? u->totpSecret : u->totpPending);
    std::optional<std::int64_t> step;
    if (secret)
        step = totpAccept(*secret, code, now / 1000, u->totpLastStep);
    if (step && !m_store.setTotp(u->id, disable ? std::string() : u->totpPending, !disable, *step))
        step.reset();
    if (!step) {
        m_authFails.hit(acct, now);
        m_addrFails.hit(addr, now);
        return fail(400, "验证码错误");
    }
    m_authFails.reset(acct);
    refreshConns(u->id);
    json::object o;
    o["ok"] = true;
    o["user"] = userJson(*m_store.userById(u->id), true);
    return jsonReply(200, o);
}

HttpReply App::doSearch(std::string_view query)
{
    std::string keyword;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.starts_with("keyword=")) {
            auto d = percentDecode(part.substr(8));
            if (!d || !validUtf8(*d)) {
                json::object o{{"ok", false}, {"error", "搜索关键词无效"}};
                return jsonReply(400, o);
            }
            keyword = *d;
        }
    }
    keyword = trim(keyword);
    if (keyword.empty()) {
        json::object o{{"ok", false}, {"error", "请输入搜索关键词"}};
        return jsonReply(400, o);
    }
    if (utf8Length(keyword) > 50) {
        json::object o{{"ok", false}, {"error", "搜索关键词过长"}};
        return jsonReply(400, o);
    }
    json::array groups;
    for (const auto& g : m_store.searchGroups(keyword, 50)) {
        json::object o;
        o["id"] = g.id;
        o["name"] = g.name;
        o["owner"] = g.owner;
        o["ownerName"] = g.ownerName;
        o["memberCount"] = g.memberCount;
        if (!g.avatar.empty())
            o["avatar"] = g.avatar;
        groups.emplace_back(std::move(o));
    }
    json::object o;
    o["ok"] = true;
    o["groups"] = std::move(groups);
    return jsonReply(200, o);
}

HttpReply App::doUpload(std::string_view name)
{
    if (!isUploadName(name))
        return fail(404, "文件不存在");
    std::ifstream in(m_cfg.dataDir + "/uploads/" + std::string(name), std::ios::binary);
    if (!in)
        return fail(404, "文件不存在");
    std::ostringstream ss;
    ss << in.rdbuf();
    auto ext = name.substr(name.find('.') + 1);
    std::string type = ext == "png" ? "image/png"
        : ext == "jpg"              ? "image/jpeg"
        : ext == "gif"              ? "image/gif"
                                    : "image/webp";
    return {200, type, ss.str()};
}

// ---------------------------------------------------------------- real time

void App::sendToConn(const ConnPtr& c, const json::object& ev)
{
    c->send(std::make_shared<const std::string>(json::serialize(ev)));
}

void App::sendTo(const std::string& uid, const json::object& ev)
{
    m_hub.toUser(uid, std::make_shared<const std::string>(json::serialize(ev)));
}

void App::sendError(const ConnPtr& c, const std::string& text)
{
    auto e = event("error");
    e["error"] = text;
    sendToConn(c, e);
}

void App::wsText(const ConnPtr& c, std::string_view text)
{
    if (text == "ping")
        return;
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object())
        return;  // garbage is dropped; the link stays
    const json::object& m = v.get_object();
    auto type = jsonString(m, "type");
    if (!type)
        return;
    try {
        if (*type == "auth")
            return onAuth(c, m);
        if (!c->authed)
            return sendError(c, "请先登录");
        if (c->user.banned)
            return;
        // Token bucket per link: many commands fan out to everyone (a like resends the whole
        // feed), so a flood gets an error instead of filling everyone's queue.
        const auto now = nowMs();
        c->sendBudget = std::min(m_cfg.msgBurst, c->sendBudget + (now - c->budgetAt) * m_cfg.msgRatePerSec / 1000.0);
        c->budgetAt = now;
        if (c->sendBudget < 1)
            return sendError(c, "操作太频繁，请稍后再试");
        c->sendBudget -= 1;
        const std::string& t = *type;
        if (t == "global" || t == "dm" || t == "group")
            return onChat(c, t, m);
        if (t == "recall")
            return onRecall(c, m);
        if (t == "friend-request")
            return onFriendRequest(c, m);
        if (t == "request-respond")
            return onRequestRespond(c, m);
        if (t == "group-apply")
            return onGroupApply(c, m);
        if (t == "group-rename")
            return onGroupRename(c, m);
        if (t == "group-leave")
            return onGroupLeave(c, m);
        if (t == "group-dissolve")
            return onGroupDissolve(c, m);
        if (t == "group-add-members")
            return onGroupAddMembers(c, m);
        if (t == "group-remove-member")
            return onGroupRemoveMember(c, m);
        if (t == "moment-like" || t == "moment-comment" || t == "moment-delete")
            return onMoment(c, t, m);
        if (t == "announce")
            return onAnnounce(c, m);
        if (t == "clear-hall")
            return onClearHall(c);
    } catch (const std::exception&) {
        sendError(c, "服务器内部错误，请稍后重试");
    }
}

void App::wsClosed(Conn* c)
{
    if (!c->authed)
        return;
    if (m_hub.detach(c))
        broadcastPresence();
}

void App::onAuth(const ConnPtr& c, const json::object& m)
{
    if (c->authed)
        return;
    auto token = jsonString(m, "token");
    std::optional<UserRec> u;
    std::string h;
    if (token && !token->empty()) {
        h = tokenHash(*token);
        if (auto uid = m_store.userForToken(h, nowMs()))
            u = m_store.userById(*uid);
    }
    if (!u) {
        sendError(c, "登录已失效，请重新登录");
        c->close();
        return;
    }
    if (u->banned) {
        auto e = event("banned");
        e["error"] = "账号已被封禁";
        sendToConn(c, e);
        c->close();
        return;
    }
    c->authed = true;
    c->user = *u;
    c->tokenHash = h;
    c->sendBudget = m_cfg.msgBurst;
    c->budgetAt = nowMs();
    m_hub.attach(c);
    sendHello(c);
    broadcastPresence();
}

void App::sendHello(const ConnPtr& c)
{
    const UserRec& u = c->user;
    auto e = event("hello");
    e["self"] = userJson(u, true);
    e["maxOnline"] = m_maxOnline;
    e["isAdmin"] = u.role == "admin";
    e["hallName"] = hallName();
    e["announcement"] = m_store.meta("announcement").value_or("");
    json::array hall;
    for (const auto& msg : m_store.hallMessages(m_cfg.hallHistory))
        hall.emplace_back(messageJson(msg, false));
    e["globalMsgs"] = std::move(hall);
    json::array groups;
    json::object groupMsgs;
    for (const auto& gid : m_store.groupIdsOf(u.id)) {
        auto g = m_store.group(gid);
        if (!g)
            continue;
        groups.emplace_back(groupJson(*g));
        json::array msgs;
        for (const auto& msg : m_store.groupMessages(gid, m_cfg.roomHistory))
            msgs.emplace_back(messageJson(msg, false));
        groupMsgs[gid] = std::move(msgs);
    }
    e["groups"] = std::move(groups);
    json::array friends;
    for (const auto& f : m_store.friendsOf(u.id))
        friends.emplace_back(userJson(f, false));
    e["friends"] = std::move(friends);
    json::array reqs;
    for (const auto& r : m_store.pendingRequestsTo(u.id))
        reqs.emplace_back(friendRequestJson(r));
    e["pendingRequests"] = std::move(reqs);
    json::array applies;
    for (const auto& a : m_store.pendingAppliesForOwner(u.id))
        applies.emplace_back(applyJson(a));
    e["groupApplyRequests"] = std::move(applies);
    json::object dms;
    for (auto& [key, msgs] : m_store.dmRooms(u.id, m_cfg.roomHistory)) {
        json::array arr;
        for (const auto& msg : msgs)
            arr.emplace_back(messageJson(msg, false));
        dms[key] = std::move(arr);
    }
    e["dmRooms"] = std::move(dms);
    e["groupMsgs"] = std::move(groupMsgs);
    json::array moments;
    for (const auto& mo : m_store.feed(m_cfg.feedSize))
        moments.emplace_back(momentJson(mo));
    e["moments"] = std::move(moments);
    sendToConn(c, e);
}

void App::broadcastPresence()
{
    if (m_presencePending)
        return;
    m_presencePending = true;
    auto timer = std::make_shared<asio::steady_timer>(m_io, std::chrono::milliseconds(m_cfg.presenceDelayMs));
    timer->async_wait([this, timer](const boost::system::error_code&) {
        m_presencePending = false;
        flushPresence();
    });
}

void App::flushPresence()
{
    auto online = m_hub.onlineUsers();
    auto e = event("presence");
    e["online"] = strArray(online);
    m_hub.toAll(std::make_shared<const std::string>(json::serialize(e)));
    const auto count = static_cast<std::int64_t>(online.size());
    if (count > m_maxOnline) {
        // Raised, never set: another node may have stored a higher peak meanwhile.
        m_maxOnline = m_store.raiseMeta("max_online", count);
        auto mo = event("max-online");
        mo["maxOnline"] = m_maxOnline;
        m_hub.toAll(std::make_shared<const std::string>(json::serialize(mo)));
    }
}

void App::broadcastMoments()
{
    auto e = event("moments");
    json::array arr;
    for (const auto& mo : m_store.feed(m_cfg.feedSize))
        arr.emplace_back(momentJson(mo));
    e["moments"] = std::move(arr);
    m_hub.toAll(std::make_shared<const std::string>(json::serialize(e)));
}

void App::sendFriendUpdate(const std::string& uid)
{
    auto e = event("friend-update");
    json::array arr;
    for (const auto& f : m_store.friendsOf(uid))
        arr.emplace_back(userJson(f, false));
    e["friends"] = std::move(arr);
    sendTo(uid, e);
}

// Every member's stored group takes the new member lists from this event.
void App::sendMemberLists(const GroupRec& g, const std::string& userId, const std::string& except)
{
    auto e = event("group-member-removed");
    e["gid"] = g.id;
    e["group"] = groupJson(g);
    e["userId"] = userId;
    auto f = std::make_shared<const std::string>(json::serialize(e));
    for (const auto& m : g.members)
        if (m.id != except)
            m_hub.toUser(m.id, f);
}

void App::refreshConns(const std::string& uid)
{
    auto u = m_store.userById(uid);
    if (!u)
        return;
    for (auto& c : m_hub.connsOf(uid))
        c->user = *u;
}

void App::onChat(const ConnPtr& c, const std::string& kind, const json::object& m)
{
    const auto now = nowMs();

    std::string content = str(m, "content");
    if (trim(content).empty())
        return sendError(c, "消息不能为空");
    if (utf8Length(content) > m_cfg.maxMessageChars)
        return sendError(c, "消息不能超过" + std::to_string(m_cfg.maxMessageChars) + "个字符");

    MessageRec msg;
    msg.kind = kind;
    msg.fromId = c->user.id;
    msg.fromName = c->user.username;
    msg.fromAvatar = c->user.avatar;
    msg.fromRole = c->user.role;
    msg.content = content;
    msg.time = now;
    std::vector<std::string> recipients;
    std::optional<GroupRec> g;
    if (kind == "dm") {
        msg.toId = str(m, "to");
        if (msg.toId.empty() || !m_store.userById(msg.toId))
            return sendError(c, "用户不存在");
        recipients = {c->user.id, msg.toId};
    } else if (kind == "group") {
        msg.gid = str(m, "gid");
        g = m_store.group(msg.gid);
        if (!g)
            return sendError(c, "群聊不存在");
        if (!g->hasMember(c->user.id))
            return sendError(c, "你不是该群成员");
        for (const auto& mem : g->members)
            recipients.push_back(mem.id);
    }
    msg.id = randomId('m', 16);
    m_store.addMessage(msg);  // committed before anyone sees it
    auto frame = std::make_shared<const std::string>(json::serialize(messageJson(msg, true)));
    if (kind == "global")
        m_hub.toAll(frame);
    else
        m_hub.toUsers(recipients, frame);
}

void App::onRecall(const ConnPtr& c, const json::object& m)
{
    auto msg = m_store.message(str(m, "id"));
    if (!msg)
        return sendError(c, "消息不存在或已撤回");
    if (msg->fromId != c->user.id)
        return sendError(c, "只能撤回自己的消息");
    m_store.deleteMessage(msg->id);
    auto e = event("recalled");
    e["room"] = msg->kind;
    e["id"] = msg->id;
    if (msg->kind == "global") {
        m_hub.toAll(std::make_shared<const std::string>(json::serialize(e)));
    } else if (msg->kind == "dm") {
        // Each side is told its own partner.
        auto toSender = e, toPeer = e;
        toSender["to"] = msg->toId;
        toPeer["to"] = msg->fromId;
        sendTo(msg->fromId, toSender);
        if (msg->toId != msg->fromId)
            sendTo(msg->toId, toPeer);
    } else {
        e["gid"] = msg->gid;
        if (auto g = m_store.group(msg->gid)) {
            std::vector<std::string> ids;
            for (const auto& mem : g->members)
                ids.push_back(mem.id);
            m_hub.toUsers(ids, std::make_shared<const std::string>(json::serialize(e)));
        } else {
            sendToConn(c, e);
        }
    }
}

void App::onFriendRequest(const ConnPtr& c, const json::object& m)
{
    auto reply = [&](bool ok, const std::string& err) {
        auto e = event("request-sent");
        e["ok"] = ok;
        if (!ok)
            e["error"] = err;
        sendToConn(c, e);
    };
    std::string name = trim(str(m, "username"));
    if (name.empty())
        return reply(false, "请输入用户名");
    auto to = m_store.userByName(name);
    if (!to)
        return reply(false, "用户不存在");
    if (to->id == c->user.id)
        return reply(false, "不能添加自己为好友");
    if (m_store.areFriends(c->user.id, to->id))
        return reply(false, "你们已经是好友了");
    if (m_store.pendingRequestBetween(c->user.id, to->id))
        return reply(false, "已发送过请求，请等待对方处理");
    FriendRequestRec r;
    r.id = randomId('r', 16);
    r.fromId = c->user.id;
    r.toId = to->id;
    r.time = nowMs();
    m_store.addFriendRequest(r);
    reply(true, "");
    auto stored = m_store.friendRequest(r.id);
    auto e = event("friend-request");
    e["request"] = friendRequestJson(*stored);
    sendTo(to->id, e);
}

void App::onRequestRespond(const ConnPtr& c, const json::object& m)
{
    std::string action = str(m, "action");
    auto r = m_store.friendRequest(str(m, "requestId"));
    auto e = event("request-respond");
    if (!r || r->toId != c->user.id || r->status != "pending" || (action != "accept" && action != "reject")) {
        e["ok"] = false;
        e["action"] = action;
        e["fromName"] = r && r->toId == c->user.id ? r->fromName : "";
        return sendToConn(c, e);
    }
    if (action == "accept")
        m_store.acceptFriendRequest(r->id);
    else
        m_store.setFriendRequestStatus(r->id, "rejected");
    e["ok"] = true;
    e["action"] = action;
    e["fromName"] = r->fromName;
    sendTo(c->user.id, e);
    if (action == "accept") {
        sendFriendUpdate(c->user.id);
        sendFriendUpdate(r->fromId);
    }
}

void App::acceptApply(const ApplyRec& a)
{
    m_store.setApplyStatus(a.id, "accepted");
    m_store.addMembers(a.gid, {a.fromId});
    auto g = m_store.group(a.gid);
    if (!g)
        return;
    auto e = event("group-apply-accepted");
    e["gid"] = g->id;
    e["group"] = groupJson(*g);
    sendTo(a.fromId, e);
    sendMemberLists(*g, "", a.fromId);
}

void App::rejectApply(const ApplyRec& a)
{
    m_store.setApplyStatus(a.id, "rejected");
    auto e = event("group-apply-rejected");
    e["gid"] = a.gid;
    sendTo(a.fromId, e);
}

void App::onGroupApply(const ConnPtr& c, const json::object& m)
{
    auto g = m_store.group(str(m, "gid"));
    if (!g)
        return sendError(c, "群聊不存在");
    if (g->hasMember(c->user.id))
        return sendError(c, "你已经是群成员了");
    if (g->members.size() >= m_cfg.maxGroupMembers)
        return sendError(c, "群成员已满");
    auto sent = event("group-apply-sent");
    sent["gid"] = g->id;
    if (m_store.pendingApply(g->id, c->user.id))
        return sendToConn(c, sent);
    ApplyRec a;
    a.id = randomId('a', 16);
    a.gid = g->id;
    a.fromId = c->user.id;
    a.time = nowMs();
    m_store.addApply(a);
    sendToConn(c, sent);
    auto stored = m_store.apply(a.id);
    auto req = event("group-apply-request");
    req["apply"] = applyJson(*stored);
    sendTo(g->owner, req);
    if (g->joinPolicy == "auto")
        acceptApply(*stored);
}

void App::onGroupRename(const ConnPtr& c, const json::object& m)
{
    auto g = m_store.group(str(m, "gid"));
    if (!g)
        return sendError(c, "群聊不存在");
    if (g->owner != c->user.id)
        return sendError(c, "只有群主可以修改群名称");
    std::string name = trim(str(m, "name"));
    if (auto bad = checkName(name))
        return sendError(c, *bad);
    m_store.renameGroup(g->id, name);
    g->name = name;
    auto e = event("group-renamed");
    e["gid"] = g->id;
    e["group"] = groupJson(*g);
    auto f = std::make_shared<const std::string>(json::serialize(e));
    for (const auto& mem : g->members)
        m_hub.toUser(mem.id, f);
}

void App::onGroupLeave(const ConnPtr& c, const json::object& m)
{
    auto g = m_store.group(str(m, "gid"));
    if (!g || !g->hasMember(c->user.id))
        return sendError(c, "你不是该群成员");
    if (g->owner == c->user.id)
        return sendError(c, "群主不能退出群聊，请解散群聊");
    m_store.removeMember(g->id, c->user.id);
    auto e = event("group-removed");
    e["gid"] = g->id;
    e["error"] = "你已退出群聊「" + g->name + "」";
    sendTo(c->user.id, e);
    if (auto fresh = m_store.group(g->id))
        sendMemberLists(*fresh, c->user.id);
}

void App::onGroupDissolve(const ConnPtr& c, const json::object& m)
{
    auto g = m_store.group(str(m, "gid"));
    if (!g)
        return sendError(c, "群聊不存在");
    if (g->owner != c->user.id)
        return sendError(c, "只有群主可以解散群聊");
    m_store.deleteGroup(g->id);
    auto e = event("group-removed");
    e["gid"] = g->id;
    e["error"] = "群聊「" + g->name + "」已解散";
    auto f = std::make_shared<const std::string>(json::serialize(e));
    for (const auto& mem : g->members)
        m_hub.toUser(mem.id, f);
}

void App::onGroupAddMembers(const ConnPtr& c, const json::object& m)
{
    auto g = m_store.group(str(m, "gid"));
    if (!g)
        return sendError(c, "群聊不存在");
    if (g->owner != c->user.id)
        return sendError(c, "只有群主可以添加成员");
    auto it = m.find("members");
    if (it == m.end() || !it->value().is_array())
        return sendError(c, "请选择要添加的成员");
    std::vector<std::string> add;
    for (const auto& v : it->value().get_array()) {
        if (!v.is_string())
            continue;
        std::string id(v.get_string());
        if (g->hasMember(id) || std::find(add.begin(), add.end(), id) != add.end())
            continue;
        auto u = m_store.userById(id);
        if (!u || u->banned)
            continue;
        add.push_back(id);
    }
    if (add.empty())
        return sendError(c, "没有可添加的成员");
    if (g->members.size() + add.size() > m_cfg.maxGroupMembers)
        return sendError(c, "群成员已满");
    const std::vector<std::string> before = [&] {
        std::vector<std::string> ids;
        for (const auto& mem : g->members)
            ids.push_back(mem.id);
        return ids;
    }();
    m_store.addMembers(g->id, add);
    auto fresh = m_store.group(g->id);
    // New members receive the group as a joined group; the others get the new member lists.
    auto joined = event("group-apply-accepted");
    joined["gid"] = fresh->id;
    joined["group"] = groupJson(*fresh);
    auto jf = std::make_shared<const std::string>(json::serialize(joined));
    for (const auto& id : add)
        m_hub.toUser(id, jf);
    auto e = event("group-member-removed");
    e["gid"] = fresh->id;
    e["group"] = groupJson(*fresh);
    e["userId"] = "";
    m_hub.toUsers(before, std::make_shared<const std::string>(json::serialize(e)));
}

void App::onGroupRemoveMember(const ConnPtr& c, const json::object& m)
{
    auto g = m_store.group(str(m, "gid"));
    if (!g)
        return sendError(c, "群聊不存在");
    if (g->owner != c->user.id)
        return sendError(c, "只有群主可以移除成员");
    std::string uid = str(m, "userId");
    if (uid == g->owner)
        return sendError(c, "不能移除群主");
    if (!g->hasMember(uid))
        return sendError(c, "该用户不是群成员");
    m_store.removeMember(g->id, uid);
    auto e = event("group-removed");
    e["gid"] = g->id;
    e["error"] = "你已被移出群聊「" + g->name + "」";
    sendTo(uid, e);
    if (auto fresh = m_store.group(g->id))
        sendMemberLists(*fresh, uid);
}

void App::onMoment(const ConnPtr& c, const std::string& type, const json::object& m)
{
    auto mo = m_store.moment(str(m, "mid"));
    if (!mo)
        return sendError(c, "动态不存在");
    if (type == "moment-like") {
        m_store.toggleLike(mo->id, c->user.id);
    } else if (type == "moment-comment") {
        std::string text = trim(str(m, "text"));
        if (text.empty())
            return sendError(c, "评论不能为空");
        if (utf8Length(text) > m_cfg.maxCommentChars)
            return sendError(c, "评论不能超过" + std::to_string(m_cfg.maxCommentChars) + "个字符");
        if (mo->comments.size() >= 500)
            return sendError(c, "评论已达上限");
        m_store.addComment(mo->id, {randomId('c', 16), c->user.id, text, nowMs(), {}});
    } else {
        if (mo->author != c->user.id)
            return sendError(c, "只能删除自己的动态");
        m_store.deleteMoment(mo->id);
        for (const auto& img : mo->images) {
            std::string_view n = img;
            if (n.starts_with("/uploads/") && isUploadName(n.substr(9)))
                ::unlink((m_cfg.dataDir + std::string(n)).c_str());
        }
    }
    broadcastMoments();
}

void App::onAnnounce(const ConnPtr& c, const json::object& m)
{
    if (c->user.role != "admin")
        return sendError(c, "只有管理员可以发布公告");
    std::string text = trim(str(m, "content"));
    if (text.empty())
        return sendError(c, "公告不能为空");
    if (utf8Length(text) > m_cfg.maxAnnouncementChars)
        return sendError(c, "公告不能超过" + std::to_string(m_cfg.maxAnnouncementChars) + "个字符");
    m_store.setMeta("announcement", text);
    auto e = event("announcement-update");
    e["announcement"] = text;
    m_hub.toAll(std::make_shared<const std::string>(json::serialize(e)));
}

void App::onClearHall(const ConnPtr& c)
{
    if (c->user.role != "admin")
        return sendError(c, "只有管理员可以清空大厅");
    m_store.clearHall();
    m_hub.toAll(std::make_shared<const std::string>(json::serialize(event("hall-cleared"))));
}

void App::endSessions(const std::string& uid, const std::string& type, const std::string& text)
{
    m_store.revokeUserTokens(uid);
    auto e = event(type.c_str());
    e["error"] = text;
    auto f = std::make_shared<const std::string>(json::serialize(e));
    for (auto& c : m_hub.connsOf(uid)) {
        c->user.banned = type == "banned";
        c->send(f);
        c->close();
    }
}

// ---------------------------------------------------------------- admin

std::string App::admin(const std::vector<std::string>& args, const std::string& pwHash)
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
        if (name.empty() || utf8Length(name) > m_cfg.maxNameChars || hasControlChars(name, false) || !validUtf8(name))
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
        refreshConns(u.id);
        for (auto& c : m_hub.connsOf(u.id))
            sendHello(c);  // the client learns isAdmin from hello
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
        if (auto bad = checkName(name); bad || !validUtf8(name))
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
        if (auto bad = checkName(name); bad || !validUtf8(name))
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
            acceptApply(*a);
        } else {
            rejectApply(*a);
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
