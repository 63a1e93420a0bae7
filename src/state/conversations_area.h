#pragma once
// The conversations: the hall, direct conversations and groups with their messages; the outbox of
// messages typed and not yet echoed; older messages page by page; unread counts, read marks, muted
// rooms and the desktop notices of arriving messages. Navigation (which room is open, which tab)
// stays with the facade; this area asks the hub which room is being read.

#include "conversation.h"
#include "records.h"
#include "room_key.h"
#include "text_limits.h"
#include "ws_service.h"

#include <QHash>
#include <boost/json/object.hpp>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class Administration;
class LocalCache;
struct CachedState;
class GroupsArea;
class SocialArea;
class StateHub;

// Conversation lists by key (dmRoomKey for direct conversations, group id for groups).
using ConversationMap = QHash<QString, ConversationPtr>;

// What the conversations read of the session around them, beyond what every area shares.
class ConversationsHub {
public:
    virtual QString myId() const = 0;
    virtual QString myName() const = 0;
    // Commands may go out: the link is open and its hello arrived.
    virtual bool linkReady() const = 0;
    // Counts ended links: a time-out set for one link must not fail a message on the next.
    virtual quint64 linkEpoch() const = 0;
    // The open room as a key; nullopt when none is open.
    virtual std::optional<RoomKey> openRoomKey() const = 0;
    // The window is active: the open room on the messages page is being read.
    virtual bool windowActive() const = 0;
    virtual bool onMessagesPage() const = 0;
    virtual UserPtr userById(const QString& id) const = 0;

protected:
    ~ConversationsHub() = default;
};

class ConversationsArea : public QObject {
    Q_OBJECT
public:
    // The clock of sending (throttle, local copies), in microseconds since the Unix epoch.
    using Clock = std::function<qint64()>;
    // How many hall messages are kept beyond those loaded from history.
    static constexpr int kHallLimit = 500;
    // How many older messages one request asks for.
    static constexpr int kHistoryPage = 50;

    ConversationsArea(StateHub& hub, ConversationsHub& session, SocialArea& social, const GroupsArea& groups,
                      Administration& admin, WsTiming timing, Clock clock, QObject* parent = nullptr);

    // Hands the link's message, recall, hall-clear, history and read-mark events to this area.
    void wire(WsService& ws);

    // ---- kept across runs ----
    // Where every change of the lists, the outbox and the read marks is written (null: nowhere).
    void setCache(LocalCache* cache);
    // What an earlier run left, before any hello: the lists, the outbox (unsent again, or failed
    // when older than the server's client-id window) and the counts from the read marks. Returns
    // the areas that changed.
    unsigned restore(const CachedState& cached);
    // The newest message held per room ({room key: {"time", "id"}}), for the next "auth"; empty
    // unless resuming is allowed.
    boost::json::object resumePoints();
    void setResumeAllowed(bool allowed) { m_resumeAllowed = allowed; }
    // How long the server keeps a client id against a second store: an outbox message older than
    // this is never sent again on its own.
    static constexpr qint64 kClientIdWindowMs = 24LL * 60 * 60 * 1000;

    // ---- lists ----
    const Conversation& globalMessages() const { return *m_globalMessages; }
    const ConversationMap& dmMessages() const { return m_dmMessages; }
    const ConversationMap& groupMessages() const { return m_groupMessages; }
    // The stored list of a room, or null.
    ConversationPtr conversationFor(const RoomKey& room) const;
    // The key of a room's list in its map ("" for the hall, the dmRoomKey, the group id).
    QString listKey(const RoomKey& room) const;

    // ---- sending ----
    // Commands that carry a message go on the wire at least this far apart (the server's rate
    // limit expects it); what is typed faster waits in the outbox, in typed order.
    static constexpr qint64 kSendSpacingMs = 600;
    // Returns whether the text was accepted (false: empty or too long): every accepted text
    // becomes its own message, sent at once or when the spacing allows. `room` nullopt: accepted
    // and dropped (a room of no known type is open). Sending clears the room's draft.
    bool send(const std::optional<RoomKey>& room, const QString& text);
    QList<ChatMessagePtr> outbox() const;
    int unsentCount() const;
    bool retry(const QString& localId);
    bool discard(const QString& localId);
    std::optional<qint64> lastSendAtUs() const { return m_lastSendAtUs; }
    // Marks an outbox message failed with this text; false when no such message.
    bool failOutgoing(const QString& localId, const QString& text);

