/*
 * Keeps the state of a chat pane: which room is open, whether a direct chat is with a stranger,
 * and the rules for sending a message and for its menu. The store and room setters hand their
 * value to the ConversationModel, signal the change and then recompute the stranger flag in one
 * shared function. Typed text goes through textToSend, so the counter, the limit check and send
 * judge the same trimmed text. Retry, discard, recall and opening a sender are forwarded to the
 * store, and do nothing but return false without one.
 */
#include "chat_view_state.h"

#include "app_state.h"
#include "avatar_rules.h"
#include "list_models.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QTime>

ChatViewState::ChatViewState(QObject* parent) : QObject(parent), m_model(new ConversationModel(this))
{ }

ChatViewState::~ChatViewState() = default;

AppState* ChatViewState::store() const
{
    return m_state.data();
}

void ChatViewState::setStore(AppState* s)
{
    if (s == m_state)
        return;
    // Without this, the old store's socialChanged would go on calling updateStranger after the
    // switch.
    if (m_state)
        disconnect(m_state, nullptr, this, nullptr);
    m_state = s;
    m_model->setAppState(s);
    if (s)
        connect(s, &AppState::socialChanged, this, &ChatViewState::updateStranger);
    Q_EMIT storeChanged();
    updateStranger();
}

void ChatViewState::setRoomType(const QString& type)
{
    if (type == m_roomType)
        return;
    // Goes out while the fields and the model still hold the old room; roomChanged follows once
    // both hold the new one. Changing type and id together gives two such pairs, with a
    // half-changed room in between.
    Q_EMIT roomAboutToChange();
    m_roomType = type;
    m_model->setRoomType(type);
    Q_EMIT roomChanged();
    updateStranger();
}

void ChatViewState::setRoomId(const QString& id)
{
    if (id == m_roomId)
        return;
    Q_EMIT roomAboutToChange();
    m_roomId = id;
    m_model->setRoomId(id);
    Q_EMIT roomChanged();
    updateStranger();
}

void ChatViewState::setRoomTitle(const QString& title)
{
    if (title == m_roomTitle)
        return;
    m_roomTitle = title;
    // A title does not select messages, so the model is not told and roomAboutToChange is not
    // sent.
    Q_EMIT roomChanged();
}

void ChatViewState::updateStranger()
{
    // Only a "dm" room can be with a stranger, and without a store the flag is false. Comparing
    // with the old value keeps an unrelated socialChanged from signalling.
    const bool stranger = m_state && m_roomType == QLatin1String("dm") && m_state->isStranger(m_roomId);
    if (stranger == m_stranger)
        return;
    m_stranger = stranger;
    Q_EMIT strangerChanged();
}

bool ChatViewState::addFriend()
{
    // The request goes out for the room's title, not its id, since sendFriendRequest takes a name.
    return m_stranger && m_state->sendFriendRequest(m_roomTitle);
}

QString ChatViewState::baseUrl() const
{
    return m_state ? m_state->baseUrl() : QString();
}

QString ChatViewState::formatTime(qint64 msecsSinceEpoch)
{
    // Built by hand: a format string would follow the locale's digits.
    const QTime t = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime).time();
    // Both parts are padded to two digits in base 10, so hour 9 and minute 5 give "09:05".
    return QStringLiteral("%1:%2").arg(t.hour(), 2, 10, QLatin1Char('0')).arg(t.minute(), 2, 10, QLatin1Char('0'));
}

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
    // One entry per reference, in order, so positions in the result match those in the list given.
    for (const QString& r : refs)
        out.append(AvatarRules::pictureUrl(base, r));
    return out;
}

namespace {
// Below this many characters the counter text is empty.
constexpr int kCounterFrom = 1900;

int characters(const QString& typed)
{
    // toUcs4 gives code points, so an emoji stored as a surrogate pair counts once, where
    // QString::size() counts two.
    const auto text = ChatViewState::textToSend(typed);
    return text ? int(text->toUcs4().size()) : 0;
}
}  // namespace

QString ChatViewState::counterText(const QString& typed) const
{
    // A text never has more code points than UTF-16 units, so fewer than 1900 units settles the
    // matter without converting. 1000 surrogate-pair emoji have 2000 units but count as 1000, so
    // they still show no counter.
    const int n = typed.size() < kCounterFrom ? 0 : characters(typed);  // cheap while typing short texts
    if (n < kCounterFrom)
        return QString();
    return QStringLiteral("%1/%2").arg(n).arg(AppState::kMaxMessageChars);
}

bool ChatViewState::overLimit(const QString& typed) const
{
    // The raw size is tested first for the same reason: only a text longer than the limit in
    // UTF-16 units is converted and counted.
    return typed.size() > AppState::kMaxMessageChars && characters(typed) > AppState::kMaxMessageChars;
}

bool ChatViewState::send(const QString& typed)
{
    const auto text = textToSend(typed);
    if (!text || !m_state)
        return false;
    if (overLimit(*text)) {
        m_state->showToast(QStringLiteral("消息不能超过%1个字符").arg(AppState::kMaxMessageChars));
        return false;
    }
    return m_state->sendMessage(*text);
}

QStringList ChatViewState::menuActions(bool isMine, const QString& delivery) const
{
    QStringList actions{QStringLiteral("copy")};
    if (!isMine)
        return actions;
    // Any other delivery value leaves just "copy".
    if (delivery == QLatin1String("sent"))
        actions << QStringLiteral("recall");
    else if (delivery == QLatin1String("failed"))
        actions << QStringLiteral("retry") << QStringLiteral("delete");
    return actions;
}

bool ChatViewState::retry(const QString& messageId)
{
    return m_state && m_state->retryMessage(messageId);
}

bool ChatViewState::discard(const QString& messageId)
{
    return m_state && m_state->discardMessage(messageId);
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
    if (!isMine || !m_state)
        return false;
    return m_state->recallMessage(messageId);
}

bool ChatViewState::openSender(const QString& from, const QString& displayName, bool isMine)
{
    if (isMine || !m_state)
        return false;
    m_state->openRoom(QStringLiteral("dm"), from, displayName);
    return true;
}

QVariantMap ChatViewState::groupForSettings() const
{
    if (m_state) {
        QVariantMap stored = m_state->groupInfo(m_roomId);
        // An empty answer falls through to a placeholder made from the room's id and title. Its
        // empty owner makes GroupSettingsViewState::isOwner false.
        if (!stored.isEmpty())
            return stored;
    }
    return QVariantMap{
        {QStringLiteral("id"), m_roomId},
        {QStringLiteral("name"), m_roomTitle},
        {QStringLiteral("owner"), QString()},
        {QStringLiteral("avatar"), QString()},
        {QStringLiteral("members"), QStringList()},
        {QStringLiteral("memberNames"), QStringList()},
        {QStringLiteral("memberAvatars"), QStringList()},
        {QStringLiteral("isOwner"), false},
    };
}
