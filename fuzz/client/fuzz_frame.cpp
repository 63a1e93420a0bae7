// Raw real-time frames into a live AppState, as the link delivers them, with the list models the
// screens use watching every change (any inconsistent model signal aborts). One input is a
// session: each line is one text frame, except lines starting with "!", which are user actions
// ("!open <type> <id>", "!send <text>", "!recall <id>") so that sequences such as "send while
// offline, hello, echo" are reached. A fresh store per input keeps every finding reproducible.

#include "app_models.h"
#include "app_state.h"
#include "list_models.h"
#include "ws_service_test_access.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

using Tester = QAbstractItemModelTester;

void act(AppState& state, const QString& line)
{
    const QString command = line.section(u' ', 0, 0);
    const QString rest = line.section(u' ', 1);
    if (command == QLatin1String("!open"))
        state.openRoom(rest.section(u' ', 0, 0), rest.section(u' ', 1), QStringLiteral("房间"));
    else if (command == QLatin1String("!send"))
        state.sendMessage(rest);
    else if (command == QLatin1String("!recall"))
        state.recallMessage(rest);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Nothing is ever connected: the server address is never used.
    qint64 now = 1'700'000'000'000'000;
    AppState state(std::make_shared<ServerConfig>(QStringLiteral("https://127.0.0.1:9")), WsTiming{},
                   [&now] { return now += 1'000'000; });  // every send clears the throttle
    AppModels models(state);
    ConversationModel hall(&state, QStringLiteral("global"), QString());
    ConversationModel open(&state, QString(), QString());
    QObject::connect(&state, &AppState::currentRoomChanged, &open, [&] {
        open.setRoomType(state.currentRoomType());
        open.setRoomId(state.currentRoomId());
    });
    const Tester::FailureReportingMode fatal = Tester::FailureReportingMode::Fatal;
    const Tester t1(models.sessions(), fatal), t2(models.friends(), fatal), t3(models.friendRequests(), fatal),
        t4(models.groups(), fatal), t5(models.moments(), fatal), t6(&hall, fatal), t7(&open, fatal);

    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QString& line : input.split(u'\n')) {
        if (line.startsWith(u'!'))
            act(state, line);
        else
            WsServiceTestAccess::receive(state.ws(), line);
    }
    return 0;
}
