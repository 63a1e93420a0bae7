// ChatViewState: the chat pane's rules, with a real store whose link goes to a local wss server,
// so the commands that sending, recalling and the name tap produce are the frames on the wire.

#include "app_state.h"
#include "avatar_rules.h"
#include "chat_view_state.h"
#include "list_models.h"
#include "message_text.h"
#include "test_main.h"
#include "ws_service_test_access.h"
#include "wss_fixture.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>
#include <boost/json.hpp>

using namespace std::chrono_literals;

namespace {
// Both the expected text and the received frame go through the same parse and serialize, so
// spacing in the raw literals doesn't matter, while a changed member order, name or value still
// makes the comparison fail. Text that isn't valid JSON throws from parse.
QString canonical(const QString& text)
{
    // Members in the order written; only whitespace is normalised.
    return QString::fromStdString(boost::json::serialize(boost::json::parse(text.toStdString())));
}

// Hands a server message straight to the store's link handler, so a test can set up rooms, groups
// and history without any frame arriving over the network. The text must hold a JSON object at its
// top level, because as_object() accepts nothing else.
void inject(AppState& state, const char* json)
{
    WsServiceTestAccess::handle(state.ws(), boost::json::parse(json).as_object());
}
}  // namespace

// QTest finds these slots by name: each `_data` slot fills the table for the slot with the same
// name, which then runs once for each row. A renamed test slot therefore needs its `_data` partner
// renamed as well. The slots without a partner run once.
class TestChatViewState : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void formatTime_data();
    void formatTime();
    void formatTimeLabel_data();
    void formatTimeLabel();
    void keyAction_data();
    void keyAction();
    void menuPosition_data();
    void menuPosition();
    void imageUrl_data();
    void imageUrl();
    void textToSend_data();
    void textToSend();
    void commandsOnTheWire();
    void groupForSettings();
    void followsTheRoom();
    void colourEmojiRuns_data();
    void colourEmojiRuns();
    void continues_data();
    void continues();
    void timeShown_data();
    void timeShown();
    void recallNotice();
};

// QTest runs this before the other slots and skips them if it fails. The expected strings below
// are written for UTC+8, so a wrong zone is reported here once instead of as many confusing text
// differences.
void TestChatViewState::initTestCase()
{
    // The test runs with TZ=Asia/Shanghai (UTC+8, no daylight saving).
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(0).offsetFromUtc(), 8 * 3600);
}

void TestChatViewState::formatTime_data()
{
    QTest::addColumn<QDateTime>("utc");
    QTest::addColumn<QString>("text");
    // Builds the instant in UTC while the expected text is local time, so each row also checks the
    // eight-hour shift: 16:07 UTC becomes 00:07.
    const auto utc = [](int y, int mo, int d, int h, int mi) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi), QTimeZone::utc());
    };
    QTest::newRow("seven past midnight local") << utc(2026, 1, 1, 16, 7) << "00:07";
    QTest::newRow("single digits padded") << utc(2026, 12, 15, 1, 5) << "09:05";
    QTest::newRow("late evening") << utc(2026, 12, 15, 15, 40) << "23:40";
    QTest::newRow("another day shows no date") << utc(2001, 9, 9, 1, 46) << "09:46";
    // Zero milliseconds is formatted like any other instant, not taken as a missing time.
    QTest::newRow("epoch") << utc(1970, 1, 1, 0, 0) << "08:00";
    // The instant is 03:59:59 UTC, 11:59:59 local. Rounding to the nearest minute would give
    // 12:00.
    QTest::newRow("seconds are cut, not rounded") << utc(2026, 6, 1, 3, 59).addSecs(59) << "11:59";
}

void TestChatViewState::formatTime()
{
    QFETCH(QDateTime, utc);
    QFETCH(QString, text);
    QCOMPARE(ChatViewState::formatTime(utc.toMSecsSinceEpoch()), text);
}

