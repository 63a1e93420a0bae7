/*
 * Follows one chat room on behalf of a view: it tracks the view's scroll position, counts unseen
 * messages, swaps drafts and passes the user's actions to the store. The model's row signals drive
 * the scrolling: before older rows come in or the list is replaced, the view is asked for its
 * place through placeAboutToChange, answers with rememberPlace, and gets the row back through
 * placeRequested. That exchange needs the view to answer during the signal, because the place is
 * looked up right after the change. The store's signals refresh the values derived from it, and
 * most actions simply return false without a store.
 */
#include "chat_view_state.h"

#include "app_state.h"
#include "avatar_rules.h"
#include "list_models.h"
#include "text_limits.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QTime>
#include <algorithm>
#include <utility>

ChatViewState::ChatViewState(QObject* parent) : StoreViewState(parent), m_model(new ConversationModel(this))
{
    // Connected before any view can connect to the model: the requests below reach the view
    // before the view has taken the change itself, so it can act once its rows are laid out.
    connect(m_model, &QAbstractItemModel::rowsAboutToBeInserted, this,
            [this](const QModelIndex&, int first, int) { onRowsAboutToBeInserted(first); });
    connect(m_model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { onRowsInserted(first, last); });
    // Removed rows may have been unseen ones, so the count is capped at what is left: 5 unseen
    // with 3 rows remaining becomes 3.
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, [this] { setUnseen(qMin(m_unseen, m_model->count())); });
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this, &ChatViewState::onAboutToReset);
    connect(m_model, &QAbstractItemModel::modelReset, this, &ChatViewState::onReset);
    // The presence text and flag depend on the room's type and id, so they are read again whenever
    // the room changes, not only when the store reports presence.
    connect(this, &ChatViewState::roomChanged, this, &ChatViewState::peerPresenceChanged);
}

ChatViewState::~ChatViewState() = default;

void ChatViewState::storeSet(AppState* previous)
{
    // Without this, the old store would go on triggering updates here, and setting it again later
    // would connect everything twice.
    if (previous)
        disconnect(previous, nullptr, this, nullptr);
    AppState* s = store();
    m_model->setAppState(s);
    if (s) {
        connect(s, &AppState::hallChanged, this, &ChatViewState::announcementBarChanged);
        connect(s, &AppState::socialChanged, this, &ChatViewState::updateStranger);
        connect(s, &AppState::socialChanged, this, &ChatViewState::updateApplicationCount);
        connect(s, &AppState::accountChanged, this, &ChatViewState::updateApplicationCount);
        connect(s, &AppState::presenceChanged, this, &ChatViewState::peerPresenceChanged);
        // The id is compared only outside the hall: for "global" the type alone decides, whatever
        // id the signal carries.
        connect(s, &AppState::historyChanged, this, [this](const QString& type, const QString& id) {
            if (type == m_roomType && (type == QLatin1String("global") || id == m_roomId))
                Q_EMIT historyChanged();
        });
        // A hello brings the features: whether older messages may be fetched at all.
        connect(s, &AppState::linkChanged, this, &ChatViewState::historyChanged);
    }
    // These values can differ between two stores without either one signalling, so they are
    // announced unconditionally. The two update methods below compare with their cached value and
    // signal only a real change.
    Q_EMIT announcementBarChanged();
    Q_EMIT historyChanged();
    Q_EMIT peerPresenceChanged();
    updateStranger();
    updateApplicationCount();
    restoreDraft();
}

QString ChatViewState::peerPresence() const
{
    if (m_roomType != QLatin1String("dm") || m_roomId.isEmpty() || !store())
        return QString();
    return peerOnline() ? QStringLiteral("在线") : QStringLiteral("离线");
}

bool ChatViewState::peerOnline() const
{
    return m_roomType == QLatin1String("dm") && store() && store()->isOnline(m_roomId);
}

