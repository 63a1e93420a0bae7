/*
 * Decodes JSON into the client's record objects and writes several of them back as JSON.
 * parseObject() returns a document that owns its memory; the fromJson functions read it and throw
 * on a wrong type, so a half-filled record is never returned. Texts likely to repeat go through
 * shared(), which takes them from a table for one document (InternScope) or from a longer-lived
 * RepeatedTexts; both are found through thread-local pointers. The toJson functions use the keys
 * that fromJson reads, so a key must change on both sides together.
 */
#include "records.h"

#include "json_read.h"

#include <QLocale>
#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>
#include <string_view>
#include <unordered_map>

using namespace jsonread;
namespace json = boost::json;

namespace jsonread {

// Must not return: callers test a value's kind, call this on a mismatch and then use get_string(),
// get_array() or the like with no further check.
void typeError()
{
    // Records do not say which member was wrong.
    throw JsonTypeError("unexpected JSON type");
}

// The root must be an object. Broken syntax throws DecodeError with the parser's reason, while
// valid JSON of another kind, such as [1], gets through the parser and throws JsonTypeError.
json::object parseObject(std::string_view text)
{
    json::error_code ec;
    // One arena per document: a snapshot of several MB is built and freed in one piece instead
    // of hundreds of thousands of small heap blocks. It lives as long as the returned object.
    json::value v = json::parse(
        text, ec, json::make_shared_resource<json::monotonic_resource>());  // rejects malformed UTF-8 as well
    if (ec)
        throw DecodeError("malformed JSON: " + ec.message());
    if (!v.is_object())
        typeError();
    // Moving takes over the parsed tree along with its hold on the arena; a copy would rebuild
    // every node in other memory.
    return std::move(v.get_object());
}

// Gives a JSON value of whatever kind a text form instead of failing: 42 becomes "42", and an
// array or object becomes its serialized JSON. Strings come back without quotes, so the string
// "null" and a real null look alike afterwards.
QString textOf(const json::value& v)
{
    switch (v.kind()) {
    case json::kind::string:
        return toQString(v.get_string());
    case json::kind::int64:
        return QString::number(v.get_int64());
    case json::kind::uint64:
        return QString::number(v.get_uint64());
    case json::kind::bool_:
        return v.get_bool() ? QStringLiteral("true") : QStringLiteral("false");
    case json::kind::null:
        return QStringLiteral("null");
    case json::kind::double_:
        // The shortest digits that read back as the same double: 0.1 gives "0.1", not a padded or
        // rounded form.
        return QString::number(v.get_double(), 'g', QLocale::FloatingPointShortest);
    case json::kind::array:
    case json::kind::object:
        return QString::fromStdString(json::serialize(v));
    }
    return {};
}

// No element is skipped, so positions match the array: [1, "a", null] gives the three texts 1, a
// and null.
QStringList textList(const json::array& a)
{
    QStringList out;
    out.reserve(qsizetype(a.size()));
    for (const json::value& e : a)
        out.append(textOf(e));
    return out;
}

}  // namespace jsonread

namespace {

// While a snapshot is decoded, texts that repeat across records (sender ids, names and avatars,
// group ids, member lists) share one QString instead of one allocation per occurrence. Keys
// point into the JSON document, which outlives the decoding.
struct InternTable {
    std::unordered_map<std::string_view, QString> texts;
};
// Null unless an InternScope is alive on this thread. Each thread has its own pointer, so decoding
// on several threads needs no lock here.
thread_local InternTable* t_intern = nullptr;

// Makes its table the current one for as long as the object lives. A scope opened inside another
// finds t_intern already set, stays inactive and lets its texts go to the outer table, so only the
// scope that set the pointer clears it.
class InternScope {
public:
    InternScope() : m_active(!t_intern)
    {
        if (m_active) {
            m_table.texts.reserve(4096);
            t_intern = &m_table;
        }
    }
    ~InternScope()
    {
        if (m_active)
            t_intern = nullptr;
    }
    // t_intern points into this object, and a copy would carry m_active along: its destructor
    // would clear the pointer while the original is still in use.
    InternScope(const InternScope&) = delete;
    InternScope& operator=(const InternScope&) = delete;

private:
    bool m_active;
    InternTable m_table;
};

// Second choice of shared(), used when no InternScope is active; RepeatedTexts::Scope sets and
// restores it.
thread_local RepeatedTexts* t_repeated = nullptr;

// Tries the document's intern table first, then the RepeatedTexts in force, and otherwise converts
// afresh. QString is implicitly shared, so giving out a stored text again costs a reference count
// and no copy of its characters.
QString shared(const json::string& s)
{
    if (!t_intern)
        return t_repeated ? t_repeated->text(std::string_view(s.data(), s.size())) : toQString(s);
    // One hash lookup serves both cases: a new key gets an empty QString as a placeholder, and the
    // UTF-8 conversion below runs only for a text not met before.
    auto [it, inserted] = t_intern->texts.try_emplace(std::string_view(s.data(), s.size()));
    if (inserted)
        it->second = toQString(s);
    return it->second;
}

}  // namespace

