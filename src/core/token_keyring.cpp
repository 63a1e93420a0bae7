#include "token_keyring.h"

#include "logging.h"

#include <QDeadlineTimer>
#include <QSettings>
#include <QTimer>
#include <coroutine>
#include <qt6keychain/keychain.h>
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN) && !defined(Q_OS_ANDROID)
#define HALCYRA_KEYRING_SECRET_SERVICE 1
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#endif

namespace {

const QString kSettingsOwner = QStringLiteral("Halcyra");
const QString kLastGroup = QStringLiteral("lastAccount");
const QString kLastBaseUrl = QStringLiteral("lastAccount/baseUrl");
const QString kLastUserId = QStringLiteral("lastAccount/userId");
const QString kLastUsername = QStringLiteral("lastAccount/username");

// A wait that ends with its owner: the suspended coroutine is resumed by end() unless the owner
// was destroyed first, which takes the wait, its timer and its connections along; the coroutine
// is then never resumed.
class OwnedWait {
public:
    OwnedWait(QObject* owner, std::coroutine_handle<> awaiting) : m_wait(new QObject(owner)), m_awaiting(awaiting) { }
    QObject* context() const { return m_wait; }
    // Disconnects everything that could end the wait again, then resumes. The coroutine may run
    // to its end inside resume(), and the awaiter holding this wait with it.
    void end(QObject* source)
    {
        if (source)
            QObject::disconnect(source, nullptr, m_wait, nullptr);
        const std::coroutine_handle<> awaiting = m_awaiting;
        m_wait->deleteLater();
        awaiting.resume();
    }

private:
    QObject* m_wait;
    std::coroutine_handle<> m_awaiting;
};

struct KeyringJobEnd {
    bool timedOut = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString data;
};

// Starts a keychain job and resumes with its end, or with a time-out once `deadline` passes.
// The job is never deleted before it ends, since the keyring library's callbacks hold on to it;
// it deletes itself then, whether or not anyone still waits.
class KeyringJobAwaiter {
public:
    KeyringJobAwaiter(QObject* owner, QKeychain::Job* job, QDeadlineTimer deadline) :
        m_owner(owner),
        m_job(job),
        m_deadline(deadline)
    { }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> awaiting)
    {
        auto wait = std::make_shared<OwnedWait>(m_owner, awaiting);
        auto* timer = new QTimer(wait->context());
        timer->setSingleShot(true);
        QKeychain::Job* job = m_job;
        QObject::connect(job, &QKeychain::Job::finished, wait->context(), [this, wait, timer](QKeychain::Job* done) {
            timer->stop();
            m_end.error = done->error();
            m_end.errorString = done->errorString();
            if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done))
                m_end.data = read->textData();
            wait->end(done);
        });
        QObject::connect(timer, &QTimer::timeout, wait->context(), [this, wait, job] {
            m_end.timedOut = true;
            wait->end(job);
        });
        timer->start(std::max<qint64>(m_deadline.remainingTime(), 0));
        job->start();
    }

    KeyringJobEnd await_resume() { return std::move(m_end); }

private:
    QObject* m_owner;
    QKeychain::Job* m_job;
    QDeadlineTimer m_deadline;
    KeyringJobEnd m_end;
};

#ifdef HALCYRA_KEYRING_SECRET_SERVICE
// Whether the Secret Service's default collection (where the entries go) is locked. A lookup in
// a locked collection whose unlock prompt was refused or could not be shown ends without error
// and without secret, and a removal there removes nothing: both look like success. Resumes with
// nullopt when no answer came before `deadline`; with false when there is no such collection or
// service (nothing of ours can be hidden there).
class DefaultCollectionLocked {
public:
    DefaultCollectionLocked(QObject* owner, QDeadlineTimer deadline) : m_owner(owner), m_deadline(deadline) { }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> awaiting)
    {
        QDBusMessage get = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets/aliases/default"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
        // Asking must not start a keyring daemon that the keychain library does not use.
        get.setAutoStartService(false);
        const int timeout = int(std::clamp<qint64>(m_deadline.remainingTime(), 1, 24 * 3600 * 1000));
        auto wait = std::make_shared<OwnedWait>(m_owner, awaiting);
        // Asked only after the keyring answered through the same bus, so the bus is there.
        auto* watcher
            = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get, timeout), wait->context());
        QObject::connect(
            watcher, &QDBusPendingCallWatcher::finished, wait->context(), [this, wait](QDBusPendingCallWatcher* done) {
                const QDBusPendingReply<QDBusVariant> reply = *done;
                if (!reply.isError())
                    m_locked = reply.value().variant().toBool();
                else if (reply.error().type() == QDBusError::NoReply || reply.error().type() == QDBusError::Timeout)
                    m_locked = std::nullopt;
                else
                    m_locked = false;
                wait->end(done);
            });
    }

    std::optional<bool> await_resume() const { return m_locked; }

private:
    QObject* m_owner;
    QDeadlineTimer m_deadline;
    std::optional<bool> m_locked;
};
#endif

TokenKeyring::Failure failureOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return TokenKeyring::Failure::NoService;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return TokenKeyring::Failure::Refused;
    default:
        // The Secret Service backend reports a missing bus or service as a plain error, told
        // only by its text (translated, without the D-Bus error's name).
        return TokenKeyring::Failure::Other;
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
    case Failure::None:
        return "none";
    case Failure::NoService:
        return "no keyring service";
    case Failure::Refused:
        return "locked or refused";
    case Failure::TimedOut:
        return "no answer in time";
    case Failure::Other:
        return "error";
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
    const char* const what = kind == Kind::Read ? "read" : kind == Kind::Write ? "write" : "remove";
    const QDeadlineTimer deadline(m_bound);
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
    job->setKey(key);
    job->setAutoDelete(true);
    // Never a plain file in place of the keyring.
    job->setInsecureFallback(false);

    // Resumed only while this object lives (the waits hang off it).
    const KeyringJobEnd end = co_await KeyringJobAwaiter(this, job, deadline);
    Result result;
    QString detail = end.errorString;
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
        result.failure = failureOf(end.error);
    }

#ifdef HALCYRA_KEYRING_SECRET_SERVICE
    if (result.outcome == Outcome::NotFound || (kind == Kind::Remove && result.outcome == Outcome::Done)) {
        const std::optional<bool> locked = co_await DefaultCollectionLocked(this, deadline);
        if (!locked || *locked) {
            result.outcome = Outcome::Unavailable;
            result.failure = locked ? Failure::Refused : Failure::TimedOut;
            detail = locked ? QStringLiteral("the default collection is locked") : QString();
        }
    }
#endif

    if (result.outcome == Outcome::Unavailable) {
        qCWarning(lcKeyring, "%s: keyring unavailable (%s)%s%s", what, failureName(result.failure),
                  detail.isEmpty() ? "" : ": ", qPrintable(detail));
        setAvailable(false);
    } else {
        qCDebug(lcKeyring, "%s: %s", what,
                result.outcome == Outcome::Found          ? "found"
                    : result.outcome == Outcome::NotFound ? "not found"
                                                          : "done");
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
    s.remove(kLastGroup);
}