void TestChatViewState::formatTimeLabel_data()
{
    QTest::addColumn<QDateTime>("at");  // local times (Asia/Shanghai)
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("text");
    // Unlike the rows of formatTime, these are local wall-clock times, so the hour and minute of a
    // row can be read directly in its expected label.
    const auto local
        = [](int y, int mo, int d, int h, int mi) { return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime); };
    // The current time is passed in rather than read from the clock, which keeps "today" and
    // "yesterday" fixed whenever the test runs.
    const QDateTime now = local(2026, 3, 5, 10, 30);
    QTest::newRow("a minute ago") << local(2026, 3, 5, 10, 29) << now << "10:29";
    QTest::newRow("just after midnight today") << local(2026, 3, 5, 0, 1) << now << "00:01";
    // An hour ahead of now but on the same local date, so it gets the plain time and no date.
    QTest::newRow("later today (a clock ahead)") << local(2026, 3, 5, 11, 30) << now << "11:30";
    QTest::newRow("late yesterday") << local(2026, 3, 4, 23, 59) << now << "昨天 23:59";
    // This is 34 and a half hours before now and still "昨天": the label counts calendar days, not
    // spans of 24 hours.
    QTest::newRow("early yesterday") << local(2026, 3, 4, 0, 0) << now << "昨天 00:00";
    QTest::newRow("two days ago") << local(2026, 3, 3, 8, 5) << now << "3月3日 08:05";
    QTest::newRow("first day of the year") << local(2026, 1, 1, 9, 0) << now << "1月1日 09:00";
    // Month and day equal yesterday's, only the year differs. Comparing without the year would
    // give "昨天" here.
    QTest::newRow("last year, on yesterday's date") << local(2025, 3, 4, 12, 0) << now << "2025年3月4日 12:00";
    // Yesterday takes precedence over the change of year: 31 December seen from 1 January is "昨天",
    // with no year in the label.
    QTest::newRow("yesterday across the new year")
        << local(2025, 12, 31, 22, 0) << local(2026, 1, 1, 8, 0) << "昨天 22:00";
    // Just two days back, but the year differs from now's, so the label carries it. Within the
    // same year, two days back gives only month and day.
    QTest::newRow("two days back across the new year")
        << local(2025, 12, 30, 22, 0) << local(2026, 1, 1, 8, 0) << "2025年12月30日 22:00";
    // 16:07 UTC is seven past midnight of the next day here: the local day decides.
    QTest::newRow("the local day, not UTC's")
        << QDateTime(QDate(2026, 3, 4), QTime(16, 7), QTimeZone::utc()) << now << "00:07";
}

void TestChatViewState::formatTimeLabel()
{
    QFETCH(QDateTime, at);
    QFETCH(QDateTime, now);
    QFETCH(QString, text);
    // Both times are passed as milliseconds since the epoch, so the zone a row was built in is
    // gone by now and the function has to find the local day itself.
    QCOMPARE(ChatViewState::formatTimeLabel(at.toMSecsSinceEpoch(), now.toMSecsSinceEpoch()), text);
}

