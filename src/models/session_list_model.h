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
        ApplicationsRole,  // join applications waiting for this owner's group
    };
    Q_ENUM(Role)

    explicit SessionListModel(AppState* state, QObject* parent = nullptr);

    int count() const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // `_lastMsg`: the preview text of a conversation.
    static QString previewOf(const ChatMessagePtr& last);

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
    void onApplicationsChanged();

    AppState* m_state;
    std::optional<Room> m_selected;  // the room shown as selected
    QHash<QString, int> m_applications;  // group id -> waiting applications, as last shown
};