// Open addressing over a power-of-two array at most half full, with the full 64-bit hash kept
// per entry: a lookup of a short text is one hash and usually one key comparison.
struct RepeatedTexts::Table {
    struct Entry {
        quint64 hash = 0;  // 0: empty
        // An own copy of the bytes, because entries stay after the document they came from is
        // freed.
        std::string utf8;
        QString text;
    };
    std::vector<Entry> entries;
    std::size_t used = 0;

    // Zero marks an empty slot, so a text that hashes to 0 is given 1 instead. Sharing that hash
    // with another text costs only an extra comparison, as lookups check the bytes too.
    static quint64 hashOf(std::string_view s)
    {
        quint64 h = 14695981039346656037ull;  // FNV-1a
        for (const char c : s)
            h = (h ^ quint64(static_cast<unsigned char>(c))) * 1099511628211ull;
        return h ? h : 1;
    }
};

// Sizes the array once; text() never grows it. The capacity doubles from 2 until it holds twice
// the limit, so a limit of 1000 gives 2048 slots. A limit of 0 counts as 1.
RepeatedTexts::RepeatedTexts(std::size_t limit) :
    m_table(std::make_unique<Table>()),
    m_limit(std::max<std::size_t>(limit, 1))
{
    std::size_t capacity = 2;
    while (capacity < 2 * m_limit)
        capacity *= 2;
    m_table->entries.resize(capacity);
}

// Defined here because destroying the table needs the complete Table type.
RepeatedTexts::~RepeatedTexts() = default;

std::size_t RepeatedTexts::size() const
{
    return m_table->used;
}

// Looks the text up by linear probing and adds it on a miss. The mask works as a modulo because
// the capacity is a power of two. The probe ends at the first empty slot, and there is one since
// at most half of them are filled.
QString RepeatedTexts::text(std::string_view utf8)
{
    Table& t = *m_table;
    const quint64 hash = Table::hashOf(utf8);
    const std::size_t mask = t.entries.size() - 1;
    std::size_t i = std::size_t(hash) & mask;
    for (; t.entries[i].hash; i = (i + 1) & mask) {
        const Table::Entry& e = t.entries[i];
        if (e.hash == hash && e.utf8 == utf8)
            return e.text;
    }
    // Only a miss gets here, so a full table still answers for the texts it holds. QStrings given
    // out earlier keep their own reference and survive the clearing.
    if (t.used >= m_limit) {  // full: start again rather than track what is old
        for (Table::Entry& e : t.entries)
            e = Table::Entry();
        t.used = 0;
        // The old position may lie beyond the home slot because of entries that are now gone.
        // Storing there would hide the text: the next lookup would find the home slot empty and
        // stop.
        i = std::size_t(hash) & mask;
    }
    Table::Entry& e = t.entries[i];
    e.hash = hash;
    e.utf8.assign(utf8);
    e.text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    ++t.used;
    return e.text;
}

// Remembers the table in force before, so that nested scopes can put it back. Scopes must end in
// reverse order on the thread that opened them, and `texts` must outlive its scope.
RepeatedTexts::Scope::Scope(RepeatedTexts& texts) : m_previous(std::exchange(t_repeated, &texts))
{ }

RepeatedTexts::Scope::~Scope()
{
    t_repeated = m_previous;
}