void TestChatViewState::keyAction_data()
{
    // Keys and modifiers are plain ints, as keyAction() takes them. The casts in the rows are
    // needed because QTest checks that each value has exactly its column's type.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("composing");
    QTest::addColumn<QString>("action");
    QTest::newRow("Enter sends") << int(Qt::Key_Return) << int(Qt::NoModifier) << false << "send";
    // Qt sets KeypadModifier for the keypad's Enter, so the rule has to disregard that flag.
    // Otherwise this key would look like Enter with a modifier held and would not send.
    QTest::newRow("keypad Enter sends") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << false << "send";
    QTest::newRow("Shift+Enter breaks the line") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false << "newline";
    QTest::newRow("Ctrl+Enter breaks the line")
        << int(Qt::Key_Return) << int(Qt::ControlModifier) << false << "newline";
    // The keypad flag must be disregarded next to Ctrl too, so that both Enter keys behave alike.
    QTest::newRow("Ctrl+keypad Enter breaks the line")
        << int(Qt::Key_Enter) << int(Qt::ControlModifier | Qt::KeypadModifier) << false << "newline";
    QTest::newRow("Alt+Enter is left alone") << int(Qt::Key_Return) << int(Qt::AltModifier) << false << "";
    // Shift or Ctrl breaks the line only when held alone; together they give the empty action, the
    // same as a key the rule doesn't handle.
    QTest::newRow("Ctrl+Shift+Enter is left alone")
        << int(Qt::Key_Return) << int(Qt::ControlModifier | Qt::ShiftModifier) << false << "";
    // Enter while an input method composes takes the composition, it sends nothing.
    QTest::newRow("Enter while composing") << int(Qt::Key_Return) << int(Qt::NoModifier) << true << "";
    QTest::newRow("another key") << int(Qt::Key_A) << int(Qt::NoModifier) << false << "";
}

void TestChatViewState::keyAction()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, composing);
    QFETCH(QString, action);
    // No store is set: the key rule needs only its three arguments.
    ChatViewState chat;
    QCOMPARE(chat.keyAction(key, modifiers, composing), action);
}

void TestChatViewState::menuPosition_data()
{
    QTest::addColumn<QPointF>("pointer");
    QTest::addColumn<QSizeF>("window");
    QTest::addColumn<QPointF>("expected");  // of a 200x112 menu
    QTest::newRow("room right and below") << QPointF(100, 100) << QSizeF(800, 600) << QPointF(100, 100);
    // 700 + 200 = 900 passes the window's 800, so the menu ends at the pointer instead: 700 - 200
    // = 500. The axes are decided separately, and y stays at 100.
    QTest::newRow("right edge: to the left") << QPointF(700, 100) << QSizeF(800, 600) << QPointF(500, 100);
    // 550 + 112 = 662 passes 600, so the top moves to 550 - 112 = 438.
    QTest::newRow("bottom edge: above") << QPointF(100, 550) << QSizeF(800, 600) << QPointF(100, 438);
    QTest::newRow("bottom right corner") << QPointF(790, 590) << QSizeF(800, 600) << QPointF(590, 478);
    // 600 + 200 = 800 and 488 + 112 = 600 touch both edges exactly. Touching still counts as
    // fitting, so nothing flips.
    QTest::newRow("just fits to the right") << QPointF(600, 488) << QSizeF(800, 600) << QPointF(600, 488);
    // Room on neither side: the other side, pushed inside.
    QTest::newRow("narrow window, pointer left") << QPointF(50, 10) << QSizeF(300, 600) << QPointF(50, 10);
    // 150 + 200 = 350 passes 300, and the other side would start at 150 - 200 = -50, which is
    // raised to 0.
    QTest::newRow("narrow window, pointer middle") << QPointF(150, 10) << QSizeF(300, 600) << QPointF(0, 10);
    // The same on the vertical axis: 100 + 112 = 212 passes 180, and 100 - 112 = -12 becomes 0.
    QTest::newRow("short window, pointer middle") << QPointF(10, 100) << QSizeF(800, 180) << QPointF(10, 0);
    // The menu can't fit on either axis. It is held at the top left corner, so what overflows is
    // its right and bottom part.
    QTest::newRow("window smaller than the menu") << QPointF(50, 50) << QSizeF(150, 100) << QPointF(0, 0);
}

void TestChatViewState::menuPosition()
{
    QFETCH(QPointF, pointer);
    QFETCH(QSizeF, window);
    QFETCH(QPointF, expected);
    ChatViewState chat;
    // The 200 and 112 are the menu size that the expected points in the table were worked out for;
    // changing one means recalculating the rows.
    QCOMPARE(chat.menuPosition(pointer.x(), pointer.y(), 200, 112, window.width(), window.height()), expected);
}

