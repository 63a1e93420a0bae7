/*
 * Turns the lists of AppState into Qt list models. The base class translates a notifier's before
 * and after signals into row signals, with an offset where several lists are stacked in one model,
 * as in the session list. The conversation model instead observes the one conversation its room
 * resolves to, and the moments model keeps a sorted copy that it brings up to date after changes.
 * Where rows are read live from the store, the begin call must come before the list changes and
 * the end call after it, or the views and the list disagree.
 */
#include "list_models.h"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

// ---- NotifiedListModel ----

int NotifiedListModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat, yet Qt also asks for the children of a row, and the answer must then be 0.
    return parent.isValid() ? 0 : count();
}

// Follows a list that starts at row 0 or, with rowOffset, further down. A null notifier is
// ignored.
void NotifiedListModel::follow(ListNotifier* notifier, std::function<int()> rowOffset)
{
    if (!notifier)
        return;
    followMore(
        notifier, rowOffset ? std::move(rowOffset) : [] { return 0; });
}

// Relays one list's signals. off() is asked anew at each signal, because the lists above may have
// grown or shrunk since. With two friends in the session list, a group inserted at position 0 is
// announced as row 3.
void NotifiedListModel::followMore(ListNotifier* notifier, std::function<int()> off)
{
    connect(notifier, &ListNotifier::aboutToInsert, this,
            [this, off](int first, int last) { beginInsertRows({}, first + off(), last + off()); });
    connect(notifier, &ListNotifier::inserted, this, [this] { endInsertRows(); });
    connect(notifier, &ListNotifier::aboutToRemove, this,
            [this, off](int first, int last) { beginRemoveRows({}, first + off(), last + off()); });
    connect(notifier, &ListNotifier::removed, this, [this] { endRemoveRows(); });
    connect(notifier, &ListNotifier::aboutToMove, this, [this, off](int from, int to) {
        // Qt names the row the moved one goes before, counted before the move.
        const int before = to > from ? to + 1 : to;
        // The list's own `to` is the place after the move: from 1 to 3 gives before = 4, from 3 to
        // 1 gives 1.
        beginMoveRows({}, from + off(), from + off(), {}, before + off());
    });
    connect(notifier, &ListNotifier::moved, this, [this] { endMoveRows(); });
    // No roles are named, which tells the views that the whole row may have changed.
    connect(notifier, &ListNotifier::rowsChanged, this,
            [this, off](int first, int last) { Q_EMIT dataChanged(index(first + off()), index(last + off())); });
    connect(notifier, &ListNotifier::aboutToReset, this, [this] { beginResetModel(); });
    connect(notifier, &ListNotifier::reset, this, [this] { endResetModel(); });
}

// Cuts all connections from this notifier to the model, whichever call made them.
void NotifiedListModel::unfollow(ListNotifier* notifier)
{
    if (notifier)
        disconnect(notifier, nullptr, this, nullptr);
}

namespace {
// A missing value becomes an empty string, so the role keeps its type.
QString orEmpty(const std::optional<QString>& s)
{
    return s.value_or(QString());
}

// The rows of `friends` whose user id is in `ids`, in order.
QList<int> rowsOfUsers(const ObservableList<UserPtr>& friends, const QSet<QString>& ids)
{
    QList<int> rows;
    if (ids.isEmpty())
        return rows;
    // Null entries are skipped but still counted, so the numbers stay true positions in the list.
    for (int i = 0; i < friends.size(); ++i)
        if (friends.at(i) && ids.contains(friends.at(i)->id))
            rows.append(i);
    return rows;
}
}  // namespace

// Expects ascending rows; a gap simply starts a new run. Rows 1, 2, 3, 7 give two signals, one for
// 1 to 3 and one for 7 alone.
void NotifiedListModel::emitRowsChanged(const QList<int>& rows, const QList<int>& roles)
{
    // One dataChanged per run of neighbouring rows.
    for (qsizetype i = 0; i < rows.size();) {
        qsizetype j = i;
        while (j + 1 < rows.size() && rows.at(j + 1) == rows.at(j) + 1)
            ++j;
        Q_EMIT dataChanged(index(rows.at(i)), index(rows.at(j)), roles);
        i = j + 1;
    }
}

