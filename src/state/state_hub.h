#pragma once
// What the areas of the store share, provided by AppState: the link, the one readiness rule of
// every command, the toast, and the one notification that ends every operation or event.

#include <QtGlobal>

class ApiService;
class QString;
class WsService;

class StateHub {
public:
    // The areas of `notify`: each stands for one AppState signal, emitted when a field of it changed.
    enum Area : unsigned {
        kNone = 0,
        kAccount = 1u << 0,
        kLink = 1u << 1,
        kToast = 1u << 2,
        kNavigation = 1u << 3,
        kSocial = 1u << 4,
        kHall = 1u << 5,
        kMoments = 1u << 6,
        kServer = 1u << 7,
        kUnread = 1u << 8,
    };

    virtual WsService& link() = 0;
    virtual ApiService& rest() = 0;
    // Counts ended sessions: a reply that arrives after a logout can tell it is too late.
    virtual quint64 sessionEpoch() const = 0;
    // Whether the server announced this protocol extension in its last hello.
    virtual bool serverOffers(const QString& feature) const = 0;
    // Whether a command may go out now; when not, says so in a toast.
    virtual bool readyOrToast() = 0;
    // Shows a toast without notifying; kToast when the text differs from the one shown.
    virtual unsigned raiseToast(const QString& text) = 0;
    // Ends an operation or an event: the signal of every area in `areas`, then `changed()`.
    virtual void notify(unsigned areas) = 0;
    // Commands awaiting their answer, oldest first: the server answers a link's commands in order.
    // Starts awaiting `key`; false when an answer to it is awaited already.
    virtual bool awaitAnswer(const QString& key) = 0;
    virtual bool isAwaitingAnswer(const QString& key) const = 0;
    // Ends the oldest awaited answer whose key starts with `prefix`; returns its key ("" when none).
    virtual QString settleAnswer(const QString& prefix) = 0;
    // Ends awaiting exactly `key`; false when it was not awaited.
    virtual bool dropAnswer(const QString& key) = 0;
    // A group this user is no longer in: its conversation goes, and its room closes when open.
    // Returns the areas that changed.
    virtual unsigned dropGroupRoom(const QString& gid) = 0;
    // A sign-in succeeded: the token and the user are stored (before their notification).
    virtual void sessionStarted() = 0;

protected:
    ~StateHub() = default;
};
