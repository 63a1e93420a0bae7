// What the local cache adds to the GUI thread's handling of live messages: a burst of 1 000 hall
// messages through the real dispatcher (decode, store, notify) into a store with its cache attached,
// against the same burst into a store without one, in alternating rounds (medians of this thread's
// CPU time; the machine is shared). The cache's own SQLite work runs on its worker thread and is not counted; what the GUI
// thread pays is the copy and the posting. Goal: at most 5 % more.

#include "app_state.h"
#include "app_state_test_access.h"
#include "verdict.h"
#include "ws_service_test_access.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <boost/json/object.hpp>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kBurst = 1000;
constexpr int kRounds = 41;

boost::json::object message(const std::string& id)
{
    return boost::json::object{{"type", "global"},
                               {"id", id},
                               {"from", "p"},
                               {"fromName", "Pat"},
                               {"content", "a realistic line of chat text, neither short nor long"},
                               {"time", 1700000000000}};
}

std::unique_ptr<AppState> store(bool withCache)
{
    auto state = std::make_unique<AppState>();
    auto me = std::make_shared<User>();
    me->id = withCache ? QStringLiteral("bench-cached") : QStringLiteral("bench-plain");
    me->username = QStringLiteral("me");
    AppStateTestAccess::signIn(*state, QStringLiteral("t"), me);
    if (withCache) {
        AppStateTestAccess::openCache(*state);
        while (AppStateTestAccess::cacheLoading(*state))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    boost::json::object hello{{"type", "hello"}, {"self", boost::json::object{{"id", me->id.toStdString()}, {"username", "me"}}}};
    boost::json::array hall;
    for (int i = 0; i < 500; ++i)
        hall.push_back(message("h" + std::to_string(i)));
    hello["globalMsgs"] = std::move(hall);
    WsServiceTestAccess::handle(state->ws(), hello);
    return state;
}

// This thread's CPU time: what the GUI thread itself spends, whatever else the machine runs.
double threadMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double burstMs(AppState& state, int round)
{
    std::vector<boost::json::object> frames;
    frames.reserve(kBurst);
    for (int i = 0; i < kBurst; ++i)
        frames.push_back(message("r" + std::to_string(round) + "-" + std::to_string(i)));
    const double t0 = threadMs();
    for (const auto& f : frames)
        WsServiceTestAccess::handle(state.ws(), f);
    // What the burst left for this turn's end (the cache's batched posting) is GUI-thread time too.
    QCoreApplication::processEvents();
    return threadMs() - t0;
}

void drain(AppState& state)
{
    if (LocalCache* cache = state.cache()) {
        bool done = false;
        cache->flush([&done] { done = true; });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    QCoreApplication::processEvents();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    auto plain = store(false);
    auto cached = store(true);
    if (!cached->cache()) {
        std::printf("bench_cache_handling: the cache did not open\n");
        bench::verdict("bench_cache_handling", "GUI-thread handling with the cache / without, 1 000 live messages",
                       std::nan(""), "<=", 1.05);
        return 1;
    }
    std::vector<double> withCache, without;
    for (int round = 0; round < kRounds; ++round) {
        // Alternating which goes first, so neither always runs on a warmer or busier machine.
        if (round % 2) {
            without.push_back(burstMs(*plain, round));
            withCache.push_back(burstMs(*cached, round));
        } else {
            withCache.push_back(burstMs(*cached, round));
            without.push_back(burstMs(*plain, round));
        }
        drain(*cached);
        drain(*plain);
    }
    const double a = median(withCache), b = median(without);
    std::printf("bench_cache_handling: 1 000 live messages: %.2f ms with the cache, %.2f ms without (medians of %d)\n",
                a, b, kRounds);
    return bench::verdict("bench_cache_handling", "GUI-thread handling with the cache / without, 1 000 live messages",
                          a / b, "<=", 1.05)
               ? 0
               : 1;
}
