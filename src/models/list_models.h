#pragma once
// List models the screens bind to. They follow the store's lists with exact inserts, removals,
// moves and dataChanged: lists the server sends whole (hello snapshot, friend update, moments
// event, search result) are replaced by id in the store, so only the rows that differ change. The
// only reset left is a conversation's hello snapshot.
//
// Long-lived models are CONSTANT properties of AppModels (app_models.h), one per store:
//
//   AppModels.sessions        SessionListModel     the session list: row 0 the hall, then the
//                                                  pinned rooms, then the others (friends, groups,
//                                                  strangers), each part newest message first;
//                                                  rooms without messages last, in the store's
//                                                  order. A room whose order changes moves.
//       roles: kind ("global" | "dm" | "group"), roomId ("" for the hall, the friend's id, the group
//              id), title (hall name, user name, group name), preview (the room's draft as
//              "[草稿] " and its first line; else the last message's first line, "我: " before own
//              messages, "sender: " before others' in the hall and groups, "[图片]" for empty
//              content, the recall notice for a recalled one; "" when none), avatar (text, "" when
//              none), online (bool, friends only), selected (bool: the entry is the open room),
//              stranger (bool), unread (int: messages from others not read yet), muted (bool:
//              免打扰, its count is shown grey and it never notifies), time (qint64 ms of the last
//              message, 0 when none), timeText ("14:05" today, "昨天", "12/03" before), pinned
//              (bool), applications (int: join applications waiting for the user's answer, groups
//              the user owns only)
//   AppModels.friends         FriendsModel         friends, in the server's order
//       roles: userId, username, avatar, role, online, isBot
//   AppModels.friendRequests  FriendRequestsModel  incoming friend requests
//       roles: requestId, fromName
//   AppModels.groups          GroupsModel          the user's groups
//       roles: groupId, name, owner, avatar, members (QStringList), memberNames (QStringList),
//              subtitle ("N 人", N the number of members),
//              memberAvatars (QStringList), memberCount (int), isOwner (bool)
//   AppModels.searchResults   SearchResultsModel   the last group search result
//       roles: groupId, name, ownerName ("" when absent), memberCount (int, -1 when absent),
//              subtitle ("N 人 · 群主: name", 0 and "未知" for missing values)
//   AppModels.moments         MomentsModel         the moments feed, newest first (a sorted view: the
//                                                  store keeps the server's order)
//       roles: momentId, author, authorName (authorName, else author), displayName (authorName,
//              else "未知"), avatarName (authorName, else "?"), authorAvatar, text,
//              images (QStringList), time (qint64 ms), likes (QStringList), likeCount, likedByMe,
//              comments (list of {authorName ("" when absent), displayName (else "未知"), text}),
//              commentCount, isMine
//
// Made per room view in C++ (the chat pane's ChatViewState owns one and hands it to QML as
// `chatState.messages`); it is not a QML type:
//
//   ConversationModel(state, roomType, roomId)
//       the messages of one room, oldest first; follows the store when the room's list is created
//       or replaced, and the room it is set to. Properties: appState, roomType ("global" | "dm" |
//       "group"), roomId, count.
//       roles: messageId, from, displayName (fromName, else from), fromAvatar ("" when none),
//              fromRole, content, images (QStringList), time (qint64 ms), isMine, isBot (fromBot
//              true, else fromRole == "bot"), isLocal (a "temp_" copy not yet echoed), unsent (a local
//              copy whose command waits for the link or its turn), delivery ("sending", "sent",
//              "failed"), failure, continued (bool: no avatar and name of its own), recalled
//              (bool: shown as its notice), timeShown (bool: a time label above it)
//
// Role names avoid "id" alone (QML delegates reserve it); every role is also reachable by name in
// a delegate through `model.<role>`.

#include "conversation_model.h"
#include "friend_requests_model.h"
#include "friends_model.h"
#include "groups_model.h"
#include "moments_model.h"
#include "search_results_model.h"
#include "session_list_model.h"
