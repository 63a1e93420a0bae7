// Event decoding and dispatch: every decoded object goes to at most one callback, with the
// members typed strictly and the documented defaults; anything malformed reaches none.

#include "test_main.h"
#include "ws_service.h"
#include "ws_service_test_access.h"

#include <QTest>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

// Absent becomes "-", while a present but empty string stays "". Rows can therefore tell the two
// apart: "request-sent:true,-" means that no error member arrived.
QString opt(const std::optional<QString>& s)
{
    return s ? *s : QStringLiteral("-");
}

// A null group gives "-", whereas a group decoded from an empty object would give "//[]". The rows
// for group-apply-accepted rely on this, because that event may be delivered without a group.
QString groupText(const ChatGroupPtr& g)
{
    if (!g)
        return QStringLiteral("-");
    return g->id + "/" + g->name + "/" + g->owner + "[" + g->members.join(',') + "]";
}

// The id comes first, so a row also shows what the decoder puts there when the frame carries none.
// The first row has from "u1", content "hi" and time 42, and expects the id "u1_hi_42". The
// pointer is not tested for null here, unlike in groupText.
QString messageText(const ChatMessagePtr& m)
{
    return QStringList{
        m->id, m->from, m->content, QString::number(m->time), opt(m->to), opt(m->gid), m->isMine ? "mine" : "theirs"}
        .join(',');
}

// Fills all 29 slots; each call is written down as one line.
struct Recorder {
    // Calls are kept in arrival order and compared as a whole list, so an extra or repeated
    // callback fails a row just as a wrong one does.
    QStringList calls;

