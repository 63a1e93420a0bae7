#pragma once
// The user's groups and what leads into them: the group list and its live changes, the group
// commands, join applications (sent by this user; received by the groups this user owns, and the
// owner's answers) and the group search.

#include "observable_list.h"
#include "records.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class StateHub;
class WsService;

class GroupsArea : public QObject {
    Q_OBJECT
public:
    explicit GroupsArea(StateHub& hub, QObject* parent = nullptr) : QObject(parent), m_hub(hub) { }

    const ObservableList<ChatGroupPtr>& groups() const { return m_groups; }
    const ObservableList<SearchGroupPtr>& searchResults() const { return m_searchResults; }
    const ObservableList<GroupRequestPtr>& groupRequests() const { return m_groupRequests; }
    // The row of a group in groups(), -1 when the user is not in it.
    int groupIndex(const QString& gid) const;
    bool searching() const { return m_searching; }
    // The newest finished search ended in an error rather than in a list (possibly empty).
    bool searchFailed() const { return m_searchFailed; }
    // This user's join application to the group: the server confirmed it this session
    // ("group-apply-sent") and the owner has not answered it yet.
    bool hasSentApplication(const QString& gid) const { return m_sentApplications.contains(gid); }

    // Hands the link's group and join-application events to this area.
    void wire(WsService& ws);
    // The hello's groups and join applications, by id; returns the areas that changed.
    unsigned applyHello(const HelloMessage& hello);
    // What the end of a session clears; returns the areas.
    unsigned clear();

    bool rename(const QString& gid, const QString& name);
    bool leave(const QString& gid);
    bool dissolve(const QString& gid);
    bool addMembers(const QString& gid, const QStringList& userIds);
    bool removeMember(const QString& gid, const QString& userId);

    bool apply(const QString& gid);
    QCoro::Task<void> search(QString keyword);
    // Asks again for the results of `keyword` (names may have changed) without showing a search
    // under way or a failure; nothing while a search is under way, and a search started meanwhile
    // wins.
    QCoro::Task<void> refreshSearch(QString keyword);

    // ---- join applications to the user's groups (answering them: the "apply-respond" extension) ----
    // The unanswered applications to this group, oldest first.
    QList<GroupRequestPtr> applicationsTo(const QString& gid) const;
    int applicationCount(const QString& gid) const;
    // The unanswered applications to the groups `myId` owns.
    int pendingApplications(const QString& myId) const;
    bool canAnswerApplications() const;
    bool respondApply(const QString& rid, const QString& action);
    bool isAnsweringApply(const QString& rid) const;
    QString applyFailure(const QString& rid) const;
    // A command of this area awaiting an answer was refused with `text`: shown on what it was for.
    // Returns the areas that changed; `shown` tells whether the refusal is shown already.
    unsigned onRefused(const QString& key, const QString& text, bool& shown);

Q_SIGNALS:
    void sentApplicationsChanged();  // hasSentApplication

private:
    bool _add(const ChatGroupPtr& group);
    bool _setApplicationSent(const QString& gid, bool sent);  // true when it changed
    void _onCreated(const ChatGroupPtr& group);
    void _onRemoved(const QString& gid, const QString& text);
    void _onRenamed(const QString& gid, const ChatGroupPtr& group);
    void _onMembersChanged(const QString& gid, const ChatGroupPtr& group);
    void _onAvatarUpdated(const QString& gid, const QString& avatar);
    void _onApplySent(const QString& gid);
    void _onApplyRequest(const GroupRequestPtr& request);
    void _onApplyAccepted(const QString& gid, const ChatGroupPtr& group);
    void _onApplyRejected(const QString& gid);
    void _onApplyHandled(const QString& rid);
    // Sends a group command when the link is ready.
    template <typename Send>
    bool _command(Send&& send);

    StateHub& m_hub;
    ObservableList<ChatGroupPtr> m_groups;
    QSet<QString> m_sentApplications;  // group ids, see hasSentApplication
    ObservableList<SearchGroupPtr> m_searchResults;
    ObservableList<GroupRequestPtr> m_groupRequests;
    bool m_searching = false;
    bool m_searchFailed = false;
    quint64 m_searchSeq = 0;  // counts searches started, refreshes included
    // Join applications whose answer the server refused: the server's text.
    QHash<QString, QString> m_applyFailures;
    // Answers under way: application id -> "accept" | "reject", for the toast once handled.
    QHash<QString, QString> m_answerActions;
};
