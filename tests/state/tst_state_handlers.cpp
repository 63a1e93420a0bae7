// The store's conversation and social sides: sending with local copies and its spacing, arriving
// messages, recalls, and the contact, group, moment and hall handlers with their toasts. Events go
// through WsService's real dispatcher; the commands are checked on a real local wss server.

#include "app_state_test_access.h"
#include "https_fixture.h"
#include "state_support.h"
#include "test_ca.h"
#include "test_main.h"
#include "wss_fixture.h"

#include <QSignalSpy>
#include <QTest>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

using namespace std::chrono_literals;
using namespace statetest;

namespace {

class Store : public AppState {
public:
    using AppState::AppState;
    qint64 nowUs = 1'700'000'000'000'000;
    explicit Store(std::shared_ptr<const ServerConfig> config = nullptr, WsTiming timing = {}) :
        AppState(std::move(config), timing, [this] { return nowUs; })
    { }
    void signIn(const QString& userId)
    {
        auto u = std::make_shared<User>();
        u->id = userId;
        u->username = QStringLiteral("name-") + userId;
        AppStateTestAccess::signIn(*this, QStringLiteral("tok"), u);
    }
};

std::string group(const char* id, const char* name, const std::string& extra = {})
{
    return std::string(R"({"id":")") + id + R"(","name":")" + name + R"(","owner":"me","members":["me"])"
        + (extra.empty() ? "" : "," + extra) + "}";
}

QString canonical(const QString& text)
{
    return QString::fromStdString(boost::json::serialize(boost::json::parse(text.toStdString())));
}

}  // namespace

class TestStateHandlers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TestCa::instance().trustInQt(); }

    // conversations
    void dmRoomKey_data();
    void dmRoomKey();
    void openRoomSelectsMessagesPage();
    void sendBuildsLocalCopy_data();
    void sendBuildsLocalCopy();
    void sendRefusals();
    void drafts();
    void spacing_data();
    void spacing();
    void ownEchoReplacesLocalCopies();
    void arrivingMessageLists_data();
    void arrivingMessageLists();
    void hallKeepsNewest500();
    void recall_data();
    void recall();
    void hallCleared();
    void commandsOnTheWire();
    void outboxWhileLinkIsDown();
    void inFlightAfterReconnect_data();
    void inFlightAfterReconnect();
    void outboxDroppedWithSession_data();
    void outboxDroppedWithSession();

    // social
    void presence();
    void friendRequests();
    void toasts_data();
    void toasts();
    void userById();
    void groupEvents();
    void groupApplications();
    void momentsHallAnnouncement();
};

// ---- conversations ----

void TestStateHandlers::dmRoomKey_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("key");
    QTest::newRow("text order, not numeric") << "u2"
                                             << "u10"
                                             << "u10_u2";
    QTest::newRow("either argument order") << "u10"
                                           << "u2"
                                           << "u10_u2";
    QTest::newRow("equal ids") << "x"
                               << "x"
                               << "x_x";
    QTest::newRow("upper case sorts first") << "a"
                                            << "Z"
                                            << "Z_a";
}

void TestStateHandlers::dmRoomKey()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QString, key);
    QCOMPARE(AppState::dmRoomKey(a, b), key);
}

void TestStateHandlers::openRoomSelectsMessagesPage()
{
    AppState state;
    state.setTabIndex(3);
    QSignalSpy changed(&state, &AppState::changed);
    state.openRoom("group", "G1", "组");
    QCOMPARE(state.tabIndex(), 0);
    QCOMPARE(state.currentRoomId(), QStringLiteral("G1"));
    QCOMPARE(state.currentRoomTitle(), QStringLiteral("组"));
    QCOMPARE(changed.size(), 1);
    state.openRoom("group", "G1", "组");  // the same room again still notifies
    QCOMPARE(changed.size(), 2);
}

void TestStateHandlers::sendBuildsLocalCopy_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("roomId");
    QTest::newRow("hall") << "global"
                          << "";
    QTest::newRow("direct") << "dm"
                            << "p";
    QTest::newRow("group") << "group"
                           << "G1";
}

void TestStateHandlers::sendBuildsLocalCopy()
{
    QFETCH(QString, type);
    QFETCH(QString, roomId);
    Store state;
    feed(state, hello("me"));
    const Room room{type, roomId, "t"};
    QVERIFY(state.messagesFor(room).isEmpty());
    QVERIFY(type == "global" || !state.conversationFor(type, roomId));  // no list before the first send
    state.openRoom(room);
    QSignalSpy changed(&state, &AppState::changed);
    QVERIFY(state.sendMessage("你好"));
    QCOMPARE(changed.size(), 1);
    const auto list = state.messagesFor(room);
    QCOMPARE(list.size(), 1);
    const ChatMessagePtr& m = list.at(0);
    QCOMPARE(m->id, QStringLiteral("temp_1700000000000000"));
    QVERIFY(m->isLocal());
    QCOMPARE(m->from, QStringLiteral("me"));
    QCOMPARE(m->fromName, QStringLiteral("name-me"));
    QCOMPARE(m->content, QStringLiteral("你好"));
    QCOMPARE(m->time, qint64(1'700'000'000'000));
    QVERIFY(m->isMine);
    QCOMPARE(m->to, type == "dm" ? std::optional<QString>(roomId) : std::nullopt);
    QCOMPARE(m->gid, type == "group" ? std::optional<QString>(roomId) : std::nullopt);
    QVERIFY(!m->images && !m->fromAvatar && !m->fromRole && !m->fromBot);
    if (type == "dm")
        QVERIFY(state.dmMessages().contains(AppState::dmRoomKey("me", "p")));
    QCOMPARE(state.lastSendAt()->toMSecsSinceEpoch(), qint64(1'700'000'000'000));
}

