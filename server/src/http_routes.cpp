// The HTTP route table: method, path, body limit and whether a token is needed are declared
// here once; net.cpp asks route() before it reads a byte of body.
#include "app.h"

#include "util.h"

#include <boost/json.hpp>

namespace hsrv {

namespace json = boost::json;
namespace asio = boost::asio;

// Extra fields can be passed in more, but its "ok" and "error" are overwritten.
HttpReply errorReply(int status, const std::string& text, json::object more)
{
    more["ok"] = false;
    more["error"] = text;
    return {status, "application/json", json::serialize(more)};
}

// One row of the table. bodyLimit points to a Config member rather than holding a number, so the
// static table works with whatever m_cfg holds. A row with needsToken must be a POST: http()
// dereferences req.body for it, and only POST sets that.
struct App::Route {
    const char* method;  // GET routes answer HEAD as well
    std::string_view path;
    bool prefix;  // path is a prefix ("/uploads/")
    std::size_t Config::*bodyLimit;  // largest body accepted
    bool needsToken;  // the JSON body's "token" must name a live login
    RestHandler handler;
};

// Returns null when no row fits; pathKnown then separates a wrong method (405) from an unknown
// path (404).
const App::Route* App::findRoute(std::string_view path, std::string_view method, bool& pathKnown)
{
    // clang-format off
    static const Route table[] = {
        {"POST", "/api/register",        false, &Config::maxBodyBytes,     false, &App::doRegister},
        {"POST", "/api/login",           false, &Config::maxBodyBytes,     false, &App::doLogin},
        {"POST", "/api/login-totp",      false, &Config::maxBodyBytes,     false, &App::doLoginTotp},
        {"POST", "/api/logout",          false, &Config::maxBodyBytes,     false, &App::doLogout},
        {"POST", "/api/change-password", false, &Config::maxBodyBytes,     true,  &App::doChangePassword},
        {"POST", "/api/change-username", false, &Config::maxBodyBytes,     true,  &App::doChangeUsername},
        {"POST", "/api/moment-post",     false, &Config::maxPostBodyBytes, true,  &App::doMomentPost},
        {"POST", "/api/2fa/enable",      false, &Config::maxBodyBytes,     true,  &App::do2faEnable},
        {"POST", "/api/2fa/confirm",     false, &Config::maxBodyBytes,     true,  &App::do2faConfirm},
        {"POST", "/api/2fa/disable",     false, &Config::maxBodyBytes,     true,  &App::do2faDisable},
        {"GET",  "/api/search-groups",   false, &Config::maxBodyBytes,     false, &App::doSearch},
        {"GET",  "/uploads/",            true,  &Config::maxBodyBytes,     false, &App::doUpload},
    };
    // clang-format on
    pathKnown = false;
    for (const auto& r : table) {
        const bool match = r.prefix ? path.starts_with(r.path) : path == r.path;
        if (!match)
            continue;
        // The scan goes on after a method mismatch, so one path may have a row per method. GET
        // /api/login matches a path but no method, which ends as 405.
        pathKnown = true;
        if (method == r.method || (method == "HEAD" && std::string_view(r.method) == "GET"))
            return &r;
    }
    return nullptr;
}

// A status of 0 means the request may go on, with the body limit beside it; otherwise the status
// is the refusal to send.
RouteCheck App::route(std::string_view method, std::string_view target) const
{
    // Without a '?', find gives npos and substr keeps the whole target.
    std::string_view path = target.substr(0, target.find('?'));
    bool pathKnown = false;
    const Route* r = findRoute(path, method, pathKnown);
    if (!r)
        return {pathKnown ? 405 : 404, 0};
    return {0, m_cfg.*(r->bodyLimit)};
}

// The arguments are references used across suspensions, so the caller must keep them alive until
// the reply is ready.
asio::awaitable<HttpReply> App::http(const std::string& method, const std::string& target, const std::string& body,
                                     const std::string& remote)
{
    Request req;
    req.method = method;
    req.path = target;
    // "/api/search-groups?q=a" splits into the path "/api/search-groups" and the query "q=a".
    if (auto q = req.path.find('?'); q != std::string_view::npos) {
        req.query = req.path.substr(q + 1);
        req.path = req.path.substr(0, q);
    }
    req.remote = &remote;
    bool pathKnown = false;
    const Route* r = findRoute(req.path, method, pathKnown);
    if (!r)
        co_return errorReply(pathKnown ? 405 : 404, pathKnown ? "请求方法不支持" : "接口不存在");
    // route() only reported the limit; here the size of the body actually received is held against
    // it.
    if (body.size() > m_cfg.*(r->bodyLimit))
        co_return errorReply(413, "请求内容过大");
    try {
        // Declared outside the POST branch because req.body points into it until the handler
        // finishes.
        json::value v;
        if (std::string_view(r->method) == "POST") {
            boost::system::error_code ec;
            v = json::parse(body, ec);
            if (ec || !v.is_object())
                co_return errorReply(400, "请求格式错误");
            req.body = &v.get_object();
        }
        if (r->needsToken) {
            HttpReply err;
            // On failure err holds the finished 401 or 403 reply; on success req.tokenHash is
            // filled for handlers such as the recent-login check.
            auto u = co_await userFromToken(*req.body, err, &req.tokenHash);
            if (!u)
                co_return err;
            req.user = std::move(*u);
        }
        // Awaiting inside the try is what lets exceptions thrown by the handler reach the catches
        // below.
        co_return co_await (this->*(r->handler))(req);
    } catch (const StoreBusy&) {
        co_return errorReply(503, kBusyText);
    } catch (const std::exception&) {
        // The exception's text is kept out of the reply.
        co_return errorReply(500, "服务器内部错误，请稍后重试");
    }
}

}  // namespace hsrv
