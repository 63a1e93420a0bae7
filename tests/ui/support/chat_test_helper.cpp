/*
 * Lets QML tests feed events to, and read back, the store belonging to the engine they run in.
 * Calls that need the store look it up through that engine each time and fall back to false, zero
 * or an empty list when there is none. The clock and date helpers work without a store.
 */
#include "chat_test_helper.h"

#include "app_state.h"
#include "qml_singletons.h"
#include "quick_setup.h"
#include "ws_service_test_access.h"

#include <QDateTime>
#include <QQmlEngine>
#include <QVariantMap>
#include <boost/json/parse.hpp>

ChatTestHelper::ChatTestHelper(QQmlEngine* engine) : m_engine(engine)
{ }

ChatTestHelper* ChatTestHelper::create(QQmlEngine* engine, QJSEngine*)
{
    return new ChatTestHelper(engine);
}

AppState* ChatTestHelper::state() const
{
    return qmlAppState(m_engine);
}

bool ChatTestHelper::inject(const QString& json)
{
    AppState* s = state();
    if (!s)
        return false;
    // Parsing is only a check here: the original text is what goes on to the link's receive path,
    // so malformed JSON or a bare array returns false before the store sees anything.
    boost::system::error_code ec;
    const QByteArray utf8 = json.toUtf8();
    boost::json::value v = boost::json::parse(std::string_view(utf8.constData(), size_t(utf8.size())), ec);
    if (ec || !v.is_object())
        return false;
    WsServiceTestAccess::receive(s->ws(), json);
    return true;
}

void ChatTestHelper::forgetLastSend()
{
    // The clock counts in microseconds, and repeated calls add up.
    advanceQuickTestClock(1'000'000);
}

int ChatTestHelper::outboxCount() const
{
    AppState* s = state();
    return s ? int(s->outbox().size()) : 0;
}

QVariantList ChatTestHelper::roomMessages(const QString& type, const QString& id) const
{
    QVariantList out;
    AppState* s = state();
    if (!s)
        return out;
    for (const ChatMessagePtr& m : s->messagesFor(Room{type, id, QString()}))
        out.append(QVariantMap{{QStringLiteral("messageId"), m->id},
                               {QStringLiteral("content"), m->content},
                               {QStringLiteral("unsent"), m->unsent},
                               {QStringLiteral("failed"), m->failure.has_value()}});
    return out;
}

QString ChatTestHelper::dmKey(const QString& a, const QString& b) const
{
    return AppState::dmRoomKey(a, b);
}

double ChatTestHelper::localTime(int year, int month, int day, int hour, int minute) const
{
    // Counting days on from the 1st accepts a day outside the month: year 2024, month 1, day 30 is
    // February 1 plus 29 days, March 1. The month itself is not carried over and must be 0 to 11.
    const QDate date = QDate(year, month + 1, 1).addDays(day - 1);
    return double(QDateTime(date, QTime(hour, minute), Qt::LocalTime).toMSecsSinceEpoch());
}
