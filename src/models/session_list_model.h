#pragma once
// Roles: see list_models.h.

#include "notified_list_model.h"

#include <QDateTime>
#include <QTimer>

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
        TimeRole,  // the newest message's time (ms), 0 when none
        TimeTextRole,  // that time as the row shows it (timeLabel)
        PinnedRole,
        ApplicationsRole,  // join applications waiting for this owner's group
    };
    Q_ENUM(Role)

    explicit SessionListModel(AppState* state, QObject* parent = nullptr);

    int count() const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // `_lastMsg`: the preview text of a conversation: its draft as "[草稿] " and the draft's first line
    // when there is one, else its last message's first line ("我: " before one's own, "sender: "
    // before someone else's when `sender` is not empty).
    static QString previewOf(const ChatMessagePtr& last, const QString& sender = QString(),
                             const QString& draft = QString());
    // The first line of a text that holds something, trimmed.
    static QString firstLine(const QString& text);
    // A row's time: "HH:mm" on the day of `now`, "昨天" the day before, "MM/dd" earlier (or later);
    // "" for an invalid time.
    static QString timeLabel(const QDateTime& when, const QDateTime& now);

    // The first row standing for this room ("global" | "dm" | "group" and its id), or -1.
    Q_INVOKABLE int rowOf(const QString& type, const QString& id) const;

private:
    enum class Source { Hall, Friend, Group, Stranger };
    // One row: the room and the record it is drawn from (kept so a replaced record is a change).
    struct Entry {
        Source source = Source::Hall;
        QString id;
        UserPtr user;
        ChatGroupPtr group;
        QString type() const;  // "global" | "dm" | "group"
        QString key() const;  // the room key ("global", "dm:<id>", "group:<id>")
        bool operator==(const Entry&) const = default;
    };

    // The rows in the order shown: the hall, then the pinned rooms, then the others, each part by
    // its newest message (newest first, of the same time the one that changed last; rooms without
    // messages last, in the store's order).
    QList<Entry> ordered() const;
    // The newest message time of a room (local copies included); min() when it has none.
    qint64 activityOf(const QString& type, const QString& id) const;
    // Brings the rows to ordered() with precise moves, inserts and removals (a replaced record is
    // a change of its row).
    void sync();
    // Rows whose entry stands for this room (none, one, or several when a group repeats).
    QList<int> rowsFor(const QString& type, const QString& id) const;
    void emitForRoom(const QString& type, const QString& id, const QList<int>& roles);
    void followSource(ListNotifier* notifier, Source source);
    void onMessagesChanged(const QString& type, const QString& key);
    void onSelectionChanged();
    void onPresenceFlipped(const QSet<QString>& ids);
    void onRoomUnreadChanged(const QString& type, const QString& roomId);
    void onApplicationsChanged();
    // Rearms the timer that turns "14:05" into "昨天" at midnight.
    void armDayTimer();
    void onDraftChanged(const QString& type, const QString& roomId);

    AppState* m_state;
    QList<Entry> m_rows;  // as shown
    int m_replacing = 0;  // keyed replacements of the store's lists under way
    QHash<QString, quint64> m_touched;  // room key -> when its messages last changed (a count)
    mutable QHash<QString, qint64> m_activity;  // room key -> activityOf, until its messages change
    quint64 m_touches = 0;
    std::optional<Room> m_selected;  // the room shown as selected
    QHash<QString, int> m_applications;  // group id -> waiting applications, as last shown
    QTimer m_dayTimer;
};