void ChatViewState::setRoomType(const QString& type)
{
    // Setting the same type again must do nothing: going on would scroll the list to its end and
    // put the stored draft into the input again.
    if (type == m_roomType)
        return;
    // Emitted while the type, id and model still describe the old room, which is the last moment
    // the view can read them.
    Q_EMIT roomAboutToChange();
    m_roomType = type;
    // While this is set, onAboutToReset and onReset return at once and inserted rows are not taken
    // for older history, so the new room is not handled as a change within the old one.
    m_changingRoom = true;
    m_model->setRoomType(type);
    m_changingRoom = false;
    // A room opens at its newest message.
    setUnseen(0);
    Q_EMIT endRequested(false);
    Q_EMIT roomChanged();
    Q_EMIT announcementBarChanged();
    Q_EMIT historyChanged();
    updateStranger();
    updateApplicationCount();
    // Comes last, once the room's properties are announced. Type and id are set separately, so
    // going from dm/a to group/g by way of the type also restores a draft for group/a before the
    // id arrives.
    restoreDraft();
}

// Runs the same sequence as setRoomType, but leaves out announcementBarChanged because the bar
// depends on the room's type and not on its id.
void ChatViewState::setRoomId(const QString& id)
{
    if (id == m_roomId)
        return;
    Q_EMIT roomAboutToChange();
    m_roomId = id;
    m_changingRoom = true;
    m_model->setRoomId(id);
    m_changingRoom = false;
    setUnseen(0);
    Q_EMIT endRequested(false);
    Q_EMIT roomChanged();
    Q_EMIT historyChanged();
    updateStranger();
    updateApplicationCount();
    restoreDraft();
}

void ChatViewState::setAtEnd(bool atEnd)
{
    if (atEnd == m_atEnd)
        return;
    m_atEnd = atEnd;
    // Cleared before atEndChanged, so a listener that reads the count there already sees zero.
    if (atEnd)
        setUnseen(0);
    Q_EMIT atEndChanged();
}

QString ChatViewState::unseenText() const
{
    return m_unseen > 0 ? QStringLiteral("%1 条新消息").arg(m_unseen) : QString();
}

void ChatViewState::setUnseen(int count)
{
    if (count == m_unseen)
        return;
    m_unseen = count;
    Q_EMIT unseenChanged();
}

// Both ends are included, and a range with first above last gives 0. Rows without a message are
// skipped.
int ChatViewState::othersIn(int first, int last) const
{
    int n = 0;
    for (int row = first; row <= last; ++row) {
        const ChatMessagePtr m = m_model->messageAt(row);
        if (m && !m->isMine)
            ++n;
    }
    return n;
}

void ChatViewState::onRowsAboutToBeInserted(int first)
{
    // Rows above rows already shown: older messages. The view keeps the row the user looks at.
    m_prepending = first == 0 && m_model->count() > 0 && !m_changingRoom;
    if (!m_prepending)
        return;
    // An old place must not survive: if no view answers the signal below, the id stays empty and
    // onRowsInserted requests nothing.
    m_placeId.clear();
    m_placeOffset = 0;
    Q_EMIT placeAboutToChange();
}

void ChatViewState::onRowsInserted(int first, int last)
{
    // The flag is taken and cleared in one step, so it covers exactly one insertion. If row 4 was
    // at the top and 50 rows came in above it, its id is now found at row 54, and the view is sent
    // there with the old offset.
    if (std::exchange(m_prepending, false)) {
        const ConversationPtr& conversation = m_model->conversation();
        const int row = conversation && !m_placeId.isEmpty() ? conversation->rowOfId(m_placeId) : -1;
        if (row >= 0)
            Q_EMIT placeRequested(row, m_placeOffset);
        return;
    }
    // A local copy in the middle is not news.
    if (last != m_model->count() - 1)
        return;
    // An own message that arrives while the user has scrolled up adds nothing to the count and
    // does not move the list, since othersIn skips it.
    if (m_atEnd)
        Q_EMIT endRequested(true);
    else
        setUnseen(m_unseen + othersIn(first, last));
}

