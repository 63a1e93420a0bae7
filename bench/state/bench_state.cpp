// Handling one arriving message and one recall in conversations of 10, 1 000 and 100 000 messages,
// through the real dispatcher (decode, store, notify) with a ConversationModel attached to the
// conversation, so the cost of the model notifications is counted too.
//
// Google Benchmark prints its usual table; the summary lines come from per-operation samples of
// the three sizes taken in shuffled rounds, and report medians (the machine is shared).
// The goal is a flat cost: the time at 100 000 messages at most 1.5x the time at 10. The summary
// lines print the per-message times and that ratio.

#include "app_models.h"
#include "app_state.h"
#include "list_models.h"
#include "verdict.h"
#include "ws_service_test_access.h"

#include <QCoreApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A store holding one group conversation of `size` messages (from a hello snapshot), the group's
// model attached, and the model of the session list.
struct Fixture {
    explicit Fixture(int size) : model(&state, QStringLiteral("group"), QStringLiteral("G1"))
    {
        boost::json::object hello;
        hello["type"] = "hello";
        hello["self"] = boost::json::object{{"id", "me"}, {"username", "me"}};
        boost::json::array messages;
        for (int i = 0; i < size; ++i)
            messages.push_back(message("h" + std::to_string(i)));
        hello["groups"] = boost::json::array{boost::json::object{
            {"id", "G1"}, {"name", "bench"}, {"owner", "me"}, {"members", boost::json::array{"me", "p"}}}};
        hello["groupMsgs"] = boost::json::object{{"G1", std::move(messages)}};
        WsServiceTestAccess::handle(state.ws(), hello);
        if (model.rowCount() != size)
            std::abort();
    }

    static boost::json::object message(const std::string& id)
    {
        return boost::json::object{{"type", "group"},
                                   {"id", id},
                                   {"from", "p"},
                                   {"fromName", "Pat"},
                                   {"content", "a realistic line of chat text, neither short nor long"},
                                   {"time", 1700000000000},
                                   {"gid", "G1"}};
    }

    static boost::json::object recall(const std::string& id)
    {
        return boost::json::object{{"type", "recalled"}, {"room", "group"}, {"id", id}, {"gid", "G1"}};
    }

    AppState state;
    AppModels models{state};  // as in the app: the long-lived models follow the store
    ConversationModel model;
};

using Clock = std::chrono::steady_clock;

