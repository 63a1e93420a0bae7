/*
 * Turns store records into the JSON objects that clients read. Each function builds a fresh object
 * from its arguments and shares no state with the others. Empty avatars are mostly left out
 * instead of sent as "", so a reader must take a missing key as "none".
 */
#include "json_forms.h"

namespace hsrv {

namespace json = boost::json;

json::array strArray(const std::vector<std::string>& v)
{
    json::array a;
    a.reserve(v.size());
    for (const auto& s : v)
        a.emplace_back(s);
    return a;
}

// "type" has to go in before any other key: Boost.JSON keeps insertion order, and wholeListKind
// recognises frames by how they start.
json::object event(const char* type)
{
    json::object o;
    o["type"] = type;
    return o;
}

// totpEnabled appears only with self set, so a user's two-factor state stays out of the form meant
// for others.
json::object userJson(const UserRec& u, bool self)
{
    json::object o;
    o["id"] = u.id;
    o["username"] = u.username;
    if (!u.avatar.empty())
        o["avatar"] = u.avatar;
    o["role"] = u.role;
    o["banned"] = u.banned;
    o["createdAt"] = u.createdAt;
    if (self)
        o["totpEnabled"] = u.totpEnabled;
    return o;
}

// The kind decides the address: "dm" adds "to", "group" adds "gid", and any other kind has
// neither. withType puts the kind first as the event type; without it the kind is not sent.
json::object messageJson(const MessageRec& m, bool withType)
{
    json::object o;
    if (withType)
        o["type"] = m.kind;
    o["id"] = m.id;
    o["from"] = m.fromId;
    o["fromName"] = m.fromName;
    if (!m.fromAvatar.empty())
        o["fromAvatar"] = m.fromAvatar;
    o["fromRole"] = m.fromRole;
    o["content"] = m.content;
    // Left out when empty, whereas momentJson sends an empty array.
    if (!m.images.empty())
        o["images"] = strArray(m.images);
    o["time"] = m.time;
    if (m.kind == "dm")
        o["to"] = m.toId;
    if (m.kind == "group")
        o["gid"] = m.gid;
    if (!m.clientId.empty())
        o["clientId"] = m.clientId;
    return o;
}

json::object groupJson(const GroupRec& g)
{
    json::object o;
    o["id"] = g.id;
    o["name"] = g.name;
    o["owner"] = g.owner;
    // Three parallel arrays, where one index means one member. An empty avatar is therefore kept:
    // a member without one followed by a member with "b.png" gives ["", "b.png"], and skipping it
    // would shift the rest.
    json::array ids, names, avatars;
    for (const auto& m : g.members) {
        ids.emplace_back(m.id);
        names.emplace_back(m.name);
        avatars.emplace_back(m.avatar);
    }
    o["members"] = std::move(ids);
    o["memberNames"] = std::move(names);
    o["memberAvatars"] = std::move(avatars);
    if (!g.avatar.empty())
        o["avatar"] = g.avatar;
    o["createdAt"] = g.createdAt;
    return o;
}

json::object momentJson(const MomentRec& m)
{
    json::object o;
    o["id"] = m.id;
    o["author"] = m.author;
    o["authorName"] = m.authorName;
    if (!m.authorAvatar.empty())
        o["authorAvatar"] = m.authorAvatar;
    o["text"] = m.text;
    o["images"] = strArray(m.images);
    o["time"] = m.time;
    o["likes"] = strArray(m.likes);
    // Comments keep the record's order and carry no id of their own.
    json::array comments;
    for (const auto& c : m.comments) {
        json::object co;
        co["author"] = c.author;
        co["authorName"] = c.authorName;
        co["text"] = c.text;
        co["time"] = c.time;
        comments.emplace_back(std::move(co));
    }
    o["comments"] = std::move(comments);
    return o;
}

json::object friendRequestJson(const FriendRequestRec& r)
{
    json::object o;
    o["id"] = r.id;
    o["from"] = r.fromId;
    o["fromName"] = r.fromName;
    if (!r.fromAvatar.empty())
        o["fromAvatar"] = r.fromAvatar;
    o["time"] = r.time;
    return o;
}

json::object applyJson(const ApplyRec& a)
{
    json::object o;
    o["id"] = a.id;
    o["gid"] = a.gid;
    o["groupName"] = a.groupName;
    o["from"] = a.fromId;
    o["fromName"] = a.fromName;
    if (!a.fromAvatar.empty())
        o["fromAvatar"] = a.fromAvatar;
    o["time"] = a.time;
    o["status"] = a.status;
    return o;
}

// The short form for search results: it gives the owner's name and a count but not who the members
// are. The count is read from memberCount, not from the size of members, so whoever fills the
// record must set it.
json::object searchGroupJson(const GroupRec& g)
{
    json::object o;
    o["id"] = g.id;
    o["name"] = g.name;
    o["owner"] = g.owner;
    o["ownerName"] = g.ownerName;
    o["memberCount"] = g.memberCount;
    if (!g.avatar.empty())
        o["avatar"] = g.avatar;
    return o;
}

}  // namespace hsrv
