#pragma once
// Roles: see list_models.h.

#include "conversation.h"
#include "notified_list_model.h"

#include <QPointer>

class ConversationModel : public NotifiedListModel, private ConversationObserver {
    Q_OBJECT
    Q_PROPERTY(AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged)
    Q_PROPERTY(QString roomType READ roomType WRITE setRoomType NOTIFY roomChanged)
    Q_PROPERTY(QString roomId READ roomId WRITE setRoomId NOTIFY roomChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        MessageIdRole = Qt::UserRole + 1,
        FromRole,
        DisplayNameRole,
        FromAvatarRole,
        FromRoleRole,
        ContentRole,
        ImagesRole,
        TimeRole,
        IsMineRole,
        IsBotRole,
        IsLocalRole,
        UnsentRole,
        // "sending" (a local copy on its way), "sent" (the server's copy) or "failed".
        DeliveryRole,
        FailureRole,  // why a failed message failed ("" otherwise)
        // The message continues the run of the row above (see `continues`): its bubble leaves out
        // the avatar and the name.
        ContinuedRole,
        // Recalled while shown: the row is a one-line notice (see recallNotice).
        RecalledRole,
        // A time label stands above the row: the first row, or kTimeGapMs or more after the row above.
        TimeShownRole,
    };
    Q_ENUM(Role)

    explicit ConversationModel(QObject* parent = nullptr);
    ConversationModel(AppState* state, const QString& roomType, const QString& roomId, QObject* parent = nullptr);
    ~ConversationModel() override;

    AppState* appState() const { return m_state; }
    void setAppState(AppState* state);
    QString roomType() const { return m_roomType; }
    void setRoomType(const QString& type);
    QString roomId() const { return m_roomId; }
    void setRoomId(const QString& id);
    int count() const override;
    // The message shown in `row`, or null.
    ChatMessagePtr messageAt(int row) const;
    // Whether `message` continues the run of `previous`: same sender, at most three minutes later,
    // neither of them recalled.
    static bool continues(const ChatMessage* previous, const ChatMessage* message);
    static constexpr qint64 kTimeGapMs = 5 * 60 * 1000;
    // Whether a time label stands above `message` (`previous` null: it is the first row).
    static bool timeShown(const ChatMessage* previous, const ChatMessage* message);
    // The line a recalled message leaves: "你撤回了一条消息" for one's own, "<name> 撤回了一条消息" else.
    static QString recallNotice(bool isMine, const QString& senderName);
    const ConversationPtr& conversation() const { return m_conversation; }

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void appStateChanged();
    void roomChanged();
    void countChanged();

private:
    void relink();
    // The conversation's changes, told directly (see ConversationObserver).
    void aboutToInsert(int first, int last) override;
    void inserted() override;
    void aboutToRemove(int first, int last) override;
    void removed() override;
    void aboutToReset() override;
    void reset() override;
    void rowsChanged(int first, int last) override;
    // The row below a change may start or stop continuing the run above it.
    void neighbourChanged(int row);

    QPointer<AppState> m_state;
    QString m_roomType;
    QString m_roomId;
    ConversationPtr m_conversation;
    int m_changingFirst = -1;  // first row of the insert or removal in progress
    int m_changingLast = -1;
    QMetaObject::Connection m_stateConnection;
    QMetaObject::Connection m_createdConnection;
};