void TestStateHandlers::sendRefusals()
{
    Store state;
    feed(state, hello("me"));
    QSignalSpy changed(&state, &AppState::changed);
    QVERIFY(!state.sendMessage("x"));  // no open room
    state.openRoom("global", "", "h");
    changed.clear();
    QVERIFY(!state.sendMessage(""));  // empty: nothing
    QVERIFY(!state.lastSendAt());
    QVERIFY(state.sendMessage("a"));
    state.openRoom("elsewhere", "x", "?");  // an unknown room type stores and sends nothing
    state.nowUs += 1'000'000;
    changed.clear();
    QVERIFY(state.sendMessage("b"));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(state.globalMessages().size(), 1);
}

void TestStateHandlers::arrivingMessageLists_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");  // "-" for absent
    QTest::addColumn<QString>("gid");  // "-" for absent
    QTest::addColumn<QString>("listType");
    QTest::addColumn<QString>("listKey");
    QTest::addColumn<bool>("mine");
    QTest::newRow("own dm echo under the peer's key") << "dm"
                                                      << "me"
                                                      << "p"
                                                      << "-"
                                                      << "dm"
                                                      << "me_p" << true;
    QTest::newRow("dm from the peer, same list") << "dm"
                                                 << "p"
                                                 << "me"
                                                 << "-"
                                                 << "dm"
                                                 << "me_p" << false;
    QTest::newRow("own dm without to") << "dm"
                                       << "me"
                                       << "-"
                                       << "-"
                                       << "dm"
                                       << "_me" << true;
    QTest::newRow("group with gid") << "group"
                                    << "p"
                                    << "-"
                                    << "G1"
                                    << "group"
                                    << "G1" << false;
    QTest::newRow("group without gid under \"\"") << "group"
                                                  << "p"
                                                  << "-"
                                                  << "-"
                                                  << "group"
                                                  << "" << false;
    QTest::newRow("hall") << "global"
                          << "me"
                          << "-"
                          << "-"
                          << "global"
                          << "" << true;
}

void TestStateHandlers::arrivingMessageLists()
{
    QFETCH(QString, event);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, gid);
    QFETCH(QString, listType);
    QFETCH(QString, listKey);
    QFETCH(bool, mine);
    Store state;
    feed(state, hello("me"));
    boost::json::object extra;
    if (to != "-")
        extra["to"] = to.toStdString();
    if (gid != "-")
        extra["gid"] = gid.toStdString();
    QSignalSpy changed(&state, &AppState::changed);
    feed(state, message(event.toUtf8().constData(), "m1", from, "hi", extra));
    QCOMPARE(changed.size(), 1);
    ConversationPtr list;
    if (listType == "global")
        list = std::make_shared<Conversation>(state.globalMessages().toList());
    else
        list = (listType == "dm" ? state.dmMessages() : state.groupMessages()).value(listKey);
    QVERIFY(list);
    QCOMPARE(list->size(), 1);
    QCOMPARE(list->at(0)->isMine, mine);
    // Arriving messages never open or change the room.
    QVERIFY(!state.currentRoom());
}

void TestStateHandlers::hallKeepsNewest500()
{
    Store state;
    feed(state, hello("me"));
    for (int i = 0; i < 500; ++i)
        feed(state, message("global", QStringLiteral("h%1").arg(i), "p", "x"));
    QCOMPARE(state.globalMessages().size(), 500);
    feed(state, message("global", "h500", "p", "x"));
    QCOMPARE(state.globalMessages().size(), 500);
    QCOMPARE(state.globalMessages().at(0)->id, QStringLiteral("h1"));
    QCOMPARE(state.globalMessages().last()->id, QStringLiteral("h500"));
    // Local sends may take the hall above 500 until the next hall message arrives.
    state.openRoom("global", "", "h");
    QVERIFY(state.sendMessage("mine"));
    QCOMPARE(state.globalMessages().size(), 501);
    feed(state, message("global", "h501", "p", "x"));
    QCOMPARE(state.globalMessages().size(), 500);
    QCOMPARE(state.globalMessages().at(0)->id, QStringLiteral("h3"));
}

void TestStateHandlers::recall_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("type");  // list to look at
    QTest::addColumn<QString>("roomId");
    QTest::addColumn<QStringList>("left");  // a recalled row as "<id> recalled"
    QTest::newRow("hall") << R"({"type":"recalled","room":"global","id":"x"})"
                          << "global"
                          << "" << QStringList{"x recalled", "y", "x recalled"};
    QTest::newRow("dm by partner") << R"({"type":"recalled","room":"dm","id":"x","to":"p"})"
                                   << "dm"
                                   << "p" << QStringList{"x recalled", "y", "x recalled"};
    QTest::newRow("group") << R"({"type":"recalled","room":"group","id":"x","gid":"G1"})"
                           << "group"
                           << "G1" << QStringList{"x recalled", "y", "x recalled"};
    QTest::newRow("unknown id") << R"({"type":"recalled","room":"global","id":"nope"})"
                                << "global"
                                << "" << QStringList{"x", "y", "x"};
    QTest::newRow("dm with unknown partner") << R"({"type":"recalled","room":"dm","id":"x","to":"q"})"
                                             << "dm"
                                             << "p" << QStringList{"x", "y", "x"};
    QTest::newRow("other room type") << R"({"type":"recalled","room":"moon","id":"x"})"
                                     << "global"
                                     << "" << QStringList{"x", "y", "x"};
}

