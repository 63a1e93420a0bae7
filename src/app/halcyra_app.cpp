#include "halcyra_app.h"

#include "app_models.h"
#include "app_state.h"
#include "desktop_notifier.h"
#include "logging.h"
#include "network_access.h"
#include "qml_singletons.h"
#include "server_address_state.h"
#include "theme.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWindow>

HalcyraApp::HalcyraApp(QObject* parent) :
    QObject(parent),
    m_state(std::make_unique<AppState>(std::make_shared<const ServerConfig>(ServerAddressState::savedBaseUrl()))),
    m_models(std::make_unique<AppModels>(*m_state)),
    m_engine(std::make_unique<QQmlApplicationEngine>())
{
    prepareEngine(*m_engine, m_state.get(), m_models.get());
}

HalcyraApp::~HalcyraApp()
{
    // Screens go first; they hold bindings to the store.
    m_engine.reset();
}

void HalcyraApp::prepareEngine(QQmlEngine& engine, AppState* state, AppModels* models)
{
    // A static module registers its qmldir under qrc:/Halcyra.
    engine.addImportPath(QStringLiteral("qrc:/"));
    // The engine does not own its factory; one stateless factory serves every engine.
    static HalcyraNetworkAccessFactory factory;
    engine.setNetworkAccessManagerFactory(&factory);
    setQmlSingletons(engine, state, models);
}

bool HalcyraApp::load()
{
    m_engine->load(windowUrl());
    const bool loaded = !m_engine->rootObjects().isEmpty();
    if (loaded) {
        qCDebug(lcUi, "main window loaded");
        _startNotices();
    } else {
        qCWarning(lcUi, "the main window could not be loaded");
    }
    return loaded;
}

namespace {

// The tray's picture: the app's accent circle, with a red dot while something is unread.
QIcon trayIcon(bool unread)
{
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(Theme::kAccent));
    p.drawEllipse(4, 4, 56, 56);
    p.setBrush(Qt::white);
    p.drawRoundedRect(18, 22, 28, 18, 6, 6);
    if (unread) {
        p.setBrush(QColor::fromRgba(Theme::kRed));
        p.drawEllipse(38, 2, 24, 24);
    }
    return QIcon(pixmap);
}

}  // namespace

void HalcyraApp::_startNotices()
{
    m_notifier = new DesktopNotifier(QDBusConnection::sessionBus(), this);
    m_notifier->attach(*m_state);
    // attach() opens what the notice was about; the window comes to the front with it.
    connect(m_notifier, &DesktopNotifier::activated, this, [this] { _raise(QString()); });
    // A tray icon is a widget: only in a widgets application on a desktop that has a tray.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) && QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = new QSystemTrayIcon(this);
        connect(m_tray, &QSystemTrayIcon::activated, this, [this] { _raise(QString()); });
        connect(m_tray, &QSystemTrayIcon::messageClicked, this, [this] { _raise(m_trayTarget); });
        connect(m_state.get(), &AppState::unreadChanged, this, &HalcyraApp::_updateTray);
        _updateTray();
        m_tray->show();
    }
    // No notification service on the bus (or no bus): the tray says it instead, where there is one.
    connect(m_notifier, &DesktopNotifier::undelivered, this,
            [this](const QString& summary, const QString& body, const QString& target) {
                if (!m_tray)
                    return;
                m_trayTarget = target;
                m_tray->showMessage(summary, body);
            });
}

void HalcyraApp::_updateTray()
{
    const int unread = m_state->totalUnread();
    m_tray->setIcon(trayIcon(unread > 0));
    m_tray->setToolTip(unread > 0 ? QStringLiteral("Halcyra · %1 条未读").arg(unread) : QStringLiteral("Halcyra"));
}

void HalcyraApp::_raise(const QString& target)
{
    if (!target.isEmpty())
        m_state->openNoticeTarget(target);
    const QList<QObject*> roots = m_engine->rootObjects();
    if (auto* window = roots.isEmpty() ? nullptr : qobject_cast<QWindow*>(roots.first())) {
        window->show();
        window->raise();
        window->requestActivate();
    }
}

QUrl HalcyraApp::windowUrl()
{
    return QUrl(QStringLiteral("qrc:/Halcyra/views/shell/AppWindow.qml"));
}