// ---- ConversationModel ----

ConversationModel::ConversationModel(QObject* parent) : NotifiedListModel(parent)
{ }

ConversationModel::ConversationModel(AppState* state, const QString& roomType, const QString& roomId, QObject* parent) :
    NotifiedListModel(parent),
    m_roomType(roomType),
    m_roomId(roomId)
{
    // The room is set beforehand, so this one lookup already finds the right conversation.
    setAppState(state);
}

ConversationModel::~ConversationModel()
{
    // Without this a later change of the conversation would call into a destroyed model.
    if (m_conversation)
        m_conversation->removeObserver(this);
}

void ConversationModel::aboutToInsert(int first, int last)
{
    // The conversation is the whole list, so its positions are the model's rows and no offset is
    // added.
    beginInsertRows({}, first, last);
}

void ConversationModel::inserted()
{
    endInsertRows();
    // Sent after the rows are in place, so whoever reads count in response gets the new size.
    Q_EMIT countChanged();
}

void ConversationModel::aboutToRemove(int first, int last)
{
    beginRemoveRows({}, first, last);
}

void ConversationModel::removed()
{
    endRemoveRows();
    Q_EMIT countChanged();
}

void ConversationModel::aboutToReset()
{
    beginResetModel();
}

void ConversationModel::reset()
{
    endResetModel();
    Q_EMIT countChanged();
}

void ConversationModel::rowsChanged(int first, int last)
{
    Q_EMIT dataChanged(index(first), index(last));
}

void ConversationModel::setAppState(AppState* state)
{
    // Also ends here when a null state meets a model that has none, as in construction without a
    // state.
    if (m_state == state)
        return;
    if (m_state) {
        // Disconnected by stored handle, so exactly these two connections go.
        disconnect(m_stateConnection);
        disconnect(m_createdConnection);
    }
    m_state = state;
    // A model without a state is allowed: relink() then finds no conversation and the model
    // becomes empty.
    if (m_state) {
        m_stateConnection = connect(m_state, &AppState::conversationsChanged, this, &ConversationModel::relink);
        m_createdConnection = connect(m_state, &AppState::conversationCreated, this, &ConversationModel::relink);
    }
    relink();
    Q_EMIT appStateChanged();
}

// Type and id are set by separate calls, with a lookup after each real change. In between, the
// model pairs the new type with the old id and may show another room or none.
void ConversationModel::setRoomType(const QString& type)
{
    if (m_roomType == type)
        return;
    m_roomType = type;
    relink();
    Q_EMIT roomChanged();
}

void ConversationModel::setRoomId(const QString& id)
{
    if (m_roomId == id)
        return;
    m_roomId = id;
    relink();
    Q_EMIT roomChanged();
}

// Finds the conversation for the current state and room and swaps it in. The order matters: leave
// the old one, replace it inside a reset, then observe the new one, so that no change is reported
// for rows the views have not been told about.
void ConversationModel::relink()
{
    ConversationPtr next = m_state ? m_state->conversationFor(m_roomType, m_roomId) : nullptr;
    if (next == m_conversation)
        return;
    if (m_conversation)
        m_conversation->removeObserver(this);
    const bool wasEmpty = !m_conversation || m_conversation->isEmpty();
    const bool willBeEmpty = !next || next->isEmpty();
    // Going from no conversation to an empty one, for example, changes no rows, so only the link
    // moves and the reset is left out.
    if (wasEmpty && willBeEmpty) {
        m_conversation = std::move(next);
    } else {
        beginResetModel();
        m_conversation = std::move(next);
        endResetModel();
    }
    if (m_conversation)
        m_conversation->addObserver(this);
    // Sent even if the size stays the same, for instance between two rooms of 20 messages each.
    Q_EMIT countChanged();
}

int ConversationModel::count() const
{
    return m_conversation ? m_conversation->size() : 0;
}