    // ---- drafts: what is typed in a room and not sent, per room of this account ----
    // An empty text drops the draft. The caret is kept for this run only; the text goes to the
    // cache as it changes.
    void setDraft(const RoomKey& room, const QString& text, int caret);
    QString draftText(const RoomKey& room) const { return m_drafts.value(room).text; }
    // Where the caret was (the end of the text when unknown).
    int draftCaret(const RoomKey& room) const;
    // An earlier run's drafts ({room key: text}); a room typed in since keeps what was typed.
    void restoreDrafts(const QHash<QString, QString>& drafts);

    // ---- older messages ----
    bool loadOlder(const RoomKey& room);
    bool loadingOlder(const RoomKey& room) const;
    bool hasOlder(const RoomKey& room) const;

    // ---- unread, read marks, mutes ----
    int unreadCount(const RoomKey& room) const { return m_unread.value(room); }
    int totalUnread() const;
    bool isMuted(const RoomKey& room) const { return m_muted.contains(room); }
    void setMuted(const RoomKey& room, bool muted);
    // Pinned rooms lead the session list; kept per account on this computer, as mutes are. The
    // hall is never pinned: it always leads.
    bool isPinned(const RoomKey& room) const { return m_pinned.contains(room); }
    void setPinned(const RoomKey& room, bool pinned);
    // Read without opening it: the count goes and the read mark is sent, as reading it would; with
    // the link down the mark waits for the next hello. Returns the areas changed.
    unsigned markRead(const RoomKey& room);
    bool isReading(const RoomKey& room) const;
    // The room being read: its count goes and the read mark is sent; returns the areas changed.
    unsigned readOpenRoom();
    // A read mark's refusal (its client id): nothing the user did.
    static bool isReadRefusal(const QString& clientId);

    // ---- the session around them ----
    // The hello's conversations, then its read marks; `myIdChanged`: every list key may differ.
    unsigned applyHello(const HelloMessage& hello, bool myIdChanged);
    // After applyHello and the other areas: what still has to go out, in typed order, and the counts.
    unsigned afterHello(const HelloMessage& hello);
    // The link dropped: requests under way get no answer.
    void linkDropped();
    // A command of this area awaiting an answer was refused; returns the areas that changed.
    unsigned onRefused(const QString& key, const QString& text);
    // A group's list goes (the user is no longer in it).
    void dropGroup(const QString& gid);
    // What the end of a session clears; returns the areas.
    unsigned clear();

Q_SIGNALS:
    void conversationsChanged();
    void conversationCreated(const QString& type, const QString& key);
    void messagesChanged(const QString& type, const QString& key);
    void historyChanged(const QString& type, const QString& id);
    // The draft text of a room changed (type and id as openRoom takes them).
    void draftChanged(const QString& type, const QString& roomId);
    void roomUnreadChanged(const QString& type, const QString& roomId);
    void roomPinnedChanged(const QString& type, const QString& roomId);
    void desktopNotice(const QString& summary, const QString& body, const QString& target);

private:
    friend class AppStateTestAccess;  // defined by the tests only

    // A message the user typed that the server has not echoed yet; its local copy's id is the
    // "clientId" sent with it.
    struct OutboxEntry {
        RoomKey room;
        ChatMessagePtr message;  // the local copy; `unsent` until handed to an open link
    };
    // Older messages, per room: the request under way and what the server said.
    struct HistoryState {
        bool loading = false;
        bool exhausted = false;  // the server said "more": false
        std::optional<QString> before;  // of the request under way
        quint64 linkEpoch = 0;  // the link it went out on
    };
    struct ReadThrottle {
        qint64 lastSentMs = -1;  // steady clock
        std::optional<QString> due;  // the newest id waiting for the throttle
    };

