// Applying a moments event of 1 000 moments that differs from the current feed in one like, through
// the real path of a text frame (parse, decode, dispatch, the store's keyed replacement, the feed
// model's sorted view), against the same frame decoded and dispatched into a plain list.
//
// Goal: applying costs at most 1.5 times decoding alone (the diff must not cost more than the
// decode). Google Benchmark prints its table; the summary line comes from alternating samples of
// both and reports medians of CPU time, which stay meaningful on a machine shared with other work.

#include "app_models.h"
#include "app_state.h"
#include "config.h"
#include "list_models.h"
#include "verdict.h"
#include "ws_service.h"
#include "ws_service_test_access.h"

#include <QCoreApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMoments = 1000;
constexpr int kChanged = 500;  // the moment whose likes differ

// A realistic feed: texts, some pictures, a few likes and comments, newest first as the server
// sends it. `extraLike` adds one like to moment kChanged.
QString feedEvent(bool extraLike)
{
    boost::json::array moments;
    for (int i = 0; i < kMoments; ++i) {
        const std::string n = std::to_string(i);
        boost::json::array images;
        for (int k = 0; k < i % 3; ++k)
            images.push_back(boost::json::value("/uploads/" + n + "_" + std::to_string(k) + ".jpg"));
        boost::json::array likes;
        for (int k = 0; k < i % 6; ++k)
            likes.push_back(boost::json::value("u" + std::to_string((i + k) % 97)));
        if (extraLike && i == kChanged)
            likes.push_back("me");
        boost::json::array comments;
        for (int k = 0; k < i % 4; ++k)
            comments.push_back(boost::json::object{{"author", "u" + std::to_string(k)},
                                                   {"authorName", "用户" + std::to_string(k)},
                                                   {"text", "说得好，周末一起去 " + n},
                                                   {"time", 1765800000000LL + i * 1000 + k}});
        moments.push_back(boost::json::object{{"id", "m" + n},
                                              {"author", "u" + std::to_string(i % 97)},
                                              {"authorName", "用户" + std::to_string(i % 97)},
                                              {"authorAvatar", "/uploads/avatars/u" + std::to_string(i % 97) + ".png"},
                                              {"text", "第" + n + "条：今天下午去爬山，风景很好，下次一起来 👍"},
                                              {"images", std::move(images)},
                                              {"time", 1765900000000LL - i * 60000LL},
                                              {"likes", std::move(likes)},
                                              {"comments", std::move(comments)}});
    }
    const std::string text = boost::json::serialize(boost::json::object{{"type", "moments"}, {"moments", moments}});
    return QString::fromStdString(text);
}

auto config()
{
    return std::make_shared<const ServerConfig>(QStringLiteral("https://localhost:1"));
}

// The store as the app runs it: its models attached, the feed already shown.
struct Applied {
    AppState state{config()};
    AppModels models{state};
    int changes = 0, others = 0;

    explicit Applied(const QString& first)
    {
        WsServiceTestAccess::receive(state.ws(),
                                     QStringLiteral(R"({"type":"hello","self":{"id":"me","username":"我"}})"));
        WsServiceTestAccess::receive(state.ws(), first);
        if (models.moments()->rowCount() != kMoments)
            std::abort();
        QAbstractItemModel* m = models.moments();
        QObject::connect(m, &QAbstractItemModel::dataChanged, [this] { ++changes; });
        QObject::connect(m, &QAbstractItemModel::modelReset, [this] { ++others; });
        QObject::connect(m, &QAbstractItemModel::rowsInserted, [this] { ++others; });
        QObject::connect(m, &QAbstractItemModel::rowsRemoved, [this] { ++others; });
        QObject::connect(m, &QAbstractItemModel::rowsMoved, [this] { ++others; });
    }
    void apply(const QString& frame) { WsServiceTestAccess::receive(state.ws(), frame); }
};

// The same frame, decoded and dispatched into a plain list.
struct Decoded {
    WsService ws{config()};
    QList<MomentPtr> stored;
    Decoded()
    {
        ws.onMoments = [this](QList<MomentPtr> m) { stored = std::move(m); };
    }
    void decode(const QString& frame) { WsServiceTestAccess::receive(ws, frame); }
};

const QString& frameA()
{
    static const QString f = feedEvent(false);
    return f;
}
const QString& frameB()
{
    static const QString f = feedEvent(true);
    return f;
}

void BM_DecodeMomentsEvent(benchmark::State& st)
{
    Decoded d;
    bool b = false;
    for (auto _ : st) {
        d.decode((b = !b) ? frameB() : frameA());
        benchmark::DoNotOptimize(d.stored.size());
    }
}
BENCHMARK(BM_DecodeMomentsEvent)->Unit(benchmark::kMillisecond);

void BM_ApplyMomentsEvent(benchmark::State& st)
{
    Applied a(frameA());
    bool b = false;
    for (auto _ : st)
        a.apply((b = !b) ? frameB() : frameA());
    // Each application is one row change and nothing else.
    if (a.changes != int(st.iterations()) || a.others != 0)
        st.SkipWithError("the feed model did more than one row change per event");
}
BENCHMARK(BM_ApplyMomentsEvent)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Alternating samples, so a busy spell on the shared machine touches both alike.
    Applied applied(frameA());
    Decoded decoded;
    std::vector<double> applyMs, decodeMs;
    const auto timed = [](auto&& f) {
        const std::clock_t t0 = std::clock();
        f();
        return double(std::clock() - t0) * 1000.0 / CLOCKS_PER_SEC;
    };
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        const QString& frame = round % 2 ? frameA() : frameB();
        if (round % 4 < 2) {
            decodeMs.push_back(timed([&] { decoded.decode(frame); }));
            applyMs.push_back(timed([&] { applied.apply(frame); }));
        } else {
            applyMs.push_back(timed([&] { applied.apply(frame); }));
            decodeMs.push_back(timed([&] { decoded.decode(frame); }));
        }
    }
    const bool precise = applied.changes == kRounds && applied.others == 0;
    const double a = median(applyMs), d = median(decodeMs);
    const double ratio = d > 0 ? a / d : 0;
    std::printf("summary moments event, %d moments, one like differs (median CPU time of %d): apply %.2f ms, decode "
                "alone %.2f ms, ratio %.2f (goal <= 1.5: %s); model: %s\n",
                kMoments, kRounds, a, d, ratio, ratio <= 1.5 ? "met" : "missed",
                precise ? "one row change per event" : "MORE THAN ONE ROW CHANGE PER EVENT");
    bench::verdict("bench_moments", "moments event applied / decoded alone (median CPU time)", ratio, "<=", 1.5);
    return precise ? 0 : 1;
}