void ChatViewState::onAboutToReset()
{
    if (m_changingRoom)
        return;
    // Copied because the view may call setAtEnd while the rows are being replaced, and onReset has
    // to decide by the state before that.
    m_atEndBeforeReset = m_atEnd;
    m_placeId.clear();
    m_placeOffset = 0;
    const ChatMessagePtr last = m_model->messageAt(m_model->count() - 1);
    m_lastIdBeforeReset = last ? last->id : QString();
    if (!m_atEnd)
        Q_EMIT placeAboutToChange();
}

// A row without a message stores an empty id, which the later lookups treat as no place to return
// to.
void ChatViewState::rememberPlace(int topRow, qreal offset)
{
    const ChatMessagePtr m = m_model->messageAt(topRow);
    m_placeId = m ? m->id : QString();
    m_placeOffset = offset;
}

void ChatViewState::onReset()
{
    if (m_changingRoom)
        return;
    const ConversationPtr& conversation = m_model->conversation();
    const auto rowOf
        = [&](const QString& id) { return conversation && !id.isEmpty() ? conversation->rowOfId(id) : -1; };
    const int placeRow = rowOf(m_placeId);
    if (m_atEndBeforeReset || placeRow < 0) {
        // Nothing to keep (or the kept message is gone): the newest message, as on opening.
        setUnseen(0);
        // Set directly rather than through setAtEnd, so atEndChanged goes out even when the flag
        // was already true.
        m_atEnd = true;
        Q_EMIT atEndChanged();
        Q_EMIT endRequested(false);
        return;
    }
    // What came after the newest message seen before is news; when that one is gone, nothing is
    // counted rather than everything.
    const int lastRow = rowOf(m_lastIdBeforeReset);
    // If the newest message known before is now at row 9 of 12, rows 10 and 11 are searched for
    // messages from others, and those are added to what was already unseen.
    if (lastRow >= 0 && lastRow + 1 < m_model->count())
        setUnseen(m_unseen + othersIn(lastRow + 1, m_model->count() - 1));
    Q_EMIT placeRequested(placeRow, m_placeOffset);
}

bool ChatViewState::loadingOlder() const
{
    return store() && store()->loadingOlder(m_roomType, m_roomId);
}

bool ChatViewState::hasOlder() const
{
    return store() && !m_roomType.isEmpty() && store()->hasOlder(m_roomType, m_roomId);
}

bool ChatViewState::loadOlder()
{
    return store() && !m_roomType.isEmpty() && store()->loadOlder(m_roomType, m_roomId);
}

// Only a group whose stored record has isOwner set gets a number. Other rooms, and groups owned by
// someone else, fall to 0, which also clears a number left from the room before.
void ChatViewState::updateApplicationCount()
{
    int n = 0;
    if (store() && m_roomType == QLatin1String("group")) {
        const QVariantMap group = store()->groupInfo(m_roomId);
        if (group.value(QStringLiteral("isOwner")).toBool())
            n = store()->applicationCount(m_roomId);
    }
    if (n == m_applicationCount)
        return;
    m_applicationCount = n;
    Q_EMIT applicationCountChanged();
}

bool ChatViewState::announcementBarShown() const
{
    if (!store() || m_roomType != QLatin1String("global"))
        return false;
    const QString text = store()->announcement();
    // Dismissal is remembered by text. After "A" is dismissed, "B" shows the bar again, but a
    // return to "A" hides it, as long as "B" was not dismissed in between.
    return !text.isEmpty() && text != m_dismissedAnnouncement;
}

void ChatViewState::dismissAnnouncement()
{
    if (!store())
        return;
    m_dismissedAnnouncement = store()->announcement();
    Q_EMIT announcementBarChanged();
}

// A new title does not mean a new room: the scroll position, unseen count and draft stay as they
// are.
void ChatViewState::setRoomTitle(const QString& title)
{
    if (title == m_roomTitle)
        return;
    m_roomTitle = title;
    Q_EMIT roomChanged();
}

void ChatViewState::updateStranger()
{
    const bool stranger = store() && m_roomType == QLatin1String("dm") && store()->isStranger(m_roomId);
    if (stranger == m_stranger)
        return;
    m_stranger = stranger;
    Q_EMIT strangerChanged();
}

