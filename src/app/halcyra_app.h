#pragma once
// The root application object: the window, and the one AppState (with its AppModels) every
// screen uses.
//
// Convention: QML reaches the store through the singleton `AppState` and the long-lived list
// models through the singleton `AppModels` (`AppModels.sessions`), both typed, of the module
// "Halcyra" (see qml_singletons.h; set here in the app, and by the quick-test setup in
// qmlEngineAvailable). Screens read their properties in bindings and call AppState's
// Q_INVOKABLEs; nothing else is global. Types of the module are imported with `import Halcyra`;
// the palette is the singleton `Theme`.

#include <QObject>
#include <QQmlApplicationEngine>
#include <QUrl>
#include <memory>

class AppModels;
class AppState;
class DesktopNotifier;
class QQmlEngine;
class QSystemTrayIcon;

class HalcyraApp : public QObject {
    Q_OBJECT
public:
    explicit HalcyraApp(QObject* parent = nullptr);
    ~HalcyraApp() override;

    // What every engine showing Halcyra screens needs: the `AppState` and `AppModels` singletons,
    // the shared network access (disk cache, verified certificates) and the module's import path.
    // `models` must be built over `state`; both outlive the engine.
    static void prepareEngine(QQmlEngine& engine, AppState* state, AppModels* models);
    // The window's QML file in the module's resources.
    static QUrl windowUrl();

    // Loads the window (title "Halcyra") with the root view. False when it cannot be created.
    // Then desktop notices go out while the window is not active, and a tray icon (where there is
    // a system tray) shows whether something is unread.
    bool load();

    AppState& appState() { return *m_state; }
    AppModels& appModels() { return *m_models; }
    QQmlApplicationEngine& engine() { return *m_engine; }

private:
    // Declared first so it outlives the engine and every binding that reads it.
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<AppModels> m_models;  // reads the store: goes before it
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    DesktopNotifier* m_notifier = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    QString m_trayTarget;  // what the tray's last message was about

    void _startNotices();
    void _updateTray();
    // Brings the window to the front, on what a notice was about.
    void _raise(const QString& target);
};
