// What the local cache costs the GUI thread: a burst of 1 000 live hall messages, each posted with
// its own putMessages call as the app makes it, timed on the calling thread. The SQLite work runs
// on the cache's worker and is not on that clock; its time to store the burst is printed apart.
//
// The app's own handling of those messages is not run here. The reference is the first step of
// it, which no handling can skip: decoding the same 1 000 frames (UTF-8, JSON parse,
// ChatMessage::fromJson). The goal: posting costs at most a tenth of that decoding alone.
//
// Samples of both are taken in alternation and the medians compared (the machine is shared).
// Between samples the worker stores the burst (untimed), as it would between two bursts.

#include "json_read.h"
#include "local_cache.h"
#include "records.h"
#include "verdict.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kBurst = 1000;

QString frame(int round, int i)
{
    return QStringLiteral(
               R"({"type":"global","id":"msg_%1_%2","from":"u%3","fromName":"用户%3","fromAvatar":"/uploads/avatars/u%3.png","fromRole":"user","content":"第%2条消息：今天下午三点在三楼会议室开周会，请大家带上电脑和本周的进度 👍","time":%4})")
        .arg(round)
        .arg(i)
        .arg(i % 50)
        .arg(1765800000000LL + qint64(round) * kBurst + i);
}

ChatMessagePtr decode(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return ChatMessage::fromJson(jsonread::parseObject(std::string_view(utf8.constData(), size_t(utf8.size()))));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Runs the event loop until the cache has stored everything posted so far.
void settle(LocalCache& cache)
{
    bool done = false;
    cache.flush([&] { done = true; });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;

    QTemporaryDir dir;
    LocalCache cache(dir.filePath(QStringLiteral("cache.sqlite")));
    {
        bool loaded = false;
        cache.load([&](const CachedState&) { loaded = true; });
        while (!loaded)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    const QString hall = QStringLiteral("global");

    std::vector<double> posting, decoding, storing;
    for (int round = 0; round < rounds; ++round) {
        QStringList frames;
        for (int i = 0; i < kBurst; ++i)
            frames << frame(round, i);

        auto start = Clock::now();
        QList<ChatMessagePtr> messages;
        messages.reserve(kBurst);
        for (const QString& f : std::as_const(frames))
            messages.append(decode(f));
        decoding.push_back(microsSince(start));

        start = Clock::now();
        for (const ChatMessagePtr& m : std::as_const(messages))
            cache.putMessages(hall, {m});
        posting.push_back(microsSince(start));

        start = Clock::now();
        settle(cache);
        storing.push_back(microsSince(start));
        if (round % 10 == 9)
            cache.trimRoom(hall, 2000);  // as the app keeps a room's window bounded
    }

    const double post = median(posting);
    const double dec = median(decoding);
    std::printf("posting a burst of %d live messages (one putMessages call each), calling thread: %.0f us, "
                "%.2f us per call\n",
                kBurst, post, post / kBurst);
    std::printf("decoding the same %d frames (UTF-8, parse, ChatMessage::fromJson), the floor of the app's "
                "handling: %.0f us, %.2f us per message\n",
                kBurst, dec, dec / kBurst);
    std::printf("storing the burst on the worker (off the calling thread), hand-over to flushed: %.1f ms\n",
                median(storing) / 1000);
    std::printf("summary: posting / decoding per message %.3fx over %d rounds\n", post / dec, rounds);
    const bool met = bench::verdict("bench_cache_writes", "GUI-thread posting / decoding alone, per live message",
                                    post / dec, "<=", 0.1);
    return met ? 0 : 1;
}
