/*
 * Runs the client thread of a load fleet, paces its messages and turns arrival times into a rate
 * and percentiles. The calling thread posts the rounds and polls the atomic delivery count, while
 * latency samples are written and summed up on the client thread and so need no lock. Because
 * runRounds blocks on work posted to ioc, it must not be called from the thread that runs ioc.
 */
#include "fleet_stats.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>
#include <thread>

namespace bench {

using Clock = std::chrono::steady_clock;

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void DeliveryTally::record(std::int64_t sentNs)
{
    const auto now = nowNs();
    latMs.push_back(static_cast<double>(now - sentNs) / 1e6);
    lastNs = now;
    ++deliveries;
}

void DeliveryTally::clear()
{
    deliveries = 0;
    latMs.clear();
}

void ClientThread::start()
{
    thread = std::thread([this] { ioc.run(); });
}

void ClientThread::stop()
{
    // Without the guard run() can return once idle; ioc.stop() ends it even while reads are
    // pending.
    guard.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ioc.stop();
    thread.join();
}

Result runRounds(boost::asio::io_context& ioc, DeliveryTally& tally, long expected, int senders, int perSender,
                 int intervalUs, std::chrono::seconds wait, const std::function<void(int, std::string)>& send)
{
    Result r;
    r.expected = expected;
    const auto start = nowNs();
    for (int n = 0; n < perSender; ++n) {
        // Holding send by reference works because the summary, posted last, runs after these
        // rounds and is awaited before returning.
        boost::asio::post(ioc, [&send, n, senders] {
            for (int s = 0; s < senders; ++s)
                send(s, "t" + std::to_string(nowNs()) + " #" + std::to_string(n));
        });
        if (intervalUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
    }
    const auto deadline = Clock::now() + wait;
    while (tally.deliveries < r.expected && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::promise<void> done;
    boost::asio::post(ioc, [&] {
        r.delivered = tally.deliveries;
        // With no arrivals lastNs is 0 or from an earlier run, so the rate comes out as 0.
        const double secs = static_cast<double>(tally.lastNs - start) / 1e9;
        r.perSec = secs > 0 ? static_cast<double>(r.delivered) / secs : 0;
        auto lat = tally.latMs;
        std::sort(lat.begin(), lat.end());
        if (!lat.empty()) {
            // Of 200 sorted samples, p50 is index 100 and p99 index 198.
            r.p50 = lat[lat.size() / 2];
            r.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
        }
        done.set_value();
    });
    done.get_future().wait();
    return r;
}

}  // namespace bench
