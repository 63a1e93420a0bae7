/*
 * Supplies the contacts page with its counts and headers, the list of requests this user sent, and
 * the actions on friends and requests. Changes arrive on two paths: the list notifiers of friends
 * and friend requests lead straight to countsChanged, while the store's socialChanged rebuilds the
 * sent rows in updateSent. The actions do nothing without a store. A sent request leaves the field
 * alone until the store's friendRequestSent comes back.
 */
#include "contacts_view_state.h"

#include "app_state.h"
#include "keyed_rows_model.h"

namespace {
// Any change of a list's length.
void followCount(const ListNotifier* n, QObject* receiver, const std::function<void()>& f)
{
    // The receiver is the connection's context object: the link ends with it, and storeSet can
    // drop all three through notifier()->disconnect(this).
    QObject::connect(n, &ListNotifier::inserted, receiver, f);
    QObject::connect(n, &ListNotifier::removed, receiver, f);
    QObject::connect(n, &ListNotifier::reset, receiver, f);
}
}  // namespace

// Sent requests have no id here, so the name is both the row's key and its only role.
ContactsViewState::ContactsViewState(QObject* parent) :
    StoreViewState(parent),
    m_sent(new KeyedRowsModel("name", {"name"}, this))
{ }

void ContactsViewState::storeSet(AppState* previous)
{
    // The notifiers are separate senders from the store, so each needs its own disconnect; the one
    // on the store does not cover them.
    if (previous) {
        previous->friends().notifier()->disconnect(this);
        previous->friendRequests().notifier()->disconnect(this);
        disconnect(previous, nullptr, this, nullptr);
    }
    if (AppState* s = store()) {
        const auto changed = [this] { Q_EMIT countsChanged(); };
        followCount(s->friends().notifier(), this, changed);
        followCount(s->friendRequests().notifier(), this, changed);
        connect(s, &AppState::socialChanged, this, &ContactsViewState::updateSent);
        connect(s, &AppState::friendRequestSent, this, [this](const QString& username) {
            // The field may have changed since the request was sent, so it is cleared only if it
            // still names that user. " bob " is trimmed and matches "bob"; "carol" stays. An empty
            // field gives nullopt, which equals no name.
            if (requestName(m_friendName) == username)
                Q_EMIT clearFriendName();
        });
    }
    // Also runs without a store, where it empties the sent rows.
    updateSent();
    // Needed even after updateSent, which signals only when the number of sent rows changed and
    // knows nothing of the other two counts.
    Q_EMIT countsChanged();
}

void ContactsViewState::updateSent()
{
    QList<QVariantMap> rows;
    if (const AppState* s = store())
        for (const QString& name : s->sentRequests())
            rows.append(QVariantMap{{QStringLiteral("name"), name}});
    // Taken before apply, so that a rebuild with the same number of rows stays silent; the model
    // itself carries changes within the rows.
    const int before = m_sent->count();
    m_sent->apply(rows);
    if (m_sent->count() != before)
        Q_EMIT countsChanged();
}

QAbstractListModel* ContactsViewState::sentRequests() const
{
    return m_sent;
}

int ContactsViewState::sentCount() const
{
    return m_sent->count();
}

void ContactsViewState::setFriendName(const QString& text)
{
    if (m_friendName == text)
        return;
    m_friendName = text;
    Q_EMIT friendNameChanged();
}

int ContactsViewState::friendCount() const
{
    return store() ? store()->friends().size() : 0;
}

int ContactsViewState::requestCount() const
{
    return store() ? store()->friendRequests().size() : 0;
}

QString ContactsViewState::friendsHeader() const
{
    return QStringLiteral("好友 (%1)").arg(friendCount());
}

QString ContactsViewState::requestsHeader() const
{
    return QStringLiteral("好友申请 (%1)").arg(requestCount());
}

QString ContactsViewState::presenceText(bool online) const
{
    return online ? QStringLiteral("在线") : QStringLiteral("离线");
}

std::optional<QString> ContactsViewState::requestName(const QString& typed)
{
    const QString name = typed.trimmed();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

bool ContactsViewState::sendFriendRequest(const QString& typed)
{
    // Whitespace alone counts as empty, so nothing is sent for it.
    const auto name = requestName(typed);
    if (!name || !store())
        return false;
    return store()->sendFriendRequest(*name);
}

void ContactsViewState::openFriend(const QString& userId, const QString& username)
{
    if (store())
        store()->openRoom(QStringLiteral("dm"), userId, username);
}

void ContactsViewState::accept(const QString& requestId)
{
    if (store())
        store()->respondRequest(requestId, QStringLiteral("accept"));
}

void ContactsViewState::reject(const QString& requestId)
{
    if (store())
        store()->respondRequest(requestId, QStringLiteral("reject"));
}