bool ChatViewState::addFriend()
{
    // The store is not checked here because updateStranger sets m_stranger only when there is one,
    // and storeSet runs it again for a new store.
    return m_stranger && store()->sendFriendRequest(m_roomTitle);
}

QString ChatViewState::baseUrl() const
{
    return store() ? store()->baseUrl() : QString();
}

QString ChatViewState::formatTime(qint64 msecsSinceEpoch)
{
    // Built by hand: a format string would follow the locale's digits.
    const QTime t = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime).time();
    return QStringLiteral("%1:%2").arg(t.hour(), 2, 10, QLatin1Char('0')).arg(t.minute(), 2, 10, QLatin1Char('0'));
}

// Goes by calendar day, not by elapsed hours: 23:59 seen two minutes later at 00:01 is already "昨天
// 23:59". Yesterday is tested before the year, so on 1 January the day before still reads "昨天" and
// not a full date.
QString ChatViewState::formatTimeLabel(qint64 msecsSinceEpoch, qint64 nowMsecsSinceEpoch)
{
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime);
    const QDate day = at.date();
    const QDate today = QDateTime::fromMSecsSinceEpoch(nowMsecsSinceEpoch, Qt::LocalTime).date();
    const QString time = formatTime(msecsSinceEpoch);
    if (day == today)
        return time;
    if (day == today.addDays(-1))
        return QStringLiteral("昨天 ") + time;
    const QString monthDay = QStringLiteral("%1月%2日 ").arg(day.month()).arg(day.day());
    if (day.year() == today.year())
        return monthDay + time;
    return QStringLiteral("%1年").arg(day.year()) + monthDay + time;
}

QString ChatViewState::timeLabel(qint64 msecsSinceEpoch) const
{
    return formatTimeLabel(msecsSinceEpoch, QDateTime::currentMSecsSinceEpoch());
}

QString ChatViewState::recallLine(bool isMine, const QString& displayName) const
{
    return ConversationModel::recallNotice(isMine, displayName);
}

QString ChatViewState::keyAction(int key, int modifiers, bool composing) const
{
    if (composing || (key != Qt::Key_Return && key != Qt::Key_Enter))
        return QString();
    // The keypad's Enter carries a modifier of its own.
    const auto mods = Qt::KeyboardModifiers(modifiers) & ~Qt::KeypadModifier;
    if (mods == Qt::NoModifier)
        return QStringLiteral("send");
    // The comparison is exact, so Ctrl+Shift+Enter matches neither modifier and is left to the
    // field.
    if (mods == Qt::ShiftModifier || mods == Qt::ControlModifier)
        return QStringLiteral("newline");
    return QString();
}

void ChatViewState::keepDraft(const QString& text, int caret)
{
    // While a draft is being handed over, the field may report its new text with a caret not yet
    // placed; storing that would overwrite the caret being restored.
    if (m_restoringDraft || !store() || m_roomType.isEmpty())
        return;
    store()->setDraft(m_roomType, m_roomId, text, caret);
}

QString ChatViewState::draftText() const
{
    return store() && !m_roomType.isEmpty() ? store()->draftText(m_roomType, m_roomId) : QString();
}

int ChatViewState::draftCaret() const
{
    return store() && !m_roomType.isEmpty() ? store()->draftCaret(m_roomType, m_roomId) : 0;
}

void ChatViewState::restoreDraft()
{
    // The draft of the room before was kept as it was typed.
    m_restoringDraft = true;
    // Both values are read before the signal goes out. The flag is up only during the emission, so
    // the receiver has to fill the input directly, not through a queued connection.
    Q_EMIT draftRestored(draftText(), draftCaret());
    m_restoringDraft = false;
}