    // The lambdas capture this recorder by address, so it must neither move nor go away while the
    // service can still call them. Each line starts with its own event prefix, which means that
    // even an event with only empty defaults leaves a visible trace, such as "system:".
    void install(WsService& ws)
    {
        // Optional parts of the snapshot are written as "-" when absent and as a count when
        // present. An empty dmRooms object therefore gives "dmRooms=0", not "dmRooms=-".
        ws.onHello = [this](HelloMessagePtr h) {
            calls << QStringLiteral("hello:self=%1,globalMsgs=%2,hallName=%3,dmRooms=%4")
                         .arg(h->self ? h->self->id : "-")
                         .arg(h->globalMsgs ? QString::number(h->globalMsgs->size()) : "-")
                         .arg(opt(h->hallName))
                         .arg(h->dmRooms ? QString::number(h->dmRooms->size()) : "-");
        };
        ws.onGlobal = [this](ChatMessagePtr m) { calls << "global:" + messageText(m); };
        ws.onDm = [this](ChatMessagePtr m) { calls << "dm:" + messageText(m); };
        ws.onGroup = [this](ChatMessagePtr m) { calls << "group:" + messageText(m); };
        ws.onRecalled = [this](QString room, QString id, std::optional<QString> to, std::optional<QString> gid) {
            calls << QStringList{"recalled:" + room, id, opt(to), opt(gid)}.join(',');
        };
        // The second argument is left out of the recorded line, so no row checks it.
        ws.onError = [this](QString t, std::optional<QString>) { calls << "error:" + t; };
        ws.onBanned = [this](QString t) { calls << "banned:" + t; };
        ws.onKicked = [this](QString t) { calls << "kicked:" + t; };
        ws.onSystem = [this](QString t) { calls << "system:" + t; };
        ws.onPresence = [this](QStringList ids) { calls << "presence:" + ids.join(','); };
        ws.onAnnouncement = [this](QString t) { calls << "announcement:" + t; };
        ws.onFriendRequest = [this](FriendRequestPtr r) { calls << "friend-request:" + r->id + "," + r->fromName; };
        ws.onFriendUpdate = [this](QList<UserPtr> users) {
            QStringList ids;
            for (const UserPtr& u : users)
                ids << u->id + "/" + u->username;
            calls << "friend-update:" + ids.join(',');
        };
        ws.onRequestRespond = [this](bool ok, QString action, QString fromName) {
            // The three-argument form of arg() fills all markers in one pass, so a "%1" inside
            // action or fromName would not be taken for a marker.
            calls << QStringLiteral("request-respond:%1,%2,%3").arg(ok ? "true" : "false", action, fromName);
        };
        ws.onRequestSent = [this](bool ok, std::optional<QString> error) {
            calls << QStringLiteral("request-sent:%1,%2").arg(ok ? "true" : "false", opt(error));
        };
        ws.onGroupCreated = [this](ChatGroupPtr g) { calls << "group-created:" + groupText(g); };
        ws.onGroupRemoved = [this](QString gid, QString error) { calls << "group-removed:" + gid + "," + error; };
        ws.onGroupRenamed
            = [this](QString gid, ChatGroupPtr g) { calls << "group-renamed:" + gid + "," + groupText(g); };
        ws.onGroupMemberRemoved = [this](QString gid, ChatGroupPtr g, QString userId) {
            calls << "group-member-removed:" + gid + "," + groupText(g) + "," + userId;
        };
        ws.onGroupAvatarUpdated
            = [this](QString gid, QString avatar) { calls << "group-avatar-updated:" + gid + "," + avatar; };
        // Only the ids are recorded. Other members of a moment, such as likes, are covered by the
        // rows just as far as they make the decoding succeed or fail.
        ws.onMoments = [this](QList<MomentPtr> moments) {
            QStringList ids;
            for (const MomentPtr& m : moments)
                ids << m->id;
            calls << "moments:" + ids.join(',');
        };
        ws.onMaxOnline = [this](qint64 n) { calls << "max-online:" + QString::number(n); };
        ws.onHallRenamed = [this](QString name) { calls << "hall-renamed:" + name; };
        ws.onHallCleared = [this] { calls << "hall-cleared"; };
        ws.onGroupApplySent = [this](QString gid) { calls << "group-apply-sent:" + gid; };
        ws.onGroupApplyRequest = [this](GroupRequestPtr r) { calls << "group-apply-request:" + r->id; };
        ws.onGroupApplyAccepted
            = [this](QString gid, ChatGroupPtr g) { calls << "group-apply-accepted:" + gid + "," + groupText(g); };
        ws.onGroupApplyRejected = [this](QString gid) { calls << "group-apply-rejected:" + gid; };
        ws.onDisconnected = [this] { calls << "disconnected"; };
        ws.onReadMarks = [this](ReadMarks marks) {
            QStringList pairs;
            for (auto it = marks.cbegin(); it != marks.cend(); ++it)
                pairs << it.key() + "=" + it.value();
            // Sorting makes the line independent of the container's iteration order. Marks for
            // "global" and "dm:u1" come out as "dm:u1=m1,global=h1", whichever was visited first.
            pairs.sort();
            calls << "read-marks:" + pairs.join(',');
        };
    }
};

}  // namespace

// The Q_OBJECT class is defined in a .cpp file, so the generated .moc file has to be included at
// the end of it. Qt Test runs each private slot as a test, except that dispatch_data() only
// supplies the rows for dispatch().
class TestWsProtocol : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void dispatch_data();
    void dispatch();
    void emptySlotDropsEvent();
    void largeFramesKeepArriving();
};

