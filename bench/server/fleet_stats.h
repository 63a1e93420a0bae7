#pragma once
// What a fleet of load clients counts on its client thread, and the timed rounds of messages the
// fleets send: one place for how a delivery's latency is taken and summed up, whatever protocol
// the clients speak.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct Result {
    double perSec = 0, p50 = 0, p99 = 0;
    long delivered = 0, expected = 0;
};

// Steady clock, in nanoseconds: the stamp a message carries from its sender to every receiver.
std::int64_t nowNs();

struct DeliveryTally {
    std::atomic<long> deliveries{0};
    std::vector<double> latMs;  // touched only on the client thread
    std::int64_t lastNs = 0;

    // On the client thread: a message stamped sentNs has just arrived.
    void record(std::int64_t sentNs);
    // On the client thread: forget the deliveries of an earlier run.
    void clear();
};

// The thread a fleet's load clients run on.
struct ClientThread {
    boost::asio::io_context ioc;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(ioc);
    std::thread thread;

    void start();
    // Closes every client on the thread, gives the closes a moment to go out, then stops it.
    template <class Clients> void finish(Clients& clients)
    {
        boost::asio::post(ioc, [&clients] {
            for (auto& c : clients)
                c->close();
        });
        stop();
    }
    void stop();
};

// Posts perSender rounds to the client thread, one every intervalUs (0: all at once); in each,
// send(s, stamp) for every sender s, where the stamp is "t<nowNs()> #<round>". Then waits until
// r.expected deliveries arrived or `wait` passed, and sums the run up on the client thread.
Result runRounds(boost::asio::io_context& ioc, DeliveryTally& tally, long expected, int senders, int perSender,
                 int intervalUs, std::chrono::seconds wait, const std::function<void(int, std::string)>& send);

}  // namespace bench