ChatMessagePtr ConversationModel::messageAt(int row) const
{
    // A model without a conversation has no valid row, so this test comes first.
    if (!m_conversation || row < 0 || row >= m_conversation->size())
        return nullptr;
    return m_conversation->at(row);
}

QVariant ConversationModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ChatMessagePtr m = messageAt(index.row());
    if (!m)
        return {};
    switch (role) {
    case MessageIdRole:
        return m->id;
    case FromRole:
        return m->from;
    case Qt::DisplayRole:
    case DisplayNameRole:
        // Falls back to `from` when the message carries no name.
        return m->fromName.value_or(m->from);
    case FromAvatarRole:
        return orEmpty(m->fromAvatar);
    case FromRoleRole:
        return orEmpty(m->fromRole);
    case ContentRole:
        return m->content;
    case ImagesRole:
        return m->images.value_or(QStringList());
    case TimeRole:
        return m->time;
    case IsMineRole:
        return m->isMine;
    case IsBotRole:
        // Either sign is enough: the flag on the message or the sender role "bot".
        return m->fromBot == true || (m->fromRole && *m->fromRole == QLatin1String("bot"));
    case IsLocalRole:
        return m->isLocal();
    case UnsentRole:
        return m->unsent;
    case DeliveryRole:
        // The order decides: a message with a failure is "failed" even if local, another local one
        // is "sending", and the rest are "sent".
        return m->failure  ? QStringLiteral("failed")
            : m->isLocal() ? QStringLiteral("sending")
                           : QStringLiteral("sent");
    case FailureRole:
        return m->failure.value_or(QString());
    default:
        return {};
    }
}

// QML delegates reach the roles by these names, so renaming one breaks the delegates that use it.
QHash<int, QByteArray> ConversationModel::roleNames() const
{
    return {
        {MessageIdRole, "messageId"},   {FromRole, "from"},         {DisplayNameRole, "displayName"},
        {FromAvatarRole, "fromAvatar"}, {FromRoleRole, "fromRole"}, {ContentRole, "content"},
        {ImagesRole, "images"},         {TimeRole, "time"},         {IsMineRole, "isMine"},
        {IsBotRole, "isBot"},           {IsLocalRole, "isLocal"},   {UnsentRole, "unsent"},
        {DeliveryRole, "delivery"},     {FailureRole, "failure"},
    };
}

// ---- SessionListModel ----

SessionListModel::SessionListModel(AppState* state, QObject* parent) : NotifiedListModel(parent), m_state(state)
{
    // Row 0 is the hall, then come friends, groups and strangers. The offset of each list is the
    // number of rows above it, worked out when the signal arrives.
    follow(m_state->friends().notifier(), [] { return 1; });
    followMore(m_state->groups().notifier(), [this] { return 1 + m_state->friends().size(); });
    // The first stranger's row is 1 + friends + groups, so it shifts with both lists.
    followMore(m_state->strangers().notifier(), [this] { return strangerRow(0); });
    connect(m_state, &AppState::messagesChanged, this, &SessionListModel::onMessagesChanged);
    connect(m_state, &AppState::currentRoomChanged, this, &SessionListModel::onSelectionChanged);
    connect(m_state, &AppState::presenceFlipped, this, &SessionListModel::onPresenceFlipped);
    // The hall stands in no list, so its name needs a signal of its own.
    connect(m_state, &AppState::hallNameChanged, this, [this] { Q_EMIT dataChanged(index(0), index(0), {TitleRole}); });
    // New maps (hello, logout) or a new own id: every preview may differ.
    connect(m_state, &AppState::conversationsChanged, this,
            [this] { Q_EMIT dataChanged(index(0), index(count() - 1), {PreviewRole}); });
}

int SessionListModel::count() const
{
    // The 1 is the hall. The model is therefore never empty, and index(0) and index(count() - 1)
    // can be used without a test.
    return 1 + m_state->friends().size() + m_state->groups().size() + m_state->strangers().size();
}