// Only the ends are trimmed; spaces and line breaks inside the text stay. The counter and the
// limit check measure this same result, so white space around the text never counts against the
// limit.
std::optional<QString> ChatViewState::textToSend(const QString& typed)
{
    QString text = typed.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

QStringList ChatViewState::imageUrls(const QVariant& value) const
{
    const QStringList refs = value.toStringList();
    QStringList out;
    out.reserve(refs.size());
    const QString base = baseUrl();
    for (const QString& r : refs)
        out.append(AvatarRules::pictureUrl(base, r));
    return out;
}

namespace {
int characters(const QString& typed)
{
    const auto text = ChatViewState::textToSend(typed);
    return text ? Limits::length(*text) : 0;
}
}  // namespace

// The raw size is only a first filter. 1,000 emoji of two UTF-16 units each pass it with 2,000
// units, but count as 1,000 characters and show nothing; 1,950 of them show "1950/2000".
QString ChatViewState::counterText(const QString& typed) const
{
    // Cheap while typing short texts: code points are never more than UTF-16 units.
    const int n = typed.size() < Limits::kCounterFromChars ? 0 : characters(typed);
    if (n < Limits::kCounterFromChars)
        return QString();
    return QStringLiteral("%1/%2").arg(n).arg(Limits::kMessageChars);
}

bool ChatViewState::overLimit(const QString& typed) const
{
    // The size test comes first to avoid counting on each keystroke; it cannot decide alone, as
    // 1,500 two-unit emoji have size 3,000 yet are within the limit.
    return typed.size() > Limits::kMessageChars && characters(typed) > Limits::kMessageChars;
}

bool ChatViewState::send(const QString& typed)
{
    const auto text = textToSend(typed);
    if (!text || !store())
        return false;
    if (overLimit(*text)) {
        store()->showToast(QStringLiteral("消息不能超过%1个字符").arg(Limits::kMessageChars));
        return false;
    }
    return store()->sendMessage(*text);
}

QStringList ChatViewState::menuActions(bool isMine, const QString& delivery, bool recalled) const
{
    if (recalled)
        return {};
    QStringList actions{QStringLiteral("copy")};
    if (!isMine)
        return actions;
    // Any other delivery state, such as a message still on its way, leaves "copy" as the only
    // entry.
    if (delivery == QLatin1String("sent"))
        actions << QStringLiteral("recall");
    else if (delivery == QLatin1String("failed"))
        actions << QStringLiteral("retry") << QStringLiteral("delete");
    return actions;
}

QPointF ChatViewState::menuPosition(qreal x, qreal y, qreal menuWidth, qreal menuHeight, qreal windowWidth,
                                    qreal windowHeight) const
{
    // Works on one axis at a time. In a window 800 wide, a menu of 200 opened at 750 would end at
    // 950, so it flips to start at 550. In one 300 wide, opened at 150, flipping gives -50, which
    // is raised to 0. The upper bound matters when the pointer lies beyond the window's edge.
    const auto place = [](qreal at, qreal size, qreal room) {
        const qreal start = at + size <= room ? at : at - size;
        return std::max<qreal>(0, std::min(start, room - size));
    };
    return {place(x, menuWidth, windowWidth), place(y, menuHeight, windowHeight)};
}

bool ChatViewState::retry(const QString& messageId)
{
    return store() && store()->retryMessage(messageId);
}

bool ChatViewState::discard(const QString& messageId)
{
    return store() && store()->discardMessage(messageId);
}

void ChatViewState::copy(const QString& text) const
{
    // Tests may run without a GUI application, which has no clipboard.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

bool ChatViewState::recall(const QString& messageId, bool isMine)
{
    if (!isMine || !store())
        return false;
    return store()->recallMessage(messageId);
}

bool ChatViewState::openSender(const QString& from, const QString& displayName, bool isMine)
{
    if (isMine || !store())
        return false;
    // The sender's id serves as the room id of the direct conversation, and the display name
    // becomes its title.
    store()->openRoom(QStringLiteral("dm"), from, displayName);
    return true;
}

QVariantMap ChatViewState::groupForSettings() const
{
    if (store()) {
        QVariantMap stored = store()->groupInfo(m_roomId);
        if (!stored.isEmpty())
            return stored;
    }
    // Not in the store (yet): what the header knows.
    ChatGroup shown;
    shown.id = m_roomId;
    shown.name = m_roomTitle;
    return shown.toVariantMap({});
}
