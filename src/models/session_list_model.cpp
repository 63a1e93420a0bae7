/*
 * Keeps the conversation list as an ordered copy, m_rows, of the hall, friends, groups and
 * strangers held by the state. Signals that can change membership or order lead to sync(), which
 * computes the wanted order afresh and turns the difference into row signals; signals that touch
 * only a row's look emit dataChanged for the affected roles. The rows hold just the identity and
 * record of a room, so data() reads messages, drafts and counts live from the state. Handlers that
 * do both call sync() first, because row numbers looked up earlier could be stale after a move.
 */
#include "session_list_model.h"

#include "conversation_model.h"
#include "keyed_diff.h"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>
#include <limits>

using namespace listmodel;

namespace {
// The roles a new, changed or recalled message can alter. Unread counts are reported apart,
// through roomUnreadChanged.
const QList<int> kMessageRoles{SessionListModel::PreviewRole, SessionListModel::TimeRole,
                               SessionListModel::TimeTextRole};
}  // namespace

SessionListModel::SessionListModel(AppState* state, QObject* parent) : NotifiedListModel(parent), m_state(state)
{
    // Filled without insert signals: no view can be attached while the constructor runs. Later
    // changes go through sync().
    m_rows = ordered();
    followSource(m_state->friends().notifier(), Source::Friend);
    followSource(m_state->groups().notifier(), Source::Group);
    followSource(m_state->strangers().notifier(), Source::Stranger);
    connect(m_state, &AppState::messagesChanged, this, &SessionListModel::onMessagesChanged);
    connect(m_state, &AppState::currentRoomChanged, this, &SessionListModel::onSelectionChanged);
    connect(m_state, &AppState::presenceFlipped, this, &SessionListModel::onPresenceFlipped);
    connect(m_state, &AppState::roomUnreadChanged, this, &SessionListModel::onRoomUnreadChanged);
    connect(m_state, &AppState::roomPinnedChanged, this, [this](const QString& type, const QString& id) {
        // Pinning moves the row, and a move alone does not make a view reread its data, so
        // PinnedRole is announced afterwards at the new position.
        sync();
        emitForRoom(type, id, {PinnedRole});
    });
    connect(m_state, &AppState::draftChanged, this, &SessionListModel::onDraftChanged);
    connect(m_state, &AppState::hallNameChanged, this, [this] { Q_EMIT dataChanged(index(0), index(0), {TitleRole}); });
    const ListNotifier* applications = m_state->groupRequests().notifier();
    connect(applications, &ListNotifier::inserted, this, &SessionListModel::onApplicationsChanged);
    connect(applications, &ListNotifier::removed, this, &SessionListModel::onApplicationsChanged);
    connect(applications, &ListNotifier::rowsChanged, this, &SessionListModel::onApplicationsChanged);
    connect(applications, &ListNotifier::replaced, this, &SessionListModel::onApplicationsChanged);
    connect(applications, &ListNotifier::reset, this, &SessionListModel::onApplicationsChanged);
    // Records the counts that exist already, so that later calls have something to compare with.
    onApplicationsChanged();
    // New maps (hello, logout) or a new own id: every preview and time may differ, and so the order.
    connect(m_state, &AppState::conversationsChanged, this, [this] {
        // ordered() reads both maps, so they are emptied before sync(); otherwise rooms would be
        // sorted by times taken from the old conversations.
        m_touched.clear();
        m_activity.clear();
        sync();
        Q_EMIT dataChanged(index(0), index(count() - 1), kMessageRoles);
    });
    m_dayTimer.setSingleShot(true);
    m_dayTimer.setTimerType(Qt::VeryCoarseTimer);
    // All labels can shift at once: "14:05" becomes "昨天" and "昨天" becomes a date. The timer is
    // single-shot, so each firing has to arm the next one.
    connect(&m_dayTimer, &QTimer::timeout, this, [this] {
        Q_EMIT dataChanged(index(0), index(count() - 1), {TimeTextRole});
        armDayTimer();
    });
    armDayTimer();
}

