// Links dropped while a large frame is being written to them. Every "moments" event is the
// whole feed, written in several TLS records; a link that cannot keep up is dropped between two
// of them, and the frame it was writing may by then be held by nobody else.
#include "server_kit.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace kit;
namespace json = boost::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::string cjk(std::size_t chars)
{
    std::string s;
    for (std::size_t i = 0; i < chars; ++i)
        s += "动";
    return s;
}

// A logged-in link that reads a few kilobytes at a time with pauses between, through a small
// receive buffer: the server's writes to it complete now and then, never all at once. It logs in
// again whenever the server drops it, and counts the drops.
class SlowWatcher {
public:
    SlowWatcher(const ServerProcess& s, std::string token) : m_server(s), m_token(std::move(token))
    {
        m_thread = std::thread([this] { loop(); });
    }
    ~SlowWatcher()
    {
        m_stop = true;
        m_thread.join();
    }
    int drops() const { return m_drops; }

private:
    void loop()
    {
        while (!m_stop) {
            try {
                session();
            } catch (const std::exception&) {
                ++m_drops;
                std::this_thread::sleep_for(10ms);
            }
        }
    }

    void session()
    {
        asio::io_context ioc;
        ssl::context ctx{ssl::context::tls_client};
        ctx.set_verify_mode(ssl::verify_peer);
        ctx.load_verify_file(m_server.caFile());
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(ioc, ctx);
        auto& sock = beast::get_lowest_layer(ws);
        sock.open(tcp::v4());
        sock.set_option(asio::socket_base::receive_buffer_size(4096));
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_server.port()));
        SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
        ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
        ws.next_layer().handshake(ssl::stream_base::client);
        ws.handshake("localhost", "/ws");
        ws.text(true);
        ws.write(asio::buffer(json::serialize(json::object{{"type", "auth"}, {"token", m_token}})));
        beast::flat_buffer buf;
        while (!m_stop) {
            ws.read_some(buf, 256);  // throws once the server drops the link
            buf.consume(buf.size());
            std::this_thread::sleep_for(5ms);
        }
        beast::error_code ec;
        sock.close(ec);
    }

    const ServerProcess& m_server;
    std::string m_token;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_drops{0};
    std::thread m_thread;
};

}  // namespace

// Four accounts toggle likes on a feed of long moments and write long hall messages, each within
// its budget, while slow links keep being dropped for a full send queue. The server must stay up
// (under AddressSanitizer, a frame freed under a write in flight ends it with a report). A burst
// may pass the queue's bound for a while, so the storm goes on until slow links have been dropped.
TEST(Storm, LinksDroppedWithLargeFramesInFlight)
{
    ServerProcess server({"--max-queue-bytes", "65536"});
    auto author = registerUser(server, "storm-author");
    const std::string longText = cjk(990);
    std::string mid;
    for (int i = 0; i < 13; ++i) {  // a feed of about 40 KB: three TLS records
        auto r = post(server, "/api/moment-post",
                      {{"token", author.token}, {"text", longText + std::to_string(i)}, {"images", json::array{}}});
        ASSERT_EQ(r.status, 200) << r.raw;
        mid = s(r.obj().at("moment").at("id"));
    }

    std::vector<Account> watchers;
    for (int i = 0; i < 4; ++i)
        watchers.push_back(registerUser(server, "storm-watcher" + std::to_string(i)));
    std::vector<Account> stormers;
    for (int i = 0; i < 16; ++i)  // each within its own budget
        stormers.push_back(registerUser(server, "storm-liker" + std::to_string(i)));

    int totalDrops = 0;
    std::atomic<bool> serverGone{false};
    std::atomic<bool> enough{false};
    {
        std::vector<std::unique_ptr<SlowWatcher>> slow;
        for (const auto& w : watchers)
            slow.push_back(std::make_unique<SlowWatcher>(server, w.token));
        const auto drops = [&slow] {
            int n = 0;
            for (const auto& w : slow)
                n += w->drops();
            return n;
        };
        std::vector<std::thread> storm;
        for (const auto& acc : stormers) {
            storm.emplace_back([&server, &acc, &mid, &longText, &serverGone, &enough] {
                try {
                    // Each link logs in without waiting for its hello: a stormer is dropped too
                    // when it falls behind, and only the storm matters here.
                    const json::object auth{{"type", "auth"}, {"token", acc.token}};
                    auto c = std::make_unique<WsClient>(server);
                    c->send(auth);
                    const std::string hall = longText + longText;  // 6 KB, within the 2,000 characters
                    while (!enough) {
                        c->send({{"type", "moment-like"}, {"mid", mid}});
                        c->send({{"type", "global"}, {"content", hall}});
                        c->send({{"type", "global"}, {"content", hall}});
                        if (c->closedWithin(40)) {  // also drains what came in
                            c = std::make_unique<WsClient>(server);
                            c->send(auth);
                        }
                    }
                } catch (const std::exception&) {
                    serverGone = true;  // nothing listens any more
                }
            });
        }
        // At least 4 s, and on until slow links have been dropped (the bound is only a backstop).
        const auto start = std::chrono::steady_clock::now();
        while (!serverGone && std::chrono::steady_clock::now() - start < 60s
               && (std::chrono::steady_clock::now() - start < 4s || drops() < 1))
            std::this_thread::sleep_for(50ms);
        enough = true;
        for (auto& t : storm)
            t.join();
        totalDrops = drops();
    }
    const std::string log = server.log();
    ASSERT_FALSE(serverGone) << "the server died during the storm:\n"
                             << log.substr(std::min(log.size(), log.find("ERROR: AddressSanitizer")), 4000);
    EXPECT_GE(totalDrops, 1) << "slow links were dropped while frames were being written to them";

    // Still serving, and nothing reported on the way.
    auto late = registerUser(server, "storm-late");
    WsClient c(server);
    EXPECT_TRUE(c.auth(late.token).contains("self"));
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log.substr(log.find("AddressSanitizer"), 4000);
    EXPECT_EQ(log.find("runtime error"), std::string::npos);
}