void TestStateHandlers::recall()
{
    QFETCH(QString, event);
    QFETCH(QString, type);
    QFETCH(QString, roomId);
    QFETCH(QStringList, left);
    Store state;
    // The same id twice in a snapshot: every message with that id is recalled, each keeping its
    // place (shown as a notice) with its text gone.
    const std::string list
        = R"([{"id":"x","from":"p","content":"1","time":1},{"id":"y","from":"p","content":"2","time":2},)"
          R"({"id":"x","from":"p","content":"3","time":3}])";
    feed(state,
         hello("me",
               R"("globalMsgs":)" + list + R"(,"dmRooms":{"me_p":)" + list + R"(},"groupMsgs":{"G1":)" + list + "}"));
    QSignalSpy changed(&state, &AppState::changed);
    feed(state, event.toStdString());
    QCOMPARE(changed.size(), 1);  // notifies in every case
    QStringList rows;
    for (const ChatMessagePtr& m : state.messagesFor({type, roomId, ""})) {
        rows << (m->recalled ? m->id + QStringLiteral(" recalled") : m->id);
        QCOMPARE(m->content.isEmpty(), m->recalled);
    }
    QCOMPARE(rows, left);
}

void TestStateHandlers::hallCleared()
{
    Store state;
    feed(state, hello("me", R"("globalMsgs":[{"id":"a","from":"p","content":"1","time":1}])"));
    QSignalSpy changed(&state, &AppState::changed);
    feed(state, R"({"type":"hall-cleared"})");
    QCOMPARE(state.globalMessages().size(), 0);
    QCOMPARE(changed.size(), 1);
}

