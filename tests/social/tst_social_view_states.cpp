// The social pages' view-state classes without QML: trimming, headers, the moments feed's time
// text and comment lines, and how a post ends (toast, text given back, a page that went).

#include "app_models.h"
#include "app_state.h"
#include "contacts_view_state.h"
#include "discover_view_state.h"
#include "moments_view_state.h"
#include "social_server.h"
#include "test_ca.h"
#include "test_main.h"
#include "ws_service_test_access.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>
#include <boost/json/parse.hpp>
#include <memory>

using namespace std::chrono_literals;

namespace {

// A store on a SocialServer, signed in through its own login call.
struct Signed {
    // Declared before the store so that it is destroyed after it.
    SocialServer server{nullptr};
    std::unique_ptr<AppState> state;

    Signed()
    {
        WsTiming timing;
        timing.authDelay = 10ms;
        state = std::make_unique<AppState>(std::make_shared<ServerConfig>(server.baseUrl()), timing);
        // Must be queued before login(): the fixed reply "{}" carries no token.
        server.enqueueReply(200, R"({"token":"tok-1","user":{"id":"me","username":"Me"}})");
        const auto failure = QCoro::waitFor(state->login(QStringLiteral("Me"), QStringLiteral("pw")));
        // QVERIFY would only return from this constructor and let the test go on without a
        // session, so the run is ended instead.
        if (failure)
            qFatal("login failed");
        // Drops the login call, so requestLog().at(0) is the first request of the test itself.
        server.clearRequests();
    }
};

}  // namespace

class TestSocialViewStates : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before the tests, whose stores talk to a SocialServer with a certificate from this CA.
    void initTestCase() { TestCa::instance().trustInQt(); }
    void momentTime_data();
    void momentTime();
    void commentLines();
    void trimming_data();
    void trimming();
    void headersFollowTheStore();
    void linkDownKeepsWhatWasTyped();
    void postEndings();
    void postWithoutSession();
};

void TestSocialViewStates::momentTime_data()
{
    QTest::addColumn<QDateTime>("local");
    QTest::addColumn<QString>("shown");
    // Times are built as local ones, so the expected texts hold in whatever time zone the test
    // runs.
    const auto at
        = [](int y, int m, int d, int h, int min) { return QDateTime(QDate(y, m, d), QTime(h, min), Qt::LocalTime); };
    // Month and day are not padded, hour and minute are. Midnight also catches formatting in UTC:
    // at UTC+8 this row would show 12-31 16:00.
    QTest::newRow("new year") << at(2024, 1, 1, 0, 0) << "1-1 00:00";
    QTest::newRow("morning") << at(2023, 3, 7, 9, 5) << "3-7 09:05";
    QTest::newRow("evening") << at(2025, 12, 25, 18, 30) << "12-25 18:30";
    QTest::newRow("last minute") << at(2024, 12, 31, 23, 59) << "12-31 23:59";
}

void TestSocialViewStates::momentTime()
{
    QFETCH(QDateTime, local);
    QFETCH(QString, shown);
    QCOMPARE(MomentsViewState::formatTime(local.toMSecsSinceEpoch()), shown);
}

