#pragma once
// The chat pane's own rules, kept out of QML so tests can drive them: which messages it shows,
// how time labels, recall notices and image addresses are written, who a bubble's sender is, what
// the keys of the input do, each room's draft, and what sending, recalling, tapping a sender's
// name and the group settings button do. The pane's QML only binds to this and forwards input.

#include "store_view_state.h"

#include <QObject>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtGlobal>
#include <QtQml/qqmlregistration.h>
#include <optional>

class AppState;
struct ChatMessage;
class ConversationModel;
Q_MOC_INCLUDE("app_state.h")
Q_MOC_INCLUDE("list_models.h")

class ChatViewState : public StoreViewState {
    Q_OBJECT
    QML_ELEMENT
    // The room shown. The pane keeps one state for every room it shows.
    Q_PROPERTY(QString roomType READ roomType WRITE setRoomType NOTIFY roomChanged)
    Q_PROPERTY(QString roomId READ roomId WRITE setRoomId NOTIFY roomChanged)
    Q_PROPERTY(QString roomTitle READ roomTitle WRITE setRoomTitle NOTIFY roomChanged)
    // The room's messages, oldest first; changes arrive as exact inserts and removals.
    Q_PROPERTY(ConversationModel* messages READ conversationModel CONSTANT)
    // The server base URL that completes image paths ("" without a store).
    Q_PROPERTY(QString baseUrl READ baseUrl NOTIFY storeChanged)
    // Whether the list shows its newest message; the view tells. While it does, arriving messages
    // are followed; otherwise they are counted as unseen.
    Q_PROPERTY(bool atEnd READ atEnd WRITE setAtEnd NOTIFY atEndChanged)
    // Messages from others that arrived below the view since it left the end.
    Q_PROPERTY(int unseenCount READ unseenCount NOTIFY unseenChanged)
    Q_PROPERTY(QString unseenText READ unseenText NOTIFY unseenChanged)
    // The announcement bar of the hall: shown until the user dismisses this very text.
    Q_PROPERTY(bool announcementBarShown READ announcementBarShown NOTIFY announcementBarChanged)
    // Older messages of the room are being fetched (the spinner at the top of the list).
    Q_PROPERTY(bool loadingOlder READ loadingOlder NOTIFY historyChanged)
    // The server may have older messages of this room: reaching the top of the list fetches them.
    Q_PROPERTY(bool hasOlder READ hasOlder NOTIFY historyChanged)
    // An owner's group with join applications waiting: their number on the settings button.
    Q_PROPERTY(int applicationCount READ applicationCount NOTIFY applicationCountChanged)
    // A direct conversation with someone who is not a friend: the header offers 加好友.
    Q_PROPERTY(bool stranger READ stranger NOTIFY strangerChanged)
    // A direct conversation's header: whether the peer is online, "在线" or "离线" ("" elsewhere).
    Q_PROPERTY(QString peerPresence READ peerPresence NOTIFY peerPresenceChanged)
    Q_PROPERTY(bool peerOnline READ peerOnline NOTIFY peerPresenceChanged)

public:
    explicit ChatViewState(QObject* parent = nullptr);
    ~ChatViewState() override;

    QString roomType() const { return m_roomType; }
    void setRoomType(const QString& type);
    QString roomId() const { return m_roomId; }
    void setRoomId(const QString& id);
    QString roomTitle() const { return m_roomTitle; }
    void setRoomTitle(const QString& title);
    ConversationModel* conversationModel() const { return m_model; }
    QString baseUrl() const;
    bool atEnd() const { return m_atEnd; }
    void setAtEnd(bool atEnd);
    int unseenCount() const { return m_unseen; }
    QString unseenText() const;
    bool announcementBarShown() const;

    // The view, asked by placeAboutToChange, names the row at the top of the list and how far the
    // list is scrolled past that row's top.
    Q_INVOKABLE void rememberPlace(int topRow, qreal offset);
    // Hides the announcement bar until another announcement arrives.
    Q_INVOKABLE void dismissAnnouncement();
    bool stranger() const { return m_stranger; }
    QString peerPresence() const;
    bool peerOnline() const;
    bool loadingOlder() const;
    bool hasOlder() const;
    int applicationCount() const { return m_applicationCount; }
    // The view reached the top of the list: the page before its oldest message is fetched (older
    // rows come in above, and the view is asked to keep its place). True when a request went out.
    Q_INVOKABLE bool loadOlder();

    // Hour and minute of a time in ms since the epoch, in local time: "09:05", "23:40".
    static QString formatTime(qint64 msecsSinceEpoch);
    // The label above a moment of the conversation, in local time, by how long ago it was:
    // "09:05" today, "昨天 09:05", "3月5日 09:05" this year, "2024年3月5日 09:05" before.
    static QString formatTimeLabel(qint64 msecsSinceEpoch, qint64 nowMsecsSinceEpoch);
    Q_INVOKABLE QString timeLabel(qint64 msecsSinceEpoch) const;
    // The line a recalled message leaves in its place.
    Q_INVOKABLE QString recallLine(bool isMine, const QString& displayName) const;
    // What a key pressed in the input does: "send" (Enter), "newline" (Shift+Enter, Ctrl+Enter)
    // or "" (the field's own handling; also while an input method is composing).
    Q_INVOKABLE QString keyAction(int key, int modifiers, bool composing) const;