QString SessionListModel::previewOf(const ChatMessagePtr& last)
{
    if (!last)
        return {};
    QString text = last->isMine ? QStringLiteral("我: ") : QString();
    // An empty text is taken to mean pictures, so an own message without text reads "我: [图片]".
    text += last->content.isEmpty() ? QStringLiteral("[图片]") : last->content;
    return text;
}

// Finds the rows by room id, searching friends and strangers alike for a dm. A user in both lists
// yields two rows; an unknown type or id yields none, and the callers then send nothing.
QList<int> SessionListModel::rowsFor(const QString& type, const QString& id) const
{
    QList<int> rows;
    if (type == QLatin1String("global")) {
        rows.append(0);
    } else if (type == QLatin1String("dm")) {
        const auto& friends = m_state->friends();
        for (int i = 0; i < friends.size(); ++i)
            if (friends.at(i)->id == id)
                rows.append(friendRow(i));
        const auto& strangers = m_state->strangers();
        for (int k = 0; k < strangers.size(); ++k)
            if (strangers.at(k)->id == id)
                rows.append(strangerRow(k));
    } else if (type == QLatin1String("group")) {
        const auto& groups = m_state->groups();
        for (int j = 0; j < groups.size(); ++j)
            if (groups.at(j)->id == id)
                rows.append(groupRow(j));
    }
    return rows;
}

// The key differs by type. For a dm it is built from both user ids, so it is computed for each
// friend and stranger and compared; for the remaining types it is passed to rowsFor() as the room
// id.
void SessionListModel::onMessagesChanged(const QString& type, const QString& key)
{
    // Every hall message lands here: the hall's row is always row 0.
    static const QList<int> previewRole{PreviewRole};
    if (type == QLatin1String("global")) {
        const QModelIndex hall = index(0);
        Q_EMIT dataChanged(hall, hall, previewRole);
        return;
    }
    QList<int> rows;
    if (type == QLatin1String("dm")) {
        const auto& friends = m_state->friends();
        const QString& me = m_state->myId();
        for (int i = 0; i < friends.size(); ++i)
            if (AppState::dmRoomKey(me, friends.at(i)->id) == key)
                rows.append(friendRow(i));
        const auto& strangers = m_state->strangers();
        for (int k = 0; k < strangers.size(); ++k)
            if (AppState::dmRoomKey(me, strangers.at(k)->id) == key)
                rows.append(strangerRow(k));
    } else {
        rows = rowsFor(type, key);
    }
    // as_const keeps the loop from detaching the Qt list.
    for (int row : std::as_const(rows))
        Q_EMIT dataChanged(index(row), index(row), previewRole);
}

// Two rows can change: the one losing the selection and the one gaining it. The state already
// gives the new room here, so the old one is remembered in m_selected. It is kept as a room and
// not as a row, since rows shift when the lists change.
void SessionListModel::onSelectionChanged()
{
    QList<int> rows;
    if (m_selected)
        rows += rowsFor(m_selected->type, m_selected->id);
    m_selected = m_state->currentRoom();
    if (m_selected)
        rows += rowsFor(m_selected->type, m_selected->id);
    for (int row : std::as_const(rows))
        Q_EMIT dataChanged(index(row), index(row), {SelectedRole});
}

// Converts positions within each list into rows of this model. With 2 friends and 1 group, friend
// 1 is row 2 and stranger 0 is row 4. Friends go in before strangers, which keeps the rows
// ascending for emitRowsChanged().
void SessionListModel::onPresenceFlipped(const QSet<QString>& ids)
{
    QList<int> rows = rowsOfUsers(m_state->friends(), ids);
    for (int& r : rows)
        r = friendRow(r);
    for (int k : rowsOfUsers(m_state->strangers(), ids))
        rows.append(strangerRow(k));
    emitRowsChanged(rows, {OnlineRole});
}