void TestChatViewState::imageUrl_data()
{
    QTest::addColumn<QString>("ref");
    QTest::addColumn<QString>("url");
    // The base has no trailing slash; a server path brings its own. imageUrl() repeats this
    // address, and the two must stay equal for the expected results to match.
    const QString base = QStringLiteral("https://chat.example:8443");
    QTest::newRow("server path") << "/uploads/a.png" << base + "/uploads/a.png";
    QTest::newRow("https unchanged") << "https://cdn.example/a.png"
                                     << "https://cdn.example/a.png";
    // Avatars and chat pictures keep any "http" reference whole (another host's picture), unlike
    // ServerConfig::resourceUrlFor for moments, which keeps only https: two rules on purpose,
    // each pinned where it lives. The picture loader still verifies every https fetch.
    QTest::newRow("plain http unchanged") << "http://cdn.example/a.png"
                                          << "http://cdn.example/a.png";
    // The rule looks at the four letters only.
    QTest::newRow("httpx counts as absolute") << "httpfoo"
                                              << "httpfoo";
    // The match is case-sensitive: "HTTPS" does not count as "http", so the base is put in front.
    QTest::newRow("upper case is a path") << "HTTPS://x/a.png" << base + "HTTPS://x/a.png";
    QTest::newRow("relative without slash") << "a.png" << base + "a.png";
}

// The pane writes its picture addresses by the avatars' rule, through the one function of it.
void TestChatViewState::imageUrl()
{
    QFETCH(QString, ref);
    QFETCH(QString, url);
    const QString base = QStringLiteral("https://chat.example:8443");
    QCOMPARE(AvatarRules::pictureUrl(base, ref), url);
    // Declared before chat, so the store is destroyed after the view state that was given a
    // pointer to it. The base address reaches imageUrls() through this store's configuration.
    AppState state(std::make_shared<ServerConfig>(base));
    ChatViewState chat;
    chat.setStore(&state);
    // The same reference goes in twice: the result has one address for each input, in order, and
    // duplicates are not merged.
    QCOMPARE(chat.imageUrls(QStringList{ref, ref}), (QStringList{url, url}));
}

void TestChatViewState::textToSend_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("sent");  // "" for nothing
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("spaces only") << "   "
                                 << "";
    QTest::newRow("tabs and newlines only") << "\t\n \r\n"
                                            << "";
    QTest::newRow("spaces around") << "  你好  "
                                   << "你好";
    // Only the ends are trimmed. The two spaces in the middle stay two, which a
    // whitespace-collapsing call such as QString::simplified() would not keep.
    QTest::newRow("inner spaces kept") << " a  b "
                                       << "a  b";
    QTest::newRow("inner newline kept") << "\nline1\nline2\n"
                                        << "line1\nline2";
}

void TestChatViewState::textToSend()
{
    QFETCH(QString, typed);
    QFETCH(QString, sent);
    // An empty optional turns into an empty string here, which is how the table writes "nothing to
    // send".
    QCOMPARE(ChatViewState::textToSend(typed).value_or(QString()), sent);
}