void SessionListModel::armDayTimer()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime midnight(now.date().addDays(1), QTime(0, 0));
    // A second past midnight, so the new day has begun whatever the timer's slack.
    m_dayTimer.start(std::chrono::milliseconds(std::max<qint64>(now.msecsTo(midnight), 0) + 1000));
}

void SessionListModel::followSource(ListNotifier* n, Source source)
{
    // A keyed replacement arrives as several steps: catch up once, at its end.
    connect(n, &ListNotifier::replacing, this, [this] { ++m_replacing; });
    // The two signals must come in pairs: while the counter is not zero, the single steps below
    // are ignored. It is shared by the three followed lists.
    connect(n, &ListNotifier::replaced, this, [this] {
        --m_replacing;
        sync();
    });
    const auto step = [this] {
        if (!m_replacing)
            sync();
    };
    connect(n, &ListNotifier::inserted, this, step);
    connect(n, &ListNotifier::removed, this, step);
    connect(n, &ListNotifier::moved, this, step);
    connect(n, &ListNotifier::reset, this, step);
    // A group renamed in place keeps its record: its rows change without a new record.
    connect(n, &ListNotifier::rowsChanged, this, [this, source](int first, int last) {
        if (m_replacing)
            return;
        sync();
        QList<int> rows;
        for (int r = 0; r < m_rows.size(); ++r) {
            const Entry& e = m_rows.at(r);
            if (e.source != source)
                continue;
            for (int i = first; i <= last; ++i) {
                const QString id = source == Source::Group
                    ? m_state->groups().at(i)->id
                    : (source == Source::Friend ? m_state->friends() : m_state->strangers()).at(i)->id;
                if (id == e.id) {
                    rows.append(r);
                    break;
                }
            }
        }
        emitRowsChanged(rows, {});
    });
}

int SessionListModel::count() const
{
    return int(m_rows.size());
}

QString SessionListModel::Entry::key() const
{
    // Friends and strangers share the "dm:" form, so a stranger with id 7 who becomes a friend
    // keeps the key "dm:7" and the row counts as changed, not as removed and inserted. The text
    // must equal RoomKey::toString(), because m_touched is written under that key and read under
    // this one.
    return source == Source::Hall ? type() : type() + QLatin1Char(':') + id;
}

QString SessionListModel::Entry::type() const
{
    return source == Source::Hall ? QStringLiteral("global")
        : source == Source::Group ? QStringLiteral("group")
                                  : QStringLiteral("dm");
}

// Scans the whole conversation once and remembers the result, including min() for a room without
// messages. onMessagesChanged drops the entry of one room and conversationsChanged drops them all;
// any new path that alters message times has to do the same. Times 100, 300, 200 give 300,
// although the last message has 200.
qint64 SessionListModel::activityOf(const QString& type, const QString& id) const
{
    const std::optional<RoomKey> room = RoomKey::fromType(type, id);
    const QString key = room ? room->toString() : QString();
    if (const auto it = m_activity.constFind(key); it != m_activity.cend())
        return *it;
    // The newest, not the last: a message may come after one with a later time (a local copy
    // stamped by a clock behind the server's).
    qint64 newest = std::numeric_limits<qint64>::min();
    if (const ConversationPtr c = m_state->conversationFor(type, id)) {
        for (int i = 0; i < c->size(); ++i)
            newest = std::max(newest, c->at(i)->time);
    }
    m_activity.insert(key, newest);
    return newest;
}

