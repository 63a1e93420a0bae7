/*
 * Gives QML tests a way to push server events into the app's store and to build the keys and times
 * they compare against. The store is looked up through the engine on each call.
 */
#include "chat_test_helper.h"

#include "app_state.h"
#include "qml_singletons.h"

#include <QDateTime>
#include <QQmlEngine>
#include <boost/json/parse.hpp>

ChatTestHelper::ChatTestHelper(QQmlEngine* engine) : QObject(nullptr), m_engine(engine)
{ }

AppState* ChatTestHelper::state() const
{
    return qmlAppState(m_engine);
}

bool ChatTestHelper::inject(const QString& json)
{
    AppState* s = state();
    if (!s)
        return false;
    boost::system::error_code ec;
    const QByteArray utf8 = json.toUtf8();
    // With an error code passed in, malformed text ends in the false return below instead of an
    // exception.
    boost::json::value v = boost::json::parse(std::string_view(utf8.constData(), size_t(utf8.size())), ec);
    if (ec || !v.is_object())
        return false;
    s->ws()._handle(v.as_object());
    return true;
}

void ChatTestHelper::forgetLastSend()
{
    if (AppState* s = state())
        s->setLastSendAtForTesting(std::nullopt);
}

QString ChatTestHelper::dmKey(const QString& a, const QString& b) const
{
    return AppState::dmRoomKey(a, b);
}

double ChatTestHelper::localTime(int year, int month, int day, int hour, int minute) const
{
    // QDate counts months from 1, so a JS month of 11 becomes 12, December.
    return double(QDateTime(QDate(year, month + 1, day), QTime(hour, minute), Qt::LocalTime).toMSecsSinceEpoch());
}

namespace {
void registerChatTest()
{
    qmlRegisterSingletonType<ChatTestHelper>(
        "HalcyraChatTest", 1, 0, "ChatTest",
        [](QQmlEngine* engine, QJSEngine*) -> QObject* { return new ChatTestHelper(engine); });
}
}  // namespace
// Runs when the application object is constructed, so the import resolves before any test QML
// loads.
Q_COREAPP_STARTUP_FUNCTION(registerChatTest)
