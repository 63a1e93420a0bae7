// REST operations of the real server process: success and the main failures of each.
#include "crypto.h"
#include "server_kit.h"

#include <gtest/gtest.h>
#include <liboath/oath.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

using namespace kit;
namespace json = boost::json;

namespace {

// Adds nothing to SharedServerTest, where `server` comes from; it only gives the tests below their
// suite name. Each test registers account names of its own, so one does not trip over a name taken
// by another on the same server. Keep that up when adding tests.
class Rest : public SharedServerTest { };

std::string errorOf(const HttpResult& r)
{
    // The order matters: is_object() must hold before obj() is used, and contains() before at(),
    // which throws on a missing key.
    if (!r.json.is_object() || !r.obj().contains("error") || !r.obj().at("error").is_string())
        return "<none>";
    return std::string(r.obj().at("error").as_string());
}

}  // namespace

TEST_F(Rest, RegisterValidatesAndReturnsTokenAndUser)
{
    // The control-character name is split into two literals because a \x escape takes every hex
    // digit after it: "a\x01b" would end in the single character 0x1b. The last row has 20
    // characters but 60 bytes in UTF-8, so it passes only if the length limit counts characters,
    // not bytes.
    struct Case {
        const char* name;
        std::string user, pw, pw2;
        int status;
    } cases[] = {
        {"empty name", "  ", "secret1", "secret1", 400},
        {"name over 20 characters", std::string(21, 'x'), "secret1", "secret1", 400},
        {"control character in name",
         "a\x01"
         "b",
         "secret1", "secret1", 400},
        {"short password", "shorty", "12345", "12345", 400},
        {"passwords differ", "differ", "secret1", "secret2", 400},
        {"twenty Chinese characters are fine", "一二三四五六七八九十一二三四五六七八九十", "secret1", "secret1", 200},
    };
    for (const auto& c : cases) {
        auto r = post(*server, "/api/register", {{"username", c.user}, {"password", c.pw}, {"password2", c.pw2}});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
        if (c.status >= 400) {
            EXPECT_NE(errorOf(r), "<none>") << c.name;
        }
    }

    // The blanks around the name are dropped but its capital is kept: " Zed " is stored and shown
    // as "Zed".
    auto r = post(*server, "/api/register", {{"username", " Zed "}, {"password", "secret1"}, {"password2", "secret1"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    const auto& o = r.obj();
    ASSERT_TRUE(o.at("token").is_string());
    EXPECT_GE(o.at("token").as_string().size(), 22u);
    const auto& u = o.at("user").as_object();
    EXPECT_EQ(u.at("username"), "Zed");
    EXPECT_EQ(u.at("role"), "user");
    EXPECT_EQ(u.at("banned"), false);
    EXPECT_EQ(u.at("totpEnabled"), false);
    EXPECT_TRUE(u.at("createdAt").is_int64());
    EXPECT_EQ(std::string(u.at("id").as_string()).find('_'), std::string::npos);

    // Depends on "Zed" having been registered just above. The spelling differs, so a plain byte
    // comparison of names would let this one through.
    auto dup = post(*server, "/api/register", {{"username", "zed"}, {"password", "secret1"}, {"password2", "secret1"}});
    EXPECT_EQ(dup.status, 409) << "names are unique regardless of case";
    EXPECT_EQ(errorOf(dup), "用户名已被占用");
}

TEST_F(Rest, LoginLogoutAndThrottling)
{
    auto a = registerUser(*server, "loginuser", "rightpass");
    auto ok = post(*server, "/api/login", {{"username", "loginuser"}, {"password", "rightpass"}});
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.obj().at("user").at("id"), a.id.c_str());
    EXPECT_NE(ok.obj().at("token"), a.token.c_str()) << "every login gets its own token";

    // A wrong password and an unknown name get the same status, so the status does not tell a
    // caller whether the account exists.
    EXPECT_EQ(post(*server, "/api/login", {{"username", "loginuser"}, {"password", "wrong"}}).status, 401);
    EXPECT_EQ(post(*server, "/api/login", {{"username", "nobody-here"}, {"password", "x"}}).status, 401);

    // Logout ends exactly that token.
    std::string t2(ok.obj().at("token").as_string());
    EXPECT_EQ(post(*server, "/api/logout", {{"token", t2}}).status, 200);
    // The new name would be acceptable in itself, so the 401 comes from the ended token.
    EXPECT_EQ(post(*server, "/api/change-username", {{"token", t2}, {"newUsername", "x1"}}).status, 401);
    // Serves here merely as a request that needs a login. It is made last for this account, since
    // it starts the two-step set-up.
    EXPECT_EQ(post(*server, "/api/2fa/enable", {{"token", a.token}}).status, 200) << "the other token still works";

    // Guessing is throttled per account: even the right password is refused afterwards.
    registerUser(*server, "victim", "rightpass");
    // Only the last of the twelve replies is kept, so the test requires that refusal has set in by
    // the twelfth guess and does not pin down the exact limit. A separate account takes the
    // guesses, which keeps the throttle off "loginuser".
    int lastStatus = 0;
    for (int i = 0; i < 12; ++i)
        lastStatus = post(*server, "/api/login", {{"username", "victim"}, {"password", "guess"}}).status;
    EXPECT_EQ(lastStatus, 429);
    auto blocked = post(*server, "/api/login", {{"username", "victim"}, {"password", "rightpass"}});
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(errorOf(blocked), "尝试次数过多，请稍后再试");
}

TEST_F(Rest, ChangePasswordAndUsername)
{
    auto a = registerUser(*server, "changer", "oldpass1");
    // A second login of the same account, needed further down to see what a password change does
    // to the logins that did not ask for it.
    auto other = post(*server, "/api/login", {{"username", "changer"}, {"password", "oldpass1"}});
    std::string otherToken(other.obj().at("token").as_string());

    // The rows run in order against one account, so "success" has to stay last. It still gives
    // "oldpass1" as the old password, which also shows that the refused rows before it changed
    // nothing. A wrong old password is 400, while a bad token is 401: the caller is logged in, but
    // the input is wrong.
    struct Case {
        const char* name;
        json::object body;
        int status;
    } cases[] = {
        {"wrong old password",
         {{"token", a.token}, {"oldPassword", "nope123"}, {"newPassword", "newpass1"}, {"newPassword2", "newpass1"}},
         400},
        {"new passwords differ",
         {{"token", a.token}, {"oldPassword", "oldpass1"}, {"newPassword", "newpass1"}, {"newPassword2", "newpass2"}},
         400},
        {"new password short",
         {{"token", a.token}, {"oldPassword", "oldpass1"}, {"newPassword", "123"}, {"newPassword2", "123"}},
         400},
        {"bad token",
         {{"token", "forged"}, {"oldPassword", "oldpass1"}, {"newPassword", "newpass1"}, {"newPassword2", "newpass1"}},
         401},
        {"success",
         {{"token", a.token}, {"oldPassword", "oldpass1"}, {"newPassword", "newpass1"}, {"newPassword2", "newpass1"}},
         200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(post(*server, "/api/change-password", c.body).status, c.status) << c.name;
    EXPECT_EQ(post(*server, "/api/login", {{"username", "changer"}, {"password", "oldpass1"}}).status, 401);
    EXPECT_EQ(post(*server, "/api/login", {{"username", "changer"}, {"password", "newpass1"}}).status, 200);
    // The token that made the change stays valid and is used for the renames below; the one from
    // the second login is refused.
    EXPECT_EQ(post(*server, "/api/2fa/enable", {{"token", otherToken}}).status, 401) << "other logins end";

    registerUser(*server, "taken-name");
    // The same three rules as at registration: taken regardless of case, not blank, and trimmed.
    // The id must survive the rename, because it identifies the account while the name may change.
    EXPECT_EQ(post(*server, "/api/change-username", {{"token", a.token}, {"newUsername", "TAKEN-name"}}).status, 409);
    EXPECT_EQ(post(*server, "/api/change-username", {{"token", a.token}, {"newUsername", "   "}}).status, 400);
    auto r = post(*server, "/api/change-username", {{"token", a.token}, {"newUsername", " 新名字 "}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.obj().at("user").at("username"), "新名字");
    EXPECT_EQ(r.obj().at("user").at("id"), a.id.c_str());
}

namespace {
// Turns the Base32 text handed to the user back into the raw key bytes that totpCode takes.
std::string decodeSecret(const std::string& b32)
{
    char* out = nullptr;
    size_t len = 0;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in
    // functions returning void.
    EXPECT_EQ(oath_base32_decode(b32.data(), b32.size(), &out, &len), OATH_OK);
    // Copies by length, since a binary key may contain zero bytes. The library allocated the
    // buffer, so it has to be freed here after the copy.
    std::string s(out, len);
    free(out);
    return s;
}
}  // namespace

TEST_F(Rest, TwoStepVerificationWithReplayRefusal)
{
    // The codes below are computed in the test process, not by the server, so the crypto code is
    // set up on this side as well.
    hsrv::cryptoInit();
    auto a = registerUser(*server, "totp-user");
    // Before any secret has been handed out, neither confirming nor logging in by code may work,
    // whatever the code is.
    EXPECT_EQ(post(*server, "/api/2fa/confirm", {{"token", a.token}, {"code", "123456"}}).status, 400)
        << "not enabled yet";
    EXPECT_EQ(post(*server, "/api/login-totp", {{"username", "totp-user"}, {"code", "123456"}}).status, 401);

    auto en = post(*server, "/api/2fa/enable", {{"token", a.token}});
    ASSERT_EQ(en.status, 200);
    EXPECT_EQ(en.obj().at("ok"), true);
    std::string secret(en.obj().at("secret").as_string());
    EXPECT_EQ(std::string(en.obj().at("uri").as_string()),
              "otpauth://totp/Halcyra:totp-user?secret=" + secret + "&issuer=Halcyra");
    const std::string raw = decodeSecret(secret);
    // 20 bytes are 160 bits, which at 5 bits a character make 32 Base32 characters.
    ASSERT_EQ(raw.size(), 20u);

    // Keep clear of a step boundary so "now" means the same step for us and the server.
    const std::int64_t now = secondsClearOfStepEnd();
    // Gives the six-digit code for a chosen time. The accepted codes below must move strictly
    // forward, as a used step closes itself and the earlier ones. With 30-second steps and now =
    // 1000, confirm uses 970 (step 32), login uses 1000 (step 33) and disable uses 1030 (step 34).
    // Reordering these calls makes later ones fail.
    auto code = [&](std::int64_t t) { return hsrv::totpCode(raw, t, 6); };

    // Ten steps ahead is too far off to be accepted, and the refusal leaves the set-up open for
    // the confirm that follows.
    EXPECT_EQ(post(*server, "/api/2fa/confirm", {{"token", a.token}, {"code", code(now + 300)}}).status, 400);
    // Uses the previous step, which the server still accepts, so that the current step stays
    // unused for the login.
    auto conf = post(*server, "/api/2fa/confirm", {{"token", a.token}, {"code", code(now - 30)}});
    ASSERT_EQ(conf.status, 200) << conf.raw;

    auto login = post(*server, "/api/login-totp", {{"username", "totp-user"}, {"code", code(now)}});
    ASSERT_EQ(login.status, 200) << login.raw;
    EXPECT_EQ(login.obj().at("user").at("totpEnabled"), true);
    EXPECT_TRUE(login.obj().at("token").is_string());
    auto replay = post(*server, "/api/login-totp", {{"username", "totp-user"}, {"code", code(now)}});
    EXPECT_EQ(replay.status, 401) << "a code is never accepted twice";
    EXPECT_EQ(post(*server, "/api/login-totp", {{"username", "totp-user"}, {"code", code(now - 30)}}).status, 401)
        << "nor an older one";
    EXPECT_EQ(post(*server, "/api/2fa/enable", {{"token", a.token}}).status, 400) << "already on";

    // The codes for this step and the one before are spent, so this takes the next step's code,
    // which the server accepts a little early.
    auto off = post(*server, "/api/2fa/disable", {{"token", a.token}, {"code", code(now + 30)}});
    ASSERT_EQ(off.status, 200) << off.raw;
    EXPECT_EQ(post(*server, "/api/login-totp", {{"username", "totp-user"}, {"code", code(now + 30)}}).status, 401);
    // Once it is off, there is nothing left to disable, so this is a 400 as it was before
    // enabling.
    EXPECT_EQ(post(*server, "/api/2fa/disable", {{"token", a.token}, {"code", code(now)}}).status, 400);
}

// With two-step verification on, the password alone is no login: it asks for the code, without a
// token; the right code with the password logs in, once; a wrong code is refused as such. A wrong
// password is refused before any code is looked at, and costs the code nothing.
TEST_F(Rest, PasswordLoginTakesTheTwoStepCode)
{
    auto a = registerUser(*server, "step-user", "step-pass-1");
    // One moment serves for the whole test: it goes to the helper that switches two-step on and is
    // the base for every code below. The helper has to leave the step of `now` unused, because the
    // successful login needs it.
    const std::int64_t now = secondsClearOfStepEnd();
    const std::string raw = switchOnTwoStep(*server, a, now);
    // The wrong code is a real one for a time 1200 seconds, or 40 steps, ahead. It has the right
    // form and can be refused only for its value.
    const std::string code = hsrv::totpCode(raw, now), wrong = hsrv::totpCode(raw, now + 1200);
    // Takes the body by value, so adding the user name does not alter the table rows.
    auto login = [&](json::object body) {
        body["username"] = "step-user";
        return post(*server, "/api/login", body);
    };
    // These rows must run before the successful login. The fourth sends the right code with a
    // wrong password, and the same code still has to work afterwards, which shows that it was not
    // used up.
    const struct {
        const char* what;
        json::object body;
        const char* error;
        bool totpRequired;
    } refused[] = {
        {"password alone", {{"password", "step-pass-1"}}, "请输入两步验证码", true},
        {"empty code", {{"password", "step-pass-1"}, {"code", ""}}, "请输入两步验证码", true},
        {"wrong code", {{"password", "step-pass-1"}, {"code", wrong}}, "验证码错误", true},
        {"wrong password, right code", {{"password", "step-pass-2"}, {"code", code}}, "用户名或密码错误", false},
        {"wrong password alone", {{"password", "step-pass-2"}}, "用户名或密码错误", false},
    };
    for (const auto& c : refused) {
        auto r = login(c.body);
        EXPECT_EQ(r.status, 401) << c.what << ": " << r.raw;
        EXPECT_EQ(errorOf(r), c.error) << c.what;
        // After a wrong password the field is absent, not false, so the reply does not reveal that
        // the account has two-step verification on.
        EXPECT_EQ(r.obj().contains("totpRequired"), c.totpRequired) << c.what;
        if (c.totpRequired) {
            EXPECT_EQ(r.obj().at("totpRequired"), true) << c.what;
        }
        EXPECT_FALSE(r.obj().contains("token")) << c.what;
    }

    // Blanks around the code are ignored, as when it is pasted in.
    auto ok = login({{"password", "step-pass-1"}, {"code", " " + code + " "}});
    ASSERT_EQ(ok.status, 200) << ok.raw;
    EXPECT_TRUE(ok.obj().at("token").is_string());
    EXPECT_EQ(ok.obj().at("user").at("id"), a.id.c_str());
    auto again = login({{"password", "step-pass-1"}, {"code", code}});
    EXPECT_EQ(again.status, 401) << "a code lets in once";
    EXPECT_EQ(errorOf(again), "验证码错误");
    EXPECT_EQ(post(*server, "/api/login-totp", {{"username", "step-user"}, {"code", code}}).status, 401)
        << "nor through the code login";
    // The code login is still a way in on its own.
    EXPECT_EQ(post(*server, "/api/login-totp", {{"username", "step-user"}, {"code", hsrv::totpCode(raw, now + 30)}})
                  .status,
              200);
}

TEST_F(Rest, SearchGroups)
{
    registerUser(*server, "search-owner");
    // Groups are made through the admin command, as this test has no REST call for it. The exact
    // result counts below hold only while no other group on the server matches the keywords.
    ASSERT_EQ(server->admin({"create-group", "读书会", "search-owner"}), 0);
    ASSERT_EQ(server->admin({"create-group", "100% fun", "search-owner"}), 0);

    // The keyword is 读书 in percent-encoded UTF-8, three bytes a character. It is only the start of
    // the name 读书会, so part of a name is enough to match.
    auto r = request(*server, "GET", "/api/search-groups?keyword=%E8%AF%BB%E4%B9%A6");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.obj().at("ok"), true);
    const auto& groups = r.obj().at("groups").as_array();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].at("name"), "读书会");
    EXPECT_EQ(groups[0].at("ownerName"), "search-owner");
    // The owner counts as a member, hence 1 for a group nobody has joined.
    EXPECT_EQ(groups[0].at("memberCount"), 1);

    // %25 decodes to a single %. Taken as a wildcard it would match both groups; taken literally
    // it matches just "100% fun".
    auto pct = request(*server, "GET", "/api/search-groups?keyword=%25");
    ASSERT_EQ(pct.obj().at("groups").as_array().size(), 1u) << "a % is a character, not a wildcard";
    EXPECT_EQ(request(*server, "GET", "/api/search-groups?keyword=zzz-none").obj().at("groups").as_array().size(), 0u);

    // An empty keyword is an error, unlike one that finds nothing, which gives an empty list.
    auto empty = request(*server, "GET", "/api/search-groups?keyword=");
    EXPECT_EQ(empty.obj().at("ok"), false);
    EXPECT_TRUE(empty.obj().at("error").is_string());
}

TEST_F(Rest, MomentPostStoresRealImagesOnly)
{
    auto a = registerUser(*server, "poster");
    const std::string png
        = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==";
    auto r = post(*server, "/api/moment-post",
                  {{"token", a.token}, {"text", " 你好 "}, {"images", json::array{png.c_str()}}});
    ASSERT_EQ(r.status, 200) << r.raw;
    const auto& m = r.obj().at("moment").as_object();
    EXPECT_EQ(m.at("text"), "你好");
    EXPECT_EQ(m.at("author"), a.id.c_str());
    EXPECT_EQ(m.at("authorName"), "poster");
    EXPECT_EQ(m.at("likes").as_array().size(), 0u);
    ASSERT_EQ(m.at("images").as_array().size(), 1u);
    std::string path(m.at("images").as_array()[0].as_string());
    EXPECT_TRUE(path.starts_with("/uploads/")) << path;
    // Fetched by path alone, without a token.
    auto img = request(*server, "GET", path);
    EXPECT_EQ(img.status, 200);
    // A PNG file starts with the byte 0x89 followed by the letters PNG, so the comparison begins
    // at offset 1.
    EXPECT_EQ(img.raw.substr(1, 3), "PNG");

    // The first two rows carry a valid text, so the image alone can cause the refusal: one is
    // well-formed Base64 of something else, the other is not Base64. In the third, the text is
    // empty once trimmed and there is no image to make up for it.
    struct Case {
        const char* name;
        json::object body;
        int status;
    } cases[] = {
        {"not an image", {{"token", a.token}, {"text", "x"}, {"images", json::array{"aGVsbG8gd29ybGQ="}}}, 400},
        {"not Base64", {{"token", a.token}, {"text", "x"}, {"images", json::array{"***"}}}, 400},
        {"nothing to post", {{"token", a.token}, {"text", "  "}, {"images", json::array{}}}, 400},
        {"no login", {{"token", "nope"}, {"text", "x"}, {"images", json::array{}}}, 401},
        {"too long", {{"token", a.token}, {"text", std::string(1001, 'x')}, {"images", json::array{}}}, 400},
    };
    for (const auto& c : cases)
        EXPECT_EQ(post(*server, "/api/moment-post", c.body).status, c.status) << c.name;

    // Tries a parent directory, the same with an encoded slash, a name that is no upload, and the
    // bare directory. All get the same 404.
    for (const char* bad : {"/uploads/../halcyra.db", "/uploads/..%2fhalcyra.db", "/uploads/secret.key", "/uploads/"})
        EXPECT_EQ(request(*server, "GET", bad).status, 404) << bad;
}

TEST_F(Rest, MalformedRequestsGetJsonErrors)
{
    // "[1,2]" is valid JSON but not an object, so parsing alone is not enough to accept a body. In
    // the last row the 70000 spaces before {} are legal JSON whitespace, so only the size can be
    // at fault, and the answer has to be 413 rather than 400.
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        int status;
    } cases[] = {
        {"POST", "/api/login", "{not json", 400}, {"POST", "/api/login", "[1,2]", 400},
        {"POST", "/api/login", "", 400},          {"GET", "/api/login", "", 405},
        {"POST", "/api/nothing", "{}", 404},      {"POST", "/api/register", std::string(70000, ' ') + "{}", 413},
    };
    for (const auto& c : cases) {
        auto r = request(*server, c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        // The errors for a wrong method, an unknown path and an oversized body must also come as
        // JSON with an error text.
        EXPECT_NE(errorOf(r), "<none>") << c.target;
    }
}

TEST(AdminCli, WorksWithAndWithoutARunningServerAndKeepsFilesPrivate)
{
    // Has a server of its own, not the fixture's, because it is stopped and restarted below.
    ServerProcess server;
    struct stat st { };
    ASSERT_EQ(::stat((server.dataDir() + "/control.sock").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: a socket with mode 0140600
    // gives 0600, readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((server.dataDir() + "/tls/server.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::stat((server.dataDir() + "/tls/ca.key").c_str(), &st), 0) << "the CA key is gone after signing";

    std::string out;
    // The password is given with a newline, yet the login below succeeds without it, so the line
    // end is not part of the password.
    EXPECT_EQ(server.admin({"create-user", "cli-admin", "admin"}, "cli-pass1\n", &out), 0) << out;
    server.stop();
    // With the server stopped, the command must do the work itself, under the same rules for
    // unique names and password length.
    EXPECT_EQ(server.admin({"create-user", "cli-offline"}, "cli-pass2\n", &out), 0) << out;
    EXPECT_NE(server.admin({"create-user", "CLI-offline"}, "cli-pass2\n"), 0) << "names stay unique";
    EXPECT_NE(server.admin({"create-user", "cli-short"}, "123\n"), 0) << "passwords need 6 characters";
    EXPECT_NE(server.admin({"set-role", "cli-offline", "root"}), 0);
    // Logging in after the restart shows that both accounts, the one made while the server ran and
    // the one made while it was stopped, were stored and are read back.
    server.start();

    auto r = post(server, "/api/login", {{"username", "cli-admin"}, {"password", "cli-pass1"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.obj().at("user").at("role"), "admin");
    EXPECT_EQ(post(server, "/api/login", {{"username", "cli-offline"}, {"password", "cli-pass2"}}).status, 200);
}

// A name that differs from a taken one only by invisible or direction characters, width or
// case is refused: the first with a clear reason, the others as taken.
TEST_F(Rest, LookAlikeNamesAreRefused)
{
    // Must come first: every name below is judged against this one.
    registerUser(*server, "alice");
    auto reg = [&](const std::string& name) {
        return post(*server, "/api/register", {{"username", name}, {"password", "secret1"}, {"password2", "secret1"}});
    };
    // Each name has one invisible or direction character at the start, in the middle or at the
    // end. They get 400, not 409, because the character itself is refused, whether or not the rest
    // of the name is taken.
    struct Case {
        const char* what;
        std::string name;
    } invisible[] = {
        {"zero width space", "ali\u200Bce"},
        {"zero width joiner", "ali\u200Dce"},
        {"byte order mark", "\uFEFFalice"},
        {"left-to-right mark", "alice\u200E"},
        {"right-to-left override", "\u202Ealice"},
        {"word joiner", "al\u2060ice"},
        {"soft hyphen", "ali\u00ADce"},
        {"Hangul filler", "alice\u3164"},
    };
    for (const auto& c : invisible) {
        auto r = reg(c.name);
        EXPECT_EQ(r.status, 400) << c.what;
        EXPECT_EQ(errorOf(r), "用户名不能包含不可见字符或文字方向控制字符") << c.what;
    }
    // These contain only visible characters, so they pass that check and collide as taken. U+FF21
    // is a full-width A: the first name folds to "Alice" by width and then to "alice" by case.
    const std::string same[] = {"\uFF21lice", "\uFF41\uFF4C\uFF49\uFF43\uFF45", "ALICE", "Alice"};
    for (const auto& name : same) {
        auto r = reg(name);
        EXPECT_EQ(r.status, 409) << name;
        EXPECT_EQ(errorOf(r), "用户名已被占用") << name;
    }
    // The variation selector after the sun is invisible too, so a ban on everything invisible
    // would wrongly refuse this name.
    EXPECT_EQ(reg("☀️ sunny").status, 200) << "emoji with a variation selector are fine";

    // Renaming has to apply the same checks, or a look-alike could be registered under a harmless
    // name and changed later. "ecila" after a right-to-left override is displayed as "alice".
    auto bob = registerUser(*server, "bob-renames");
    EXPECT_EQ(post(*server, "/api/change-username", {{"token", bob.token}, {"newUsername", "\u202Eecila"}}).status,
              400);
    EXPECT_EQ(post(*server, "/api/change-username", {{"token", bob.token}, {"newUsername", "ＡＬＩＣＥ"}}).status, 409);
    // The account was registered without naming a password, so "secret123" is what registerUser
    // uses by default.
    EXPECT_EQ(post(*server, "/api/login", {{"username", "ＡＬＩＣＥ"}, {"password", "secret123"}}).status, 200)
        << "the key finds the account at login too";
}
