#include "session_list_model.h"

#include "conversation_model.h"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

using namespace listmodel;

SessionListModel::SessionListModel(AppState* state, QObject* parent) : NotifiedListModel(parent), m_state(state)
{
    follow(m_state->friends().notifier(), [] { return 1; });
    followMore(m_state->groups().notifier(), [this] { return 1 + m_state->friends().size(); });
    followMore(m_state->strangers().notifier(), [this] { return strangerRow(0); });
    connect(m_state, &AppState::messagesChanged, this, &SessionListModel::onMessagesChanged);
    connect(m_state, &AppState::currentRoomChanged, this, &SessionListModel::onSelectionChanged);
    connect(m_state, &AppState::presenceFlipped, this, &SessionListModel::onPresenceFlipped);
    connect(m_state, &AppState::roomUnreadChanged, this, &SessionListModel::onRoomUnreadChanged);
    connect(m_state, &AppState::draftChanged, this, &SessionListModel::onDraftChanged);
    connect(m_state, &AppState::hallNameChanged, this, [this] { Q_EMIT dataChanged(index(0), index(0), {TitleRole}); });
    // New maps (hello, logout) or a new own id: every preview may differ.
    connect(m_state, &AppState::conversationsChanged, this,
            [this] { Q_EMIT dataChanged(index(0), index(count() - 1), {PreviewRole}); });
}

int SessionListModel::count() const
{
    return 1 + m_state->friends().size() + m_state->groups().size() + m_state->strangers().size();
}

QString SessionListModel::firstLine(const QString& text)
{
    const QString trimmed = text.trimmed();
    const auto end = std::find_if(trimmed.cbegin(), trimmed.cend(), [](QChar c) {
        return c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    });
    return end == trimmed.cend() ? trimmed : trimmed.first(end - trimmed.cbegin()).trimmed();
}

QString SessionListModel::previewOf(const ChatMessagePtr& last, const QString& draft)
{
    if (!draft.trimmed().isEmpty())
        return QStringLiteral("[草稿] ") + firstLine(draft);
    if (!last)
        return {};
    if (last->recalled)
        return ConversationModel::recallNotice(last->isMine, last->fromName.value_or(last->from));
    QString text = last->isMine ? QStringLiteral("我: ") : QString();
    text += last->content.isEmpty() ? QStringLiteral("[图片]") : firstLine(last->content);
    return text;
}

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
    for (int row : std::as_const(rows))
        Q_EMIT dataChanged(index(row), index(row), previewRole);
}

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

void SessionListModel::onPresenceFlipped(const QSet<QString>& ids)
{
    QList<int> rows = rowsOfUsers(m_state->friends(), ids);
    for (int& r : rows)
        r = friendRow(r);
    for (int k : rowsOfUsers(m_state->strangers(), ids))
        rows.append(strangerRow(k));
    emitRowsChanged(rows, {OnlineRole});
}

void SessionListModel::onDraftChanged(const QString& type, const QString& roomId)
{
    static const QList<int> previewRole{PreviewRole};
    for (int row : rowsFor(type, roomId))
        Q_EMIT dataChanged(index(row), index(row), previewRole);
}

void SessionListModel::onRoomUnreadChanged(const QString& type, const QString& roomId)
{
    static const QList<int> roles{UnreadRole, MutedRole};
    for (int row : rowsFor(type, roomId))
        Q_EMIT dataChanged(index(row), index(row), roles);
}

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
        const UserPtr& s = m_state->strangers().at(row - 1 - friendCount - groupCount);
        kind = QStringLiteral("dm");
        roomId = s->id;
        title = s->username;
        avatar = orEmpty(s->avatar);
        online = m_state->isOnline(s->id);
        stranger = true;
        conversation = m_state->conversationFor(kind, roomId);
    } else {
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
        return previewOf(conversation ? conversation->last() : nullptr, m_state->draftText(kind, roomId));
    case AvatarRole:
        return avatar;
    case OnlineRole:
        return online;
    case SelectedRole:
        return room && room->type == kind && (kind == QLatin1String("global") || room->id == roomId);
    case StrangerRole:
        return stranger;
    case UnreadRole:
        return m_state->unreadCount(kind, roomId);
    case MutedRole:
        return m_state->isMuted(kind, roomId);
    default:
        return {};
    }
}

QHash<int, QByteArray> SessionListModel::roleNames() const
{
    return {
        {KindRole, "kind"},     {RoomIdRole, "roomId"}, {TitleRole, "title"},       {PreviewRole, "preview"},
        {AvatarRole, "avatar"}, {OnlineRole, "online"}, {SelectedRole, "selected"}, {StrangerRole, "stranger"},
        {UnreadRole, "unread"}, {MutedRole, "muted"},
    };
}
