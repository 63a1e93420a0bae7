// Input: "METHOD TARGET\nBODY". Every route's JSON body goes through App::http as the network
// front hands it over; "TOKEN" and "ADMIN" in the body become live logins.
#include "fuzz_kit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// The search goes on after the inserted text, so a replacement that itself holds the searched word
// cannot loop.
void replaceAll(std::string& s, const std::string& from, const std::string& to)
{
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
}

boost::asio::awaitable<void> call(hsrv::App& app, const std::string& method, const std::string& target,
                                  const std::string& body, const std::string& remote)
{
    (void)co_await app.http(method, target, body, remote);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Built once per process: what one input stores is still there for the next.
    static fuzzkit::World world;
    std::string input(reinterpret_cast<const char*>(data), size);
    const auto nl = input.find('\n');
    // Without a newline the whole input is the request line and the body is empty; "GET" alone
    // gives the target "/".
    const std::string line = input.substr(0, nl);
    std::string body = nl == std::string::npos ? std::string() : input.substr(nl + 1);
    const auto sp = line.find(' ');
    const std::string method = line.substr(0, sp);
    const std::string target = sp == std::string::npos ? std::string("/") : line.substr(sp + 1);
    replaceAll(body, "TOKEN", world.userToken);
    replaceAll(body, "ADMIN", world.adminToken);
    const auto check = world.app->route(method, target);
    // Measured after the tokens are put in, so the limit applies to the body the App receives.
    if (check.status == 0 && body.size() <= check.bodyLimit) {
        const std::string remote = "127.0.0.1";
        // The coroutine holds references to these locals; settle() finishes it before they go out
        // of scope.
        boost::asio::co_spawn(world.ioc, call(*world.app, method, target, body, remote), boost::asio::detached);
        world.settle();
    }
    return 0;
}
