/*
 * Puts a REST server and a wss server behind the engine's store, so that a test can script replies
 * and events and read what the store sent. attach() has to come first: until then the fixtures do
 * not exist, and the other calls do nothing or return false or an empty list. linkUp() then sets
 * m_commandsFrom, the position among the link's recorded frames from which commands() reads. Link
 * calls address the newest link, the one with the highest index.
 */
#include "quick_servers.h"

#include "https_fixture.h"
#include "qml_singletons.h"
#include "app_state_test_access.h"
#include "wss_fixture.h"

#include <QQmlEngine>
#include <QTest>
#include <boost/json/parse.hpp>

namespace {

// Converts recursively, nested arrays and objects included. A JSON null becomes an invalid
// QVariant, so {"a":null} gives a map that has the key a but no value under it.
QVariant toVariant(const boost::json::value& v)
{
    switch (v.kind()) {
    case boost::json::kind::bool_: return v.get_bool();
    case boost::json::kind::int64: return qint64(v.get_int64());
    case boost::json::kind::uint64: return quint64(v.get_uint64());
    case boost::json::kind::double_: return v.get_double();
    case boost::json::kind::string: return QString::fromUtf8(v.get_string().data(), qsizetype(v.get_string().size()));
    case boost::json::kind::array: {
        QVariantList list;
        for (const auto& e : v.get_array())
            list.append(toVariant(e));
        return list;
    }
    case boost::json::kind::object: {
        QVariantMap map;
        for (const auto& kv : v.get_object())
            map.insert(QString::fromUtf8(kv.key().data(), qsizetype(kv.key().size())), toVariant(kv.value()));
        return map;
    }
    case boost::json::kind::null: break;
    }
    return {};
}

// The JSON object in `json`, or an empty map for anything else.
QVariantMap parseObject(const QByteArray& json)
{
    // With an error_code, malformed text is reported rather than thrown. A real {} also gives an
    // empty map, so callers cannot tell the two apart.
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(std::string_view(json.constData(), size_t(json.size())), ec);
    return !ec && v.is_object() ? toVariant(v).toMap() : QVariantMap();
}

}  // namespace

TestServers::TestServers(QQmlEngine* engine) : m_engine(engine)
{ }

TestServers* TestServers::create(QQmlEngine* engine, QJSEngine*)
{
    return new TestServers(engine);
}

// Defined here because destroying the unique_ptr members needs the complete fixture types, which
// the header only forward-declares.
TestServers::~TestServers() = default;

AppState* TestServers::store() const
{
    return qmlAppState(m_engine);
}

bool TestServers::attach()
{
    AppState* s = store();
    if (!s)
        return false;
    // The fixtures are created together, so m_rest stands for both. A second call keeps the
    // servers and what they have recorded, and only points the store at them again.
    if (!m_rest) {
        m_rest = std::make_unique<HttpsFixture>();
        m_rest->setReply(200, R"({"ok":true})");
        m_link = std::make_unique<WssFixture>();
    }
    AppStateTestAccess::useServers(*s, m_rest->baseUrl(), m_link->baseUrl());
    return true;
}

void TestServers::replyRest(int status, const QString& body, int delayMs)
{
    if (!m_rest)
        return;
    const HttpsFixture::Reply reply{status, body.toUtf8(), "application/json", false, {}, delayMs};
    // The reply is captured by value because the handler outlives this call.
    m_rest->setHandler([reply](const HttpsFixture::Request&) { return reply; });
}

void TestServers::queueRest(int status, const QString& body, int delayMs)
{
    if (m_rest)
        m_rest->enqueue({status, body.toUtf8(), "application/json", false, {}, delayMs});
}

QVariantList TestServers::restRequests() const
{
    QVariantList out;
    if (!m_rest)
        return out;
    for (const auto& r : m_rest->requests())
        out.append(QVariantMap{{QStringLiteral("method"), QString::fromUtf8(r.method)},
                               {QStringLiteral("target"), QString::fromUtf8(r.target)},
                               {QStringLiteral("body"), parseObject(r.body)}});
    return out;
}

QVariantList TestServers::restRequestsTo(const QString& target) const
{
    QVariantList out;
    for (const QVariant& r : restRequests())
        if (r.toMap().value(QStringLiteral("target")).toString() == target)
            out.append(r);
    return out;
}

void TestServers::clearRest()
{
    if (m_rest)
        m_rest->clearRequests();
}

bool TestServers::linkUp(const QString& helloJson)
{
    AppState* s = store();
    if (!s || !m_link)
        return false;
    // A link still open from an earlier test takes the new snapshot as it is.
    int link = m_link->linkCount() - 1;
    // A link is reused only if the store and the server both consider it alive. With no link so
    // far the index is -1, which must be ruled out before isUp() uses it.
    if (!(s->ws().isOpeningOrOpen() && link >= 0 && m_link->isUp(link))) {
        // Indexes start at 0, so the count is the next link's index: with two links recorded the
        // new one is 2, and the wait is for three.
        link = m_link->linkCount();
        s->connectIfNeeded();
        if (!m_link->waitForLinks(link + 1) || !m_link->waitForFrames(link, 1))
            return false;
    }
    // Taken before the push, so whatever the store sends in answer to the snapshot still counts as
    // a command.
    m_commandsFrom = int(m_link->link(link).frames.size());
    // Waits for this snapshot, not for the flag an earlier one left set.
    auto arrived = std::make_shared<bool>(false);
    WsService& ws = s->ws();
    const auto handler = ws.onHello;
    // Passes the hello on to the store's own handler, without which the snapshot would be noticed
    // here but not taken.
    ws.onHello = [handler, arrived](HelloMessagePtr hello) {
        *arrived = true;
        handler(std::move(hello));
    };
    m_link->push(link, helloJson);
    const bool ok = QTest::qWaitFor([arrived] { return *arrived; }, 5000);
    // Put back on a timeout too; otherwise every linkUp() would wrap the previous wrapper.
    ws.onHello = handler;
    return ok && s->helloReceived();
}

QVariantList TestServers::commands() const
{
    QVariantList out;
    if (!m_link || m_link->linkCount() == 0)
        return out;
    const QStringList texts = m_link->texts(m_link->linkCount() - 1);
    // The index counts raw texts, including those skipped below: from 1, the texts auth, a
    // non-JSON heartbeat and one command give a single entry.
    for (int i = m_commandsFrom; i < texts.size(); ++i) {
        const QVariantMap frame = parseObject(texts.at(i).toUtf8());
        if (!frame.isEmpty())
            out.append(frame);
    }
    return out;
}

QVariantList TestServers::commandsOf(const QString& type) const
{
    QVariantList out;
    for (const QVariant& c : commands())
        if (c.toMap().value(QStringLiteral("type")).toString() == type)
            out.append(c);
    return out;
}

void TestServers::clearCommands()
{
    // Only the starting point moves; the recorded frames stay. A command still on its way is
    // recorded later and will show up.
    if (m_link && m_link->linkCount() > 0)
        m_commandsFrom = int(m_link->texts(m_link->linkCount() - 1).size());
}

bool TestServers::linkOpen() const
{
    return m_link && m_link->linkCount() > 0 && m_link->isUp(m_link->linkCount() - 1);
}

bool TestServers::push(const QString& json)
{
    // True means only that the text was handed to an open link, so a test still has to wait for
    // its effect on the store.
    if (!m_link || m_link->linkCount() == 0 || !m_link->isUp(m_link->linkCount() - 1))
        return false;
    m_link->push(m_link->linkCount() - 1, json);
    return true;
}