void TestSocialViewStates::commentLines()
{
    MomentsViewState view;
    const QVariantList comments{
        QVariantMap{{"displayName", "<b>Pat</b>"}, {"text", "a<img src=x>&b"}},
        QVariantMap{{"displayName", "未知"}, {"text", "两行\n第二行"}},
    };
    // The lines are rich text, so names and texts are escaped: "<b>Pat</b>" shows as typed instead
    // of in bold. The line break becomes <br> and is not escaped itself, so it has to be put in
    // after the escaping.
    QCOMPARE(view.commentLines(comments),
             (QStringList{R"(<font color="#4F8CFF">&lt;b&gt;Pat&lt;/b&gt;: </font>a&lt;img src=x&gt;&amp;b)",
                          R"(<font color="#4F8CFF">未知: </font>两行<br>第二行)"}));
    // A row that is not there gives an invalid variant, which counts as no comments.
    QCOMPARE(view.commentLines(QVariant()), QStringList());
}

void TestSocialViewStates::trimming_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("used");  // "" when nothing is sent
    QTest::newRow("plain") << "bob"
                           << "bob";
    QTest::newRow("spaces around") << "  bob \t"
                                   << "bob";
    QTest::newRow("inner spaces stay") << " a b "
                                       << "a b";
    QTest::newRow("only spaces") << "   "
                                 << "";
    // U+3000, the full-width space, is white space to Qt and is trimmed like the ASCII one.
    QTest::newRow("ideographic space") << "\u3000张三\u3000"
                                       << "张三";
    QTest::newRow("empty") << ""
                           << "";
}

void TestSocialViewStates::trimming()
{
    QFETCH(QString, typed);
    QFETCH(QString, used);
    // Nothing to send is an empty optional, turned into "" here to match the table. Both pages
    // must follow the same trimming rule.
    QCOMPARE(ContactsViewState::requestName(typed).value_or(QString()), used);
    QCOMPARE(MomentsViewState::trimmedText(typed).value_or(QString()), used);
}

void TestSocialViewStates::headersFollowTheStore()
{
    // This store is never told to connect; the test hands it its data directly.
    AppState state(std::make_shared<ServerConfig>(QStringLiteral("https://127.0.0.1:1")));
    ContactsViewState contacts;
    DiscoverViewState discover;
    QCOMPARE(contacts.friendsHeader(), QStringLiteral("好友 (0)"));  // no store yet
    contacts.setStore(&state);
    discover.setStore(&state);
    // Made after setStore(), so it counts only the changes that the hello brings.
    QSignalSpy counts(&contacts, &ContactsViewState::countsChanged);
    // The event goes straight into the link's handler and is worked through before the call
    // returns, so the checks below need no waiting.
    WsServiceTestAccess::handle(state.ws(),
                                boost::json::parse(R"({"type":"hello","self":{"id":"me","username":"Me"},
        "friends":[{"id":"a","username":"A"},{"id":"b","username":"B"}],
        "pendingRequests":[{"id":"r1","fromName":"C"}],
        "groups":[{"id":"g","name":"G","owner":"me","members":["me"]}]})")
                                    .as_object());
    QCOMPARE(contacts.friendsHeader(), QStringLiteral("好友 (2)"));
    QCOMPARE(contacts.requestsHeader(), QStringLiteral("好友申请 (1)"));
    QCOMPARE(discover.groupsHeader(), QStringLiteral("我的群聊 (1)"));
    // Friends and requests both change; a higher number of signals is allowed.
    QVERIFY(counts.size() >= 2);
    // Without a ready link an answer is not sent and the request stays listed.
    contacts.reject(QStringLiteral("r1"));
    QCOMPARE(contacts.requestsHeader(), QStringLiteral("好友申请 (1)"));
    QCOMPARE(state.toastText(), QStringLiteral("连接未就绪，请稍后重试"));
    QCOMPARE(contacts.presenceText(true), QStringLiteral("在线"));
    QCOMPARE(contacts.presenceText(false), QStringLiteral("离线"));
    // Only white space: nothing is sent, nothing said.
    QSignalSpy toasts(&state, &AppState::toastChanged);
    // The link is down here too, yet no toast comes: blank input is turned away before the link is
    // looked at.
    QVERIFY(!contacts.sendFriendRequest(QStringLiteral("  ")));
    QCOMPARE(toasts.size(), 0);
}

void TestSocialViewStates::linkDownKeepsWhatWasTyped()
{
    // No link: a command would be dropped without a word, so nothing goes and the user is told.
    AppState state(std::make_shared<ServerConfig>(QStringLiteral("https://127.0.0.1:1")));
    ContactsViewState contacts;
    MomentsViewState moments;
    contacts.setStore(&state);
    moments.setStore(&state);
    // False tells the page to keep the typed text.
    QVERIFY(!contacts.sendFriendRequest(QStringLiteral(" bob ")));
    QCOMPARE(state.toastText(), QStringLiteral("连接未就绪，请稍后重试"));
    // The comment dialog stays open with its text; an empty comment still just closes it.
    QVERIFY(!moments.comment(QStringLiteral("m1"), QStringLiteral("好看")));
    QCOMPARE(state.toastText(), QStringLiteral("连接未就绪，请稍后重试"));
    // True means the dialog may close. Blank text gives true even without a link, since there is
    // nothing to lose.
    QVERIFY(moments.comment(QStringLiteral("m1"), QStringLiteral("   ")));
}

void TestSocialViewStates::postEndings()
{
    Signed s;
    // Held by pointer so that the page can be destroyed in the middle of a post, at the end of
    // this test.
    auto view = std::make_unique<MomentsViewState>();
    view->setStore(s.state.get());
    QSignalSpy restored(view.get(), &MomentsViewState::textRestored);

    // Success: the toast, nothing given back.
    s.server.enqueueReply(200, R"({"moment":{"id":"m1","author":"me","text":"hi","time":1}})");
    QVERIFY(view->post(QStringLiteral("  hi  ")));
    QTRY_COMPARE(s.state->toastText(), QStringLiteral("发布成功"));
    QCOMPARE(view->postsInFlight(), 0);
    QCOMPARE(restored.size(), 0);
    QCOMPARE(s.server.requestLog().at(0).target, QByteArray("/api/moment-post"));
    // Compared byte by byte: the login's token, the trimmed text, and an empty list of images
    // rather than none.
    QCOMPARE(s.server.requestLog().at(0).body, QByteArray(R"({"token":"tok-1","text":"hi","images":[]})"));

    // Failure with an empty composer: the text is back.
    s.server.enqueueReply(500, R"({"error":"坏了"})");
    // The text is given back only into an empty composer, so that state is set up first.
    view->setComposerText(QString());
    QVERIFY(view->post(QStringLiteral("second")));
    QTRY_COMPARE(restored.size(), 1);
    QCOMPARE(restored.at(0).at(0).toString(), QStringLiteral("second"));
    QCOMPARE(view->composerText(), QStringLiteral("second"));
    // The toast joins a fixed prefix with the "error" field of the server's reply.
    QCOMPARE(s.state->toastText(), QStringLiteral("发布失败: 坏了"));

    // Failure after new typing: the new text stays.
    s.server.enqueueReply(500, R"({"error":"坏了"})");
    QVERIFY(view->post(QStringLiteral("third")));
    // No event loop runs between post() and this line, so the failure cannot be handled before the
    // new text is in place.
    view->setComposerText(QStringLiteral("typing"));
    // The toast cannot be awaited here, as it already reads the same from the failure before. The
    // count going back to 0 marks the end of the post.
    QTRY_COMPARE(view->postsInFlight(), 0);
    // Still the one signal from "second"; "third" was not given back.
    QCOMPARE(restored.size(), 1);
    QCOMPARE(view->composerText(), QStringLiteral("typing"));

    // The page goes while a post is out: the toast still comes.
    s.server.hold(true);
    QVERIFY(view->post(QStringLiteral("fourth")));
    // The log holds hi, second, third and now fourth. Waiting for it makes sure the request is out
    // before the page goes.
    QTRY_COMPARE(s.server.requestLog().size(), 4);
    view.reset();
    // Replaces the earlier failure's toast, so the text awaited below can only come from the held
    // post.
    s.state->showToast(QStringLiteral("x"));
    // The three earlier replies are used up, so release() takes this one for the held request.
    s.server.enqueueReply(500, R"({"error":"晚了"})");
    s.server.release();
    QTRY_COMPARE(s.state->toastText(), QStringLiteral("发布失败: 晚了"));
}

void TestSocialViewStates::postWithoutSession()
{
    SocialServer server{nullptr};
    AppState state(std::make_shared<ServerConfig>(server.baseUrl()));
    MomentsViewState view;
    view.setStore(&state);
    QSignalSpy restored(&view, &MomentsViewState::textRestored);
    // No token: nothing is requested and the text is not lost.
    QVERIFY(view.post(QStringLiteral("hi")));
    QTRY_COMPARE(restored.size(), 1);
    QCOMPARE(server.requestLog().size(), 0);
    // Text that trims to nothing is refused at once.
    QVERIFY(!view.post(QStringLiteral(" \n ")));
}

HALCYRA_TEST_MAIN(TestSocialViewStates)
#include "tst_social_view_states.moc"
