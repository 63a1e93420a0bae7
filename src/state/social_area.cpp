/*
 * Keeps the lists of people around the user and turns link events into changes of them. The
 * handlers set by wire() change the lists and end with one notification through the hub, while the
 * functions that return areas leave that notification to their caller. A command registers a key
 * with the hub before it goes out, and the handler of its answer settles that key by prefix.
 * Strangers are derived from the direct rooms minus the friends, so updateStrangers has to run
 * again after either of them changes.
 */
#include "social_area.h"

#include "same_record.h"
#include "state_hub.h"
#include "ws_service.h"

#include <halcyra/dm_key.h>

#include <algorithm>
#include <utility>

namespace {

// One fixed key, so a second friend request cannot go out until the first one is answered.
const QString kFriendRequestAwait = QStringLiteral("friend-request");
// A prefix: the request id follows it ("respond:42"), so answers to different requests can be
// under way together.
const QString kRespondAwait = QStringLiteral("respond:");

}  // namespace

// The handlers capture a bare this, so the link must not call them once this area is destroyed.
void SocialArea::wire(WsService& ws)
{
    ws.onPresence = [this](QStringList ids) { _onPresence(ids); };
    ws.onFriendRequest = [this](FriendRequestPtr r) { _onFriendRequest(r); };
    ws.onRequestRespond = [this](bool ok, QString action, QString fromName) { _onRequestRespond(ok, action, fromName); };
    ws.onRequestSent = [this](bool ok, std::optional<QString> error) { _onRequestSent(ok, error); };
}

UserPtr SocialArea::friendById(const QString& id) const
{
    for (const auto& f : m_friends)
        if (f && f->id == id)
            return f;
    return nullptr;
}

bool SocialArea::isStranger(const QString& userId) const
{
    // No null check is needed here: the entries come from updateStrangers, which creates each one.
    return m_strangers.indexOf([&](const UserPtr& u) { return u->id == userId; }) >= 0;
}

unsigned SocialArea::replaceFriends(const QList<UserPtr>& friends)
{
    // Both steps run into their own variables first; written inside the || below, the second would
    // be skipped whenever the first returned true.
    const bool replaced = same::replaceById(m_friends, friends);
    // An accepted request comes back as the new friend.
    const bool answered = _dropAnsweredSent();
    return replaced || answered ? StateHub::kSocial : StateHub::kNone;
}

bool SocialArea::_dropAnsweredSent()
{
    // Sent requests are known by name only, so the match is on the exact username and not on an
    // id.
    return m_sentRequests.removeIf([this](const QString& name) {
        return std::any_of(m_friends.begin(), m_friends.end(),
                           [&](const UserPtr& f) { return f && f->username == name; });
    }) > 0;
}

unsigned SocialArea::restoreSentRequests(const QStringList& names)
{
    bool added = false;
    for (const QString& name : names)
        if (!name.isEmpty() && !m_sentRequests.contains(name)) {
            m_sentRequests.append(name);
            added = true;
        }
    // The restored names may be older than the friend list, so those who have become friends since
    // are dropped again at once.
    const bool answered = _dropAnsweredSent();
    return added || answered ? StateHub::kSocial : StateHub::kNone;
}

unsigned SocialArea::replaceFriendRequests(const QList<FriendRequestPtr>& requests)
{
    return same::replaceById(m_friendRequests, requests) ? StateHub::kSocial : StateHub::kNone;
}