    // The room's draft: what the input held when the room was left, and its caret. The view
    // tells every change (text or caret); after a change of room it is given the new room's draft
    // through draftRestored.
    Q_INVOKABLE void keepDraft(const QString& text, int caret);
    Q_INVOKABLE QString draftText() const;
    Q_INVOKABLE int draftCaret() const;
    // The trimmed text to send, or nothing when only white space was typed.
    static std::optional<QString> textToSend(const QString& typed);

    Q_INVOKABLE QString fmtTime(qint64 msecsSinceEpoch) const { return formatTime(msecsSinceEpoch); }
    // The picture addresses of a message, by the avatars' rule (AvatarRules::pictureUrl). Takes a
    // variant: a delegate may ask before its message's roles have been set.
    Q_INVOKABLE QStringList imageUrls(const QVariant& refs) const;

    // The input's length counter: "" while the text to send is under 1,900 code points, else
    // "<n>/2000"; and whether it is over the server's limit (the field shows it in red). Both
    // numbers are text_limits.h's.
    Q_INVOKABLE QString counterText(const QString& typed) const;
    Q_INVOKABLE bool overLimit(const QString& typed) const;
    // Sends the typed text; true when the store took it as a message (sent at once or waiting
    // its turn) and the field may be emptied. Only white space, or over the limit, returns false,
    // so what was typed is not lost (over the limit a toast says why).
    Q_INVOKABLE bool send(const QString& typed);
    // Recalls an own message; another's message is never recalled. True when a recall was asked.
    Q_INVOKABLE bool recall(const QString& messageId, bool isMine);
    // What a bubble's menu offers, in order: "copy" always; for one's own messages "recall" once
    // the server has it, "retry" and "delete" when it failed. Nothing for a recalled message.
    Q_INVOKABLE QStringList menuActions(bool isMine, const QString& delivery, bool recalled = false) const;
    // Where a menu of this size opens for a pointer at (x, y), all in window coordinates: its
    // corner at the pointer, to the right and below when there is room, else to the left or
    // above, and always inside the window (a window smaller than the menu shows its top left).
    Q_INVOKABLE QPointF menuPosition(qreal x, qreal y, qreal menuWidth, qreal menuHeight, qreal windowWidth,
                                     qreal windowHeight) const;
    // A failed message: sent again, or dropped from this device.
    Q_INVOKABLE bool retry(const QString& messageId);
    Q_INVOKABLE bool discard(const QString& messageId);
    // Puts a message's text on the clipboard.
    Q_INVOKABLE void copy(const QString& text) const;
    // The header's 加好友: a friend request to the stranger of this room, by the room's title.
    Q_INVOKABLE bool addFriend();
    // Opens the direct conversation with another sender; true when it did.
    Q_INVOKABLE bool openSender(const QString& from, const QString& displayName, bool isMine);
    // The group record the settings page is opened for: the stored group of this room, else a
    // placeholder with the room's id and title, no owner and no members.
    Q_INVOKABLE QVariantMap groupForSettings() const;

Q_SIGNALS:
    // Around every change of the shown room: the view keeps its scroll position across it.
    void roomAboutToChange();
    void roomChanged();
    void atEndChanged();
    void unseenChanged();
    void announcementBarChanged();
    // The view shows the newest message: at once (a room opened, the list replaced while at the
    // end) or scrolling there (a message arrived while at the end).
    void endRequested(bool animated);
    // The rows are about to be replaced (a hello): the view calls rememberPlace now.
    void placeAboutToChange();
    // After the replacement: the remembered row is now `row`; the view scrolls it back.
    void placeRequested(int row, qreal offset);
    // The room changed: the input shows this draft with its caret.
    void draftRestored(const QString& text, int caret);
    void strangerChanged();
    void historyChanged();
    void applicationCountChanged();
    void peerPresenceChanged();

protected:
    void storeSet(AppState* previous) override;

private:
    void onRowsInserted(int first, int last);
    void onAboutToReset();
    void onReset();
    void setUnseen(int count);
    // Messages from others in rows first..last.
    int othersIn(int first, int last) const;

    QString m_roomType;
    QString m_roomId;
    QString m_roomTitle;
    ConversationModel* m_model;
    bool m_atEnd = true;
    int m_unseen = 0;
    bool m_changingRoom = false;
    // Taken before a replacement: the place and the newest message then.
    bool m_atEndBeforeReset = true;
    QString m_placeId;
    qreal m_placeOffset = 0;
    QString m_lastIdBeforeReset;
    QString m_dismissedAnnouncement;
    bool m_stranger = false;

    void updateStranger();
    void updateApplicationCount();
    void onRowsAboutToBeInserted(int first);
    void restoreDraft();
    // The view is being given a draft: what it reports meanwhile is that draft.
    bool m_restoringDraft = false;
    // Older rows are coming in above the shown ones.
    bool m_prepending = false;
    int m_applicationCount = 0;
};
