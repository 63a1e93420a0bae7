// REST: registration, the three ways of logging in, logout, password and name changes, and
// two-step verification.
#include "app.h"

#include "json_forms.h"
#include "offload.h"
#include "util.h"

#include <boost/json.hpp>

#include <sodium.h>

namespace hsrv {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

HttpReply okReply()
{
    return {200, "application/json", R"({"ok":true})"};
}

HttpReply withUser(const UserRec& u)
{
    json::object o;
    o["ok"] = true;
    o["user"] = userJson(u, true);
    return {200, "application/json", json::serialize(o)};
}

// A password login's refusal that asks for (or refuses) the two-step code.
// A refusal the login form answers by showing the code field in place.
HttpReply totpRequiredReply(const char* text)
{
    return errorReply(401, text, {{"totpRequired", true}});
}

// Longer passwords are never checked (and never accepted).
constexpr std::size_t kMaxCheckedPassword = 1024;

// A key without a string reads as empty, so the handlers only have to test for emptiness.
std::string str(const json::object& o, std::string_view key)
{
    return jsonString(o, key).value_or(std::string());
}

// Percent-encodes byte by byte, so a space becomes %20 and 用 becomes %E7%94%A8. The bytes are
// taken as unsigned: a negative char would index outside the hex table.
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

}  // namespace

// The form checks, the rate limit and a first look at the name come before the password hash,
// which is the costly step and runs on a worker. A successful registration ends in loginReply, as
// a login does.
asio::awaitable<HttpReply> App::doRegister(const Request& r)
{
    const json::object& b = *r.body;
    std::string name = trim(str(b, "username"));
    std::string pw = str(b, "password");
    std::string pw2 = str(b, "password2");
    const auto now = nowMs();
    if (auto bad = checkName(name, "用户名"))
        co_return errorReply(400, *bad);
    if (pw.size() < 6)
        co_return errorReply(400, "密码至少需要6位");
    // This limit has to stay at or below kMaxCheckedPassword, or an account could get a password
    // that doLogin refuses to check.
    if (pw.size() > 128)
        co_return errorReply(400, "密码不能超过128位");
    if (pw != pw2)
        co_return errorReply(400, "两次输入的密码不一致");
    const std::string regKey = "reg:" + *r.remote;
    if (co_await m_counters->blocked(CounterKind::Registrations, regKey))
        co_return errorReply(429, "注册过于频繁，请稍后再试");
    const auto nameTaken = [name](Store& s) { return s.userByName(name).has_value(); };
    if (co_await dbRead(nameTaken))
        co_return errorReply(409, "用户名已被占用");
    // Counted once the form is valid and the name looks free, so a typing mistake or a taken name
    // costs nothing. A request that loses the name during the hash below has been counted.
    m_counters->hit(CounterKind::Registrations, regKey);

    UserRec u;
    u.id = randomId('u', 12);
    u.username = name;
    u.createdAt = now;
    const auto ops = m_cfg.pwOpsLimit;
    const auto mem = m_cfg.pwMemLimit;
    // The job borrows pw and is itself passed by address; both live in the coroutine frame, which
    // stays in place until the await returns.
    const auto job = [&pw, ops, mem] { return hashPassword(pw, ops, mem); };
    u.pwHash = co_await offload(m_workers, &job);
    const auto create = [u](Store& s) { return s.createUser(u); };
    // Another request may have taken the name while the hash ran. The answer of createUser
    // decides; the earlier read only saves a pointless hash.
    if (!co_await db(create))
        co_return errorReply(409, "用户名已被占用");
    co_return co_await loginReply(u);
}