// Send, recall and the name tap, seen from the server's side of a real link.
void TestChatViewState::commandsOnTheWire()
{
    WssFixture server;
    WsTiming timing;
    timing.authDelay = 10ms;
    // The store's clock in microseconds. The lambda below captures it by reference, so adding to
    // it later moves the store's time, and the clientIds expected further down are built from its
    // values.
    qint64 nowUs = 1'700'000'000'000'000;
    AppState state(server.config(), timing, [&] { return nowUs; });
    state.ws().connect(QStringLiteral("tok"));
    // Waiting here fixes the numbering: auth is frame 0, so the first chat message has to be frame
    // 1.
    QVERIFY(server.waitForFrames(0, 1));  // auth
    // Gives the store its own identity, "me", so that "u1" and "u5" are other people.
    inject(state, R"({"type":"hello","self":{"id":"me","username":"Me"}})");

    ChatViewState chat;
    chat.setStore(&state);
    // The store's current room and the view state's room are set separately. The currentRoomId()
    // checks after the name tap read the store's.
    state.openRoom(QStringLiteral("dm"), QStringLiteral("u1"), QStringLiteral("U1"));
    chat.setRoomType(QStringLiteral("dm"));
    chat.setRoomId(QStringLiteral("u1"));

    // Blank text: nothing reaches the store.
    QVERIFY(!chat.send(QStringLiteral("  \n ")));
    // Blank text is refused before a send time is recorded, so it can't delay the real message
    // that follows.
    QVERIFY(!state.lastSendAt());
    // Trimmed and accepted.
    QVERIFY(chat.send(QStringLiteral("  你好 ")));
    // 599 ms later it is taken too, as a message of its own that waits for its turn on the wire;
    // a millisecond on, the next one lets it go and waits itself.
    nowUs += 599'000;
    QVERIFY(chat.send(QStringLiteral("太快了")));
    // Row 1 is the second message: it is in the list at once, marked unsent, although it hasn't
    // gone out yet.
    QVERIFY(chat.conversationModel()->messageAt(1)->unsent);
    // Now 600 ms after the first message: 599,000 + 1,000 microseconds. That is enough to release
    // the second message, while the third has to wait in its turn.
    nowUs += 1'000;
    QVERIFY(chat.send(QStringLiteral("正好")));
    QCOMPARE(chat.conversationModel()->count(), 3);
    // Checked without waiting in between: the flag is already cleared when the third send()
    // returns.
    QVERIFY(!chat.conversationModel()->messageAt(1)->unsent);
    QVERIFY(chat.conversationModel()->messageAt(2)->unsent);
    // Auth and three messages. nowUs stands still during this wait, so the third message leaves
    // without the test moving the clock on.
    QVERIFY(server.waitForFrames(0, 4));

    // Recall: own messages only.
    QVERIFY(!chat.recall(QStringLiteral("m-other"), false));
    // The flag decides, not a lookup: neither recall id belongs to a message in this conversation.
    QVERIFY(chat.recall(QStringLiteral("m-own"), true));

    // A marker sent now arrives behind anything sent before it: nothing else went out.
    state.ws().send(boost::json::object{{"type", "marker"}});
    QVERIFY(server.waitForFrames(0, 6));
    const QStringList frames = server.texts(0);
    // Auth, three messages, one recall and the marker. The refused blank text and the refused
    // recall would show up as extra frames.
    QCOMPARE(frames.size(), 6);
    QCOMPARE(canonical(frames[5]), canonical(R"({"type":"marker"})"));
    QCOMPARE(canonical(frames[1]),
             canonical(R"({"type":"dm","to":"u1","content":"你好","clientId":"temp_1700000000000000"})"));
    // The clientId carries the time the message was accepted, 599 ms after the first, not the
    // later time at which it was released to the wire.
    QCOMPARE(canonical(frames[2]),
             canonical(R"({"type":"dm","to":"u1","content":"太快了","clientId":"temp_1700000000599000"})"));
    QCOMPARE(canonical(frames[3]),
             canonical(R"({"type":"dm","to":"u1","content":"正好","clientId":"temp_1700000000600000"})"));
    QCOMPARE(canonical(frames[4]), canonical(R"({"type":"recall","room":"dm","id":"m-own","to":"u1"})"));

    // The name tap: another sender opens the direct conversation, one's own name does nothing.
    state.setTabIndex(2);
    QVERIFY(!chat.openSender(QStringLiteral("me"), QStringLiteral("Me"), true));
    QCOMPARE(state.currentRoomId(), QStringLiteral("u1"));
    QCOMPARE(state.tabIndex(), 2);
    // "u5" appears in none of the injected data, so the conversation opens from the id and name
    // passed in.
    QVERIFY(chat.openSender(QStringLiteral("u5"), QStringLiteral("小五"), false));
    QCOMPARE(state.currentRoomType(), QStringLiteral("dm"));
    QCOMPARE(state.currentRoomId(), QStringLiteral("u5"));
    QCOMPARE(state.currentRoomTitle(), QStringLiteral("小五"));
    QCOMPARE(state.tabIndex(), 0);

    // Without a store nothing happens.
    ChatViewState lonely;
    QVERIFY(!lonely.send(QStringLiteral("x")));
    QVERIFY(!lonely.recall(QStringLiteral("x"), true));
    QVERIFY(!lonely.openSender(QStringLiteral("x"), QStringLiteral("X"), false));
}