// Finds which of the four bands the row is in, collects that entry's fields, then picks one by
// role. With 2 friends and 1 group, row 0 is the hall, 1 and 2 are friends, 3 is the group, and 4
// onwards are strangers.
QVariant SessionListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const int row = index.row();
    const auto& room = m_state->currentRoom();
    const int friendCount = m_state->friends().size();
    const int groupCount = m_state->groups().size();
    QString kind, roomId, title, avatar;
    ConversationPtr conversation;
    bool online = false;
    bool stranger = false;
    if (row == 0) {
        kind = QStringLiteral("global");
        title = m_state->hallName();
        // The hall has no room id, so the lookup gets an empty one.
        conversation = m_state->conversationFor(kind, QString());
    } else if (row <= friendCount) {
        const UserPtr& f = m_state->friends().at(row - 1);
        kind = QStringLiteral("dm");
        roomId = f->id;
        title = f->username;
        avatar = orEmpty(f->avatar);
        online = m_state->isOnline(f->id);
        conversation = m_state->conversationFor(kind, roomId);
    } else if (row > friendCount + groupCount) {
        // Takes off the hall, the friends and the groups: with 2 friends and 1 group, row 4 gives
        // 4 - 1 - 2 - 1 = 0, the first stranger.
        const UserPtr& s = m_state->strangers().at(row - 1 - friendCount - groupCount);
        kind = QStringLiteral("dm");
        roomId = s->id;
        title = s->username;
        avatar = orEmpty(s->avatar);
        online = m_state->isOnline(s->id);
        stranger = true;
        conversation = m_state->conversationFor(kind, roomId);
    } else {
        // What is left are the rows from friendCount + 1 to friendCount + groupCount.
        const ChatGroupPtr& g = m_state->groups().at(row - 1 - friendCount);
        kind = QStringLiteral("group");
        roomId = g->id;
        title = g->name;
        avatar = orEmpty(g->avatar);
        conversation = m_state->conversationFor(kind, roomId);
    }
    switch (role) {
    case KindRole:
        return kind;
    case RoomIdRole:
        return roomId;
    case Qt::DisplayRole:
    case TitleRole:
        return title;
    case PreviewRole:
        // A room without a conversation gives an empty preview.
        return previewOf(conversation ? conversation->last() : nullptr);
    case AvatarRole:
        return avatar;
    case OnlineRole:
        return online;
    case SelectedRole:
        // The hall is matched by type alone; other rooms must match by id as well.
        return room && room->type == kind && (kind == QLatin1String("global") || room->id == roomId);
    case StrangerRole:
        return stranger;
    default:
        return {};
    }
}

QHash<int, QByteArray> SessionListModel::roleNames() const
{
    return {
        {KindRole, "kind"},     {RoomIdRole, "roomId"}, {TitleRole, "title"},       {PreviewRole, "preview"},
        {AvatarRole, "avatar"}, {OnlineRole, "online"}, {SelectedRole, "selected"}, {StrangerRole, "stranger"},
    };
}

// ---- FriendsModel ----

FriendsModel::FriendsModel(AppState* state, QObject* parent) : NotifiedListModel(parent), m_state(state)
{
    // Friends are the whole model here, so unlike in the session list no offset is needed.
    follow(m_state->friends().notifier());
    // Only the rows whose friend went online or offline.
    connect(m_state, &AppState::presenceFlipped, this,
            [this](const QSet<QString>& ids) { emitRowsChanged(rowsOfUsers(m_state->friends(), ids), {OnlineRole}); });
}

int FriendsModel::count() const
{
    return m_state->friends().size();
}

QVariant FriendsModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const UserPtr& u = m_state->friends().at(index.row());
    switch (role) {
    case UserIdRole:
        return u->id;
    case Qt::DisplayRole:
    case UsernameRole:
        return u->username;
    case AvatarRole:
        return orEmpty(u->avatar);
    case UserRoleRole:
        return orEmpty(u->role);
    case OnlineRole:
        // Asked of the state at each read; the presenceFlipped connection tells the views when to
        // read again.
        return m_state->isOnline(u->id);
    case IsBotRole:
        return u->isBot();
    default:
        return {};
    }
}

QHash<int, QByteArray> FriendsModel::roleNames() const
{
    return {{UserIdRole, "userId"}, {UsernameRole, "username"}, {AvatarRole, "avatar"},
            {UserRoleRole, "role"}, {OnlineRole, "online"},     {IsBotRole, "isBot"}};
}

