#include "chat_view_state.h"

#include "app_state.h"
#include "avatar_rules.h"
#include "list_models.h"

#include <QDateTime>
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
    m_state = s;
    m_model->setAppState(s);
    Q_EMIT storeChanged();
}

void ChatViewState::setRoomType(const QString& type)
{
    if (type == m_roomType)
        return;
    Q_EMIT roomAboutToChange();
    m_roomType = type;
    m_model->setRoomType(type);
    Q_EMIT roomChanged();
}

void ChatViewState::setRoomId(const QString& id)
{
    if (id == m_roomId)
        return;
    Q_EMIT roomAboutToChange();
    m_roomId = id;
    m_model->setRoomId(id);
    Q_EMIT roomChanged();
}

void ChatViewState::setRoomTitle(const QString& title)
{
    if (title == m_roomTitle)
        return;
    m_roomTitle = title;
    Q_EMIT roomChanged();
}

QString ChatViewState::baseUrl() const
{
    return m_state ? m_state->baseUrl() : QString();
}

QString ChatViewState::formatTime(qint64 msecsSinceEpoch)
{
    // Built by hand: a format string would follow the locale's digits.
    const QTime t = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime).time();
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
    for (const QString& r : refs)
        out.append(AvatarRules::pictureUrl(base, r));
    return out;
}

bool ChatViewState::send(const QString& typed)
{
    const auto text = textToSend(typed);
    if (!text || !m_state)
        return false;
    return m_state->sendMessage(*text);
}

bool ChatViewState::recall(const QString& messageId, bool isMine)
{
    if (!isMine || !m_state)
        return false;
    m_state->recallMessage(messageId);
    return true;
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
