#include "token_keyring.h"

#include "logging.h"

#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <coroutine>
#include <qt6keychain/keychain.h>

namespace {

const QString kSettingsOwner = QStringLiteral("Halcyra");
const QString kLastBaseUrl = QStringLiteral("lastAccount/baseUrl");
const QString kLastUserId = QStringLiteral("lastAccount/userId");
const QString kLastUsername = QStringLiteral("lastAccount/username");

struct KeyringJobEnd {
    bool timedOut = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString data;
};

// Starts a keychain job and resumes the awaiting coroutine with its end, or with a time-out
// after `bound`. The wait hangs off `owner`: when the owner goes, the job's answer and the
// timer go nowhere and the coroutine is never resumed. The job itself is never deleted before
// it ends, since the keyring library's callbacks hold on to it; it deletes itself then.
class KeyringJobAwaiter {
public:
    KeyringJobAwaiter(QObject* owner, QKeychain::Job* job, std::chrono::milliseconds bound)
        : m_owner(owner), m_job(job), m_bound(bound)
    { }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> awaiting)
    {
        auto* wait = new QObject(m_owner);
        auto* timer = new QTimer(wait);
        timer->setSingleShot(true);
        QKeychain::Job* job = m_job;
        // Both handlers end the wait before resuming: the coroutine may finish, and this
        // awaiter with it, inside resume().
        QObject::connect(job, &QKeychain::Job::finished, wait, [this, awaiting, wait, timer](QKeychain::Job* done) {
            timer->stop();
            QObject::disconnect(done, nullptr, wait, nullptr);
            wait->deleteLater();
            m_end.error = done->error();
            m_end.errorString = done->errorString();
            if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done))
                m_end.data = read->textData();
            awaiting.resume();
        });
        QObject::connect(timer, &QTimer::timeout, wait, [this, awaiting, wait, job] {
            QObject::disconnect(job, nullptr, wait, nullptr);
            wait->deleteLater();
            m_end.timedOut = true;
            awaiting.resume();
        });
        timer->start(m_bound);
        job->start();
    }

    KeyringJobEnd await_resume() { return std::move(m_end); }

private:
    QObject* m_owner;
    QKeychain::Job* m_job;
    std::chrono::milliseconds m_bound;
    KeyringJobEnd m_end;
};

TokenKeyring::Failure failureOf(QKeychain::Error error, const QString& text)
{
    switch (error) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return TokenKeyring::Failure::NoService;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return TokenKeyring::Failure::Refused;
    default:
        break;
    }
    // The Secret Service backend reports a missing bus or service as a plain error with the
    // D-Bus error's name in its text.
    for (const char* name : {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
                             "org.freedesktop.DBus.Error.Spawn", "org.freedesktop.DBus.Error.FileNotFound",
                             "org.freedesktop.DBus.Error.NoServer"})
        if (text.contains(QLatin1String(name)))
            return TokenKeyring::Failure::NoService;
    return TokenKeyring::Failure::Other;
}

const char* kindName(int kind)
{
    switch (kind) {
    case 0: return "read";
    case 1: return "write";
    default: return "remove";
    }
}

}  // namespace

TokenKeyring::TokenKeyring(std::chrono::milliseconds bound, QObject* parent) : QObject(parent), m_bound(bound)
{ }

TokenKeyring::~TokenKeyring() = default;

QString TokenKeyring::entryKey(const QString& baseUrl, const QString& userId)
{
    return baseUrl + QLatin1Char(' ') + userId;
}

const char* TokenKeyring::failureName(Failure failure)
{
    switch (failure) {
    case Failure::None: return "none";
    case Failure::NoService: return "no keyring service";
    case Failure::Refused: return "refused";
    case Failure::TimedOut: return "no answer in time";
    case Failure::Other: return "error";
    }
    return "error";
}

QCoro::Task<TokenKeyring::Result> TokenKeyring::read(QString baseUrl, QString userId)
{
    return run(Kind::Read, entryKey(baseUrl, userId), {});
}

QCoro::Task<TokenKeyring::Result> TokenKeyring::write(QString baseUrl, QString userId, QString token)
{
    return run(Kind::Write, entryKey(baseUrl, userId), std::move(token));
}

QCoro::Task<TokenKeyring::Result> TokenKeyring::remove(QString baseUrl, QString userId)
{
    return run(Kind::Remove, entryKey(baseUrl, userId), {});
}

QCoro::Task<TokenKeyring::Result> TokenKeyring::run(Kind kind, QString key, QString token)
{
    const QString service = kService.toString();
    // No parent: the job must outlive this object when the keyring has not answered yet.
    QKeychain::Job* job = nullptr;
    switch (kind) {
    case Kind::Read:
        job = new QKeychain::ReadPasswordJob(service);
        break;
    case Kind::Write: {
        auto* write = new QKeychain::WritePasswordJob(service);
        write->setTextData(token);
        job = write;
        break;
    }
    case Kind::Remove:
        job = new QKeychain::DeletePasswordJob(service);
        break;
    }
    token.clear();
    job->setKey(key);
    job->setAutoDelete(true);
    // Never a plain file in place of the keyring.
    job->setInsecureFallback(false);

    const KeyringJobEnd end = co_await KeyringJobAwaiter(this, job, m_bound);
    // Resumed only while this object lives (the wait hangs off it).
    Result result;
    if (end.timedOut) {
        result.failure = Failure::TimedOut;
    } else if (end.error == QKeychain::NoError) {
        if (kind == Kind::Read) {
            result.outcome = Outcome::Found;
            result.token = end.data;
        } else {
            result.outcome = Outcome::Done;
        }
    } else if (end.error == QKeychain::EntryNotFound) {
        result.outcome = kind == Kind::Read ? Outcome::NotFound : Outcome::Done;
    } else {
        result.failure = failureOf(end.error, end.errorString);
    }

    if (result.outcome == Outcome::Unavailable) {
        qCWarning(lcKeyring, "%s: keyring unavailable (%s)%s%s", kindName(int(kind)), failureName(result.failure),
                  end.errorString.isEmpty() ? "" : ": ", qPrintable(end.errorString));
        setAvailable(false);
    } else {
        qCDebug(lcKeyring, "%s: %s", kindName(int(kind)),
                result.outcome == Outcome::Found ? "found" : result.outcome == Outcome::NotFound ? "not found" : "done");
        setAvailable(true);
    }
    co_return result;
}

void TokenKeyring::setAvailable(bool available)
{
    if (m_available == available)
        return;
    m_available = available;
    Q_EMIT availableChanged();
}

std::optional<TokenKeyring::LastAccount> TokenKeyring::lastAccount()
{
    const QSettings s(kSettingsOwner, kSettingsOwner);
    LastAccount last{s.value(kLastBaseUrl).toString(), s.value(kLastUserId).toString(),
                     s.value(kLastUsername).toString()};
    if (last.baseUrl.isEmpty() || last.userId.isEmpty())
        return std::nullopt;
    return last;
}

void TokenKeyring::setLastAccount(const QString& baseUrl, const QString& userId, const QString& username)
{
    QSettings s(kSettingsOwner, kSettingsOwner);
    s.setValue(kLastBaseUrl, baseUrl);
    s.setValue(kLastUserId, userId);
    s.setValue(kLastUsername, username);
}

void TokenKeyring::clearLastAccount()
{
    QSettings s(kSettingsOwner, kSettingsOwner);
    s.remove(QStringLiteral("lastAccount"));
}
