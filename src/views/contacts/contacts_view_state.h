#pragma once
// The contacts page's rules: the count headers, the presence line, trimming a friend request,
// opening a friend's conversation and answering requests. The page's QML binds to this and to
// AppModels.friends / AppModels.friendRequests.

#include "store_view_state.h"

#include <QString>
#include <optional>

class ContactsViewState : public StoreViewState {
    Q_OBJECT
    QML_ELEMENT
    // "好友 (N)" and "好友申请 (N)".
    Q_PROPERTY(QString friendsHeader READ friendsHeader NOTIFY countsChanged)
    Q_PROPERTY(QString requestsHeader READ requestsHeader NOTIFY countsChanged)
    Q_PROPERTY(int friendCount READ friendCount NOTIFY countsChanged)
    Q_PROPERTY(int requestCount READ requestCount NOTIFY countsChanged)

public:
    using StoreViewState::StoreViewState;

    int friendCount() const;
    int requestCount() const;
    QString friendsHeader() const;
    QString requestsHeader() const;

    // "在线" or "离线".
    Q_INVOKABLE QString presenceText(bool online) const;
    // The name a friend request is sent for: the typed text trimmed, nothing when that is empty.
    static std::optional<QString> requestName(const QString& typed);

    // Sends a friend request for the trimmed name; false (and nothing sent) when it is empty, or
    // when the link is down (a toast says so). The field keeps its text either way.
    Q_INVOKABLE bool sendFriendRequest(const QString& typed);
    // Opens the direct conversation with a friend (the messages page then shows it).
    Q_INVOKABLE void openFriend(const QString& userId, const QString& username);
    Q_INVOKABLE void accept(const QString& requestId);
    Q_INVOKABLE void reject(const QString& requestId);

Q_SIGNALS:
    void countsChanged();

protected:
    void storeSet(AppState* previous) override;
};
