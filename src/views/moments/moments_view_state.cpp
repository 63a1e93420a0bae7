/*
 * Carries out the actions of the moments page and turns feed data into text the page can show. A
 * post passes through trimmedText, postAndRestore and _postMoment, the last of which also shows
 * the toast, while comments, likes and deletes go straight to the store. The store may be unset,
 * so it is checked before use, and again after a wait.
 */
#include "moments_view_state.h"

#include "api_service.h"
#include "app_state.h"
#include "error_text.h"

#include <QDateTime>
#include <QVariantMap>

void MomentsViewState::storeSet(AppState* previous)
{
    // Drops every connection from the old feed to this object; otherwise its changes would still
    // announce a new count here.
    if (previous)
        previous->moments().notifier()->disconnect(this);
    if (AppState* s = store()) {
        const ListNotifier* n = s->moments().notifier();
        const auto changed = [this] { Q_EMIT momentCountChanged(); };
        connect(n, &ListNotifier::inserted, this, changed);
        connect(n, &ListNotifier::removed, this, changed);
        connect(n, &ListNotifier::reset, this, changed);
    }
    Q_EMIT momentCountChanged();
}

int MomentsViewState::momentCount() const
{
    return store() ? store()->moments().size() : 0;
}

void MomentsViewState::setComposerText(const QString& text)
{
    // The page writes on every edit, so an unchanged text must end here without a signal.
    if (text == m_composerText)
        return;
    m_composerText = text;
    Q_EMIT composerTextChanged();
}

std::optional<QString> MomentsViewState::trimmedText(const QString& typed)
{
    const QString text = typed.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

QString MomentsViewState::formatTime(qint64 msecsSinceEpoch)
{
    // Built by hand: a format string would follow the locale's digits.
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime);
    // Only hour and minute are padded to two digits: minute 5 gives "05", month 3 stays "3".
    return QStringLiteral("%1-%2 %3:%4")
        .arg(t.date().month())
        .arg(t.date().day())
        .arg(t.time().hour(), 2, 10, QLatin1Char('0'))
        .arg(t.time().minute(), 2, 10, QLatin1Char('0'));
}

QString MomentsViewState::formatCommentLine(const QString& name, const QString& text)
{
    // Line breaks in a comment stay line breaks; everything else is shown as typed.
    QString body = text.toHtmlEscaped();
    // The breaks go in after the escaping; the other way round they would be escaped too and show
    // as text.
    body.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    // Both values go into one arg call, so a "%2" inside a name is not taken for a placeholder.
    return QStringLiteral("<font color=\"#4F8CFF\">%1: </font>%2").arg(name.toHtmlEscaped(), body);
}

bool MomentsViewState::post(const QString& typed)
{
    const auto text = trimmedText(typed);
    if (!text)
        return false;
    // Not awaited: the coroutine runs at once up to its first suspension, then continues from the
    // event loop.
    postAndRestore(*text);
    return true;
}

QCoro::Task<void> MomentsViewState::postAndRestore(QString text)
{
    // Members may be touched after the wait only if this weak pointer still holds.
    QPointer<MomentsViewState> self(this);
    ++m_postsInFlight;
    Q_EMIT postsInFlightChanged();
    const bool posted = co_await _postMoment(store(), text);
    if (!self)
        co_return;  // the page was closed meanwhile: only the toast remains
    --m_postsInFlight;
    Q_EMIT postsInFlightChanged();
    if (!posted && m_composerText.isEmpty()) {
        setComposerText(text);
        Q_EMIT textRestored(text);
    }
}

QCoro::Task<bool> MomentsViewState::_postMoment(QPointer<AppState> state, QString text)
{
    if (!state || !state->token())
        co_return false;
    // A copy, because the login can change while the request runs.
    const QString token = *state->token();
    std::exception_ptr failure;
    try {
        co_await state->api().postMoment(token, text, {});
    } catch (...) {
        failure = std::current_exception();
    }
    // The store can disappear during the wait; the result is still returned, just without a toast.
    if (state)
        state->showToast(failure ? failureText(failure, QStringLiteral("发布失败: ")) : QStringLiteral("发布成功"));
    co_return !failure;
}

bool MomentsViewState::comment(const QString& momentId, const QString& typed)
{
    const auto text = trimmedText(typed);
    // True here means only that the dialog has nothing to keep open for.
    if (!text || !store())
        return true;
    return store()->momentComment(momentId, *text);
}

void MomentsViewState::like(const QString& momentId)
{
    if (store())
        store()->momentLike(momentId);
}

void MomentsViewState::remove(const QString& momentId)
{
    if (store())
        store()->momentDelete(momentId);
}

QStringList MomentsViewState::pictureUrls(const QVariant& refs) const
{
    QStringList out;
    if (!store())
        return out;
    const QStringList list = refs.toStringList();
    out.reserve(list.size());
    for (const QString& ref : list)
        out << store()->config().resourceUrlFor(ref);
    return out;
}

QStringList MomentsViewState::commentLines(const QVariant& comments) const
{
    QStringList out;
    const QVariantList list = comments.toList();
    out.reserve(list.size());
    for (const QVariant& c : list) {
        // A missing key reads as an empty string, so the line is still built.
        const QVariantMap m = c.toMap();
        out << formatCommentLine(m.value(QStringLiteral("displayName")).toString(),
                                 m.value(QStringLiteral("text")).toString());
    }
    return out;
}