// Order matters here: the attempt limit first, then the password on a worker, then a fresh read of
// the account, then the two-step code, and the ban last. Each return after begin() that skips
// attempt.succeeded() leaves the attempt standing as a failed one.
asio::awaitable<HttpReply> App::doLogin(const Request& r)
{
    const json::object& b = *r.body;
    std::string name = trim(str(b, "username"));
    std::string pw = str(b, "password");
    std::string code = trim(str(b, "code"));
    if (name.empty() || pw.empty())
        co_return errorReply(400, "请输入用户名和密码");
    const auto now = nowMs();
    const auto byName = [name](Store& s) { return s.userByName(name); };
    auto u = co_await dbRead(byName);
    // A known account is counted by its id, so the count follows it through a rename; an unknown
    // name is counted as typed.
    const std::string acct = "acct:" + (u ? u->id : name);
    const std::string addr = "addr:" + *r.remote;
    Attempt attempt(*this, acct, addr);
    if (auto refused = co_await attempt.begin())
        co_return *refused;
    // An unknown name, or a password too long to take, is checked against a hash of the same cost
    // and refused all the same: how long a login takes tells nothing about which accounts exist.
    const bool checkable = u && pw.size() <= kMaxCheckedPassword;
    // An empty hash marks the case that cannot succeed and makes the job use the dummy hash. A
    // password of 2000 bytes is compared by its first 1024 and refused whatever the outcome.
    const std::string hash = checkable ? u->pwHash : std::string();
    const std::string_view candidate = std::string_view(pw).substr(0, kMaxCheckedPassword);
    const auto job = [&hash, candidate, dummy = m_dummyHash] {
        return verifyPassword(hash.empty() ? dummy->get() : hash, std::string(candidate));
    };
    // The await is the left operand, so the hash is computed even when checkable is false.
    // Swapping the two would skip it and make those refusals faster.
    const bool ok = co_await offload(m_workers, &job) && checkable;
    if (!ok)
        co_return errorReply(401, "用户名或密码错误");
    const auto reload = [id = u->id](Store& s) { return s.userById(id); };
    u = co_await dbRead(reload);  // may have changed while hashing
    if (!u)
        co_return errorReply(401, "用户名或密码错误");
    if (u->totpEnabled) {
        if (code.empty()) {
            // The password was right: asking for the second step is no failed guess.
            attempt.succeeded();
            co_return totpRequiredReply("请输入两步验证码");
        }
        if (!co_await claimTotpCode(*u, code, now))
            co_return totpRequiredReply("验证码错误");  // a failed guess, as a wrong password is
    }
    // Told only after the password and any code have proved right, so others trying the name do
    // not learn of the ban.
    if (u->banned)
        co_return errorReply(403, "账号已被封禁");
    attempt.succeeded();
    co_return co_await loginReply(*u);
}

// A current code of the account's authenticator, claimed in the store so that it lets in once
// however many logins or nodes see it.
asio::awaitable<bool> App::claimTotpCode(const UserRec& u, const std::string& code, std::int64_t now)
{
    // Stays empty when the stored secret cannot be opened or the code is not accepted; both are
    // refused alike. The clock is in milliseconds and is divided down to seconds for the check.
    std::optional<std::int64_t> step;
    if (auto secret = m_box.open(u.totpSecret))
        step = totpAccept(*secret, code, now / 1000, u.totpLastStep);
    if (!step)
        co_return false;
    // Two requests can get this far with the same code, both having read the old last step; the
    // store's answer decides which one is let in.
    const auto claim = [id = u.id, st = *step](Store& s) { return s.setTotpLastStep(id, st); };
    co_return co_await db(claim);
}

// Logs in with name and code, without a password. The attempt keys are built as in doLogin, so
// failures of both kinds count against the same account and address.
asio::awaitable<HttpReply> App::doLoginTotp(const Request& r)
{
    const json::object& b = *r.body;
    std::string name = trim(str(b, "username"));
    std::string code = trim(str(b, "code"));
    if (name.empty() || code.empty())
        co_return errorReply(400, "请输入用户名和验证码");
    const auto now = nowMs();
    const auto byName = [name](Store& s) { return s.userByName(name); };
    auto u = co_await dbRead(byName);
    const std::string acct = "acct:" + (u ? u->id : name);
    const std::string addr = "addr:" + *r.remote;
    Attempt attempt(*this, acct, addr);
    if (auto refused = co_await attempt.begin())
        co_return *refused;
    // One text covers an unknown name, an account without two-step verification and a wrong code,
    // so the reply does not tell them apart. The claim stands last because it uses the code up.
    if (!u || !u->totpEnabled || !co_await claimTotpCode(*u, code, now))
        co_return errorReply(401, "用户名或验证码错误");
    if (u->banned)
        co_return errorReply(403, "账号已被封禁");
    attempt.succeeded();
    co_return co_await loginReply(*u);
}