void TestChatViewState::groupForSettings()
{
    // The test never calls connect(); the store's content comes from inject() alone.
    AppState state(std::make_shared<ServerConfig>(QStringLiteral("https://127.0.0.1:1")));
    inject(state, R"({"type":"hello","self":{"id":"me","username":"Me"},
        "groups":[{"id":"g1","name":"周末爬山","owner":"me","members":["me","u1"],"memberNames":["Me","U1"]}]})");
    ChatViewState chat;
    chat.setStore(&state);
    chat.setRoomType(QStringLiteral("group"));
    chat.setRoomId(QStringLiteral("g1"));
    // Differs from the stored group name on purpose, so the name in the result tells which source
    // it came from.
    chat.setRoomTitle(QStringLiteral("旧名字"));
    QVariantMap g = chat.groupForSettings();
    QCOMPARE(g.value("id").toString(), QStringLiteral("g1"));
    QCOMPARE(g.value("name").toString(), QStringLiteral("周末爬山"));  // the stored record, not the title
    QCOMPARE(g.value("owner").toString(), QStringLiteral("me"));
    QCOMPARE(g.value("members").toStringList(), (QStringList{"me", "u1"}));

    // No group with this id is stored. The map then falls back to the view state's own room id and
    // title, and the owner and the lists stay empty.
    chat.setRoomId(QStringLiteral("gone"));
    g = chat.groupForSettings();
    QCOMPARE(g.value("id").toString(), QStringLiteral("gone"));
    QCOMPARE(g.value("name").toString(), QStringLiteral("旧名字"));
    QCOMPARE(g.value("owner").toString(), QString());
    QVERIFY(g.value("members").toStringList().isEmpty());
    QVERIFY(g.value("memberNames").toStringList().isEmpty());
    QVERIFY(g.value("memberAvatars").toStringList().isEmpty());
}

// The model follows the room it is given, and new messages arrive as inserts, not resets.
void TestChatViewState::followsTheRoom()
{
    AppState state(std::make_shared<ServerConfig>(QStringLiteral("https://127.0.0.1:1")));
    inject(state, R"({"type":"hello","self":{"id":"me","username":"Me"},
        "globalMsgs":[{"id":"h1","from":"u1","content":"a"},{"id":"h2","from":"me","content":"b"}],
        "groupMsgs":{"g1":[{"id":"x1","from":"u1","gid":"g1","content":"c"}]}})");
    ChatViewState chat;
    chat.setStore(&state);
    // Fetched once, before a room is set, and used throughout: the model object stays the same
    // while its content follows the room, so the spies below remain attached to the right one.
    QAbstractListModel* model = chat.conversationModel();
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy aboutToChange(&chat, &ChatViewState::roomAboutToChange);

    // The global room needs no room id; setting the type alone loads its two messages.
    chat.setRoomType(QStringLiteral("global"));
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(aboutToChange.count(), 1);
    // Switching rooms may reset the model, so the count is taken after the switch and only the
    // arrival of h3 is measured against it.
    const int resetsBefore = resets.count();
    inject(state, R"({"type":"global","id":"h3","from":"u2","content":"d"})");
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(inserts.count(), 1);
    // The arguments of rowsInserted are parent, first and last. First is 2, so the message was
    // added behind the two existing rows.
    QCOMPARE(inserts.last().at(1).toInt(), 2);
    QCOMPARE(resets.count(), resetsBefore);
    QCOMPARE(model->data(model->index(2), ConversationModel::ContentRole).toString(), QStringLiteral("d"));

    // Changing to a group takes two calls, so the content is checked only once both type and id
    // are set.
    chat.setRoomType(QStringLiteral("group"));
    chat.setRoomId(QStringLiteral("g1"));
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(model->data(model->index(0), ConversationModel::MessageIdRole).toString(), QStringLiteral("x1"));
    // The title alone is no room change for the list.
    aboutToChange.clear();
    chat.setRoomTitle(QStringLiteral("新名字"));
    QCOMPARE(aboutToChange.count(), 0);
}