// Times the arrival only; the recall that keeps the size constant runs outside the timing.
void BM_Arrive(benchmark::State& st)
{
    Fixture f(int(st.range(0)));
    std::size_t n = 0;
    for (auto _ : st) {
        const std::string id = "n" + std::to_string(n++);
        const auto arrive = Fixture::message(id);
        const auto recall = Fixture::recall(id);
        const auto t0 = Clock::now();
        WsServiceTestAccess::handle(f.state.ws(), arrive);
        const auto t1 = Clock::now();
        WsServiceTestAccess::handle(f.state.ws(), recall);
        st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

// Times the recall of the newest message only.
void BM_RecallNewest(benchmark::State& st)
{
    Fixture f(int(st.range(0)));
    std::size_t n = 0;
    for (auto _ : st) {
        const std::string id = "n" + std::to_string(n++);
        const auto arrive = Fixture::message(id);
        const auto recall = Fixture::recall(id);
        WsServiceTestAccess::handle(f.state.ws(), arrive);
        const auto t0 = Clock::now();
        WsServiceTestAccess::handle(f.state.ws(), recall);
        const auto t1 = Clock::now();
        st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

// Times the recall of a message from the middle of the conversation; a new message keeps the size.
void BM_RecallMiddle(benchmark::State& st)
{
    const int size = int(st.range(0));
    Fixture f(size);
    std::size_t n = 0;
    int next = size / 2;
    for (auto _ : st) {
        const std::string victim = next < size ? "h" + std::to_string(next++) : "n" + std::to_string(n - size / 2);
        const auto recall = Fixture::recall(victim);
        const auto arrive = Fixture::message("n" + std::to_string(n++));
        const auto t0 = Clock::now();
        WsServiceTestAccess::handle(f.state.ws(), recall);
        const auto t1 = Clock::now();
        WsServiceTestAccess::handle(f.state.ws(), arrive);
        st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

constexpr int kSizes[] = {10, 1000, 100000};

// Per-operation samples of the three sizes, taken in shuffled rounds; the summary reports medians,
// which a busy spell on the shared machine barely moves.
struct Samples {
    std::map<std::string, std::map<int, std::vector<double>>> ns;  // operation -> size -> samples

    static double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }

    void collect()
    {
        std::vector<std::unique_ptr<Fixture>> fixtures;
        for (int size : kSizes)
            fixtures.push_back(std::make_unique<Fixture>(size));
        std::vector<std::size_t> order = {0, 1, 2};
        std::mt19937 rng(7);
        std::size_t n = 0;
        auto timed = [](Fixture& f, const boost::json::object& event) {
            const auto t0 = Clock::now();
            WsServiceTestAccess::handle(f.state.ws(), event);
            return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        };
        for (int round = 0; round < 60; ++round) {
            std::shuffle(order.begin(), order.end(), rng);
            for (std::size_t i : order) {
                Fixture& f = *fixtures[i];
                const int size = kSizes[i];
                for (int k = 0; k < 50; ++k) {
                    const std::string id = "s" + std::to_string(n++);
                    ns["arrive"][size].push_back(timed(f, Fixture::message(id)));
                    ns["recall newest"][size].push_back(timed(f, Fixture::recall(id)));
                    // The message in the middle row; a new one keeps the size.
                    const std::string victim = f.model.messageAt(size / 2)->id.toStdString();
                    ns["recall middle"][size].push_back(timed(f, Fixture::recall(victim)));
                    WsServiceTestAccess::handle(f.state.ws(), Fixture::message("r" + std::to_string(n++)));
                }
            }
        }
    }
};

}  // namespace

BENCHMARK(BM_Arrive)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->UseManualTime()->MinTime(0.2)->Repetitions(3);
BENCHMARK(BM_RecallNewest)
    ->Arg(kSizes[0])
    ->Arg(kSizes[1])
    ->Arg(kSizes[2])
    ->UseManualTime()
    ->MinTime(0.2)
    ->Repetitions(3);
BENCHMARK(BM_RecallMiddle)
    ->Arg(kSizes[0])
    ->Arg(kSizes[1])
    ->Arg(kSizes[2])
    ->UseManualTime()
    ->MinTime(0.2)
    ->Repetitions(3);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The machine is shared: runs of the three sizes are shuffled so that a busy spell does not
    // land on one size only.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    Samples samples;
    samples.collect();
    bool allMet = true;
    std::vector<std::pair<std::string, double>> verdicts;
    for (const auto& [name, bySize] : samples.ns) {
        std::printf("summary %-14s (median per message)", name.c_str());
        std::map<int, double> med;
        for (const auto& [size, v] : bySize) {
            med[size] = Samples::median(v);
            std::printf("  %6d msgs: %6.2f us", size, med[size] / 1000.0);
        }
        if (med.count(kSizes[0]) && med.count(kSizes[2]) && med[kSizes[0]] > 0) {
            const double ratio = med[kSizes[2]] / med[kSizes[0]];
            allMet = allMet && ratio <= 1.5;
            std::printf("  ratio 100000/10: %.2f (goal <= 1.5)", ratio);
            verdicts.emplace_back(name, ratio);
        }
        std::printf("\n");
    }
    for (const auto& [name, ratio] : verdicts)
        bench::verdict("bench_state", (name + ", 100000 / 10 messages (median per message)").c_str(), ratio, "<=", 1.5);
    std::printf("summary: %s\n", allMet ? "every ratio within the goal" : "a ratio above the goal");
    return 0;
}
