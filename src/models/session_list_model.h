#pragma once
// Roles: see list_models.h.

#include "notified_list_model.h"

class SessionListModel : public NotifiedListModel {
    Q_OBJECT
public:
    enum Role {
        KindRole = Qt::UserRole + 1,
        RoomIdRole,
        TitleRole,
        PreviewRole,
        AvatarRole,
        OnlineRole,
        SelectedRole,
        StrangerRole,  // a direct conversation with someone who is not a friend
        UnreadRole,
        MutedRole,
    };
    Q_ENUM(Role)

    explicit SessionListModel(AppState* state, QObject* parent = nullptr);

    int count() const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The preview of a conversation: its draft as "[草稿] " and the draft's first line when there is
    // one, else its last message's first line ("我: " before one's own).
    static QString previewOf(const ChatMessagePtr& last, const QString& draft = QString());
    // The first line of a text that holds something, trimmed.
    static QString firstLine(const QString& text);

private:
    int friendRow(int i) const { return 1 + i; }
    int groupRow(int j) const { return 1 + m_state->friends().size() + j; }
    int strangerRow(int k) const { return 1 + m_state->friends().size() + m_state->groups().size() + k; }
    // Rows whose entry stands for this room (none, one, or several when a group repeats).
    QList<int> rowsFor(const QString& type, const QString& id) const;
    void onMessagesChanged(const QString& type, const QString& key);
    void onSelectionChanged();
    void onPresenceFlipped(const QSet<QString>& ids);
    void onRoomUnreadChanged(const QString& type, const QString& roomId);
    void onDraftChanged(const QString& type, const QString& roomId);

    AppState* m_state;
    std::optional<Room> m_selected;  // the room shown as selected
};
