// Per-frame cost of the work the real-time service adds on top of receiving a frame: JSON parse,
// record decoding and dispatch, and the store's handling. Complements bench_ws_receive.

#include "app_models.h"
#include "app_state.h"
#include "config.h"
#include "json_read.h"
#include "list_models.h"
#include "verdict.h"
#include "ws_service.h"
#include "ws_service_test_access.h"

#include <QCoreApplication>
#include <QStringEncoder>
#include <benchmark/benchmark.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

QString frame(int i)
{
    return QStringLiteral(
               R"({"type":"global","id":"msg_%1","from":"u%2","fromName":"用户%2","fromAvatar":"/uploads/avatars/u%2.png","fromRole":"user","content":"第%1条消息：今天下午三点在三楼会议室开周会，请大家带上电脑和本周的进度 👍","time":%3})")
        .arg(i)
        .arg(i % 50)
        .arg(1765800000000LL + i);
}

QStringList frames()
{
    QStringList out;
    for (int i = 0; i < 1000; ++i)
        out << frame(i);
    return out;
}

auto config()
{
    return std::make_shared<const ServerConfig>(QStringLiteral("https://localhost:1"));
}

void BM_Utf8AndParse(benchmark::State& state)
{
    const QStringList fs = frames();
    qsizetype i = 0;
    for (auto _ : state) {
        const QByteArray utf8 = fs[i++ % fs.size()].toUtf8();
        benchmark::DoNotOptimize(jsonread::parseObject(std::string_view(utf8.constData(), size_t(utf8.size()))));
    }
}
BENCHMARK(BM_Utf8AndParse);

// The receive path's parse, step for step: the frame re-encoded into a reused buffer, a fresh
// arena on one reused block, one reused parser, so no heap work per frame of this size. The
// reference for the live message must do the same work, or the ratio measures allocations.
class ReceiveParse {
public:
    explicit ReceiveParse(bool checkUtf8) : m_parser({}, options(checkUtf8)) { }

    boost::json::value operator()(const QString& text)
    {
        m_encoder.resetState();
        m_utf8.resize(m_encoder.requiredSpace(text.size()));
        const char* end = m_encoder.appendToBuffer(m_utf8.data(), text);
        m_parser.reset();
        m_arena.emplace(m_buffer.get(), kArena);
        m_parser.reset(boost::json::storage_ptr(&*m_arena));
        m_parser.write(std::string_view(m_utf8.constData(), size_t(end - m_utf8.constData())));
        return m_parser.release();
    }

private:
    static boost::json::parse_options options(bool checkUtf8)
    {
        boost::json::parse_options o;
        o.allow_invalid_utf8 = !checkUtf8;
        return o;
    }

    static constexpr size_t kArena = 16 * 1024;
    std::unique_ptr<unsigned char[]> m_buffer{new unsigned char[kArena]};
    std::optional<boost::json::monotonic_resource> m_arena;
    boost::json::parser m_parser;
    QStringEncoder m_encoder{QStringEncoder::Utf8};
    QByteArray m_utf8;
};

