#pragma once
// Roles: see list_models.h.

#include "notified_list_model.h"

class MomentsModel : public NotifiedListModel {
    Q_OBJECT
public:
    enum Role {
        MomentIdRole = Qt::UserRole + 1,
        AuthorRole,
        AuthorNameRole,
        DisplayNameRole,
        AvatarNameRole,
        AuthorAvatarRole,
        TextRole,
        ImagesRole,
        TimeRole,
        LikesRole,
        LikeCountRole,
        LikedByMeRole,
        CommentsRole,
        CommentCountRole,
        IsMineRole,
    };
    Q_ENUM(Role)
    explicit MomentsModel(AppState* state, QObject* parent = nullptr);
    int count() const override;
    // The moment shown in `row`, or null.
    MomentPtr momentAt(int row) const;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QList<MomentPtr> sortedFeed() const;
    // Brings the rows to the store's feed, newest first, with precise steps.
    void sync();

    AppState* m_state;
    QList<MomentPtr> m_rows;  // the feed as shown
    bool m_replacing = false;
    QString m_myId;
};
