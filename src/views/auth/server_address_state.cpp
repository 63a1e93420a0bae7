/*
 * Lets the user enter, test and save the address of the server. Both test() and _save() pass the
 * typed text through ServerConfig::checkAddress and go on with the base URL it returns. A test
 * runs asynchronously, and an edit counter decides whether its verdict still applies to the
 * address on screen.
 */
#include "server_address_state.h"

#include "api_service.h"
#include "app_state.h"
#include "config.h"

#include <QSettings>
#include <memory>

namespace {

const QString kSettingsKey = QStringLiteral("server/baseUrl");

// Per user and machine: ~/.config/Halcyra/Halcyra.conf on Linux.
const QString kSettingsOwner = QStringLiteral("Halcyra");

QString verdictText(ApiService::Probe probe)
{
    // There is no default case, so the compiler can warn when a new verdict lacks its text.
    switch (probe) {
    case ApiService::Probe::Reachable:
        return QStringLiteral("连接成功");
    case ApiService::Probe::CertificateProblem:
        return QStringLiteral("证书无效：无法验证服务器的身份");
    case ApiService::Probe::NotChatServer:
        return QStringLiteral("不是 Halcyra 服务器");
    case ApiService::Probe::Unreachable:
        return QStringLiteral("无法连接到服务器");
    case ApiService::Probe::TimedOut:
        return QStringLiteral("连接超时");
    }
    return {};
}

}  // namespace

ServerAddressState::ServerAddressState(QObject* parent) : StoreViewState(parent)
{ }

QString ServerAddressState::savedBaseUrl()
{
    const QSettings s(kSettingsOwner, kSettingsOwner);
    const QString saved = s.value(kSettingsKey).toString();
    // The stored text is checked again on every read, so a value that does not pass gives the
    // default address.
    const ServerConfig::Checked checked = ServerConfig::checkAddress(saved);
    return checked.ok() ? checked.baseUrl : ServerConfig::defaultBaseUrl();
}

void ServerAddressState::storeSet(AppState* previous)
{
    if (previous)
        disconnect(previous, nullptr, this, nullptr);
    if (AppState* s = store())
        connect(s, &AppState::serverChanged, this, &ServerAddressState::storeChanged);
}

QString ServerAddressState::current() const
{
    return store() ? store()->baseUrl() : QString();
}

void ServerAddressState::_reset(const QString& error)
{
    // Every reset makes the verdict of a test still under way count as outdated.
    ++m_edits;
    m_error = error;
    m_testing = false;
    m_testResult.clear();
    m_testPassed = false;
    Q_EMIT changed();
}

void ServerAddressState::setAddress(const QString& text)
{
    if (m_address == text)
        return;
    m_address = text;
    Q_EMIT addressChanged();
    _reset({});
}

void ServerAddressState::_open()
{
    m_address = current();
    Q_EMIT addressChanged();
    _reset({});
}

void ServerAddressState::_test()
{
    test();
}

QCoro::Task<void> ServerAddressState::test()
{
    const ServerConfig::Checked checked = ServerConfig::checkAddress(m_address);
    if (!checked.ok()) {
        _reset(checked.error);
        co_return;
    }
    _reset({});
    m_testing = true;
    Q_EMIT changed();

    QPointer<ServerAddressState> self(this);
    // Read after the _reset above, which raises the counter itself: if that made it 5, typing
    // makes it 6 and the verdict for 5 is dropped.
    const quint64 edits = m_edits;
    // The test has its own service for the typed address, so the store keeps its server; the local
    // pointer keeps that service alive across the await.
    const auto probe = std::make_shared<ApiService>(std::make_shared<const ServerConfig>(checked.baseUrl));
    probe->setTimeout(m_testTimeout);
    m_probe = probe;
    const ApiService::Probe verdict = co_await probe->probe();
    // The dialog may be gone, or the address typed anew, while the test was out.
    if (!self || edits != m_edits)
        co_return;
    m_testing = false;
    m_testPassed = verdict == ApiService::Probe::Reachable;
    m_testResult = verdictText(verdict);
    Q_EMIT changed();
}

bool ServerAddressState::_save()
{
    const ServerConfig::Checked checked = ServerConfig::checkAddress(m_address);
    if (!checked.ok()) {
        _reset(checked.error);
        return false;
    }
    // The store has to accept the address first; when it refuses, nothing is written to the
    // settings.
    if (!store() || !store()->setServerBaseUrl(checked.baseUrl)) {
        _reset(QStringLiteral("请先退出登录再更换服务器"));
        return false;
    }
    QSettings s(kSettingsOwner, kSettingsOwner);
    s.setValue(kSettingsKey, checked.baseUrl);
    s.sync();
    // The field then shows the address in the form in which it was saved.
    m_address = checked.baseUrl;
    Q_EMIT addressChanged();
    _reset({});
    return true;
}