// Which clusters of a message are drawn with the colour emoji font. The font is stood in for by
// a predicate: it has every code point from U+2000 on, the digits, '#' and '*', nothing else.
void TestChatViewState::colourEmojiRuns_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("runs");  // "start+length" per run, comma separated
    // Start and length count UTF-16 units, as QString does: the sun is one unit and U+FE0F
    // another, hence 0+2.
    QTest::newRow("sun with U+FE0F beside Chinese") << QStringLiteral("☀️ 你好") << "0+2";
    QTest::newRow("heart without selector is text") << QStringLiteral("♥ 你好") << "";
    QTest::newRow("heart with U+FE0F") << QStringLiteral("a♥️") << "1+2";
    // The sun is followed by U+FE0E, the selector that asks for text presentation.
    QTest::newRow("text selector wins") << QStringLiteral("☀︎") << "";
    // After the "x" come the digit, U+FE0F and U+20E3, three units that must stay in one run for
    // the keycap to be drawn whole.
    QTest::newRow("keycap is one cluster") << QStringLiteral("x1️⃣") << "1+3";
    // The predicate has all these glyphs, so having a glyph is not enough to make a character an
    // emoji.
    QTest::newRow("digits and signs stay text") << QStringLiteral("123 #*") << "";
    // Both are emoji by default and need no selector. Neighbouring clusters are reported as
    // separate runs, not merged into 0+2.
    QTest::newRow("default emoji below U+1F000") << QStringLiteral("⌚⭐") << "0+1,1+1";
    QTest::newRow("pictograph") << QStringLiteral("😀x") << "0+2";
    // Three people of two units each plus two joiners: 3 * 2 + 2 = 8.
    QTest::newRow("family sequence") << QStringLiteral("👨‍👩‍👧") << "0+8";
    // Flag 2, selector 1, joiner 1, rainbow 2: six units in all.
    QTest::newRow("flag with selector and joiner") << QStringLiteral("🏳️‍🌈") << "0+6";
    // U+FE0F asks for colour, but the predicate has no "a", so the cluster is left to the ordinary
    // font.
    QTest::newRow("missing glyph keeps the fallback") << QStringLiteral("a️") << "";
    QTest::newRow("empty") << QString() << "";
}

void TestChatViewState::colourEmojiRuns()
{
    QFETCH(QString, text);
    QFETCH(QString, runs);
    // Takes whole code points, so a surrogate pair has to be combined before the question is
    // asked.
    const auto hasGlyph = [](char32_t c) { return c >= 0x2000 || (c >= '0' && c <= '9') || c == '#' || c == '*'; };
    QStringList got;
    for (const auto& [start, length] : MessageText::colourEmojiRuns(text, hasGlyph))
        got << QStringLiteral("%1+%2").arg(start).arg(length);
    QCOMPARE(got.join(u','), runs);
}