// Ranks are gathered before sorting, so the comparison reads plain values. A pinned room with
// activity 100 comes before an unpinned one with 900; of two unpinned rooms at 900 with touch
// counts 4 and 7, the one with 7 comes first. A room never touched counts as 0, and one without
// messages has min() and sinks to the end of its part.
QList<SessionListModel::Entry> SessionListModel::ordered() const
{
    struct Ranked {
        Entry entry;
        bool pinned;
        qint64 activity;
        quint64 touched;
    };
    QList<Ranked> rooms;
    const auto add = [&](Entry e) {
        // These three read `e` and therefore come before the append, which moves it away.
        const bool pinned = m_state->isPinned(e.type(), e.id);
        const qint64 activity = activityOf(e.type(), e.id);
        const quint64 touched = m_touched.value(e.key());
        rooms.append({std::move(e), pinned, activity, touched});
    };
    for (const UserPtr& f : m_state->friends())
        add({Source::Friend, f->id, f, nullptr});
    for (const ChatGroupPtr& g : m_state->groups())
        add({Source::Group, g->id, nullptr, g});
    for (const UserPtr& s : m_state->strangers())
        add({Source::Stranger, s->id, s, nullptr});
    // Stable: rooms that tie keep the store's order (friends, groups, strangers).
    std::stable_sort(rooms.begin(), rooms.end(), [](const Ranked& a, const Ranked& b) {
        if (a.pinned != b.pinned)
            return a.pinned;
        if (a.activity != b.activity)
            return a.activity > b.activity;
        return a.touched > b.touched;
    });
    QList<Entry> rows;
    rows.reserve(rooms.size() + 1);
    // Added after sorting, so row 0 is the hall whatever its activity. Handlers that use index(0)
    // or index(count() - 1) rely on this row being there.
    rows.append(Entry{Source::Hall, QString(), nullptr, nullptr});
    for (Ranked& r : rooms)
        rows.append(std::move(r.entry));
    return rows;
}

void SessionListModel::sync()
{
    // Translates the steps of the diff into the calls Qt requires around each change of the rows.
    // For a move from 2 to 5 Qt is given 6, the row before which it lands; from 5 to 2 it is given
    // 2.
    struct Sink {
        SessionListModel* m;
        void beginRemove(int first, int last) { m->beginRemoveRows({}, first, last); }
        void endRemove() { m->endRemoveRows(); }
        // Qt names the row the moved one goes before, counted before the move.
        void beginMove(int from, int to) { m->beginMoveRows({}, from, from, {}, to > from ? to + 1 : to); }
        void endMove() { m->endMoveRows(); }
        void beginInsert(int first, int last) { m->beginInsertRows({}, first, last); }
        void endInsert() { m->endInsertRows(); }
        // Without a role list the whole row is reread, as a replaced record may differ in name,
        // avatar or anything else.
        void changed(int first, int last) { Q_EMIT m->dataChanged(m->index(first), m->index(last)); }
    } sink{this};
    keyed::apply(
        m_rows, ordered(), [](const Entry& e) { return e.key(); },
        [](const Entry& a, const Entry& b) { return a == b; }, sink);
}

// Trimming first skips leading blank lines, and trimming again removes spaces left before the
// break: "\n\n hi \nthere" gives "hi". A text of blanks alone gives an empty string.
QString SessionListModel::firstLine(const QString& text)
{
    const QString trimmed = text.trimmed();
    const auto end = std::find_if(trimmed.cbegin(), trimmed.cend(), [](QChar c) {
        return c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    });
    return end == trimmed.cend() ? trimmed : trimmed.first(end - trimmed.cbegin()).trimmed();
}

QString SessionListModel::previewOf(const ChatMessagePtr& last, const QString& sender, const QString& draft)
{
    // A draft outranks everything, even a recalled last message, but one made of blanks alone
    // counts as none.
    if (!draft.trimmed().isEmpty())
        return QStringLiteral("[草稿] ") + firstLine(draft);
    if (!last)
        return {};
    // Checked before the prefixes are built: the notice already takes the name, or the sender's id
    // when no name came with the message.
    if (last->recalled)
        return ConversationModel::recallNotice(last->isMine, last->fromName.value_or(last->from));
    QString text = last->isMine ? QStringLiteral("我: ") : sender.isEmpty() ? QString() : sender + QStringLiteral(": ");
    // A message without text is shown as a picture.
    text += last->content.isEmpty() ? QStringLiteral("[图片]") : firstLine(last->content);
    return text;
}

QString SessionListModel::timeLabel(const QDateTime& when, const QDateTime& now)
{
    if (!when.isValid())
        return {};
    // Both times are turned into local dates before comparing, so calendar days count and not
    // spans of 24 hours: at 00:10 a message from 23:50 is twenty minutes old and still reads "昨天".
    const QDate day = when.toLocalTime().date();
    const QDate today = now.toLocalTime().date();
    if (day == today)
        return when.toLocalTime().toString(QStringLiteral("HH:mm"));
    if (day == today.addDays(-1))
        return QStringLiteral("昨天");
    return day.toString(QStringLiteral("MM/dd"));
}

