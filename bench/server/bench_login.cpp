// What a failed password login costs with and without the account: a name that exists with a
// wrong password against a name that does not. Both check a hash of the configured cost, so the
// time of a refusal must not tell whether an account exists. The server runs in process on SQLite
// with the attempt limits lifted; the logins go one at a time over HTTPS on loopback. Prints the
// medians and their ratio.
#include "backends.h"
#include "bench_server_kit.h"
#include "verdict.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One POST on a fresh connection; its status.
int post(unsigned short port, const std::string& ca, const std::string& target, const std::string& body)
{
    asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.load_verify_file(ca);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream.handshake(ssl::stream_base::client);
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "localhost");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    beast::error_code ec;
    stream.shutdown(ec);
    return static_cast<int>(res.result_int());
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main()
{
    const int rounds = bench::envInt("BENCH_LOGINS", 30);
    bench::startServerBench();
    bench::ScratchDir dir("/tmp/halcyra-bench-login-XXXXXX");
    if (!dir.ok())
        return 1;
    hsrv::BackendSettings backend;
    backend.dataDir = dir.path();
    hsrv::Config cfg = bench::benchConfig(dir.path());
    cfg.authFailLimit = 1'000'000;  // every refusal is a full check, never a 429
    cfg.addrFailLimit = 1'000'000;
    bench::ChatNode node(hsrv::openStore(backend), backend, cfg, dir.tls());
    const unsigned short port = node.port();
    const std::string ca = dir.ca();
    if (post(port, ca, "/api/register", R"({"username":"known","password":"right-pw-1","password2":"right-pw-1"})")
        != 200) {
        std::fprintf(stderr, "could not register\n");
        return 1;
    }

    std::vector<double> known, unknown;
    bool refused = true;
    auto time = [&](const std::string& body, std::vector<double>& into) {
        const auto start = Clock::now();
        refused = refused && post(port, ca, "/api/login", body) == 401;
        into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    };
    // One of each first: the unknown name's hash is made on its first use here.
    std::vector<double> warmUp;
    time(R"({"username":"nobody","password":"wrong-pw"})", warmUp);
    time(R"({"username":"known","password":"wrong-pw"})", warmUp);
    for (int i = 0; i < rounds; ++i) {
        time(R"({"username":"known","password":"wrong-pw-)" + std::to_string(i) + "\"}", known);
        time(R"({"username":"nobody-)" + std::to_string(i) + R"(","password":"wrong-pw"})", unknown);
    }
    if (!refused)
        std::fprintf(stderr, "a login was not refused with 401\n");
    const double k = median(known), u = median(unknown);
    const double ratio = k > 0 ? u / k : 0;
    std::printf("bench_login: %d failed logins each, Argon2id at the configured cost\n", rounds);
    std::printf("  median: name exists %.1f ms, name unknown %.1f ms, ratio %.2f\n", k, u, ratio);
    bench::verdict("bench_login", "failed login, unknown name / existing name", ratio, ">=", 0.8);
    bench::verdict("bench_login", "failed login, unknown name / existing name", ratio, "<=", 1.25);
    return refused ? 0 : 1;
}