    bool _offers(const QString& feature) const;
    ConversationPtr _conversation(const RoomKey& room);
    void _messagesChanged(const RoomKey& room);
    unsigned _updateStrangers();
    // Hands what waits in the outbox to the link, in typed order, as far as the link and the
    // spacing allow; `spaced`: the spacing timer ran out, so the first may go whatever the clock says.
    void _pump(bool spaced = false);
    void _handOver(const OutboxEntry& entry);
    // Sent: the room's draft goes (the caller notifies).
    void _takeDraft(const RoomKey& room);
    void _resendOutbox();
    void _onIncoming(RoomKey::Kind kind, const ChatMessagePtr& message);
    // Appends a message of the server's unless its id is stored: above the local copies waiting or
    // on their way, which keep the end of the list in typed order (a failed one stays where it
    // is). Returns whether it was appended.
    static bool _appendAboveLocals(Conversation& list, const ChatMessagePtr& message);
    // Leaves a recalled message in its place as a notice; returns how many rows it was in.
    int _markRecalled(const ConversationPtr& list, const QString& id);
    void _onRecalled(const QString& room, const QString& id, const std::optional<QString>& to,
                     const std::optional<QString>& gid);
    void _onHallCleared();
    // A hello that resumed from the points of the last "auth".
    void _applyResumed(const HelloMessage& hello);
    // The messages of a room the hello carries: appended after the point, or a new window.
    void _takeWindow(const RoomKey& room, ConversationPtr list, const QList<ChatMessagePtr>& messages, bool append);
    void _cacheOutbox(const OutboxEntry& entry);
    void _cacheArrived(const RoomKey& room, const ChatMessagePtr& message);
    void _flushArrivals();
    // The cache for a write, after what arrived this turn (null: nowhere).
    LocalCache* _cacheNow();
    void _cacheReadMarks();
    // Counts from the read marks, over every room with a mark.
    unsigned _recountFromMarks();

    void _historyChanged(const RoomKey& room);
    void _onHistory(const HistoryPagePtr& page);
    void _resetHistory();

    unsigned _unreadOnIncoming(const RoomKey& room, const ChatMessagePtr& message);
    unsigned _unreadOnHello(const HelloMessage& hello);
    void _onReadMarks(const ReadMarks& marks);
    void _roomUnreadChanged(const RoomKey& room);
    unsigned _setUnread(const RoomKey& room, int count);
    void _sendRead(const RoomKey& room, const QString& upTo);
    QString _readClientId(const RoomKey& room) const;
    bool _loadMuted();
    bool _loadPinned();
    // The newest message of a room the server has (local copies left out); "" when none.
    QString _newestStoredId(const RoomKey& room) const;
    // Sends the read marks the user set while the link was down; returns the areas changed.
    unsigned _sendDueReads();
    std::optional<int> _unreadAfter(const RoomKey& room, const QString& mark, int* whenMissing = nullptr) const;
    unsigned _unreadOnEndSession();

    StateHub& m_hub;
    ConversationsHub& m_session;
    SocialArea& m_social;
    const GroupsArea& m_groups;
    Administration& m_admin;
    WsTiming m_timing;
    Clock m_clock;

    ConversationPtr m_globalMessages;  // one object for the whole run; replaced in place
    ConversationMap m_dmMessages;
    ConversationMap m_groupMessages;
    QList<OutboxEntry> m_outbox;  // in typed order
    std::optional<qint64> m_lastSendAtUs;
    qint64 m_lastLocalIdUs = 0;  // local ids stay unique when two texts come in the same microsecond
    std::optional<qint64> m_lastWireUs;  // the last message command handed to a link
    QTimer* m_spacing;
    struct Draft {
        QString text;
        int caret = -1;  // -1: at the end
    };
    QHash<RoomKey, Draft> m_drafts;
    QHash<RoomKey, HistoryState> m_history;
    // Hall messages loaded from history: the hall keeps them on top of its limit.
    int m_hallExtra = 0;
    QHash<RoomKey, int> m_unread;  // only rooms with a count
    ReadMarks m_readMarks;  // room key (RoomKey::toString) -> the newest message id read, as last known
    QSet<RoomKey> m_muted;  // of the account m_mutedOwner
    QString m_mutedOwner;
    QSet<RoomKey> m_pinned;  // of the account m_pinnedOwner
    QString m_pinnedOwner;
    QHash<RoomKey, QString> m_readsDue;  // marked read while the link was down: the newest id then
    QHash<RoomKey, ReadThrottle> m_readThrottle;
    LocalCache* m_cache = nullptr;
    std::vector<std::pair<RoomKey, QList<ChatMessagePtr>>> m_cacheArrivals;  // arrived this turn
    bool m_arrivalFlushQueued = false;
    bool m_resumeAllowed = false;
    QSet<QString> m_resumeSent;  // the room keys of the last "auth"'s points
};