// ---- FriendRequestsModel ----

FriendRequestsModel::FriendRequestsModel(AppState* state, QObject* parent) : NotifiedListModel(parent), m_state(state)
{
    follow(m_state->friendRequests().notifier());
}

int FriendRequestsModel::count() const
{
    return m_state->friendRequests().size();
}

QVariant FriendRequestsModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // checkIndex() has already turned away rows beyond count(), so at() needs no test of its own.
    const FriendRequestPtr& r = m_state->friendRequests().at(index.row());
    switch (role) {
    case RequestIdRole:
        return r->id;
    case Qt::DisplayRole:
    case FromNameRole:
        return r->fromName;
    default:
        return {};
    }
}

QHash<int, QByteArray> FriendRequestsModel::roleNames() const
{
    return {{RequestIdRole, "requestId"}, {FromNameRole, "fromName"}};
}

// ---- GroupsModel ----

GroupsModel::GroupsModel(AppState* state, QObject* parent) : NotifiedListModel(parent), m_state(state)
{
    follow(m_state->groups().notifier());
}

int GroupsModel::count() const
{
    return m_state->groups().size();
}

QVariant GroupsModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ChatGroupPtr& g = m_state->groups().at(index.row());
    switch (role) {
    case GroupIdRole:
        return g->id;
    case Qt::DisplayRole:
    case NameRole:
        return g->name;
    case OwnerRole:
        return g->owner;
    case AvatarRole:
        return orEmpty(g->avatar);
    case MembersRole:
        return g->members;
    case MemberNamesRole:
        // A missing list of names is given as an empty list, not as one blank per member.
        return g->memberNames.value_or(QStringList());
    case MemberAvatarsRole:
        return g->memberAvatars.value_or(QStringList());
    case MemberCountRole:
        return int(g->members.size());
    case IsOwnerRole:
        // Two empty strings are equal, so with no own id a group without an owner would otherwise
        // count as one's own.
        return !m_state->myId().isEmpty() && g->owner == m_state->myId();
    case SubtitleRole:
        // Three members read "3 人".
        return QString::number(g->members.size()) + QStringLiteral(" 人");
    default:
        return {};
    }
}

QHash<int, QByteArray> GroupsModel::roleNames() const
{
    return {{GroupIdRole, "groupId"},
            {NameRole, "name"},
            {OwnerRole, "owner"},
            {AvatarRole, "avatar"},
            {MembersRole, "members"},
            {MemberNamesRole, "memberNames"},
            {MemberAvatarsRole, "memberAvatars"},
            {MemberCountRole, "memberCount"},
            {IsOwnerRole, "isOwner"},
            {SubtitleRole, "subtitle"}};
}

// ---- SearchResultsModel ----

SearchResultsModel::SearchResultsModel(AppState* state, QObject* parent) : NotifiedListModel(parent), m_state(state)
{
    follow(m_state->searchResults().notifier());
    // Any change of the own groups may join, leave or resize a shown result; the results are few.
    const auto refresh = [this] {
        // With no results there is no row to name, and index(-1) would be invalid.
        if (const int n = count(); n > 0)
            Q_EMIT dataChanged(index(0), index(n - 1), {MemberCountRole, SubtitleRole, JoinedRole});
    };
    // A joined result takes its figures from the own group, so changes there matter here too.
    // Moves are not connected, because the order of the groups affects none of the three roles.
    const ListNotifier* groups = m_state->groups().notifier();
    connect(groups, &ListNotifier::inserted, this, refresh);
    connect(groups, &ListNotifier::removed, this, refresh);
    connect(groups, &ListNotifier::rowsChanged, this, refresh);
    connect(groups, &ListNotifier::reset, this, refresh);
    connect(groups, &ListNotifier::replaced, this, refresh);
}

// Walks the own groups by id each time a role needs it; null means the group is not joined.
ChatGroupPtr SearchResultsModel::joinedGroup(const QString& id) const
{
    const auto& groups = m_state->groups();
    for (int i = 0; i < groups.size(); ++i)
        if (groups.at(i)->id == id)
            return groups.at(i);
    return nullptr;
}

