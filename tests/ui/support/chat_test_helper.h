#pragma once
// QML singleton `ChatTest` (module "HalcyraTest") for the screens' quick tests: feeds server
// events to the real store as frames from the link, and moves the store's clock past the send
// throttle.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class AppState;
class QJSEngine;
class QQmlEngine;

class ChatTestHelper : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ChatTest)
    QML_SINGLETON
public:
    static ChatTestHelper* create(QQmlEngine* engine, QJSEngine*);

    // One server event as JSON text, taken as a text frame from the link. False when it is not a
    // JSON object.
    Q_INVOKABLE bool inject(const QString& json);
    // Lets the next send through the 600 ms throttle: the store's clock moves one second ahead.
    Q_INVOKABLE void forgetLastSend();
    // The messages typed and not confirmed by the server yet (failed ones included).
    Q_INVOKABLE int outboxCount() const;
    // The stored messages of a room, oldest first, each {messageId, content, unsent, failed}.
    Q_INVOKABLE QVariantList roomMessages(const QString& type, const QString& id) const;
    // The key of the direct conversation between two ids.
    Q_INVOKABLE QString dmKey(const QString& a, const QString& b) const;
    // A local time (month 0-based as in JS; a day outside the month counts on from its first day,
    // as JS Date does) in ms since the epoch, via Qt's local zone.
    Q_INVOKABLE double localTime(int year, int month, int day, int hour, int minute) const;

private:
    explicit ChatTestHelper(QQmlEngine* engine);
    AppState* state() const;
    QQmlEngine* m_engine;
};
