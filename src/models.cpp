/*
 * Turns JSON text and JSON objects into the client's records: users, messages, groups, requests,
 * moments, the hello and the TOTP reply. parseObject makes the root object, then a record's
 * fromJson reads its members through the jsonread helpers and returns the finished record, so an
 * exception on the way leaves the caller with no half-filled one. Larger records decode nested
 * ones through recordList, and HelloMessage::fromJson pulls most of the other decoders together.
 * Decoding keeps no shared state, so calls do not depend on each other's order.
 */
#include "models.h"

#include "json_read.h"

#include <QLocale>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

using namespace jsonread;
namespace json = boost::json;

namespace jsonread {

void typeError() {
    // Records do not say which member was wrong.
    throw JsonTypeError("unexpected JSON type");
}

// Two failures stay distinct: text that is not JSON raises DecodeError with the parser's message,
// while valid JSON whose root is no object, such as [1], goes to typeError.
json::object parseObject(std::string_view text) {
    json::error_code ec;
    json::value v = json::parse(text, ec);  // rejects malformed UTF-8 as well
    if (ec)
        throw DecodeError("malformed JSON: " + ec.message());
    if (!v.is_object())
        typeError();
    // The explicit move is needed: get_object() yields a reference into v, which a plain return
    // would copy, whole tree included.
    return std::move(v.get_object());
}

// Lenient counterpart to the strict readers: any JSON value becomes text and none is refused. 42
// gives "42", null gives the word "null", and an array or object gives its serialized JSON.
QString textOf(const json::value& v) {
    switch (v.kind()) {
    case json::kind::string:
        return toQString(v.get_string());
    case json::kind::int64:
        return QString::number(v.get_int64());
    // The parser uses this kind for integers above the int64 range, such as 9223372036854775808.
    case json::kind::uint64:
        return QString::number(v.get_uint64());
    case json::kind::bool_:
        return v.get_bool() ? QStringLiteral("true") : QStringLiteral("false");
    case json::kind::null:
        return QStringLiteral("null");
    case json::kind::double_:
        // Shortest form that reads back as the same double: 0.1 stays "0.1", and 1.0 becomes "1".
        return QString::number(v.get_double(), 'g', QLocale::FloatingPointShortest);
    case json::kind::array:
    case json::kind::object:
        return QString::fromStdString(json::serialize(v));
    }
    // Reached by no listed kind; it gives the function a return value on every path.
    return {};
}

// Elements keep their order and number, since textOf drops nothing: [1, null, "a"] becomes "1",
// "null", "a".
QStringList textList(const json::array& a) {
    QStringList out;
    out.reserve(qsizetype(a.size()));
    for (const json::value& e : a)
        out.append(textOf(e));
    return out;
}

}  // namespace jsonread

namespace {

// A list of records: the member must be an array of objects (a null element fails too).
template <typename Decode>
auto recordList(const json::array& a, Decode decode) {
    // The element type follows from what decode returns, so the same template builds lists of
    // shared pointers and, for MomentComment, lists of plain values.
    QList<decltype(decode(std::declval<const json::object&>()))> out;
    out.reserve(qsizetype(a.size()));
    for (const json::value& e : a) {
        if (!e.is_object())
            typeError();
        // An exception from decode passes straight through, so one bad element loses the entire
        // list rather than being skipped.
        out.append(decode(e.get_object()));
    }
    return out;
}

// Keeps "no list" apart from "empty list": nullopt when optArray yields nothing, an engaged empty
// list for [].
template <typename Decode>
auto optRecordList(const json::object& o, std::string_view key, Decode decode)
    -> std::optional<decltype(recordList(std::declval<const json::array&>(), decode))> {
    const json::array* a = optArray(o, key);
    if (!a)
        return std::nullopt;
    return recordList(*a, decode);
}

// Reads an object whose keys map to arrays of messages, as in {"a": [...], "b": []}. A key with an
// empty array still gets its entry.
std::optional<MessageMap> optMessageMap(const json::object& o, std::string_view key) {
    const json::object* m = optObject(o, key);
    if (!m)
        return std::nullopt;
    MessageMap out;
    out.reserve(m->size());
    for (const json::key_value_pair& kv : *m) {
        if (!kv.value().is_array())  // null fails here too
            typeError();
        out.emplace_back(QString::fromUtf8(kv.key().data(), qsizetype(kv.key().size())),
                         recordList(kv.value().get_array(), &ChatMessage::fromJson));
    }
    return out;
}

}  // namespace

UserPtr User::fromJson(const json::object& o) {
    auto u = std::make_shared<User>();
    u->id = string(o, "id");
    u->username = string(o, "username");
    u->avatar = optString(o, "avatar");
    u->role = optString(o, "role");
    u->banned = optBool(o, "banned");
    u->createdAt = optInt(o, "createdAt");
    // The snake_case spelling is consulted only when createdAt gave no value, so createdAt wins if
    // both are present.
    if (!u->createdAt)
        u->createdAt = optInt(o, "created_at");
    u->totpEnabled = optBool(o, "totpEnabled");
    return u;
}

