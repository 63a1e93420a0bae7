#include "desktop_notifier.h"

#include "app_state.h"
#include "logging.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kCallTimeoutMs = 5000;
// Notices whose click is still awaited; past this many, one is forgotten for each new one.
constexpr qsizetype kKeptNotices = 64;

}  // namespace

DesktopNotifier::DesktopNotifier(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus)
{
    if (!m_bus.isConnected()) {
        m_markup = false;
        return;
    }
    m_bus.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
    const QDBusMessage call
        = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QStringList> reply = *w;
        m_markup = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
        if (reply.isError())
            qCDebug(lcUi, "no desktop notification service on the session bus");
        for (const Notice& n : std::exchange(m_waiting, {}))
            send(n);
    });
}

void DesktopNotifier::attach(AppState& state)
{
    connect(&state, &AppState::desktopNotice, this, &DesktopNotifier::notify);
    connect(this, &DesktopNotifier::activated, &state,
            [&state](const QString& target) { state.openNoticeTarget(target); });
}

void DesktopNotifier::notify(const QString& summary, const QString& body, const QString& target)
{
    const Notice notice{summary, body, target};
    if (!m_markup)
        m_waiting.append(notice);
    else
        send(notice);
}

void DesktopNotifier::send(const Notice& notice)
{
    if (!m_bus.isConnected()) {
        Q_EMIT undelivered(notice.summary, notice.body, notice.target);
        return;
    }
    uint replaces = 0;
    for (auto it = m_targets.cbegin(); it != m_targets.cend(); ++it)
        if (it.value() == notice.target)
            replaces = it.key();
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    call << QStringLiteral("Halcyra") << replaces << QStringLiteral("org.halcyra.Halcyra") << notice.summary
         << (*m_markup ? notice.body.toHtmlEscaped() : notice.body)
         << QStringList{QStringLiteral("default"), QStringLiteral("打开")} << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, notice, replaces](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            qCDebug(lcUi, "a desktop notice was not taken by the notification service");
            Q_EMIT undelivered(notice.summary, notice.body, notice.target);
            return;
        }
        m_targets.remove(replaces);
        if (m_targets.size() >= kKeptNotices)
            m_targets.erase(m_targets.begin());
        m_targets.insert(reply.value(), notice.target);
    });
}

void DesktopNotifier::onActionInvoked(uint id, const QString& action)
{
    const auto it = m_targets.constFind(id);
    if (it == m_targets.cend() || action != QLatin1String("default"))
        return;
    Q_EMIT activated(*it);
}

void DesktopNotifier::onClosed(uint id, uint /*reason*/)
{
    m_targets.remove(id);
}