int SearchResultsModel::count() const
{
    return m_state->searchResults().size();
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const SearchGroupPtr& g = m_state->searchResults().at(index.row());
    switch (role) {
    case GroupIdRole:
        return g->id;
    case Qt::DisplayRole:
    case NameRole:
        return g->name;
    case OwnerNameRole:
        return orEmpty(g->ownerName);
    case MemberCountRole:
        // The member list of a joined group is preferred to the count in the search result. If
        // neither is known the role gives -1, which keeps "unknown" apart from a true 0.
        if (const ChatGroupPtr own = joinedGroup(g->id))
            return QVariant::fromValue(qint64(own->members.size()));
        return g->memberCount ? QVariant::fromValue(*g->memberCount) : QVariant::fromValue(qint64(-1));
    case SubtitleRole: {
        const ChatGroupPtr own = joinedGroup(g->id);
        // Unlike MemberCountRole, an unknown count becomes 0 here, so the text does not show -1.
        const qint64 members = own ? qint64(own->members.size()) : g->memberCount.value_or(0);
        return QString::number(members) + QStringLiteral(" 人 · 群主: ")
            + g->ownerName.value_or(QStringLiteral("未知"));
    }
    case JoinedRole:
        return joinedGroup(g->id) != nullptr;
    default:
        return {};
    }
}

QHash<int, QByteArray> SearchResultsModel::roleNames() const
{
    return {{GroupIdRole, "groupId"},         {NameRole, "name"},         {OwnerNameRole, "ownerName"},
            {MemberCountRole, "memberCount"}, {SubtitleRole, "subtitle"}, {JoinedRole, "joined"}};
}

// ---- MomentsModel ----

namespace {
// A null record counts as time 0, so it sorts behind moments with a later time and the comparison
// need not test for it.
qint64 timeOf(const MomentPtr& m)
{
    return m ? m->time : 0;
}
}  // namespace

MomentsModel::MomentsModel(AppState* state, QObject* parent) : NotifiedListModel(parent), m_state(state)
{
    // Filled without row signals, as no view can be attached during construction.
    m_rows = sortedFeed();
    m_myId = m_state->myId();
    ListNotifier* n = m_state->moments().notifier();
    // A keyed replacement arrives as several steps: catch up once, at its end.
    connect(n, &ListNotifier::replacing, this, [this] { m_replacing = true; });
    connect(n, &ListNotifier::replaced, this, [this] {
        m_replacing = false;
        sync();
    });
    // Outside a replacement a change is complete in itself and is taken over at once; inside one,
    // the steps in between are passed over.
    const auto step = [this] {
        if (!m_replacing)
            sync();
    };
    connect(n, &ListNotifier::inserted, this, step);
    connect(n, &ListNotifier::removed, this, step);
    connect(n, &ListNotifier::moved, this, step);
    connect(n, &ListNotifier::rowsChanged, this, step);
    connect(n, &ListNotifier::reset, this, step);
    // Whose moments are "mine" and which hearts are red depend on the own id.
    connect(m_state, &AppState::accountChanged, this, [this] {
        // The signal may come with the id unchanged, and then neither of the two roles below can
        // differ.
        if (m_state->myId() == m_myId)
            return;
        m_myId = m_state->myId();
        if (!m_rows.isEmpty())
            Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1), {LikedByMeRole, IsMineRole});
    });
}

QList<MomentPtr> MomentsModel::sortedFeed() const
{
    // A copy: the store keeps the server's order.
    QList<MomentPtr> feed = m_state->moments().items();
    // Newest first. The sort is stable, so moments with equal times stay in the server's order:
    // times 5, 9, 5 become 9, then the first 5, then the second.
    std::stable_sort(feed.begin(), feed.end(),
                     [](const MomentPtr& a, const MomentPtr& b) { return timeOf(a) > timeOf(b); });
    return feed;
}