unsigned SocialArea::updateStrangers(const QHash<QString, ConversationPtr>& directRooms, const QString& myId)
{
    QSet<QString> friendIds;
    for (const auto& f : m_friends)
        friendIds.insert(f->id);
    QList<UserPtr> next;
    for (auto it = directRooms.cbegin(); it != directRooms.cend(); ++it) {
        const ConversationPtr& c = it.value();
        // Without the user's own id the other side of a room key cannot be told, and a room with
        // no messages makes nobody a stranger.
        if (myId.isEmpty() || !c || c->isEmpty())
            continue;
        // The peer id comes back as a view, which owns no characters, so both strings are kept as
        // named locals until it has been copied into a QString.
        const std::string key = it.key().toStdString(), self = myId.toStdString();
        const std::string_view peerId = halcyra::dmPeer(key, self);
        const QString peer = QString::fromUtf8(peerId.data(), qsizetype(peerId.size()));
        if (peer.isEmpty() || peer == myId || friendIds.contains(peer))
            continue;
        // The newest message from them names them; before they wrote, the room's title does.
        auto user = std::make_shared<User>();
        user->id = peer;
        user->username = m_dmTitles.value(peer, peer);
        // Walks back from the newest row and stops at the first one the peer wrote. With rows peer
        // "Ann", me, peer "Anna", me, row 3 is passed over and row 2 gives "Anna". A message
        // without a name leaves the room title, or the peer id when there is no title.
        for (int row = c->size() - 1; row >= 0; --row) {
            const ChatMessagePtr& m = c->at(row);
            if (m->from == peer) {
                user->username = m->fromName.value_or(user->username);
                user->avatar = m->fromAvatar;
                user->role = m->fromRole;
                break;
            }
        }
        next.append(std::move(user));
    }
    // A QHash has no fixed order, so without the sort the list could reorder though no data
    // changed; the id decides between equal names.
    std::sort(next.begin(), next.end(), [](const UserPtr& a, const UserPtr& b) {
        return a->username != b->username ? a->username < b->username : a->id < b->id;
    });
    return same::replaceById(m_strangers, next) ? StateHub::kSocial : StateHub::kNone;
}

void SocialArea::_onPresence(const QStringList& ids)
{
    QSet<QString> next(ids.begin(), ids.end());
    // Rows show who is online: only those whose state flipped need redrawing.
    QSet<QString> flipped = next;
    // Union minus intersection leaves those in just one of the sets: {a, b} online before and {b,
    // c} now gives {a, c}. The intersection is taken on a copy because intersect() changes its own
    // set, and next is still needed whole.
    flipped.unite(m_onlineUsers);
    flipped.subtract(QSet<QString>(next).intersect(m_onlineUsers));
    m_onlineUsers = std::move(next);
    const bool differs = !flipped.isEmpty();
    Q_EMIT presenceFlipped(flipped);
    Q_EMIT presenceChanged();
    m_hub.notify(differs ? StateHub::kSocial : StateHub::kNone);
}

unsigned SocialArea::forgetPresence()
{
    if (m_onlineUsers.isEmpty())
        return StateHub::kNone;
    // Everyone who was online counts as flipped; the set is emptied before the signals so that
    // slots already read the new state.
    const QSet<QString> flipped = std::exchange(m_onlineUsers, {});
    Q_EMIT presenceFlipped(flipped);
    Q_EMIT presenceChanged();
    return StateHub::kSocial;
}

unsigned SocialArea::clear()
{
    // Taken before the lists are emptied, since afterwards nothing would tell whether there was
    // anything to redraw.
    const bool had = !m_friends.isEmpty() || !m_strangers.isEmpty() || !m_friendRequests.isEmpty()
        || !m_onlineUsers.isEmpty() || !m_sentRequests.isEmpty();
    m_friends.clear();
    m_strangers.clear();
    m_dmTitles.clear();
    m_friendRequests.clear();
    m_sentRequests.clear();
    // With no name left here, an answer that arrives late cannot add a name from the ended session
    // to the sent requests.
    m_requesting.clear();
    if (!m_onlineUsers.isEmpty()) {
        m_onlineUsers.clear();
        Q_EMIT presenceChanged();
    }
    return had ? StateHub::kSocial : StateHub::kNone;
}

void SocialArea::_onFriendRequest(const FriendRequestPtr& request)
{
    if (!request)
        return;
    if (m_friendRequests.indexOf([&](const FriendRequestPtr& r) { return r->id == request->id; }) >= 0)
        return;
    m_friendRequests.append(request);
    m_hub.notify(StateHub::kSocial);
}

