#pragma once
// QML singleton `ChatTest` (import HalcyraChatTest) for the chat screens' quick tests: feeds
// server events through the real store's dispatcher, exactly as frames from the link would.

#include <QObject>
#include <QString>

class AppState;
class QQmlEngine;

class ChatTestHelper : public QObject {
    Q_OBJECT
public:
    explicit ChatTestHelper(QQmlEngine* engine);

    // One server event as JSON text, through WsService::_handle. False when it is not a JSON object.
    Q_INVOKABLE bool inject(const QString& json);
    // Lets the next send through the 600 ms throttle, as if the previous one were long ago.
    Q_INVOKABLE void forgetLastSend();
    // The key of the direct conversation between two ids.
    Q_INVOKABLE QString dmKey(const QString& a, const QString& b) const;
    // A local time (this year, month 0-based as in JS) in ms since the epoch, via Qt's local zone.
    Q_INVOKABLE double localTime(int year, int month, int day, int hour, int minute) const;

private:
    AppState* state() const;
    QQmlEngine* m_engine;
};
