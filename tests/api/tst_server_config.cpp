// The server address and the URLs derived from it.

#include "config.h"

#include <QTest>

class TestServerConfig : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void defaultBase()
    {
        const ServerConfig c;
        QVERIFY(c.baseUrl().startsWith(QLatin1String("https://")));
        QVERIFY(c.baseUrl().size() > 8);
        QVERIFY(!c.baseUrl().endsWith(u'/'));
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
        QTest::newRow("https prefix is case sensitive") << "https://h"
                                                        << "HTTPS://cdn/x"
                                                        << "https://hHTTPS://cdn/x"
                                                        << "https://hHTTPS://cdn/x"
                                                        << "wss://h/ws";
        QTest::newRow("nothing encoded") << "https://h"
                                         << "/api/search-groups?keyword=a b&c"
                                         << "https://h/api/search-groups?keyword=a b&c"
                                         << "https://h/api/search-groups?keyword=a b&c"
                                         << "wss://h/ws";
        QTest::newRow("http base kept whole") << "http://h:80"
                                              << "/p"
                                              << "http://h:80/p"
                                              << "http://h:80/p"
                                              << "wss://http://h:80/ws";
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
        const ServerConfig c(base);
        QCOMPARE(c.baseUrl(), base);
        QTEST(c.urlFor(arg), "urlFor");
        QTEST(c.resourceUrlFor(arg), "resourceUrlFor");
        QTEST(c.wsUrl(), "wsUrl");
    }
};

QTEST_GUILESS_MAIN(TestServerConfig)
#include "tst_server_config.moc"