bool SocialArea::sendFriendRequest(const QString& username)
{
    if (m_hub.isAwaitingAnswer(kFriendRequestAwait) || !m_hub.readyOrToast())
        return false;
    // The key and the name are in place before the command leaves, because the answer handler
    // finds the request by them.
    m_hub.awaitAnswer(kFriendRequestAwait);
    m_requesting = username.trimmed();  // as the server takes it
    m_hub.link().sendFriendRequest(username);
    return true;
}

void SocialArea::_onRequestSent(bool ok, const std::optional<QString>& error)
{
    // When no request from here was awaited, the name stays empty: the lists are left alone and
    // only the toast is shown.
    const bool mine = !m_hub.settleAnswer(kFriendRequestAwait).isEmpty();
    const QString name = mine ? std::exchange(m_requesting, {}) : QString();
    unsigned areas = StateHub::kNone;
    // A request the server holds already waits for an answer just the same.
    const bool waiting = ok || (error && *error == QStringLiteral("已发送过请求，请等待对方处理"));
    if (!name.isEmpty() && waiting && !m_sentRequests.contains(name)) {
        m_sentRequests.append(name);
        areas |= StateHub::kSocial;
    } else if (!name.isEmpty() && error && *error == QStringLiteral("你们已经是好友了")
               && m_sentRequests.removeAll(name) > 0) {
        areas |= StateHub::kSocial;
    }
    if (ok && !name.isEmpty())
        Q_EMIT friendRequestSent(name);
    if (ok)
        m_hub.notify(areas | m_hub.raiseToast(QStringLiteral("验证请求已发送")));
    else
        m_hub.notify(areas | m_hub.raiseToast(error ? *error : QStringLiteral("发送失败")));
}

bool SocialArea::respondRequest(const QString& requestId, const QString& action)
{
    const QString key = kRespondAwait + requestId;
    // The key holds no action, so while an accept is under way a reject of the same request is
    // refused too.
    if (m_hub.isAwaitingAnswer(key) || !m_hub.readyOrToast())
        return false;
    m_hub.awaitAnswer(key);
    m_hub.link().respondRequest(requestId, action);
    m_hub.notify(StateHub::kSocial);  // the row shows its answer under way
    return true;
}

bool SocialArea::isResponding(const QString& requestId) const
{
    return m_hub.isAwaitingAnswer(kRespondAwait + requestId);
}

void SocialArea::_onRequestRespond(bool ok, const QString& action, const QString& fromName)
{
    // The answer carries no request id: it is this link's oldest one under way, or (an answer
    // given on another device) the unanswered request from that sender.
    const QString settled = m_hub.settleAnswer(kRespondAwait);
    // The request stays listed after a failure, but its row is redrawn if an answer was settled,
    // as it is no longer under way.
    if (!ok) {
        m_hub.notify((settled.isEmpty() ? StateHub::kNone : StateHub::kSocial)
                     | m_hub.raiseToast(QStringLiteral("操作失败")));
        return;
    }
    // "respond:42" becomes "42"; when nothing was settled the id is empty, which makes the removal
    // below match by sender name.
    const QString requestId = settled.mid(kRespondAwait.size());
    const int removed = m_friendRequests.removeIf(
        [&](const FriendRequestPtr& r) { return requestId.isEmpty() ? r->fromName == fromName : r->id == requestId; });
    const QString verb = action == QLatin1String("accept") ? QStringLiteral("接受") : QStringLiteral("拒绝");
    const unsigned toast = m_hub.raiseToast(QStringLiteral("好友请求已") + verb + QStringLiteral("（来自 ") + fromName
                                            + QStringLiteral("）"));
    m_hub.notify((removed > 0 || !settled.isEmpty() ? StateHub::kSocial : StateHub::kNone) | toast);
}