// Answers ok even when the token is missing or unknown, so a client can repeat a logout without
// harm.
asio::awaitable<HttpReply> App::doLogout(const Request& r)
{
    auto token = jsonString(*r.body, "token");
    if (token && !token->empty()) {
        const std::string h = tokenHash(*token);
        const auto job = [h, now = nowMs()](Store& s) {
            // The owner is needed after the revocation to address the links opened with this
            // token, so it is looked up first, in the same job.
            auto owner = s.userForToken(h, now);
            if (owner)
                s.revokeToken(h);
            return owner;
        };
        auto uid = co_await db(job);
        if (uid)
            m_hub.linkOp(*uid, {LinkOp::Kind::CloseToken, {}, {}, h});
    }
    co_return okReply();
}

// Checks the new password's form, then the old password as a counted attempt, and only then hashes
// and stores the new one. The old password shares its attempt keys with the logins.
asio::awaitable<HttpReply> App::doChangePassword(const Request& r)
{
    const json::object& b = *r.body;
    const UserRec& u = r.user;
    std::string oldPw = str(b, "oldPassword"), pw = str(b, "newPassword"), pw2 = str(b, "newPassword2");
    if (pw.size() < 6)
        co_return errorReply(400, "新密码至少需要6位");
    if (pw.size() > 128)
        co_return errorReply(400, "新密码不能超过128位");
    if (pw != pw2)
        co_return errorReply(400, "两次输入的新密码不一致");
    const std::string acct = "acct:" + u.id, addr = "addr:" + *r.remote;
    // Held in an optional so that it can be ended midway, before the second hash, instead of at
    // the end of the function.
    std::optional<Attempt> attempt;
    attempt.emplace(*this, acct, addr);
    if (auto refused = co_await attempt->begin())
        co_return *refused;
    const std::string hash = u.pwHash;
    const auto verifyJob = [&hash, &oldPw] { return verifyPassword(hash, oldPw); };
    // Stays false for an overlong old password, which is refused without hashing. No dummy hash is
    // needed as in doLogin, because the account is already known to the caller.
    bool ok = false;
    if (oldPw.size() <= kMaxCheckedPassword)
        ok = co_await offload(m_workers, &verifyJob);
    if (!ok)
        co_return errorReply(400, "原密码错误");
    attempt->succeeded();
    attempt.reset();  // hashing the new password is no guess
    const auto ops = m_cfg.pwOpsLimit;
    const auto mem = m_cfg.pwMemLimit;
    const auto hashJob = [&pw, ops, mem] { return hashPassword(pw, ops, mem); };
    std::string newHash = co_await offload(m_workers, &hashJob);
    // Other logins end with the old password; this one stays.
    const std::string keep = r.tokenHash;
    const auto job = [id = u.id, newHash, keep](Store& s) {
        s.setPasswordHash(id, newHash);
        s.revokeUserTokens(id, keep);
    };
    co_await db(job);
    // Sent after the store job, so that by the time the links close their tokens are already
    // revoked and cannot be used to come back.
    m_hub.linkOp(u.id, {LinkOp::Kind::CloseOtherTokens, {}, {}, keep});
    co_return okReply();
}

asio::awaitable<HttpReply> App::doChangeUsername(const Request& r)
{
    const UserRec& u = r.user;
    std::string name = trim(str(*r.body, "newUsername"));
    if (name.empty())
        co_return errorReply(400, "请输入新用户名");
    if (auto bad = checkName(name, "用户名"))
        co_return errorReply(400, *bad);
    struct Renamed {
        std::optional<UserRec> user;
        std::vector<UserRec> friends;
        std::vector<GroupRec> groups;
    };
    // The rename and the reads of everyone who has to hear of it share one job. An empty user in
    // the result means that the rename was refused, which is answered as a taken name.
    const auto job = [id = u.id, name](Store& s) {
        Renamed out;
        if (!s.renameUser(id, name))
            return out;
        out.user = s.userById(id);
        out.friends = s.friendsOf(id);
        for (const auto& gid : s.groupIdsOf(id))
            if (auto g = s.group(gid))
                out.groups.push_back(std::move(*g));
        return out;
    };
    auto done = co_await db(job);
    if (!done.user)
        co_return errorReply(409, "用户名已被占用");
    // The user's own connections hold a copy of the record, and messages take the sender's name
    // from it, so they are refreshed before friends and groups are told.
    refreshConns(u.id);
    for (const auto& f : done.friends)
        sendFriendUpdate(f.id);
    for (const auto& g : done.groups)
        sendMemberLists(g, "");
    co_return withUser(*done.user);
}

