/*
 * Presents the store's moments as a list model sorted newest first. The rows are a separate sorted
 * copy, so the store's row numbers don't apply here and the base class's follow() is not used.
 * Instead, a finished change in the store leads to sync(), which sorts the feed afresh and lets
 * keyed::apply turn the difference into row steps. data() answers from that copy, but asks the app
 * state for the own id.
 */
#include "moments_model.h"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

using namespace listmodel;

namespace {
// A null record counts as time 0, so it sorts behind moments with a positive time.
qint64 timeOf(const MomentPtr& m)
{
    return m ? m->time : 0;
}
}  // namespace

MomentsModel::MomentsModel(AppState* state, QObject* parent) : NotifiedListModel(parent), m_state(state)
{
    // Filled before the signals are connected; no begin/end calls are needed, as no view can be
    // attached during construction.
    m_rows = sortedFeed();
    m_myId = m_state->myId();
    ListNotifier* n = m_state->moments().notifier();
    // A keyed replacement arrives as several steps: catch up once, at its end.
    connect(n, &ListNotifier::replacing, this, [this] { m_replacing = true; });
    connect(n, &ListNotifier::replaced, this, [this] {
        m_replacing = false;
        sync();
    });
    // The row numbers the signals carry are dropped, since they count in the store's order. Only
    // the signals sent after a change are used, because sync() reads the store's list as it then
    // stands.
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
        // m_myId only serves to notice a real change of id, so other account changes cause no
        // repaint.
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
    // Stable, so moments of equal time keep the server's order: times 5, 9, 5 become 9, first 5,
    // second 5. Otherwise ties could swap between syncs and show up as needless moves.
    std::stable_sort(feed.begin(), feed.end(),
                     [](const MomentPtr& a, const MomentPtr& b) { return timeOf(a) > timeOf(b); });
    return feed;
}

void MomentsModel::sync()
{
    // Turns the steps of keyed::apply into the model's protected begin/end calls, which a struct
    // local to a member function may reach. Rows are matched by moment id and compared by pointer,
    // not by content.
    struct Sink {
        MomentsModel* m;
        void beginRemove(int first, int last) { m->beginRemoveRows({}, first, last); }
        void endRemove() { m->endRemoveRows(); }
        // Qt wants the row to insert before, counted before the move: from 1 to 3 passes 4, from 3
        // to 1 passes 1.
        void beginMove(int from, int to) { m->beginMoveRows({}, from, from, {}, to > from ? to + 1 : to); }
        void endMove() { m->endMoveRows(); }
        void beginInsert(int first, int last) { m->beginInsertRows({}, first, last); }
        void endInsert() { m->endInsertRows(); }
        // No roles are named, so views read the whole row again.
        void changed(int first, int last) { Q_EMIT m->dataChanged(m->index(first), m->index(last)); }
    } sink{this};
    // The store keeps the record of a moment that did not change, so a new record is a change.
    keyed::apply(
        m_rows, sortedFeed(), [](const MomentPtr& m) { return m ? m->id : QString(); },
        [](const MomentPtr& a, const MomentPtr& b) { return a == b; }, sink);
}

int MomentsModel::count() const
{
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
        // The fallbacks here and below apply only to an absent name; one that is present but empty
        // is returned as it is.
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
        // With no own id nothing is liked by me, even if the list held an empty id.
        return !m_state->myId().isEmpty() && m->likes.contains(m_state->myId());
    case CommentsRole: {
        QVariantList comments;
        // Built anew on each read, as maps that QML can read by key.
        for (const MomentComment& c : m->comments)
            comments.append(QVariantMap{{QStringLiteral("authorName"), orEmpty(c.authorName)},
                                        {QStringLiteral("displayName"), c.authorName.value_or(QStringLiteral("未知"))},
                                        {QStringLiteral("text"), c.text}});
        return comments;
    }
    case CommentCountRole:
        return int(m->comments.size());
    case IsMineRole:
        // The empty check keeps a moment with an empty author from counting as mine while there is
        // no own id.
        return !m_state->myId().isEmpty() && m->author == m_state->myId();
    default:
        return {};
    }
}

QHash<int, QByteArray> MomentsModel::roleNames() const
{
    // Qt's default names are not merged in, so QML reaches only these; Qt::DisplayRole still works
    // from C++.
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