namespace {

std::optional<QString> optShared(const json::object& o, std::string_view key)
{
    const json::value* v = present(o, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        typeError();
    return shared(v->get_string());
}

// Unlike optShared(), a missing member becomes an empty text, so the record does not say whether
// it was there.
QString sharedString(const json::object& o, std::string_view key)
{
    const json::value* v = present(o, key);
    if (!v)
        return {};
    if (!v->is_string())
        typeError();
    return shared(v->get_string());
}

// Strings are shared; other elements go through textOf(), so an id sent as the number 7 becomes
// "7" and not an error.
QStringList sharedTextList(const json::array& a)
{
    QStringList out;
    out.reserve(qsizetype(a.size()));
    for (const json::value& e : a)
        out.append(e.is_string() ? shared(e.get_string()) : textOf(e));
    return out;
}

std::optional<QStringList> optSharedTextList(const json::object& o, std::string_view key)
{
    const json::array* a = optArray(o, key);
    if (!a)
        return std::nullopt;
    return sharedTextList(*a);
}

// Finds several members in one pass over a (small) object: found[i] is the value of keys[i], or
// nullptr when missing or null. Parsed objects hold each key once, so this matches a lookup per key.
template <size_t N>
std::array<const json::value*, N> findMembers(const json::object& o, const std::array<std::string_view, N>& keys)
{
    // The braces set every slot to nullptr, which is what a key that is never met must report.
    std::array<const json::value*, N> found{};
    for (const json::key_value_pair& kv : o) {
        if (kv.value().is_null())
            continue;
        const std::string_view k = kv.key();
        for (size_t i = 0; i < N; ++i) {
            // Comparing the sizes first keeps memcmp within both texts.
            if (k.size() == keys[i].size() && std::memcmp(k.data(), keys[i].data(), k.size()) == 0) {
                found[i] = &kv.value();
                break;
            }
        }
    }
    return found;
}

// Passes a missing value on as nullptr and throws for one that is not a string. The pointer leads
// into the document and is valid only as long as that is.
const json::string* asString(const json::value* v)
{
    if (!v)
        return nullptr;
    if (!v->is_string())
        typeError();
    return &v->get_string();
}

std::optional<QString> asOptShared(const json::value* v)
{
    if (const json::string* s = asString(v))
        return shared(*s);
    return std::nullopt;
}

// A list of records: the member must be an array of objects (a null element fails too).
template <typename Decode> auto recordList(const json::array& a, Decode decode)
{
    // The element type is whatever `decode` returns, so the same template builds lists of shared
    // pointers and of plain values such as MomentComment.
    QList<decltype(decode(std::declval<const json::object&>()))> out;
    out.reserve(qsizetype(a.size()));
    for (const json::value& e : a) {
        if (!e.is_object())
            typeError();
        out.append(decode(e.get_object()));
    }
    return out;
}

// Keeps a missing list (nullopt) apart from one that is present but empty.
template <typename Decode>
auto optRecordList(const json::object& o, std::string_view key, Decode decode)
    -> std::optional<decltype(recordList(std::declval<const json::array&>(), decode))>
{
    const json::array* a = optArray(o, key);
    if (!a)
        return std::nullopt;
    return recordList(*a, decode);
}

// Entries keep the document's order. One value that is not an array, or one bad message inside it,
// throws and gives up the whole map.
std::optional<MessageMap> optMessageMap(const json::object& o, std::string_view key)
{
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

UserPtr User::fromJson(const json::object& o)
{
    auto u = std::make_shared<User>();
    u->id = string(o, "id");
    u->username = string(o, "username");
    u->avatar = optString(o, "avatar");
    u->role = optString(o, "role");
    u->banned = optBool(o, "banned");
    u->createdAt = optInt(o, "createdAt");
    // The second spelling is tried only when the first gave no value; a createdAt of 0 is a value
    // and stays.
    if (!u->createdAt)
        u->createdAt = optInt(o, "created_at");
    u->totpEnabled = optBool(o, "totpEnabled");
    return u;
}

ChatMessagePtr ChatMessage::fromJson(const json::object& o)
{
    // The hot record of every snapshot: all members are found in one pass.
    enum { Id, From, FromName, FromAvatar, FromRole, FromBot, Content, Images, Time, To, Gid, ClientId };
    // The order must match the enum above, whose values index `v`. A new member needs a place in
    // both and a larger array size.
    static constexpr std::array<std::string_view, 12> keys{"id",       "from",    "fromName", "fromAvatar",
                                                           "fromRole", "fromBot", "content",  "images",
                                                           "time",     "to",      "gid",      "clientId"};
    const auto v = findMembers(o, keys);
    auto m = std::make_shared<ChatMessage>();
    // Only fetched here: the id is settled last, because its substitute is built from the sender,
    // content and time read below.
    const json::string* id = asString(v[Id]);
    if (const json::string* s = asString(v[From]))
        m->from = shared(*s);
    m->fromName = asOptShared(v[FromName]);
    m->fromAvatar = asOptShared(v[FromAvatar]);
    m->fromRole = asOptShared(v[FromRole]);
    if (v[FromBot]) {
        if (!v[FromBot]->is_bool())
            typeError();
        m->fromBot = v[FromBot]->get_bool();
    }
    if (const json::string* s = asString(v[Content]))
        m->content = toQString(*s);
    if (v[Images]) {
        if (!v[Images]->is_array())
            typeError();
        m->images = sharedTextList(v[Images]->get_array());
    }
    if (v[Time]) {
        // Only a signed 64-bit integer passes; 5.0 is parsed as a double and an integer beyond
        // that range as another kind, so both throw.
        if (!v[Time]->is_int64())
            typeError();
        m->time = v[Time]->get_int64();
    }
    m->to = asOptShared(v[To]);
    m->gid = asOptShared(v[Gid]);
    if (const json::string* s = asString(v[ClientId]))
        m->clientId = toQString(*s);
    // An id that is present is used even if empty. Without one, sender u1, content hi and time 5
    // give "u1_hi_5": decoding the same message again gives the same id, and so do two messages
    // equal in all three parts. The 2 in the reserve is for the underscores.
    if (id) {
        m->id = toQString(*id);
    } else {
        const QString time = QString::number(m->time);
        m->id.reserve(m->from.size() + m->content.size() + time.size() + 2);
        m->id.append(m->from).append(u'_').append(m->content).append(u'_').append(time);
    }
    return m;
}

// Flattens the optionals for a reader of plain values: an absent avatar becomes an empty text and
// absent lists become empty ones. An empty myId never counts as the owner, even of a group whose
// owner is empty too.
QVariantMap ChatGroup::toVariantMap(const QString& myId) const
{
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("owner"), owner},
        {QStringLiteral("avatar"), avatar.value_or(QString())},
        {QStringLiteral("members"), members},
        {QStringLiteral("memberNames"), memberNames.value_or(QStringList())},
        {QStringLiteral("memberAvatars"), memberAvatars.value_or(QStringList())},
        {QStringLiteral("isOwner"), !myId.isEmpty() && owner == myId},
    };
}

// A missing member list is stored as empty, while names and avatars stay optional. createdAt goes
// through checkInt() but is not kept.
ChatGroupPtr ChatGroup::fromJson(const json::object& o)
{
    auto g = std::make_shared<ChatGroup>();
    g->id = string(o, "id");
    g->name = string(o, "name");
    g->owner = string(o, "owner");
    g->members = optSharedTextList(o, "members").value_or(QStringList{});
    g->memberNames = optSharedTextList(o, "memberNames");
    g->memberAvatars = optSharedTextList(o, "memberAvatars");
    g->avatar = optString(o, "avatar");
    checkInt(o, "createdAt");
    return g;
}

// Only the id and the name are kept; the sender's id, avatar and the time are passed to the check
// functions and then dropped.
FriendRequestPtr FriendRequest::fromJson(const json::object& o)
{
    auto r = std::make_shared<FriendRequest>();
    r->id = string(o, "id");
    r->fromName = string(o, "fromName", QStringLiteral("未知"));
    checkString(o, "from");
    checkString(o, "fromAvatar");
    checkInt(o, "time");
    return r;
}

// A missing time is stored as 0, so it cannot be told from a real 0 later.
GroupRequestPtr GroupRequest::fromJson(const json::object& o)
{
    auto r = std::make_shared<GroupRequest>();
    r->id = string(o, "id");
    r->gid = string(o, "gid");
    r->groupName = string(o, "groupName");
    r->from = string(o, "from");
    r->fromName = optString(o, "fromName");
    r->fromAvatar = optString(o, "fromAvatar");
    r->time = optInt(o, "time").value_or(0);
    r->status = optString(o, "status");
    return r;
}

SearchGroupPtr SearchGroup::fromJson(const json::object& o)
{
    auto g = std::make_shared<SearchGroup>();
    g->id = string(o, "id");
    g->name = string(o, "name");
    g->ownerName = optString(o, "ownerName");
    g->memberCount = optInt(o, "memberCount");
    checkString(o, "owner");
    checkString(o, "avatar");
    return g;
}

// Returned by value, unlike the other list records, so a Moment holds its comments directly.
MomentComment MomentComment::fromJson(const json::object& o)
{
    MomentComment c;
    c.authorName = optShared(o, "authorName");
    c.text = string(o, "text");
    checkString(o, "author");
    checkInt(o, "time");
    return c;
}

// Author fields and likes go through shared(), while image texts are converted one by one with
// textList(). Missing images, likes or comments leave the lists as a new Moment has them.
MomentPtr Moment::fromJson(const json::object& o)
{
    auto m = std::make_shared<Moment>();
    m->id = string(o, "id");
    m->author = sharedString(o, "author");
    m->authorName = optShared(o, "authorName");
    m->authorAvatar = optShared(o, "authorAvatar");
    m->text = string(o, "text");
    if (const json::array* a = optArray(o, "images"))
        m->images = textList(*a);
    m->time = optInt(o, "time").value_or(0);
    if (const json::array* a = optArray(o, "likes"))
        m->likes = sharedTextList(*a);
    if (const json::array* a = optArray(o, "comments"))
        m->comments = recordList(*a, &MomentComment::fromJson);
    return m;
}

// The intern scope comes first so that all the lists below share one table; its keys point into
// `o`, which must stay unchanged until this returns. Most lists stay optional, so a caller can
// tell "not sent" from "sent empty".
HelloMessagePtr HelloMessage::fromJson(const json::object& o)
{
    const InternScope intern;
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
    h->features = optTextList(o, "features").value_or(QStringList());
    if (const json::object* marks = optObject(o, "readMarks"))
        h->readMarks = readMarksFromJson(*marks);
    h->resumed = optBool(o, "resumed").value_or(false);
    // These members count only in a resumed session. Otherwise they are not even read, and the
    // fields keep their initial values whatever the document holds.
    if (h->resumed) {
        if (const json::object* recalled = optObject(o, "recalledIds")) {
            for (const json::key_value_pair& kv : *recalled) {
                if (!kv.value().is_array())
                    typeError();
                h->recalledIds.insert(QString::fromUtf8(kv.key().data(), qsizetype(kv.key().size())),
                                      textList(kv.value().get_array()));
            }
        }
        h->resumeGaps = optTextList(o, "resumeGaps").value_or(QStringList());
        h->resumeReset = optTextList(o, "resumeReset").value_or(QStringList());
        h->hallClearedAt = optInt(o, "hallClearedAt");
    }
    return h;
}

// Opens its own intern scope, as a page repeats the same senders much like a snapshot. Missing
// messages give an empty list and a missing `more` gives false, so an empty object decodes as a
// page with nothing after it.
HistoryPagePtr HistoryPage::fromJson(const json::object& o)
{
    const InternScope intern;
    auto p = std::make_shared<HistoryPage>();
    if (const json::object* room = optObject(o, "room")) {
        p->roomType = string(*room, "type");
        p->roomId = string(*room, "id");
    }
    p->before = optString(o, "before");
    p->messages = optRecordList(o, "messages", &ChatMessage::fromJson).value_or(QList<ChatMessagePtr>());
    p->more = optBool(o, "more").value_or(false);
    return p;
}

TotpEnableResponse TotpEnableResponse::fromJson(const json::object& o)
{
    TotpEnableResponse r;
    r.ok = optBool(o, "ok").value_or(false);
    r.secret = optString(o, "secret");
    r.uri = optString(o, "uri");
    return r;
}

// Stricter than the record decoders, which take null as absent: here a null mark throws, and one
// bad entry loses the whole map.
ReadMarks readMarksFromJson(const json::object& o)
{
    ReadMarks marks;
    marks.reserve(qsizetype(o.size()));
    for (const json::key_value_pair& kv : o) {
        if (!kv.value().is_string())
            typeError();
        marks.insert(QString::fromUtf8(kv.key().data(), qsizetype(kv.key().size())),
                     toQString(kv.value().get_string()));
    }
    return marks;
}

namespace {

// The writing side of the records above: absent optionals are left out, so decoding gives them
// back as absent.
json::string jsonText(const QString& s)
{
    // The length passed on is that of the UTF-8 bytes, not of the QString: "é" is one character
    // there but two bytes here. With an explicit length, a zero character inside the text does not
    // cut it short.
    const QByteArray utf8 = s.toUtf8();
    return json::string(std::string_view(utf8.constData(), size_t(utf8.size())));
}

json::array jsonTexts(const QStringList& list)
{
    json::array a;
    a.reserve(size_t(list.size()));
    for (const QString& s : list)
        a.emplace_back(jsonText(s));
    return a;
}

void putText(json::object& o, std::string_view key, const QString& s)
{
    o.emplace(key, jsonText(s));
}

void putOptText(json::object& o, std::string_view key, const std::optional<QString>& s)
{
    if (s)
        putText(o, key, *s);
}

void putOptTexts(json::object& o, std::string_view key, const std::optional<QStringList>& list)
{
    if (list)
        o.emplace(key, jsonTexts(*list));
}

// Tests whether there is a value, not what it is: false and 0 are written, so `banned` = false
// does not come back as unknown.
template <typename T> void putOpt(json::object& o, std::string_view key, const std::optional<T>& v)
{
    if (v)
        o.emplace(key, *v);
}

}  // namespace

// Writes only the createdAt spelling, so a user decoded from created_at is read back through the
// first lookup.
json::object User::toJson() const
{
    json::object o;
    putText(o, "id", id);
    putText(o, "username", username);
    putOptText(o, "avatar", avatar);
    putOptText(o, "role", role);
    putOpt(o, "banned", banned);
    putOpt(o, "createdAt", createdAt);
    putOpt(o, "totpEnabled", totpEnabled);
    return o;
}

// The id is written even when fromJson() built it from other fields, so reading the row back takes
// it as it is and does not build it again.
json::object ChatMessage::toJson() const
{
    json::object o;
    putText(o, "id", id);
    putText(o, "from", from);
    putOptText(o, "fromName", fromName);
    putOptText(o, "fromAvatar", fromAvatar);
    putOptText(o, "fromRole", fromRole);
    putOpt(o, "fromBot", fromBot);
    putText(o, "content", content);
    putOptTexts(o, "images", images);
    o.emplace("time", time);
    putOptText(o, "to", to);
    putOptText(o, "gid", gid);
    putOptText(o, "clientId", clientId);
    return o;
}

// `members` is written even when empty, while absent names and avatars are left out, matching how
// fromJson() tells them apart.
json::object ChatGroup::toJson() const
{
    json::object o;
    putText(o, "id", id);
    putText(o, "name", name);
    putText(o, "owner", owner);
    o.emplace("members", jsonTexts(members));
    putOptTexts(o, "memberNames", memberNames);
    putOptTexts(o, "memberAvatars", memberAvatars);
    putOptText(o, "avatar", avatar);
    return o;
}

// Covers all that fromJson() keeps. A substitute name filled in there is stored like a real one
// and comes back as such.
json::object FriendRequest::toJson() const
{
    json::object o;
    putText(o, "id", id);
    putText(o, "fromName", fromName);
    return o;
}

json::object GroupRequest::toJson() const
{
    json::object o;
    putText(o, "id", id);
    putText(o, "gid", gid);
    putText(o, "groupName", groupName);
    putText(o, "from", from);
    putOptText(o, "fromName", fromName);
    putOptText(o, "fromAvatar", fromAvatar);
    o.emplace("time", time);
    putOptText(o, "status", status);
    return o;
}
