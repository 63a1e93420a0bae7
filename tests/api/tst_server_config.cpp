// The server address and the URLs derived from it.

#include "config.h"
#include "test_main.h"

#include <QTest>

// Checks how a server address is turned into the base of every request, the resource addresses and
// the WebSocket address, and how a typed address is accepted or refused. Qt Test runs the private
// slots as test functions, and a slot ending in _data fills the table for the slot of the same
// name, which then runs once per row. The two tables are linked: each base in the URL table must
// also pass the address check unchanged, so the URL expectations rest on bases that are already in
// normal form. No state is shared between rows, since each builds its own config.
class TestServerConfig : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void defaultBase()
    {
        const ServerConfig c;
        QVERIFY(c.baseUrl().startsWith(QLatin1String("https://")));
        QVERIFY(c.baseUrl().size() > 8);
        QVERIFY(!c.baseUrl().endsWith(u'/'));
        // With the scheme cut off, any slash left would start a path. Paths are appended straight
        // to the base, so it must end at the host or port.
        QVERIFY(!c.baseUrl().mid(8).contains(u'/'));
        QCOMPARE(c.wsUrl(), "wss://" + c.baseUrl().mid(8) + "/ws");
    }

    void urls_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("arg");
        QTest::addColumn<QString>("urlFor");
        QTest::addColumn<QString>("resourceUrlFor");
        QTest::addColumn<QString>("wsUrl");
        // Joining is plain concatenation: the base has no trailing slash and the path brings its
        // own, so exactly one slash stands between them.
        QTest::newRow("api path") << "https://chat.example.com"
                                  << "/api/login"
                                  << "https://chat.example.com/api/login"
                                  << "https://chat.example.com/api/login"
                                  << "wss://chat.example.com/ws";
        QTest::newRow("with port") << "https://localhost:8443"
                                   << "/uploads/a.png"
                                   << "https://localhost:8443/uploads/a.png"
                                   << "https://localhost:8443/uploads/a.png"
                                   << "wss://localhost:8443/ws";
        // urlFor takes a server path and does not look at it; resourceUrlFor keeps only https
        // references whole. A plain http reference is read as a server path on purpose: the app never
        // fetches a picture over plain http, so such a reference can only mean one of the server's.
        // (Avatars and chat pictures follow their own rule, AvatarRules::pictureUrl, which keeps any
        // "http" reference whole and lets the fetch be refused; that table says so too.)
        QTest::newRow("absolute https resource") << "https://h"
                                                 << "https://cdn.example.com/x.png"
                                                 << "https://hhttps://cdn.example.com/x.png"
                                                 << "https://cdn.example.com/x.png"
                                                 << "wss://h/ws";
        QTest::newRow("plain http is not absolute") << "https://h"
                                                    << "http://cdn/x.png"
                                                    << "https://hhttp://cdn/x.png"
                                                    << "https://hhttp://cdn/x.png"
                                                    << "wss://h/ws";
        // The reference is compared as written, without folding case, so capitals make it a server
        // path. checkAddress differs here: it accepts a typed scheme in capitals and lowers it.
        QTest::newRow("https prefix is case sensitive") << "https://h"
                                                        << "HTTPS://cdn/x"
                                                        << "https://hHTTPS://cdn/x"
                                                        << "https://hHTTPS://cdn/x"
                                                        << "wss://h/ws";
        // The space and the "&" come out as they went in, so a caller putting free text into a
        // query must percent-encode it beforehand.
        QTest::newRow("nothing encoded") << "https://h"
                                         << "/api/search-groups?keyword=a b&c"
                                         << "https://h/api/search-groups?keyword=a b&c"
                                         << "https://h/api/search-groups?keyword=a b&c"
                                         << "wss://h/ws";
        QTest::newRow("IPv6 host") << "https://[::1]:8443"
                                   << "/api/login"
                                   << "https://[::1]:8443/api/login"
                                   << "https://[::1]:8443/api/login"
                                   << "wss://[::1]:8443/ws";
        // An empty argument gives the bare base from both functions, with no slash added.
        QTest::newRow("empty argument") << "https://h"
                                        << ""
                                        << "https://h"
                                        << "https://h"
                                        << "wss://h/ws";
    }
    void urls()
    {
        QFETCH(QString, base);
        QFETCH(QString, arg);
        // Every base here is one a person could choose.
        QCOMPARE(ServerConfig::checkAddress(base).baseUrl, base);
        const ServerConfig c(base);
        QCOMPARE(c.baseUrl(), base);
        // QTEST compares with the current row's column of that name, so these strings must match
        // the names given to addColumn.
        QTEST(c.urlFor(arg), "urlFor");
        QTEST(c.resourceUrlFor(arg), "resourceUrlFor");
        QTEST(c.wsUrl(), "wsUrl");
    }

    // What a person types as the server's address: the base every URL is made from, or why not.
    // (A plain http base, once kept whole, gave "wss://http://..." for the link: it is refused.)
    void checkAddress_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("error");
        // The expected messages are compared in full, so a change of wording in ServerConfig has
        // to be repeated here.
        const QString empty = QStringLiteral("请输入服务器地址");
        const QString notHttps = QStringLiteral("服务器地址须以 https:// 开头");
        const QString notPlain = QStringLiteral("服务器地址无效，只能包含主机名和端口");
        QTest::newRow("host") << "https://chat.example.org"
                              << "https://chat.example.org"
                              << "";
        // The slash is last only once the surrounding whitespace is gone, so trimming has to come
        // before the slash is dropped.
        QTest::newRow("trimmed, trailing slash") << "  https://chat.example.org:9443/ \n"
                                                 << "https://chat.example.org:9443"
                                                 << "";
        QTest::newRow("scheme and host in capitals") << "HTTPS://Chat.Example.ORG"
                                                     << "https://chat.example.org"
                                                     << "";
        QTest::newRow("IPv4 and port") << "https://127.0.0.1:8443"
                                       << "https://127.0.0.1:8443"
                                       << "";
        QTest::newRow("IPv6") << "https://[::1]:8443"
                              << "https://[::1]:8443"
                              << "";
        QTest::newRow("empty") << ""
                               << "" << empty;
        // Blank input counts as empty, not as a missing scheme: trimming comes before the choice
        // of message.
        QTest::newRow("spaces") << "   "
                                << "" << empty;
        QTest::newRow("plain http") << "http://chat.example.org"
                                    << "" << notHttps;
        // A missing scheme is reported, not filled in with https.
        QTest::newRow("no scheme") << "chat.example.org"
                                   << "" << notHttps;
        QTest::newRow("wss") << "wss://chat.example.org"
                             << "" << notHttps;
        // The scheme alone passes the https test, so the complaint is about what follows it.
        QTest::newRow("no host") << "https://"
                                 << "" << notPlain;
        // A lone trailing slash is accepted, as in the trimmed row above, but a real path is
        // refused, not cut off.
        QTest::newRow("a path") << "https://chat.example.org/app"
                                << "" << notPlain;
        QTest::newRow("a query") << "https://chat.example.org?x=1"
                                 << "" << notPlain;
        QTest::newRow("a fragment") << "https://chat.example.org#x"
                                    << "" << notPlain;
        QTest::newRow("user info") << "https://me:pw@chat.example.org"
                                   << "" << notPlain;
        // Trimming touches only the ends; a space inside the host is refused, not removed or
        // encoded.
        QTest::newRow("space in host") << "https://bad host"
                                       << "" << notPlain;
        // Ports end at 65535, so 70000 is refused even though it is all digits.
        QTest::newRow("port out of range") << "https://h:70000"
                                           << "" << notPlain;
    }
    void checkAddress()
    {
        QFETCH(QString, typed);
        const ServerConfig::Checked checked = ServerConfig::checkAddress(typed);
        QTEST(checked.baseUrl, "base");
        QTEST(checked.error, "error");
        // ok() must agree with the error text. In each row exactly one of base and error is empty,
        // so a refused address never comes with a usable base.
        QCOMPARE(checked.ok(), checked.error.isEmpty());
    }
};

HALCYRA_TEST_GUILESS_MAIN(TestServerConfig)
#include "tst_server_config.moc"
