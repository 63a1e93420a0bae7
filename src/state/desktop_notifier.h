#pragma once
// Desktop notices through the session bus's notification service (org.freedesktop.Notifications).
// Every call is asynchronous: a missing service or bus never blocks the client; a notice the
// service did not take is handed back through `undelivered` for another way of showing it.

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

class AppState;

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifier(const QDBusConnection& bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    // Shows the store's desktop notices, and opens what one was about when it is clicked.
    void attach(AppState& state);
    // `target` comes back through `activated` when the user clicks the notice. A newer notice with
    // the same target replaces the older one.
    void notify(const QString& summary, const QString& body, const QString& target);

Q_SIGNALS:
    void activated(const QString& target);
    void undelivered(const QString& summary, const QString& body, const QString& target);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString& action);
    void onClosed(uint id, uint reason);

private:
    struct Notice {
        QString summary, body, target;
    };
    void send(const Notice& notice);

    QDBusConnection m_bus;
    // Whether the service takes markup in bodies (its capabilities): plain text is escaped then.
    // Notices wait in m_waiting until the capabilities are known.
    std::optional<bool> m_markup;
    QList<Notice> m_waiting;
    QHash<uint, QString> m_targets;  // notices shown, by the service's id
};