void TestStateHandlers::commandsOnTheWire()
{
    WsTiming timing;
    timing.authDelay = 10ms;
    WssFixture server;
    Store state(server.config(), timing);
    state.signIn("me");

    // Before the link is up, applying to a group only explains why nothing happens.
    state.applyToGroup("G9");
    QCOMPARE(state.toastText(), QStringLiteral("连接未就绪，请稍后重试"));

    state.connectIfNeeded();
    QVERIFY(server.waitForLinks(1));
    QVERIFY(server.waitForFrames(0, 1));
    server.push(0, QString::fromStdString(hello("me")));
    QTRY_VERIFY(state.helloReceived());
    QTRY_VERIFY(state.ws().isOpeningOrOpen());

    state.openRoom("global", "", "h");
    QVERIFY(state.sendMessage("a"));
    state.recallMessage("m1");
    state.nowUs += 600'000;
    state.openRoom("dm", "p", "P");
    QVERIFY(state.sendMessage("b"));
    state.recallMessage("m2");
    state.nowUs += 600'000;
    state.openRoom("group", "G1", "g");
    QVERIFY(state.sendMessage("c"));
    state.recallMessage("m3");
    state.applyToGroup("G9");
    state.respondRequest("r1", "accept");
    state.groupAddMembers("G1", {});
    state.announce("公告");
    state.clearHall();
    QVERIFY(server.waitForFrames(0, 12));
    QStringList frames = server.texts(0).mid(1);
    for (QString& f : frames)
        f = canonical(f);
    const QStringList expected = {
        R"({"type":"global","content":"a","clientId":"temp_1700000000000000"})",
        R"({"type":"recall","room":"global","id":"m1"})",
        R"({"type":"dm","to":"p","content":"b","clientId":"temp_1700000000600000"})",
        R"({"type":"recall","room":"dm","id":"m2","to":"p"})",
        R"({"type":"group","gid":"G1","content":"c","clientId":"temp_1700000001200000"})",
        R"({"type":"recall","room":"group","id":"m3","gid":"G1"})",
        R"({"type":"group-apply","gid":"G9"})",
        R"({"type":"request-respond","requestId":"r1","action":"accept"})",
        R"({"type":"group-add-members","gid":"G1","members":[]})",
        R"({"type":"announce","content":"公告"})",
        R"({"type":"clear-hall"})",
    };
    QCOMPARE(frames.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(frames.at(i), canonical(expected.at(i)));
}

// A link the test controls: connected, authenticated, hello answered; every hello announces the
// extensions given (by default the server echoes client ids).
struct LiveStore {
    WssFixture server;
    Store state;
    int link = 0;
    std::string features;

    explicit LiveStore(const std::string& helloRest = {}, std::string features = R"(["client-ids"])") :
        state(server.config(), timing()),
        features(std::move(features))
    {
        state.signIn("me");
        state.connectIfNeeded();
        open(helloRest);
    }
    static WsTiming timing()
    {
        WsTiming t;
        t.authDelay = 10ms;
        t.reconnectStep = 50ms;
        t.reconnectMin = 50ms;
        t.reconnectMax = 50ms;
        return t;
    }
    // Waits for the next link's auth frame and answers it with a hello.
    bool open(const std::string& helloRest = {})
    {
        if (!server.waitForLinks(link + 1) || !server.waitForFrames(link, 1))
            return false;
        const std::string announced = R"("features":)" + features;
        server.push(link,
                    QString::fromStdString(hello("me", helloRest.empty() ? announced : announced + "," + helloRest)));
        return QTest::qWaitFor([this] { return state.helloReceived(); }, 5000);
    }
    void drop()
    {
        server.closeLink(link);
        QTRY_VERIFY(!state.helloReceived());
        ++link;
    }
    // The chat frames of the current link (after its auth), as canonical JSON.
    QStringList chatFrames() const
    {
        QStringList out;
        if (link >= server.linkCount())
            return out;
        for (const QString& f : server.texts(link).mid(1))
            if (f != QLatin1String("ping"))
                out << canonical(f);
        return out;
    }
    // The chat frames of the current link, all of them: a marker frame sent now comes behind
    // anything the client sent before, as a WebSocket keeps order, so once the server has it
    // nothing earlier is still on its way (no wait for a guessed time).
    QStringList chatFramesSoFar()
    {
        const QString marker = canonical(QStringLiteral(R"({"type":"marker"})"));
        state.ws().send(boost::json::object{{"type", "marker"}});
        if (!QTest::qWaitFor([&] { return chatFrames().contains(marker); }, 5000))
            return {QStringLiteral("(the marker frame did not arrive)")};
        QStringList frames = chatFrames();
        frames.removeAll(marker);
        return frames;
    }
    void send(const QString& text)
    {
        QVERIFY(state.sendMessage(text));
        nowUs() += 600'000;
    }
    qint64& nowUs() { return state.nowUs; }
};

QString chatFrame(const char* type, const char* target, const QString& content, const QString& clientId)
{
    QString f = QStringLiteral(R"({"type":"%1",)").arg(QLatin1String(type));
    if (QLatin1String(type) == QLatin1String("dm"))
        f += QStringLiteral(R"("to":"%1",)").arg(QLatin1String(target));
    if (QLatin1String(type) == QLatin1String("group"))
        f += QStringLiteral(R"("gid":"%1",)").arg(QLatin1String(target));
    return canonical(f + QStringLiteral(R"("content":"%1","clientId":"%2"})").arg(content, clientId));
}

// A draft per room: its text (told to the list, one change at a time) and caret; sending in the
// room takes it away in the same one change; a logout takes all of them.
void TestStateHandlers::drafts()
{
    Store state;
    feed(state, hello("me"));
    QSignalSpy drafted(&state, &AppState::draftChanged);
    QSignalSpy changed(&state, &AppState::changed);
    state.setDraft("dm", "p", "半句话", 1);
    state.setDraft("group", "G1", "群里的", -1);
    QCOMPARE(drafted.size(), 2);
    QCOMPARE(drafted.at(0), (QVariantList{"dm", "p"}));
    QCOMPARE(drafted.at(1), (QVariantList{"group", "G1"}));
    QCOMPARE(changed.size(), 2);
    QCOMPARE(state.draftText("dm", "p"), QStringLiteral("半句话"));
    QCOMPARE(state.draftCaret("dm", "p"), 1);
    QCOMPARE(state.draftCaret("group", "G1"), 3);  // unknown: the end
    QCOMPARE(state.draftText("global", ""), QString());

    // The caret alone, or the same text again: nothing for the list.
    state.setDraft("dm", "p", "半句话", 3);
    QCOMPARE(state.draftCaret("dm", "p"), 3);
    QCOMPARE(drafted.size(), 2);
    // No room a key names: nothing kept.
    state.setDraft("dm", "", "无处安放", 0);
    state.setDraft("moon", "x", "无处安放", 0);
    QCOMPARE(drafted.size(), 2);
    QCOMPARE(state.draftText("dm", ""), QString());

    state.openRoom("dm", "p", "P");
    drafted.clear();
    changed.clear();
    QVERIFY(state.sendMessage("半句话"));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(drafted.size(), 1);
    QCOMPARE(state.draftText("dm", "p"), QString());
    QCOMPARE(state.draftText("group", "G1"), QStringLiteral("群里的"));

    feed(state, R"({"type":"kicked"})");
    QCOMPARE(state.draftText("group", "G1"), QString());
}

void TestStateHandlers::spacing_data()
{
    QTest::addColumn<qint64>("gapUs");
    QTest::addColumn<bool>("atOnce");
    QTest::newRow("599 ms") << qint64(599'000) << false;
    QTest::newRow("599.999 ms, truncated") << qint64(599'999) << false;
    QTest::newRow("600 ms") << qint64(600'000) << true;
    QTest::newRow("at once") << qint64(0) << false;
    QTest::newRow("clock went back") << qint64(-5'000'000) << false;
}

// Every text typed is a message of its own, however fast it comes; on the wire two messages are
// 600 ms apart at least: one typed sooner waits in the outbox (marked unsent) and goes once the
// time is up, after the one before it.
void TestStateHandlers::spacing()
{
    QFETCH(qint64, gapUs);
    QFETCH(bool, atOnce);
    LiveStore live;
    Store& state = live.state;
    state.openRoom("global", "", "h");
    QVERIFY(state.sendMessage("first"));
    const ChatMessagePtr first = state.globalMessages().last();
    QVERIFY(!first->unsent);
    QTRY_COMPARE(live.chatFrames().size(), 1);

    live.nowUs() += gapUs;
    QSignalSpy changed(&state, &AppState::changed);
    QVERIFY(state.sendMessage("second"));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(state.globalMessages().size(), 2);
    const ChatMessagePtr second = state.globalMessages().last();
    QCOMPARE(first->content, QStringLiteral("first"));
    QCOMPARE(second->content, QStringLiteral("second"));
    QVERIFY(second->id != first->id);
    QCOMPARE(second->unsent, !atOnce);
    QCOMPARE(state.unsentCount(), 2);

    QTRY_COMPARE(
        live.chatFrames(),
        (QStringList{chatFrame("global", "", "first", first->id), chatFrame("global", "", "second", second->id)}));
    QVERIFY(!second->unsent);
}

// Against a server that echoes no client ids: an own message from it stands for every local copy
// of the conversation handed to the link; one still waiting for its turn stays and goes later.
// Messages of the server stand above the local copies.
void TestStateHandlers::ownEchoReplacesLocalCopies()
{
    LiveStore live({}, "[]");
    Store& state = live.state;
    state.openRoom("dm", "p", "P");
    const Room room{"dm", "p", "P"};
    feed(state, message("dm", "s0", "p", "earlier", {{"to", "me"}}));
    live.send("one");
    live.send("two");
    QCOMPARE(state.messagesFor(room).size(), 3);

    // A message from the other user never removes local copies; it comes above them.
    feed(state, message("dm", "s1", "p", "hey", {{"to", "me"}}));
    QCOMPARE(state.messagesFor(room).size(), 4);
    QCOMPARE(state.conversationFor("dm", "p")->localCount(), 2);
    QCOMPARE(state.messagesFor(room).at(1)->id, QStringLiteral("s1"));

    // The echo of the first removes both local copies and takes their place at the end.
    feed(state, message("dm", "e1", "me", "one", {{"to", "p"}}));
    QCOMPARE(ids(state.messagesFor(room)), QStringList({"s0", "s1", "e1"}));
    QVERIFY(state.messagesFor(room).last()->isMine);
    // The second comes back with its own echo.
    feed(state, message("dm", "e2", "me", "two", {{"to", "p"}}));
    QCOMPARE(ids(state.messagesFor(room)), QStringList({"s0", "s1", "e1", "e2"}));

    // An echo whose id is already stored is not added again, but the local copies still go.
    live.send("three");
    QSignalSpy changed(&state, &AppState::changed);
    feed(state, message("dm", "e1", "me", "one", {{"to", "p"}}));
    QCOMPARE(ids(state.messagesFor(room)), QStringList({"s0", "s1", "e1", "e2"}));
    QCOMPARE(changed.size(), 1);

    // Typed at once after the fourth: the fifth waits, so the echo of the fourth leaves it.
    QVERIFY(state.sendMessage("four"));
    QVERIFY(state.sendMessage("five"));
    const ChatMessagePtr five = state.messagesFor(room).last();
    QVERIFY(five->unsent);
    feed(state, message("dm", "e4", "me", "four", {{"to", "p"}}));
    QCOMPARE(ids(state.messagesFor(room)), (QStringList{"s0", "s1", "e1", "e2", "e4", five->id}));
    QTRY_VERIFY(!five->unsent);
    QCOMPARE(live.chatFrames().last(), chatFrame("dm", "p", "five", five->id));
    QCOMPARE(state.outbox(), QList<ChatMessagePtr>{five});
}

// Typed while the link is down: kept as unsent local copies (marked, so the model shows it),
// carried over the hello, then sent once each, in typed order, with their client ids.
void TestStateHandlers::outboxWhileLinkIsDown()
{
    LiveStore live;
    Store& state = live.state;
    state.openRoom("global", "", "h");
    live.send("before");
    const QString beforeId = state.globalMessages().last()->id;
    QVERIFY(!state.globalMessages().last()->unsent);
    QTRY_COMPARE(live.chatFrames(), QStringList{chatFrame("global", "", "before", beforeId)});
    live.server.push(live.link,
                     QString::fromStdString(boost::json::serialize(
                         message("global", "s0", "me", "before", {{"clientId", beforeId.toStdString()}}))));
    QTRY_COMPARE(ids(state.globalMessages().toList()), QStringList{"s0"});
    QVERIFY(state.serverEchoesClientIds());

    live.server.stopListening();
    live.drop();
    live.send("one");
    state.openRoom("dm", "p", "P");
    live.send("two");
    state.openRoom("global", "", "h");
    live.send("three");
    const QList<ChatMessagePtr> pending = state.outbox();
    QCOMPARE(pending.size(), 3);
    for (const ChatMessagePtr& m : pending)
        QVERIFY2(m->unsent && m->isLocal(), qPrintable(m->content));
    QCOMPARE(ids(state.globalMessages().toList()), (QStringList{"s0", pending[0]->id, pending[2]->id}));
    QVERIFY(!state.globalMessages().at(0)->unsent);
    QCOMPARE(live.chatFrames(), QStringList{});

    // Back: the hello's lists come first, the local copies after them, then the commands.
    QVERIFY(live.server.listen());
    QVERIFY(live.open(R"("globalMsgs":[{"id":"s0","from":"me","content":"before","clientId":")" + beforeId.toStdString()
                      + R"("},{"id":"x1","from":"u1","content":"while away"}])"));
    QTRY_COMPARE(live.chatFrames().size(), 3);
    QCOMPARE(live.chatFrames(),
             (QStringList{chatFrame("global", "", "one", pending[0]->id), chatFrame("dm", "p", "two", pending[1]->id),
                          chatFrame("global", "", "three", pending[2]->id)}));
    QCOMPARE(ids(state.globalMessages().toList()), (QStringList{"s0", "x1", pending[0]->id, pending[2]->id}));
    QCOMPARE(ids(state.dmMessages().value(AppState::dmRoomKey("me", "p"))->toList()), QStringList{pending[1]->id});
    for (const ChatMessagePtr& m : pending)
        QVERIFY(!m->unsent);

    // The echo of "three" (client id) removes only its own copy; "one" waits for its own echo.
    live.server.push(live.link,
                     QString::fromStdString(boost::json::serialize(
                         message("global", "s3", "me", "three", {{"clientId", pending[2]->id.toStdString()}}))));
    QTRY_COMPARE(ids(state.globalMessages().toList()), (QStringList{"s0", "x1", "s3", pending[0]->id}));
    QCOMPARE(state.outbox().size(), 2);
    // An own echo without a client id keeps the old rule: every local copy of that conversation.
    live.server.push(live.link, QString::fromStdString(boost::json::serialize(message("global", "s1", "me", "one"))));
    QTRY_COMPARE(ids(state.globalMessages().toList()), (QStringList{"s0", "x1", "s3", "s1"}));
    QCOMPARE(state.outbox().size(), 1);
    // Nothing goes a second time on the next reconnection once echoed; the dm goes again
    // (handed, never echoed, not in the snapshot).
    live.drop();
    QVERIFY(live.open());
    QTRY_COMPARE(live.chatFrames(), QStringList{chatFrame("dm", "p", "two", pending[1]->id)});
    QCOMPARE(live.chatFramesSoFar(), QStringList{chatFrame("dm", "p", "two", pending[1]->id)});
}

// A message handed to a link that then dropped, not echoed: sent again after the hello only
// when the server is known to echo client ids and the snapshot does not hold it.
void TestStateHandlers::inFlightAfterReconnect_data()
{
    QTest::addColumn<bool>("serverKnown");
    QTest::addColumn<bool>("inSnapshot");
    QTest::addColumn<bool>("resent");
    QTest::newRow("known, not in snapshot") << true << false << true;
    QTest::newRow("known, in snapshot") << true << true << false;
    QTest::newRow("unknown server") << false << false << false;
}

void TestStateHandlers::inFlightAfterReconnect()
{
    QFETCH(bool, serverKnown);
    QFETCH(bool, inSnapshot);
    QFETCH(bool, resent);
    // The hello tells whether the server echoes client ids.
    LiveStore live({}, serverKnown ? R"(["client-ids"])" : "[]");
    Store& state = live.state;
    QCOMPARE(state.serverEchoesClientIds(), serverKnown);
    state.openRoom("group", "G1", "g");
    live.send("在路上");
    const QString localId = state.outbox().at(0)->id;
    QTRY_COMPARE(live.chatFrames().size(), 1);
    live.drop();
    QVERIFY(!state.outbox().at(0)->unsent);  // it was handed over: no mark

    const std::string stored
        = R"({"id":"g9","from":"me","content":"在路上","gid":"G1","clientId":")" + localId.toStdString() + R"("})";
    QVERIFY(live.open(R"("groupMsgs":{"G1":[)" + (inSnapshot ? stored : std::string()) + "]}"));
    const QStringList shown = ids(state.groupMessages().value("G1")->toList());
    if (resent) {
        QTRY_COMPARE(live.chatFrames(), QStringList{chatFrame("group", "G1", "在路上", localId)});
        QCOMPARE(shown, QStringList{localId});
        QCOMPARE(state.outbox().size(), 1);
    } else {
        QCOMPARE(live.chatFramesSoFar(), QStringList());
        QCOMPARE(shown, inSnapshot ? QStringList{"g9"} : QStringList{});
        QVERIFY(state.outbox().isEmpty());
    }
}

// Logout, a ban and a kick drop the outbox with everything else: nothing goes out later.
void TestStateHandlers::outboxDroppedWithSession_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("banned") << "banned";
    QTest::newRow("kicked") << "kicked";
    QTest::newRow("logout") << "logout";
}

void TestStateHandlers::outboxDroppedWithSession()
{
    QFETCH(QString, how);
    LiveStore live;
    Store& state = live.state;
    state.openRoom("global", "", "h");
    live.server.stopListening();
    live.drop();
    live.send("写了但没发");
    QCOMPARE(state.outbox().size(), 1);
    state.api().setTimeout(2s);  // the REST logout goes to a server that is no REST server
    if (how == QLatin1String("logout"))
        QVERIFY(runTask(state.logout()).finished);
    else
        feed(state, QStringLiteral(R"({"type":"%1"})").arg(how).toStdString());
    QVERIFY(state.outbox().isEmpty());
    QVERIFY(state.globalMessages().isEmpty());
    // Signed in again in the same run: the next hello sends nothing of the old session.
    QVERIFY(live.server.listen());
    state.signIn("me");
    state.connectIfNeeded();
    QVERIFY(live.open());
    QCOMPARE(live.chatFramesSoFar(), QStringList());
}

// ---- social ----

void TestStateHandlers::presence()
{
    Store state;
    QSignalSpy changed(&state, &AppState::changed);
    feed(state, R"({"type":"presence","online":["u1",{"id":"u2"},""]})");
    QVERIFY(state.isOnline("u1") && state.isOnline("u2"));
    QCOMPARE(state.onlineCount(), 2);
    feed(state, R"({"type":"presence","online":[]})");
    QVERIFY(!state.isOnline("u1"));
    QCOMPARE(state.onlineCount(), 0);
    QCOMPARE(changed.size(), 2);
}

void TestStateHandlers::friendRequests()
{
    Store state;
    QSignalSpy changed(&state, &AppState::changed);
    feed(state, R"({"type":"friend-request","request":{"id":"r1","fromName":"A"}})");
    feed(state, R"({"type":"friend-request","request":{"id":"r1","fromName":"A"}})");
    feed(state, R"({"type":"friend-request","request":{"id":"r2","fromName":"B"}})");
    QCOMPARE(state.friendRequests().size(), 2);
    QCOMPARE(changed.size(), 2);  // the repeat is silent
    QVERIFY(!state.toast());
    // Answering while the link is down: refused with a toast; the request stays listed.
    QVERIFY(!state.respondRequest("r1", "accept"));
    QCOMPARE(state.friendRequests().size(), 2);
    QCOMPARE(state.toastText(), QStringLiteral("连接未就绪，请稍后重试"));
    QVERIFY(!state.isResponding("r1"));
    // Answered on another device: the confirmation names the sender, whose request goes.
    changed.clear();
    feed(state, R"({"type":"request-respond","ok":true,"action":"accept","fromName":"A"})");
    QCOMPARE(state.friendRequests().size(), 1);
    QCOMPARE(state.friendRequests().at(0)->id, QStringLiteral("r2"));
    QCOMPARE(changed.size(), 1);
    feed(state, R"({"type":"friend-update","friends":[{"id":"p","username":"P"}]})");
    QCOMPARE(state.friends().size(), 1);
}

void TestStateHandlers::toasts_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("toast");
    QTest::newRow("accepted") << R"({"type":"request-respond","ok":true,"action":"accept","fromName":"N"})"
                              << QStringLiteral("好友请求已接受（来自 N）");
    QTest::newRow("rejected") << R"({"type":"request-respond","ok":true,"action":"reject","fromName":"N"})"
                              << QStringLiteral("好友请求已拒绝（来自 N）");
    QTest::newRow("any other action reads as rejected")
        << R"({"type":"request-respond","ok":true,"action":"?","fromName":"N"})"
        << QStringLiteral("好友请求已拒绝（来自 N）");
    QTest::newRow("respond failed") << R"({"type":"request-respond","ok":false,"action":"accept"})"
                                    << QStringLiteral("操作失败");
    QTest::newRow("request sent") << R"({"type":"request-sent","ok":true})" << QStringLiteral("验证请求已发送");
    QTest::newRow("request refused with text")
        << R"({"type":"request-sent","ok":false,"error":"用户不存在"})" << QStringLiteral("用户不存在");
    QTest::newRow("request refused without text")
        << R"({"type":"request-sent","ok":false})" << QStringLiteral("发送失败");
    QTest::newRow("error event") << R"({"type":"error","error":"太快了"})" << QStringLiteral("太快了");
    QTest::newRow("system event") << R"({"type":"system","content":"维护"})" << QStringLiteral("维护");
    QTest::newRow("apply sent") << R"({"type":"group-apply-sent","gid":"G"})"
                                << QStringLiteral("申请已发送，请等待群主审批");
    QTest::newRow("apply rejected") << R"({"type":"group-apply-rejected","gid":"G"})"
                                    << QStringLiteral("你的入群申请被拒绝了");
    QTest::newRow("group created") << R"({"type":"group-created","group":)"
            + QString::fromStdString(group("G", "好友群"))
            + "}" << QStringLiteral("群聊「好友群」已创建");
    QTest::newRow("group removed") << R"({"type":"group-removed","gid":"G","error":"群已解散"})"
                                   << QStringLiteral("群已解散");
}