// Each row pairs one JSON frame with the exact line that the recorder must hold afterwards. Many
// events have rows for the normal form, for missing members and for wrongly typed ones, since the
// last two can end differently: a default, a silently ignored event or a rejected frame.
void TestWsProtocol::dispatch_data()
{
    QTest::addColumn<QString>("frame");
    // The column holds a single line, so a row can expect one callback at most. An empty string
    // cannot be mistaken for a callback with empty arguments, because recorded lines carry a
    // prefix.
    QTest::addColumn<QString>("expected");  // the one call, "" for none, "DROP" for a rejected frame

    // Chat messages are the event object itself.
    QTest::newRow("global, id built") << R"({"type":"global","from":"u1","content":"hi","time":42})"
                                      << "global:u1_hi_42,u1,hi,42,-,-,theirs";
    QTest::newRow("dm") << R"({"type":"dm","id":"m1","from":"u1","to":"u2","content":"yo","time":7})"
                        << "dm:m1,u1,yo,7,u2,-,theirs";
    QTest::newRow("group") << R"({"type":"group","id":"m2","from":"u1","gid":"g1","content":"x","time":1})"
                           << "group:m2,u1,x,1,-,g1,theirs";
    // Boost.JSON stores 1.0 as a double, not as an integer, so this is rejected although the value
    // is whole. The next row does the same with 1e3.
    QTest::newRow("global time with fraction") << R"({"type":"global","from":"u1","time":1.0})"
                                               << "DROP";
    QTest::newRow("global time with exponent") << R"({"type":"global","from":"u1","time":1e3})"
                                               << "DROP";
    // Message text is not converted from a number. Ids in the presence list and in a group's
    // members are more lenient, as the rows for those events show.
    QTest::newRow("dm content number") << R"({"type":"dm","content":5})"
                                       << "DROP";

    QTest::newRow("hello bare") << R"({"type":"hello"})"
                                << "hello:self=-,globalMsgs=-,hallName=-,dmRooms=-";
    QTest::newRow("hello snapshot")
        << R"({"type":"hello","self":{"id":"u1","username":"a"},"globalMsgs":[{"from":"u2"}],"hallName":"H","dmRooms":{}})"
        << "hello:self=u1,globalMsgs=1,hallName=H,dmRooms=0";
    // One wrong type three levels down, a comment's text inside a moment, rejects the whole
    // snapshot; no partly filled hello is delivered.
    QTest::newRow("hello deep type error") << R"({"type":"hello","moments":[{"id":"m","comments":[{"text":1}]}]})"
                                           << "DROP";
    QTest::newRow("hello dm room null") << R"({"type":"hello","dmRooms":{"a":null}})"
                                        << "DROP";

    QTest::newRow("read-marks") << R"({"type":"read-marks","marks":{"global":"h1","dm:u1":"m1"}})"
                                << "read-marks:dm:u1=m1,global=h1";
    // Without marks the event is ignored, and no empty set is reported. The list events
    // friend-update, moments and presence differ: a missing list there still produces a call with
    // an empty one.
    QTest::newRow("read-marks without marks") << R"({"type":"read-marks"})"
                                              << "";
    QTest::newRow("read-marks id number") << R"({"type":"read-marks","marks":{"global":5}})"
                                          << "DROP";
    QTest::newRow("hello read mark number") << R"({"type":"hello","readMarks":{"global":5}})"
                                            << "DROP";

    QTest::newRow("recalled dm") << R"({"type":"recalled","room":"dm","id":"m1","to":"u2"})"
                                 << "recalled:dm,m1,u2,-";
    // Missing room and id become empty strings, while to and gid stay unset, hence two empty
    // fields followed by two "-".
    QTest::newRow("recalled defaults") << R"({"type":"recalled"})"
                                       << "recalled:,,-,-";
    QTest::newRow("recalled gid number") << R"({"type":"recalled","room":"group","id":"m","gid":3})"
                                         << "DROP";

    QTest::newRow("error default") << R"({"type":"error"})"
                                   << "error:未知错误";
    // The default text replaces an absent member, not an empty one, so an empty string from the
    // server is passed on unchanged.
    QTest::newRow("error empty text kept") << R"({"type":"error","error":""})"
                                           << "error:";
    QTest::newRow("error number") << R"({"type":"error","error":7})"
                                  << "DROP";
    // An explicit null counts as absent here and brings in the default text.
    QTest::newRow("banned null") << R"({"type":"banned","error":null})"
                                 << "banned:账号已被封禁";
    QTest::newRow("banned text") << R"({"type":"banned","error":"违规"})"
                                 << "banned:违规";
    QTest::newRow("kicked default") << R"({"type":"kicked"})"
                                    << "kicked:你已被移出服务器";
    QTest::newRow("system default") << R"({"type":"system"})"
                                    << "system:";
    QTest::newRow("system content") << R"({"type":"system","content":"维护"})"
                                    << "system:维护";

    // Entries may be plain values or objects with an id. "u1" is taken as it is, the object yields
    // "u2", the empty string and the object without an id are skipped, and the number 7 becomes
    // the text "7".
    QTest::newRow("presence mixed") << R"({"type":"presence","online":["u1",{"id":"u2"},"",{},7]})"
                                    << "presence:u1,u2,7";
    QTest::newRow("presence missing") << R"({"type":"presence"})"
                                      << "presence:";
    QTest::newRow("presence not array") << R"({"type":"presence","online":"u1"})"
                                        << "DROP";
    // A bare number is accepted as an entry, but inside an object the id must be a string, so this
    // 5 rejects the frame.
    QTest::newRow("presence id number") << R"({"type":"presence","online":[{"id":5}]})"
                                        << "DROP";

    QTest::newRow("announcement") << R"({"type":"announcement-update","announcement":"公告"})"
                                  << "announcement:公告";
    QTest::newRow("announcement default") << R"({"type":"announcement-update"})"
                                          << "announcement:";

    QTest::newRow("friend-request missing") << R"({"type":"friend-request"})"
                                            << "";
    // A request that is not an object is treated like a missing one: the event is ignored, not
    // rejected.
    QTest::newRow("friend-request string") << R"({"type":"friend-request","request":"r1"})"
                                           << "";
    // An empty object is enough for the event to be delivered. The id is then empty and the
    // sender's name falls back to its default.
    QTest::newRow("friend-request empty") << R"({"type":"friend-request","request":{}})"
                                          << "friend-request:,未知";
    QTest::newRow("friend-request bad time") << R"({"type":"friend-request","request":{"id":"r1","time":"x"}})"
                                             << "DROP";

    QTest::newRow("friend-update") << R"({"type":"friend-update","friends":[{"id":"u1","username":"a"},{"id":"u2"}]})"
                                   << "friend-update:u1/a,u2/";
    QTest::newRow("friend-update missing") << R"({"type":"friend-update"})"
                                           << "friend-update:";
    // A missing list is tolerated, but each element of a present list has to be an object, so a
    // null element rejects the frame.
    QTest::newRow("friend-update element not object") << R"({"type":"friend-update","friends":[null]})"
                                                      << "DROP";

    QTest::newRow("request-respond") << R"({"type":"request-respond","ok":true,"action":"accept","fromName":"b"})"
                                     << "request-respond:true,accept,b";
    QTest::newRow("request-respond defaults") << R"({"type":"request-respond"})"
                                              << "request-respond:false,,";
    // Booleans are strict: 1 is not read as true. The request-sent rows check the same for 1 and
    // for the string "true".
    QTest::newRow("request-respond ok number") << R"({"type":"request-respond","ok":1})"
                                               << "DROP";
    QTest::newRow("request-sent ok") << R"({"type":"request-sent","ok":true})"
                                     << "request-sent:true,-";
    QTest::newRow("request-sent error") << R"({"type":"request-sent","ok":false,"error":"无此用户"})"
                                        << "request-sent:false,无此用户";
    QTest::newRow("request-sent ok number") << R"({"type":"request-sent","ok":1})"
                                            << "DROP";
    QTest::newRow("request-sent ok string") << R"({"type":"request-sent","ok":"true"})"
                                            << "DROP";

    // The numeric member 2 is turned into the text "2", as with bare numbers in the presence list.
    QTest::newRow("group-created")
        << R"({"type":"group-created","group":{"id":"g1","name":"n","owner":"u1","members":["u1",2]}})"
        << "group-created:g1/n/u1[u1,2]";
    QTest::newRow("group-created missing") << R"({"type":"group-created"})"
                                           << "";
    QTest::newRow("group-created bad createdAt") << R"({"type":"group-created","group":{"id":"g1","createdAt":"x"}})"
                                                 << "DROP";
    QTest::newRow("group-removed") << R"({"type":"group-removed","gid":"g1","error":"已解散"})"
                                   << "group-removed:g1,已解散";
    QTest::newRow("group-renamed") << R"({"type":"group-renamed","gid":"g1","group":{"id":"g1","name":"new"}})"
                                   << "group-renamed:g1,g1/new/[]";
    QTest::newRow("group-renamed no group") << R"({"type":"group-renamed","gid":"g1"})"
                                            << "";
    // The missing group is tested first: the event is ignored before the bad gid is read.
    QTest::newRow("group-renamed no group, bad gid") << R"({"type":"group-renamed","gid":5})"
                                                     << "";
    // The empty group object passes the test for a group, so decoding goes on to the gid and fails
    // on its type. Together with the row before it, this pins the order of the two steps.
    QTest::newRow("group-renamed bad gid") << R"({"type":"group-renamed","gid":5,"group":{}})"
                                           << "DROP";
    QTest::newRow("group-member-removed")
        << R"({"type":"group-member-removed","gid":"g1","group":{"id":"g1","members":["u1"]},"userId":"u2"})"
        << "group-member-removed:g1,g1//[u1],u2";
    // An array does not count as a group, so the event is ignored in the same way as when the
    // member is missing.
    QTest::newRow("group-member-removed group array")
        << R"({"type":"group-member-removed","gid":"g1","group":[],"userId":"u2"})"
        << "";
    QTest::newRow("group-avatar-updated") << R"({"type":"group-avatar-updated","gid":"g1","avatar":"/a.png"})"
                                          << "group-avatar-updated:g1,/a.png";

    // Numeric likes must not make the moment fail to decode; their converted form is not visible
    // in the recorded line.
    QTest::newRow("moments") << R"({"type":"moments","moments":[{"id":"m1"},{"id":"m2","likes":[1,2]}]})"
                             << "moments:m1,m2";
    QTest::newRow("moments missing") << R"({"type":"moments"})"
                                     << "moments:";
    QTest::newRow("moments null comment") << R"({"type":"moments","moments":[{"id":"m1","comments":[null]}]})"
                                          << "DROP";

    QTest::newRow("max-online default") << R"({"type":"max-online"})"
                                        << "max-online:0";
    QTest::newRow("max-online") << R"({"type":"max-online","maxOnline":12})"
                                << "max-online:12";
    QTest::newRow("max-online fraction") << R"({"type":"max-online","maxOnline":3.5})"
                                         << "DROP";

    QTest::newRow("hall-renamed default") << R"({"type":"hall-renamed"})"
                                          << "hall-renamed:公共大厅";
    QTest::newRow("hall-renamed empty kept") << R"({"type":"hall-renamed","hallName":""})"
                                             << "hall-renamed:";
    QTest::newRow("hall-cleared") << R"({"type":"hall-cleared"})"
                                  << "hall-cleared";

    QTest::newRow("group-apply-sent") << R"({"type":"group-apply-sent","gid":"g1"})"
                                      << "group-apply-sent:g1";
    QTest::newRow("group-apply-request") << R"({"type":"group-apply-request","apply":{"id":"a1","gid":"g1"}})"
                                         << "group-apply-request:a1";
    QTest::newRow("group-apply-request missing") << R"({"type":"group-apply-request"})"
                                                 << "";
    QTest::newRow("group-apply-request bad status")
        << R"({"type":"group-apply-request","apply":{"id":"a1","status":3}})"
        << "DROP";
    // Unlike group-renamed, this event is delivered without a group: the callback gets the gid and
    // a null pointer. Code that fills this slot must therefore check the group before using it.
    QTest::newRow("group-apply-accepted no group") << R"({"type":"group-apply-accepted","gid":"g1"})"
                                                   << "group-apply-accepted:g1,-";
    // A group of the wrong type is again treated as missing, which here means a null pointer and
    // not a dropped event.
    QTest::newRow("group-apply-accepted group string") << R"({"type":"group-apply-accepted","gid":"g1","group":"x"})"
                                                       << "group-apply-accepted:g1,-";
    QTest::newRow("group-apply-accepted group")
        << R"({"type":"group-apply-accepted","gid":"g1","group":{"id":"g1","name":"n"}})"
        << "group-apply-accepted:g1,g1/n/[]";
    QTest::newRow("group-apply-rejected") << R"({"type":"group-apply-rejected","gid":"g1"})"
                                          << "group-apply-rejected:g1";

    // Type names are matched with exact case, so "Hello" falls among the unknown types, which are
    // ignored without an error.
    QTest::newRow("type case differs") << R"({"type":"Hello"})"
                                       << "";
    QTest::newRow("unknown type") << R"({"type":"auth","token":"t"})"
                                  << "";
    QTest::newRow("no type") << R"({"content":"x"})"
                             << "";
    QTest::newRow("null type") << R"({"type":null})"
                               << "";
    // A missing or null type is ignored, but a type that is present with another kind of value is
    // a decoding error.
    QTest::newRow("type number") << R"({"type":5})"
                                 << "DROP";
}

