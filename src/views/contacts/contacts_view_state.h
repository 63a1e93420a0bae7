#pragma once
// The contacts page's rules: the count headers, the presence line, trimming a friend request,
// clearing the name once the server took the request, the requests this user sent and nobody
// answered yet, opening a friend's conversation and answering requests. The page's QML binds to
// this and to AppModels.friends / AppModels.friendRequests.

#include "store_view_state.h"

#include <QString>
#include <optional>

class QAbstractListModel;
class KeyedRowsModel;

class ContactsViewState : public StoreViewState {
    Q_OBJECT
    QML_ELEMENT
    // "好友 (N)" and "好友申请 (N)".
    Q_PROPERTY(QString friendsHeader READ friendsHeader NOTIFY countsChanged)
    Q_PROPERTY(QString requestsHeader READ requestsHeader NOTIFY countsChanged)
    Q_PROPERTY(int friendCount READ friendCount NOTIFY countsChanged)
    Q_PROPERTY(int requestCount READ requestCount NOTIFY countsChanged)
    // The requests this user sent that wait for an answer, oldest first. Role: name.
    Q_PROPERTY(QAbstractListModel* sentRequests READ sentRequests CONSTANT)
    Q_PROPERTY(int sentCount READ sentCount NOTIFY countsChanged)
    // The add-friend field's text as it stands (the field forwards every change).
    Q_PROPERTY(QString friendName READ friendName WRITE setFriendName NOTIFY friendNameChanged)

public:
    explicit ContactsViewState(QObject* parent = nullptr);

    int friendCount() const;
    int requestCount() const;
    int sentCount() const;
    QString friendsHeader() const;
    QString requestsHeader() const;
    QAbstractListModel* sentRequests() const;
    QString friendName() const { return m_friendName; }
    void setFriendName(const QString& text);

    // "在线" or "离线".
    Q_INVOKABLE QString presenceText(bool online) const;
    // The name a friend request is sent for: the typed text trimmed, nothing when that is empty.
    static std::optional<QString> requestName(const QString& typed);

    // Sends a friend request for the trimmed name ("发送申请", or Enter in the field); false (and
    // nothing sent) when it is empty, or when the link is down (a toast says so). Once the server
    // takes it, the field is cleared if it still names that user; otherwise it keeps its text.
    Q_INVOKABLE bool sendFriendRequest(const QString& typed);
    // Opens the direct conversation with a friend (the messages page then shows it).
    Q_INVOKABLE void openFriend(const QString& userId, const QString& username);
    Q_INVOKABLE void accept(const QString& requestId);
    Q_INVOKABLE void reject(const QString& requestId);

Q_SIGNALS:
    void countsChanged();
    void friendNameChanged();
    // The field is to be emptied (the server took the request it names).
    void clearFriendName();

protected:
    void storeSet(AppState* previous) override;

private:
    void updateSent();

    KeyedRowsModel* m_sent;
    QString m_friendName;
};