// Hands the shown rows, the newly sorted feed and a sink to keyed::apply, with moments matched by
// id. The sink turns the steps into Qt's row signals, so views can keep their scroll position and
// selection, which a model reset would lose.
void MomentsModel::sync()
{
    // A struct local to a member function shares its access rights, so it may call the protected
    // begin and end methods.
    struct Sink {
        MomentsModel* m;
        void beginRemove(int first, int last) { m->beginRemoveRows({}, first, last); }
        void endRemove() { m->endRemoveRows(); }
        // `to` is the final place, while Qt wants the row to go before: 0 to 2 becomes 3, and 2 to
        // 0 stays 0.
        void beginMove(int from, int to) { m->beginMoveRows({}, from, from, {}, to > from ? to + 1 : to); }
        void endMove() { m->endMoveRows(); }
        void beginInsert(int first, int last) { m->beginInsertRows({}, first, last); }
        void endInsert() { m->endInsertRows(); }
        void changed(int first, int last) { Q_EMIT m->dataChanged(m->index(first), m->index(last)); }
    } sink{this};
    // The store keeps the record of a moment that did not change, so a new record is a change.
    keyed::apply(
        m_rows, sortedFeed(), [](const MomentPtr& m) { return m ? m->id : QString(); },
        [](const MomentPtr& a, const MomentPtr& b) { return a == b; }, sink);
}

int MomentsModel::count() const
{
    // Counts the model's own rows, not the store's list, which may already be ahead while a
    // replacement is under way.
    return int(m_rows.size());
}

MomentPtr MomentsModel::momentAt(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row) : nullptr;
}

QVariant MomentsModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const MomentPtr m = momentAt(index.row());
    if (!m)
        return {};
    switch (role) {
    case MomentIdRole:
        return m->id;
    case AuthorRole:
        return m->author;
    case Qt::DisplayRole:
    case AuthorNameRole:
        // Three roles differ only in their fallback for a missing author name: `author` here, "未知"
        // for the display name and "?" for the avatar.
        return m->authorName.value_or(m->author);
    case DisplayNameRole:
        return m->authorName.value_or(QStringLiteral("未知"));
    case AvatarNameRole:
        return m->authorName.value_or(QStringLiteral("?"));
    case AuthorAvatarRole:
        return orEmpty(m->authorAvatar);
    case TextRole:
        return m->text;
    case ImagesRole:
        return m->images;
    case TimeRole:
        return m->time;
    case LikesRole:
        return m->likes;
    case LikeCountRole:
        return int(m->likes.size());
    case LikedByMeRole:
        // The first test keeps an empty own id from matching an empty entry in the likes.
        return !m_state->myId().isEmpty() && m->likes.contains(m_state->myId());
    case CommentsRole: {
        // A role carries a single QVariant, so the comments travel as a list of maps. Each holds
        // the name as it came, possibly empty, and a second one with a fallback for display.
        QVariantList comments;
        for (const MomentComment& c : m->comments)
            comments.append(QVariantMap{{QStringLiteral("authorName"), orEmpty(c.authorName)},
                                        {QStringLiteral("displayName"), c.authorName.value_or(QStringLiteral("未知"))},
                                        {QStringLiteral("text"), c.text}});
        return comments;
    }
    case CommentCountRole:
        return int(m->comments.size());
    case IsMineRole:
        return !m_state->myId().isEmpty() && m->author == m_state->myId();
    default:
        return {};
    }
}

QHash<int, QByteArray> MomentsModel::roleNames() const
{
    return {{MomentIdRole, "momentId"},
            {AuthorRole, "author"},
            {AuthorNameRole, "authorName"},
            {DisplayNameRole, "displayName"},
            {AvatarNameRole, "avatarName"},
            {AuthorAvatarRole, "authorAvatar"},
            {TextRole, "text"},
            {ImagesRole, "images"},
            {TimeRole, "time"},
            {LikesRole, "likes"},
            {LikeCountRole, "likeCount"},
            {LikedByMeRole, "likedByMe"},
            {CommentsRole, "comments"},
            {CommentCountRole, "commentCount"},
            {IsMineRole, "isMine"}};
}