// Runs once per row with a fresh service and recorder, so no state carries over from one frame to
// the next.
void TestWsProtocol::dispatch()
{
    QFETCH(QString, frame);
    QFETCH(QString, expected);

    WsService ws(std::make_shared<ServerConfig>(QStringLiteral("https://localhost:1")));
    Recorder rec;
    rec.install(ws);
    // Parsing stays outside the try block on purpose of the check: a row whose frame is not valid
    // JSON, or not an object, must not pass as "DROP".
    const boost::json::object event = boost::json::parse(frame.toStdString()).as_object();
    bool dropped = false;
    try {
        // The parsed event goes straight into the service's handler, so the outcome does not
        // depend on a server listening at the configured address.
        WsServiceTestAccess::handle(ws, event);
    } catch (const DecodeError&) {
        // Only DecodeError counts as a rejection. Any other exception type leaves the test
        // function and cannot satisfy a "DROP" row.
        dropped = true;
    }
    if (expected == QLatin1String("DROP")) {
        // On failure the message lists the callbacks that did run, which shows how the frame was
        // wrongly accepted.
        QVERIFY2(dropped, qPrintable(rec.calls.join('|')));
        // A rejected frame must also leave no calls behind, so decoding has to be complete before
        // a callback runs.
        QCOMPARE(rec.calls, QStringList());
    } else {
        QVERIFY(!dropped);
        QCOMPARE(rec.calls, expected.isEmpty() ? QStringList() : QStringList{expected});
    }
}

