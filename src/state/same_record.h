#pragma once
// Whether two records of the server carry the same content. Records have no equality of their own
// (the same record is the same object); the store's keyed replacements use these to tell a row that
// changed from one that only arrived again in a new list.

#include "records.h"
#include "observable_list.h"

namespace same {

inline bool content(const User& a, const User& b)
{
    return a.id == b.id && a.username == b.username && a.avatar == b.avatar && a.role == b.role && a.banned == b.banned
        && a.createdAt == b.createdAt && a.totpEnabled == b.totpEnabled;
}

inline bool content(const ChatGroup& a, const ChatGroup& b)
{
    return a.id == b.id && a.name == b.name && a.owner == b.owner && a.members == b.members
        && a.memberNames == b.memberNames && a.memberAvatars == b.memberAvatars && a.avatar == b.avatar;
}

inline bool content(const FriendRequest& a, const FriendRequest& b)
{
    return a.id == b.id && a.fromName == b.fromName;
}

inline bool content(const GroupRequest& a, const GroupRequest& b)
{
    return a.id == b.id && a.gid == b.gid && a.groupName == b.groupName && a.from == b.from && a.fromName == b.fromName
        && a.fromAvatar == b.fromAvatar && a.time == b.time && a.status == b.status;
}

inline bool content(const SearchGroup& a, const SearchGroup& b)
{
    return a.id == b.id && a.name == b.name && a.ownerName == b.ownerName && a.memberCount == b.memberCount;
}

inline bool content(const MomentComment& a, const MomentComment& b)
{
    return a.authorName == b.authorName && a.text == b.text;
}

inline bool content(const Moment& a, const Moment& b)
{
    if (!(a.id == b.id && a.time == b.time && a.author == b.author && a.likes == b.likes && a.text == b.text
          && a.authorName == b.authorName && a.authorAvatar == b.authorAvatar && a.images == b.images
          && a.comments.size() == b.comments.size()))
        return false;
    for (qsizetype i = 0; i < a.comments.size(); ++i)
        if (!content(a.comments.at(i), b.comments.at(i)))
            return false;
    return true;
}

// Shared records: the same object, or both present with the same content.
template <class P> bool record(const P& a, const P& b)
{
    return a == b || (a && b && content(*a, *b));
}

// The key of a record in a keyed replacement: its id (a missing record has the empty key).
template <class P> QString id(const P& p)
{
    return p ? p->id : QString();
}

// Replaces a list of records with `next` by id: only the differences reach its models. Returns
// whether anything changed.
template <class P> bool replaceById(ObservableList<P>& list, const QList<P>& next)
{
    return list.replaceKeyed(next, &same::id<P>, &same::record<P>);
}

}  // namespace same
