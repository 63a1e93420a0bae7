/*
 * Shows the messages of one room as rows. The state, the room type and the room id together pick a
 * conversation, and relink() swaps it when one of them changes or the state reports new
 * conversations. The conversation then calls this object back as its observer, before and after a
 * change, and those calls become Qt's row signals. Two roles depend on the row above, so a change
 * also refreshes the row just below it.
 */
#include "conversation_model.h"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

using namespace listmodel;

ConversationModel::ConversationModel(QObject* parent) : NotifiedListModel(parent)
{ }

ConversationModel::ConversationModel(AppState* state, const QString& roomType, const QString& roomId, QObject* parent) :
    NotifiedListModel(parent),
    m_roomType(roomType),
    m_roomId(roomId)
{
    // Goes through the setter so that the signals are connected and the conversation is looked up;
    // a null state leaves the model empty.
    setAppState(state);
}

ConversationModel::~ConversationModel()
{
    // The conversation may live on after this model, so it must drop the observer.
    if (m_conversation)
        m_conversation->removeObserver(this);
}

void ConversationModel::aboutToInsert(int first, int last)
{
    // Kept for inserted(), which is not told the rows.
    m_changingFirst = first;
    m_changingLast = last;
    beginInsertRows({}, first, last);
}

void ConversationModel::inserted()
{
    endInsertRows();
    // After an insert of rows 3 to 4, the message that was in row 3 stands in row 5 with a new row
    // above it.
    neighbourChanged(m_changingLast + 1);
    Q_EMIT countChanged();
}

void ConversationModel::aboutToRemove(int first, int last)
{
    m_changingFirst = first;
    m_changingLast = last;
    beginRemoveRows({}, first, last);
}

void ConversationModel::removed()
{
    endRemoveRows();
    // After rows 3 to 4 go, the old row 5 is row 3, which is m_changingFirst.
    neighbourChanged(m_changingFirst);
    Q_EMIT countChanged();
}

void ConversationModel::neighbourChanged(int row)
{
    // After a change at the end of the list there is no row below, and nothing is sent.
    if (row >= 0 && row < count())
        Q_EMIT dataChanged(index(row), index(row), {ContinuedRole, TimeShownRole});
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
    // A new time or a recall also alters how the row below looks.
    neighbourChanged(last + 1);
}

void ConversationModel::setAppState(AppState* state)
{
    if (m_state == state)
        return;
    if (m_state) {
        disconnect(m_stateConnection);
        disconnect(m_createdConnection);
    }
    m_state = state;
    if (m_state) {
        m_stateConnection = connect(m_state, &AppState::conversationsChanged, this, &ConversationModel::relink);
        // A room may have no conversation at first, so its creation must relink too.
        m_createdConnection = connect(m_state, &AppState::conversationCreated, this, &ConversationModel::relink);
    }
    relink();
    Q_EMIT appStateChanged();
}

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

// Looks the room up again and moves the observer to the conversation found; if it is the same one,
// nothing happens.
void ConversationModel::relink()
{
    ConversationPtr next = m_state ? m_state->conversationFor(m_roomType, m_roomId) : nullptr;
    if (next == m_conversation)
        return;
    if (m_conversation)
        m_conversation->removeObserver(this);
    const bool wasEmpty = !m_conversation || m_conversation->isEmpty();
    const bool willBeEmpty = !next || next->isEmpty();
    // No rows before and none after: a swap without a reset spares the views.
    if (wasEmpty && willBeEmpty) {
        m_conversation = std::move(next);
    } else {
        beginResetModel();
        m_conversation = std::move(next);
        endResetModel();
    }
    if (m_conversation)
        m_conversation->addObserver(this);
    Q_EMIT countChanged();
}

int ConversationModel::count() const
{
    return m_conversation ? m_conversation->size() : 0;
}

bool ConversationModel::continues(const ChatMessage* previous, const ChatMessage* message)
{
    // An empty sender never forms a run, not even with another empty one.
    if (!previous || !message || previous->from != message->from || previous->from.isEmpty())
        return false;
    if (previous->recalled || message->recalled)
        return false;
    // Times 1000 and 181000 are 180000 apart and continue the run; 181001 does not, nor does a
    // message dated before the one above.
    const qint64 gap = message->time - previous->time;
    return gap >= 0 && gap <= 3 * 60 * 1000;
}

bool ConversationModel::timeShown(const ChatMessage* previous, const ChatMessage* message)
{
    if (!message)
        return false;
    // The limit itself counts: 300000 after the row above shows a label, 299999 does not.
    return !previous || message->time - previous->time >= kTimeGapMs;
}

QString ConversationModel::recallNotice(bool isMine, const QString& senderName)
{
    return isMine ? QStringLiteral("你撤回了一条消息") : senderName + QStringLiteral(" 撤回了一条消息");
}

ChatMessagePtr ConversationModel::messageAt(int row) const
{
    // data() asks for row - 1, so -1 must give null for the first row.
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
        return m->fromBot == true || (m->fromRole && *m->fromRole == QLatin1String("bot"));
    case IsLocalRole:
        return m->isLocal();
    case UnsentRole:
        return m->unsent;
    case DeliveryRole:
        // Failure is tested first, so a failed local copy reads "failed" and not "sending".
        return m->failure  ? QStringLiteral("failed")
            : m->isLocal() ? QStringLiteral("sending")
                           : QStringLiteral("sent");
    case FailureRole:
        return m->failure.value_or(QString());
    case ContinuedRole:
        return continues(messageAt(index.row() - 1).get(), m.get());
    case RecalledRole:
        return m->recalled;
    case TimeShownRole:
        return timeShown(messageAt(index.row() - 1).get(), m.get());
    default:
        return {};
    }
}

QHash<int, QByteArray> ConversationModel::roleNames() const
{
    return {
        {MessageIdRole, "messageId"},   {FromRole, "from"},           {DisplayNameRole, "displayName"},
        {FromAvatarRole, "fromAvatar"}, {FromRoleRole, "fromRole"},   {ContentRole, "content"},
        {ImagesRole, "images"},         {TimeRole, "time"},           {IsMineRole, "isMine"},
        {IsBotRole, "isBot"},           {IsLocalRole, "isLocal"},     {UnsentRole, "unsent"},
        {DeliveryRole, "delivery"},     {FailureRole, "failure"},     {ContinuedRole, "continued"},
        {RecalledRole, "recalled"},     {TimeShownRole, "timeShown"},
    };
}