void TestStateHandlers::toasts()
{
    QFETCH(QString, event);
    QFETCH(QString, toast);
    Store state;
    feed(state, event.toStdString());
    QCOMPARE(state.toastText(), toast);
}

void TestStateHandlers::userById()
{
    Store state;
    QVERIFY(!state.userById("me"));
    state.signIn("me");
    feed(state, hello("me", R"("friends":[{"id":"p","username":"P"},{"id":"p","username":"P2"}])"));
    QCOMPARE(state.userById("me")->username, QStringLiteral("name-me"));
    QCOMPARE(state.userById("p")->username, QStringLiteral("P"));  // the first match
    QVERIFY(!state.userById("nobody"));
    QCOMPARE(state.userInfo("p").value("username").toString(), QStringLiteral("P"));
    QVERIFY(state.userInfo("nobody").isEmpty());
}

void TestStateHandlers::groupEvents()
{
    Store state;
    feed(state,
         hello("me",
               R"("groups":[)" + group("G1", "一")
                   + R"(],"groupMsgs":{"G1":[{"id":"m","from":"p","gid":"G1","content":"c","time":1}]})"));
    state.openRoom("group", "G1", "一");

    // Created for a group already listed: no second row (two rows with one id would leave the
    // second one stale when the first is renamed).
    feed(state, R"({"type":"group-created","group":)" + group("G1", "一") + "}");
    QCOMPARE(state.groups().size(), 1);

    // Renamed / avatar: the first stored entry changes in place; unknown ids are silent.
    QSignalSpy changed(&state, &AppState::changed);
    feed(state, R"({"type":"group-renamed","gid":"G1","group":)" + group("G1", "新名") + "}");
    QCOMPARE(state.groups().at(0)->name, QStringLiteral("新名"));
    feed(state, R"({"type":"group-avatar-updated","gid":"G1","avatar":"/a.png"})");
    QCOMPARE(state.groups().at(0)->avatar, std::optional<QString>("/a.png"));
    QCOMPARE(changed.size(), 2);
    feed(state, R"({"type":"group-renamed","gid":"nope","group":)" + group("nope", "x") + "}");
    feed(state, R"({"type":"group-avatar-updated","gid":"nope","avatar":"/b.png"})");
    feed(state, R"({"type":"group-member-removed","gid":"nope","userId":"u","group":)" + group("nope", "x") + "}");
    QCOMPARE(changed.size(), 2);

    // Member removed: the three parallel lists come from the event together.
    feed(state,
         R"({"type":"group-member-removed","gid":"G1","userId":"u2","group":)"
             + group("G1", "新名", R"("members":["me","u3"],"memberNames":["我","三"],"memberAvatars":["","/3.png"])")
             + "}");
    const ChatGroupPtr g = state.groups().at(0);
    QCOMPARE(g->members, QStringList({"me", "u3"}));
    QCOMPARE(g->memberNames, std::optional<QStringList>({"我", "三"}));
    QCOMPARE(g->memberAvatars, std::optional<QStringList>({"", "/3.png"}));
    QCOMPARE(g->name, QStringLiteral("新名"));  // only the member lists change
    QCOMPARE(state.groupInfo("G1").value("memberNames").toStringList(), QStringList({"我", "三"}));

    // Removed: every entry with that id and its messages go, and the open room with them.
    changed.clear();
    feed(state, R"({"type":"group-removed","gid":"G1","error":"你已退出群聊"})");
    QCOMPARE(state.groups().size(), 0);
    QVERIFY(!state.groupMessages().contains("G1"));
    QVERIFY(!state.hasCurrentRoom());
    QCOMPARE(state.toastText(), QStringLiteral("你已退出群聊"));
    QCOMPARE(changed.size(), 1);
}