// First half of switching on: a new secret is stored as pending and shown to the user, while
// logins go on without a code until do2faConfirm proves that the authenticator has it. Each call
// before that makes a new secret.
asio::awaitable<HttpReply> App::do2faEnable(const Request& r)
{
    const UserRec& u = r.user;
    if (auto stale = co_await staleLoginRefused(r))
        co_return *stale;
    if (u.totpEnabled)
        co_return errorReply(400, "两步验证已开启");
    // 20 bytes are 160 bits, which base32 writes as 32 characters of 5 bits, without padding.
    std::string raw(20, '\0');
    randombytes_buf(raw.data(), raw.size());
    // Sealed while the capture is built, so the job carries the sealed form and not the raw bytes;
    // totpSwitch opens it again.
    const auto job = [id = u.id, sealed = m_box.seal(raw)](Store& s) { s.setTotpPending(id, sealed); };
    co_await db(job);
    std::string secret = base32Encode(raw);
    sodium_memzero(raw.data(), raw.size());
    json::object o;
    o["ok"] = true;
    o["secret"] = secret;
    // The name is encoded because it may hold characters that a URI cannot carry; base32 text
    // needs no encoding.
    o["uri"] = "otpauth://totp/Halcyra:" + uriComponent(u.username) + "?secret=" + secret + "&issuer=Halcyra";
    co_return HttpReply{200, "application/json", json::serialize(o)};
}

asio::awaitable<HttpReply> App::do2faConfirm(const Request& r)
{
    co_return co_await totpSwitch(r, false);
}

asio::awaitable<HttpReply> App::do2faDisable(const Request& r)
{
    co_return co_await totpSwitch(r, true);
}

// Confirming and disabling both demand a current code and differ in the secret it is checked
// against: the pending one when switching on, the active one when switching off.
asio::awaitable<HttpReply> App::totpSwitch(const Request& r, bool disable)
{
    const UserRec& u = r.user;
    if (auto stale = co_await staleLoginRefused(r))
        co_return *stale;
    std::string code = trim(str(*r.body, "code"));
    if (code.empty())
        co_return errorReply(400, "请输入验证码");
    if (disable && !u.totpEnabled)
        co_return errorReply(400, "两步验证未开启");
    if (!disable && u.totpEnabled)
        co_return errorReply(400, "两步验证已开启");
    if (!disable && u.totpPending.empty())
        co_return errorReply(400, "请先开启两步验证");
    const auto now = nowMs();
    const std::string acct = "acct:" + u.id, addr = "addr:" + *r.remote;
    Attempt attempt(*this, acct, addr);
    if (auto refused = co_await attempt.begin())
        co_return *refused;
    auto secret = m_box.open(disable ? u.totpSecret : u.totpPending);
    std::optional<std::int64_t> step;
    if (secret)
        step = totpAccept(*secret, code, now / 1000, u.totpLastStep);
    if (step) {
        // Switching on stores the pending secret as the active one, switching off stores an empty
        // one. The step goes along in both cases, and a refusal by the store counts as a wrong
        // code.
        const auto claim = [id = u.id, sealed = disable ? std::string() : u.totpPending, enable = !disable,
                            st = *step](Store& s) { return s.setTotp(id, sealed, enable, st); };
        if (!co_await db(claim))
            step.reset();
    }
    if (!step)
        co_return errorReply(400, "验证码错误");
    attempt.succeeded();
    refreshConns(u.id);
    // r.user still shows the state before the change, so the reply is built from a fresh read.
    const auto reload = [id = u.id](Store& s) { return s.userById(id); };
    auto fresh = co_await dbRead(reload);
    if (!fresh)
        co_return errorReply(401, "登录已失效，请重新登录");
    co_return withUser(*fresh);
}

}  // namespace hsrv
