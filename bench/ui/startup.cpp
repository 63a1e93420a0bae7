// Start-up of the app against the toolkit's own floor: the time from process start to the first
// frame of the login screen, and the resident memory right after it, for the Halcyra window and
// for a bare Material ApplicationWindow of the same size, measured in the same run.
//
//   bench_startup [runs]          parent: starts each variant `runs` times, interleaved
//   bench_startup --child app|bare  one start-up; prints "FRAME <rss kB>" at the first frame

#include "halcyra_app.h"
#include "theme.h"
#include "verdict.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <cstdio>
#include <vector>

Q_IMPORT_QML_PLUGIN(HalcyraPlugin)

namespace {

long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

void reportAtFirstFrame(QQuickWindow* window)
{
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [] {
            std::printf("FRAME %ld\n", residentKb());
            std::fflush(stdout);
            QCoreApplication::exit(0);
        },
        Qt::SingleShotConnection);
}

int runChild(int argc, char* argv[], bool app)
{
    QGuiApplication application(argc, argv);
    if (app) {
        buildTheme(application);
        HalcyraApp halcyra;
        if (!halcyra.load())
            return 1;
        reportAtFirstFrame(qobject_cast<QQuickWindow*>(halcyra.engine().rootObjects().first()));
        return application.exec();
    }
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Controls.Material
        ApplicationWindow {
            visible: true
            width: 1040
            height: 700
            title: "bare"
            Material.theme: Material.Dark
        })");
    if (engine.rootObjects().isEmpty())
        return 1;
    reportAtFirstFrame(qobject_cast<QQuickWindow*>(engine.rootObjects().first()));
    return application.exec();
}

struct Sample {
    double ms;
    long rssKb;
};

bool measure(const QString& self, const char* variant, Sample* out)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    child.start(self, {QStringLiteral("--child"), QString::fromLatin1(variant)});
    QByteArray line;
    while (child.waitForReadyRead(30000)) {
        line += child.readAllStandardOutput();
        if (line.contains('\n'))
            break;
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    child.waitForFinished(10000);
    if (!line.startsWith("FRAME "))
        return false;
    *out = {ms, line.mid(6).trimmed().toLong()};
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc >= 3 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv, qstrcmp(argv[2], "app") == 0);

    QCoreApplication parent(argc, argv);
    // The machine is shared: more runs keep the medians steady.
    const int runs = argc >= 2 ? std::max(1, atoi(argv[1])) : 11;
    const QString self = QCoreApplication::applicationFilePath();
    std::vector<double> appMs, bareMs, appKb, bareKb;
    Sample s{};
    // One warm-up of each so both start from the same disk cache state.
    if (!measure(self, "bare", &s) || !measure(self, "app", &s)) {
        std::fprintf(stderr, "bench_startup: a child did not draw its first frame\n");
        return 1;
    }
    for (int i = 0; i < runs; ++i) {
        if (!measure(self, "bare", &s))
            return 1;
        bareMs.push_back(s.ms);
        bareKb.push_back(double(s.rssKb));
        if (!measure(self, "app", &s))
            return 1;
        appMs.push_back(s.ms);
        appKb.push_back(double(s.rssKb));
    }
    const double am = median(appMs), bm = median(bareMs), ak = median(appKb), bk = median(bareKb);
    std::printf("start-up to first frame (median of %d, %s):\n", runs, qgetenv("QT_QPA_PLATFORM").constData());
    std::printf("  login screen   %8.1f ms   %8.1f MB resident\n", am, ak / 1024);
    std::printf("  bare window    %8.1f ms   %8.1f MB resident\n", bm, bk / 1024);
    std::printf("  ratio          %8.2fx      %8.2fx          (goal: time <= 1.30x, memory <= 1.50x)\n", am / bm,
                ak / bk);
    bench::verdict("bench_startup", "start-up to first frame, login screen / bare window (median)", am / bm, "<=", 1.3);
    bench::verdict("bench_startup", "resident memory at first frame, login screen / bare window (median)", ak / bk,
                   "<=", 1.5);
    return 0;
}