// Argument 1 is the receive path itself: the text comes from a QString, so its UTF-8 is valid
// and is not checked again. Argument 0 adds the check, to show what it costs.
void BM_Utf8AndArenaParse(benchmark::State& state)
{
    const QStringList fs = frames();
    ReceiveParse parse(state.range(0) == 0);
    qsizetype i = 0;
    for (auto _ : state) {
        const boost::json::value v = parse(fs[i++ % fs.size()]);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_Utf8AndArenaParse)->ArgName("skipUtf8Check")->Arg(0)->Arg(1);

std::vector<boost::json::object> parsed()
{
    std::vector<boost::json::object> out;
    for (const QString& f : frames()) {
        const QByteArray utf8 = f.toUtf8();
        out.push_back(jsonread::parseObject(std::string_view(utf8.constData(), size_t(utf8.size()))));
    }
    return out;
}

// Decoding and dispatch alone, from parsed objects, into a plain list.
void BM_DecodeIntoList(benchmark::State& state)
{
    const auto objects = parsed();
    WsService ws(config());
    QList<ChatMessagePtr> stored;
    ws.onGlobal = [&](ChatMessagePtr m) {
        stored.append(std::move(m));
        if (stored.size() > 500)
            stored.removeFirst();
    };
    size_t i = 0;
    for (auto _ : state)
        WsServiceTestAccess::handle(ws, objects[i++ % objects.size()]);
}
BENCHMARK(BM_DecodeIntoList);

// Decoding and dispatch from parsed objects into the store (stored in the hall and notified).
void BM_DecodeIntoAppState(benchmark::State& state)
{
    const auto objects = parsed();
    AppState app(config());
    AppModels models(app);  // as in the app: the long-lived models follow the store
    WsServiceTestAccess::handle(app.ws(),
                                jsonread::parseObject(R"({"type":"hello","self":{"id":"me","username":"我"}})"));
    size_t i = 0;
    for (auto _ : state)
        WsServiceTestAccess::handle(app.ws(), objects[i++ % objects.size()]);
}
BENCHMARK(BM_DecodeIntoAppState);

void BM_HandleIntoList(benchmark::State& state)
{
    const QStringList fs = frames();
    WsService ws(config());
    QList<ChatMessagePtr> stored;
    ws.onGlobal = [&](ChatMessagePtr m) {
        stored.append(std::move(m));
        if (stored.size() > 500)
            stored.removeFirst();
    };
    qsizetype i = 0;
    for (auto _ : state) {
        const QByteArray utf8 = fs[i++ % fs.size()].toUtf8();
        WsServiceTestAccess::handle(ws, jsonread::parseObject(std::string_view(utf8.constData(), size_t(utf8.size()))));
    }
}
BENCHMARK(BM_HandleIntoList);

// A live hall message as the app handles it, from the text frame the socket delivers: parse,
// decode, dispatch, store in the hall (with its 500-message limit), the models' row changes (the
// session list's preview, the open hall's conversation model) and the change notifications.
void BM_HandleIntoAppState(benchmark::State& state)
{
    const QStringList fs = frames();
    AppState app(config());
    AppModels models(app);
    WsServiceTestAccess::receive(app.ws(), QStringLiteral(R"({"type":"hello","self":{"id":"me","username":"我"}})"));
    ConversationModel hall(&app, QStringLiteral("global"), QString());  // the chat pane on the hall
    qsizetype i = 0;
    for (auto _ : state)
        WsServiceTestAccess::receive(app.ws(), fs[i++ % fs.size()]);
    if (hall.count() == 0)
        state.SkipWithError("the hall stayed empty");
}
BENCHMARK(BM_HandleIntoAppState);

// Prints the console table as usual and keeps each benchmark's CPU time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_None) { }
    std::map<std::string, double> cpuNs;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                cpuNs[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The reference is the receive path's own parse, so the ratio is what decoding, dispatch, the
    // store and the models add to it; the older reference (a heap arena per frame, a fresh UTF-8
    // buffer and the UTF-8 check) is shown for scale only.
    const auto handled = reporter.cpuNs.find("BM_HandleIntoAppState");
    const auto parse = reporter.cpuNs.find("BM_Utf8AndArenaParse/skipUtf8Check:1");
    const auto bare = reporter.cpuNs.find("BM_Utf8AndParse");
    if (handled != reporter.cpuNs.end() && parse != reporter.cpuNs.end() && parse->second > 0) {
        const double ratio = handled->second / parse->second;
        std::printf("live hall message handled / the receive path's parse alone (CPU time): %.0f ns / %.0f ns = "
                    "%.2fx (goal <= 1.50x)",
                    handled->second, parse->second, ratio);
        if (bare != reporter.cpuNs.end() && bare->second > 0)
            std::printf("; against a heap-arena parse with UTF-8 check: %.2fx", handled->second / bare->second);
        std::printf("\n");
        bench::verdict("bench_ws_decode", "live hall message handled / receive-path parse alone (CPU time)", ratio,
                       "<=", 1.5);
    }
    benchmark::Shutdown();
    return 0;
}