int SessionListModel::rowOf(const QString& type, const QString& id) const
{
    const QList<int> rows = rowsFor(type, id);
    return rows.isEmpty() ? -1 : rows.first();
}

QList<int> SessionListModel::rowsFor(const QString& type, const QString& id) const
{
    QList<int> rows;
    // A type that RoomKey does not accept matches no row. Rows are collected in ascending order,
    // which is what lets rowOf take the first.
    const std::optional<RoomKey> room = RoomKey::fromType(type, id);
    if (!room)
        return rows;
    const QString key = room->toString();
    for (int r = 0; r < m_rows.size(); ++r)
        if (m_rows.at(r).key() == key)
            rows.append(r);
    return rows;
}

void SessionListModel::emitForRoom(const QString& type, const QString& id, const QList<int>& roles)
{
    for (int row : rowsFor(type, id))
        Q_EMIT dataChanged(index(row), index(row), roles);
}

void SessionListModel::onMessagesChanged(const QString& type, const QString& key)
{
    // For a direct conversation the key names the conversation, while rows go by the other
    // person's id, so that id is derived first.
    const QString id = type == QLatin1String("dm") ? AppState::dmPeer(key, m_state->myId()) : key;
    const std::optional<RoomKey> room = RoomKey::fromType(type, id);
    // Has to precede sync(), which would otherwise sort by the remembered time and leave the row
    // where it was.
    if (room)
        m_activity.remove(room->toString());
    // The hall always leads: its messages never move a row.
    if (type == QLatin1String("global")) {
        Q_EMIT dataChanged(index(0), index(0), kMessageRoles);
        return;
    }
    // The count is raised before it is stored, so the first touch is 1 and ranks above the 0 of
    // rooms never touched.
    if (room && !id.isEmpty())
        m_touched.insert(room->toString(), ++m_touches);
    // Moves the row if needed. The room's record is the same as before, so the new preview and
    // time still need their own signal, sent to the row's new place.
    sync();
    if (!id.isEmpty())
        emitForRoom(type, id, kMessageRoles);
}

void SessionListModel::onSelectionChanged()
{
    QList<int> rows;
    // The state already holds the new room when this runs, so the row to deselect is known only
    // from the copy in m_selected. Either room may have no row, for instance when none is open.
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
    QList<int> rows;
    for (int r = 0; r < m_rows.size(); ++r) {
        const Entry& e = m_rows.at(r);
        // The ids are those of users; checking the source keeps a group with an equal id out.
        if ((e.source == Source::Friend || e.source == Source::Stranger) && ids.contains(e.id))
            rows.append(r);
    }
    emitRowsChanged(rows, {OnlineRole});
}

void SessionListModel::onDraftChanged(const QString& type, const QString& roomId)
{
    // Drafts play no part in ordered(), so the row stays in place and no sync() is needed.
    static const QList<int> previewRole{PreviewRole};
    for (int row : rowsFor(type, roomId))
        Q_EMIT dataChanged(index(row), index(row), previewRole);
}

void SessionListModel::onRoomUnreadChanged(const QString& type, const QString& roomId)
{
    emitForRoom(type, roomId, {UnreadRole, MutedRole});
}

// Announces only the groups whose count differs from the last one recorded. Zero counts are not
// stored, so the ids of both maps are joined to catch a group that fell to zero: from {a: 2, b: 1}
// to {a: 2, c: 3}, b and c are announced and a is not.
void SessionListModel::onApplicationsChanged()
{
    QHash<QString, int> counts;
    for (const ChatGroupPtr& g : m_state->groups())
        if (g && !g->owner.isEmpty() && g->owner == m_state->myId())
            if (const int n = m_state->applicationCount(g->id); n > 0)
                counts.insert(g->id, n);
    QSet<QString> gids(counts.keyBegin(), counts.keyEnd());
    for (auto it = m_applications.cbegin(); it != m_applications.cend(); ++it)
        gids.insert(it.key());
    static const QList<int> roles{ApplicationsRole};
    for (const QString& gid : std::as_const(gids))
        if (counts.value(gid) != m_applications.value(gid))
            for (int row : rowsFor(QStringLiteral("group"), gid))
                Q_EMIT dataChanged(index(row), index(row), roles);
    m_applications = std::move(counts);
}