ChatMessagePtr ChatMessage::fromJson(const json::object& o) {
    auto m = std::make_shared<ChatMessage>();
    std::optional<QString> id = optString(o, "id");
    m->from = string(o, "from");
    m->fromName = optString(o, "fromName");
    m->fromAvatar = optString(o, "fromAvatar");
    m->fromRole = optString(o, "fromRole");
    m->fromBot = optBool(o, "fromBot");
    m->content = string(o, "content");
    m->images = optTextList(o, "images");
    m->time = optInt(o, "time").value_or(0);
    m->to = optString(o, "to");
    m->gid = optString(o, "gid");
    // The fallback id needs from, content and time, hence its place after they are read. From
    // "u1", content "hi" and time 5 make "u1_hi_5"; messages equal in all three get the same id.
    if (id) {
        m->id = std::move(*id);
    } else {
        const QString time = QString::number(m->time);
        // The 2 counts the two underscores, so the appends fit in one allocation: "u1_hi_5" needs
        // 2 + 2 + 1 + 2 = 7.
        m->id.reserve(m->from.size() + m->content.size() + time.size() + 2);
        m->id.append(m->from).append(u'_').append(m->content).append(u'_').append(time);
    }
    return m;
}

ChatGroupPtr ChatGroup::fromJson(const json::object& o) {
    auto g = std::make_shared<ChatGroup>();
    g->id = string(o, "id");
    g->name = string(o, "name");
    g->owner = string(o, "owner");
    // Missing members become an empty list, whereas memberNames and memberAvatars stay optional,
    // so a reader must check those two before using them.
    g->members = optTextList(o, "members").value_or(QStringList{});
    g->memberNames = optTextList(o, "memberNames");
    g->memberAvatars = optTextList(o, "memberAvatars");
    g->avatar = optString(o, "avatar");
    // The check helpers return nothing that is kept here: createdAt is examined but not stored in
    // the record.
    checkInt(o, "createdAt");
    return g;
}

FriendRequestPtr FriendRequest::fromJson(const json::object& o) {
    auto r = std::make_shared<FriendRequest>();
    r->id = string(o, "id");
    r->fromName = string(o, "fromName", QStringLiteral("未知"));
    checkString(o, "from");
    checkString(o, "fromAvatar");
    checkInt(o, "time");
    return r;
}

GroupRequestPtr GroupRequest::fromJson(const json::object& o) {
    auto r = std::make_shared<GroupRequest>();
    r->id = string(o, "id");
    // Of a group request only the id is stored; these members and time are merely checked.
    for (std::string_view key : {"gid", "groupName", "from", "fromName", "fromAvatar", "status"})
        checkString(o, key);
    checkInt(o, "time");
    return r;
}

SearchGroupPtr SearchGroup::fromJson(const json::object& o) {
    auto g = std::make_shared<SearchGroup>();
    g->id = string(o, "id");
    g->name = string(o, "name");
    g->ownerName = optString(o, "ownerName");
    g->memberCount = optInt(o, "memberCount");
    checkString(o, "owner");
    checkString(o, "avatar");
    return g;
}

MomentComment MomentComment::fromJson(const json::object& o) {
    MomentComment c;
    c.authorName = optString(o, "authorName");
    c.text = string(o, "text");
    checkString(o, "author");
    checkInt(o, "time");
    return c;
}

MomentPtr Moment::fromJson(const json::object& o) {
    auto m = std::make_shared<Moment>();
    m->id = string(o, "id");
    m->author = string(o, "author");
    m->authorName = optString(o, "authorName");
    m->authorAvatar = optString(o, "authorAvatar");
    m->text = string(o, "text");
    // Without the array, images keeps the value a new Moment starts with; likes and comments work
    // the same way.
    if (const json::array* a = optArray(o, "images"))
        m->images = textList(*a);
    m->time = optInt(o, "time").value_or(0);
    if (const json::array* a = optArray(o, "likes"))
        m->likes = textList(*a);
    if (const json::array* a = optArray(o, "comments"))
        m->comments = recordList(*a, &MomentComment::fromJson);
    return m;
}

// The optional lists and maps let a receiver tell a member the hello left out from one sent empty.
// One malformed nested record fails the whole hello.
HelloMessagePtr HelloMessage::fromJson(const json::object& o) {
    auto h = std::make_shared<HelloMessage>();
    if (const json::object* self = optObject(o, "self"))
        h->self = User::fromJson(*self);
    h->maxOnline = optInt(o, "maxOnline");
    h->isAdmin = optBool(o, "isAdmin");
    h->hallName = optString(o, "hallName");
    h->announcement = optString(o, "announcement");
    h->globalMsgs = optRecordList(o, "globalMsgs", &ChatMessage::fromJson);
    h->groups = optRecordList(o, "groups", &ChatGroup::fromJson);
    h->friends = optRecordList(o, "friends", &User::fromJson);
    h->pendingRequests = optRecordList(o, "pendingRequests", &FriendRequest::fromJson);
    h->groupApplyRequests = optRecordList(o, "groupApplyRequests", &GroupRequest::fromJson);
    h->dmRooms = optMessageMap(o, "dmRooms");
    h->groupMsgs = optMessageMap(o, "groupMsgs");
    h->moments = optRecordList(o, "moments", &Moment::fromJson);
    return h;
}

TotpEnableResponse TotpEnableResponse::fromJson(const json::object& o) {
    TotpEnableResponse r;
    // A reply without "ok" counts as not ok, even if it carries a secret or uri.
    r.ok = optBool(o, "ok").value_or(false);
    r.secret = optString(o, "secret");
    r.uri = optString(o, "uri");
    return r;
}