void TestWsProtocol::emptySlotDropsEvent()
{
    WsService ws(std::make_shared<ServerConfig>(QStringLiteral("https://localhost:1")));
    QStringList calls;
    // Every other slot stays empty, so handling an event must test its slot before calling it;
    // calling an empty std::function would throw std::bad_function_call.
    ws.onError = [&](QString t, std::optional<QString>) { calls << t; };
    // With only onError filled, every other event is dropped without effect.
    for (const char* f : {R"({"type":"global","content":"x"})", R"({"type":"hello"})",
                          R"({"type":"group-apply-accepted","gid":"g"})", R"({"type":"error","error":"e"})"})
        WsServiceTestAccess::handle(ws, boost::json::parse(f).as_object());
    QCOMPARE(calls, QStringList{"e"});
}

void TestWsProtocol::largeFramesKeepArriving()
{
    // Frames bigger than the parser's first buffer, one after another, through the link's own
    // receive path: every one arrives, however long the session (moments events, snapshots).
    WsService ws(std::make_shared<ServerConfig>(QStringLiteral("https://localhost:1")));
    int arrived = 0;
    // A frame counts only if all 300 moments were decoded, so a truncated list would leave the
    // total below 100.
    ws.onMoments = [&](QList<MomentPtr> moments) { arrived += moments.size() == 300 ? 1 : 0; };
    QString frame = QStringLiteral(R"({"type":"moments","moments":[)");
    // The first marker is the separator, empty for i = 0 and a comma afterwards, which keeps the
    // array valid JSON. The second appears twice and both places get the index. At over 60
    // characters per entry the frame exceeds 18,000 characters, and the Chinese text makes it
    // longer still in UTF-8.
    for (int i = 0; i < 300; ++i)
        frame += QStringLiteral(R"(%1{"id":"m%2","author":"u","text":"第%2条：今天天气很好","likes":["a","b"]})")
                     .arg(i ? "," : "")
                     .arg(i);
    frame += QStringLiteral("]}");
    // The same service takes all 100 frames, because the point is what remains between them; a new
    // service per frame would not test that. receive() is given the raw text, whereas handle() in
    // the other tests starts from an already parsed object.
    for (int i = 0; i < 100; ++i)
        WsServiceTestAccess::receive(ws, frame);
    QCOMPARE(arrived, 100);
}

HALCYRA_TEST_GUILESS_MAIN(TestWsProtocol)
#include "tst_ws_protocol.moc"