void TestChatViewState::continues_data()
{
    QTest::addColumn<QString>("previousFrom");
    QTest::addColumn<qint64>("gapMs");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("expected");
    QTest::newRow("same sender, a minute later") << "u1" << qint64(60000) << "u1" << true;
    QTest::newRow("same sender, same instant") << "u1" << qint64(0) << "u1" << true;
    // The limit itself still belongs to the run: 180,000 ms continues, 180,001 ms does not.
    QTest::newRow("exactly three minutes") << "u1" << qint64(180000) << "u1" << true;
    QTest::newRow("just over three minutes") << "u1" << qint64(180001) << "u1" << false;
    QTest::newRow("another sender") << "u1" << qint64(1000) << "u2" << false;
    // Out of order in time: a run never goes backwards.
    QTest::newRow("earlier than the previous") << "u1" << qint64(-1000) << "u1" << false;
    // A message without a sender joins no run.
    QTest::newRow("no sender") << "" << qint64(1000) << "" << false;
}

void TestChatViewState::continues()
{
    QFETCH(QString, previousFrom);
    QFETCH(qint64, gapMs);
    QFETCH(QString, from);
    QFETCH(bool, expected);
    ChatMessage previous;
    previous.from = previousFrom;
    previous.time = 1700000000000;
    ChatMessage message;
    message.from = from;
    message.time = previous.time + gapMs;
    QCOMPARE(ConversationModel::continues(&previous, &message), expected);
    // A null previous stands for the first row, which has nothing to continue.
    QVERIFY(!ConversationModel::continues(nullptr, &message));
}

void TestChatViewState::timeShown_data()
{
    QTest::addColumn<bool>("first");
    QTest::addColumn<qint64>("gapMs");
    QTest::addColumn<bool>("shown");
    QTest::newRow("the first row") << true << qint64(0) << true;
    QTest::newRow("a minute later") << false << qint64(60'000) << false;
    // The label starts at exactly 300,000 ms, while a run ends just past 180,000 ms. A message
    // four minutes later therefore begins a new run without showing a time.
    QTest::newRow("just under five minutes") << false << qint64(299'999) << false;
    QTest::newRow("five minutes") << false << qint64(300'000) << true;
    QTest::newRow("hours later") << false << qint64(7'200'000) << true;
    // Out of order (a local copy's clock ahead of the server's): no label of its own.
    QTest::newRow("earlier than the previous") << false << qint64(-600'000) << false;
}

void TestChatViewState::timeShown()
{
    QFETCH(bool, first);
    QFETCH(qint64, gapMs);
    QFETCH(bool, shown);
    ChatMessage previous;
    previous.from = QStringLiteral("u1");
    previous.time = 1700000000000;
    ChatMessage message;
    // The senders differ in each row, so a change of sender alone must not bring up a time label.
    message.from = QStringLiteral("u2");
    message.time = previous.time + gapMs;
    // For the first row nullptr is passed, so its label appears without any gap to measure.
    QCOMPARE(ConversationModel::timeShown(first ? nullptr : &previous, &message), shown);
}

// A recall's notice names the sender, or says "你"; it ends a run on both sides.
void TestChatViewState::recallNotice()
{
    ChatViewState chat;
    // For one's own recall the name passed in is not used.
    QCOMPARE(chat.recallLine(true, QStringLiteral("Me")), QStringLiteral("你撤回了一条消息"));
    QCOMPARE(chat.recallLine(false, QStringLiteral("小五")), QStringLiteral("小五 撤回了一条消息"));
    ChatMessage previous;
    previous.from = QStringLiteral("u1");
    previous.time = 1700000000000;
    // Same sender, one second later: these two form a run, as the first check confirms, so the
    // recalled flag is the only thing that can break it afterwards.
    ChatMessage message = previous;
    message.time += 1000;
    QVERIFY(ConversationModel::continues(&previous, &message));
    previous.recalled = true;
    QVERIFY(!ConversationModel::continues(&previous, &message));
    // Reset before the other message is marked, so that each side is tested on its own.
    previous.recalled = false;
    message.recalled = true;
    QVERIFY(!ConversationModel::continues(&previous, &message));
}

// The Q_OBJECT class is defined in a .cpp, so its moc output must be included here, after the
// class definition.
HALCYRA_TEST_GUILESS_MAIN(TestChatViewState)
#include "tst_chat_view_state.moc"