void TestStateHandlers::groupApplications()
{
    Store state;
    QSignalSpy changed(&state, &AppState::changed);
    feed(state, R"({"type":"group-apply-request","apply":{"id":"a1"}})");
    QCOMPARE(state.toastText(), QStringLiteral("收到新的入群申请"));
    const int afterFirst = changed.size();
    feed(state, R"({"type":"group-apply-request","apply":{"id":"a1"}})");
    QCOMPARE(state.groupRequests().size(), 1);
    QCOMPARE(changed.size(), afterFirst);  // no toast, no notification for a repeat

    feed(state, R"({"type":"group-apply-accepted","gid":"G2"})");
    QCOMPARE(state.toastText(), QStringLiteral("你已成功加入群聊"));
    QCOMPARE(state.groups().size(), 0);
    feed(state, R"({"type":"group-apply-accepted","gid":"G2","group":)" + group("G2", "二") + "}");
    QCOMPARE(state.groups().size(), 1);
    // A repeat (or a group the user already has) adds no second row.
    feed(state, R"({"type":"group-apply-accepted","gid":"G2","group":)" + group("G2", "二") + "}");
    QCOMPARE(state.groups().size(), 1);
}

void TestStateHandlers::momentsHallAnnouncement()
{
    Store state;
    feed(
        state,
        R"({"type":"moments","moments":[{"id":"a","author":"p","text":"1","time":1},{"id":"b","author":"p","text":"2","time":2}]})");
    QCOMPARE(state.moments().size(), 2);
    feed(state, R"({"type":"moments","moments":[{"id":"c","author":"p","text":"3","time":3}]})");
    QCOMPARE(state.moments().size(), 1);  // replaced, never merged
    QCOMPARE(state.moments().at(0)->id, QStringLiteral("c"));

    state.openRoom("global", "", state.hallName());
    feed(state, R"({"type":"hall-renamed","hallName":"新大厅"})");
    QCOMPARE(state.hallName(), QStringLiteral("新大厅"));
    QCOMPARE(state.currentRoomTitle(), QStringLiteral("公共大厅"));  // an open room keeps its title

    QSignalSpy changed(&state, &AppState::changed);
    feed(state, R"({"type":"announcement-update","announcement":"A"})");
    feed(state, R"({"type":"announcement-update","announcement":""})");
    QCOMPARE(state.announcement(), QStringLiteral("A"));
    QCOMPARE(changed.size(), 2);  // the empty one still notifies
}

HALCYRA_TEST_GUILESS_MAIN(TestStateHandlers)
#include "tst_state_handlers.moc"