QVariant SessionListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Entry& e = m_rows.at(index.row());
    const auto& room = m_state->currentRoom();
    QString kind, roomId, title, avatar;
    int applications = 0;
    bool online = false;
    bool stranger = false;
    // Collects what the roles share before choosing one. ordered() sets `user` for friends and
    // strangers and `group` for groups, so each branch may use only its own record.
    switch (e.source) {
    case Source::Hall:
        kind = QStringLiteral("global");
        title = m_state->hallName();
        break;
    case Source::Stranger:
        stranger = true;
        [[fallthrough]];
    case Source::Friend:
        kind = QStringLiteral("dm");
        roomId = e.id;
        title = e.user->username;
        avatar = orEmpty(e.user->avatar);
        online = m_state->isOnline(e.id);
        break;
    case Source::Group:
        kind = QStringLiteral("group");
        roomId = e.id;
        title = e.group->name;
        avatar = orEmpty(e.group->avatar);
        // Only the owner answers them.
        if (!e.group->owner.isEmpty() && e.group->owner == m_state->myId())
            applications = m_state->applicationCount(roomId);
        break;
    }
    const ConversationPtr conversation = m_state->conversationFor(kind, roomId);
    const ChatMessagePtr last = conversation ? conversation->last() : nullptr;
    switch (role) {
    case KindRole:
        return kind;
    case RoomIdRole:
        return roomId;
    case Qt::DisplayRole:
    case TitleRole:
        return title;
    case PreviewRole: {
        // Where several people write, the preview names who wrote last.
        QString sender;
        // Takes the name sent with the message, then the name of a known user, then the bare id,
        // so the preview in the hall or a group does not lose its author.
        if (last && !last->isMine && e.source != Source::Friend && e.source != Source::Stranger) {
            sender = last->fromName.value_or(QString());
            if (sender.isEmpty()) {
                const UserPtr user = m_state->userById(last->from);
                sender = user && !user->username.isEmpty() ? user->username : last->from;
            }
        }
        return previewOf(last, sender, m_state->draftText(kind, roomId));
    }
    case AvatarRole:
        return avatar;
    case OnlineRole:
        return online;
    case SelectedRole:
        // There is one hall, so its id is not compared.
        return room && room->type == kind && (kind == QLatin1String("global") || room->id == roomId);
    case StrangerRole:
        return stranger;
    case UnreadRole:
        return m_state->unreadCount(kind, roomId);
    case MutedRole:
        return m_state->isMuted(kind, roomId);
    case TimeRole:
        // Without a message activityOf would give min(), so 0 stands in. The time is the newest
        // one, while the preview shows the last message; the two can belong to different messages.
        return last ? activityOf(kind, roomId) : qint64(0);
    case TimeTextRole:
        return last ? timeLabel(QDateTime::fromMSecsSinceEpoch(activityOf(kind, roomId)), QDateTime::currentDateTime())
                    : QString();
    case PinnedRole:
        return m_state->isPinned(kind, roomId);
    case ApplicationsRole:
        return applications;
    default:
        return {};
    }
}

QHash<int, QByteArray> SessionListModel::roleNames() const
{
    return {
        {KindRole, "kind"},         {RoomIdRole, "roomId"},
        {TitleRole, "title"},       {PreviewRole, "preview"},
        {AvatarRole, "avatar"},     {OnlineRole, "online"},
        {SelectedRole, "selected"}, {StrangerRole, "stranger"},
        {UnreadRole, "unread"},     {MutedRole, "muted"},
        {TimeRole, "time"},         {TimeTextRole, "timeText"},
        {PinnedRole, "pinned"},     {ApplicationsRole, "applications"},
    };
}
