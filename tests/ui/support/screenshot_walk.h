#pragma once
// What every screenshot walk (not a test) sets up before its first picture: the application in
// the app's theme, the folder the pictures go to, the companion server, and the app's own window
// with its models and a WindowWalk over it.

#include "app_models.h"
#include "server_process.h"
#include "theme.h"
#include "window_walk.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QString>
#include <cstdio>
#include <optional>

class AppState;

// The application in the app's theme, stdout a line at a time (the scripts show each picture as
// it is written), and the output folder: the first argument, else `fallback`, made when missing.
class ScreenshotApp {
public:
    ScreenshotApp(int& argc, char** argv, const QString& fallback = QStringLiteral("screenshots")) : m_app(argc, argv)
    {
        buildTheme(m_app);
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        m_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : fallback;
        QDir().mkpath(m_out);
    }
    const QString& out() const { return m_out; }

private:
    QGuiApplication m_app;
    QString m_out;
};

// Starts the companion server on a free port and has Qt trust its certificate; says why not.
inline bool startCompanion(ServerProcess& server)
{
    if (server.available() && server.start() && server.trustInQt())
        return true;
    std::printf("the companion server did not start: %s\n", qPrintable(server.errorString()));
    return false;
}

// The app's own window over `state`, with the models and engine it needs, and a walk that saves
// into outDir. window() is null when the window could not be made or did not appear.
class AppWindow {
public:
    AppWindow(AppState& state, const QString& outDir) : m_models(state)
    {
        m_window = openAppWindow(m_engine, state, m_models);
        if (m_window)
            m_walk.emplace(m_window, outDir);
    }
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    QQuickWindow* window() const { return m_window; }
    // Only when window() is not null.
    WindowWalk& walk() { return *m_walk; }
    AppModels& models() { return m_models; }

private:
    AppModels m_models;
    QQmlApplicationEngine m_engine;
    QQuickWindow* m_window = nullptr;
    std::optional<WindowWalk> m_walk;
};
