// Decoding of every record: defaults for missing/null members, strict types at any depth.
//
// Each table row gives a JSON object and the expected outcome: either "TYPE_ERROR" or a list of
// "field=value" pairs separated by "; " that the decoded record must show (fields not named are
// not checked by that row). Absent optionals show as "<none>".

#include "json_read.h"
#include "records.h"
#include "test_main.h"

#include <QMap>
#include <QTest>
#include <boost/json/parse.hpp>
#include <functional>

namespace json = boost::json;

namespace {

using Fields = QMap<QString, QString>;
// Stands for the whole expectation of a row, since `check` compares the complete string with it. A
// row therefore expects either this error or field pairs, not a mix of both.
const QString kTypeError = QStringLiteral("TYPE_ERROR");
const QString kNone = QStringLiteral("<none>");

// The `opt` overloads are picked by the optional's value type, so each `describe` can write
// `opt(member)` without naming a conversion.
QString opt(const std::optional<QString>& v)
{
    return v ? *v : kNone;
}
QString opt(const std::optional<bool>& v)
{
    return v ? (*v ? "true" : "false") : kNone;
}
QString opt(const std::optional<qint64>& v)
{
    return v ? QString::number(*v) : kNone;
}
// Joins with commas and escapes nothing, so an empty list and a list holding one empty text both
// read "[]". Table values should avoid commas inside an element where that difference matters.
QString list(const QStringList& l)
{
    return "[" + l.join(',') + "]";
}
QString opt(const std::optional<QStringList>& v)
{
    return v ? list(*v) : kNone;
}
QString flag(bool b)
{
    return b ? "true" : "false";
}

// One `describe` overload exists per record type, and `check` picks it by the decoded type. The
// keys are the names that table rows may use, so a new member can be tested only after it is added
// here. `isAdmin` and `isBot` are computed by the record, which lets a row check the rule behind
// them along with the stored role.
Fields describe(const User& u)
{
    return {{"id", u.id},
            {"username", u.username},
            {"avatar", opt(u.avatar)},
            {"role", opt(u.role)},
            {"banned", opt(u.banned)},
            {"createdAt", opt(u.createdAt)},
            {"totpEnabled", opt(u.totpEnabled)},
            {"isAdmin", flag(u.isAdmin())},
            {"isBot", flag(u.isBot())}};
}

// `isLocal` is computed by the record. `isMine` and `unsent` are listed so that rows can prove
// they stay false whatever the JSON says.
Fields describe(const ChatMessage& m)
{
    return {{"id", m.id},
            {"from", m.from},
            {"fromName", opt(m.fromName)},
            {"fromAvatar", opt(m.fromAvatar)},
            {"fromRole", opt(m.fromRole)},
            {"fromBot", opt(m.fromBot)},
            {"content", m.content},
            {"images", opt(m.images)},
            {"time", QString::number(m.time)},
            {"to", opt(m.to)},
            {"gid", opt(m.gid)},
            {"clientId", opt(m.clientId)},
            {"isMine", flag(m.isMine)},
            {"unsent", flag(m.unsent)},
            {"isLocal", flag(m.isLocal())}};
}

// `createdAt` has no entry because the record does not keep it. The rows can only show that its
// type is still checked during decoding.
Fields describe(const ChatGroup& g)
{
    return {{"id", g.id},
            {"name", g.name},
            {"owner", g.owner},
            {"members", list(g.members)},
            {"memberNames", opt(g.memberNames)},
            {"memberAvatars", opt(g.memberAvatars)},
            {"avatar", opt(g.avatar)}};
}

// Only two members are shown. `from`, `fromAvatar` and `time` appear in the table solely through
// rows that expect a type error.
Fields describe(const FriendRequest& r)
{
    return {{"id", r.id}, {"fromName", r.fromName}};
}
Fields describe(const GroupRequest& r)
{
    return {{"id", r.id},
            {"gid", r.gid},
            {"groupName", r.groupName},
            {"from", r.from},
            {"fromName", opt(r.fromName)},
            {"fromAvatar", opt(r.fromAvatar)},
            {"time", QString::number(r.time)},
            {"status", opt(r.status)}};
}

// `owner` and `avatar` are not shown here, so the table covers them by their type errors alone.
Fields describe(const SearchGroup& g)
{
    return {{"id", g.id}, {"name", g.name}, {"ownerName", opt(g.ownerName)}, {"memberCount", opt(g.memberCount)}};
}

Fields describe(const Moment& m)
{
    QStringList comments;
    for (const MomentComment& c : m.comments)
        comments << opt(c.authorName) + ":" + c.text;
    return {{"id", m.id},
            {"author", m.author},
            {"authorName", opt(m.authorName)},
            {"authorAvatar", opt(m.authorAvatar)},
            {"text", m.text},
            {"images", list(m.images)},
            {"time", QString::number(m.time)},
            {"likes", list(m.likes)},
            {"comments", list(comments)}};
}

Fields describe(const TotpEnableResponse& r)
{
    return {{"ok", flag(r.ok)}, {"secret", opt(r.secret)}, {"uri", opt(r.uri)}};
}

// Reduces a list of records to their ids, which is enough to prove count and order. The contents
// of each record type are checked by that type's own table. Elements are reached with `->`, so the
// list must hold pointers to records rather than plain values.
template <typename T> QString ids(const std::optional<QList<T>>& l)
{
    if (!l)
        return kNone;
    QStringList out;
    for (const auto& r : *l)
        out << r->id;
    return list(out);
}

// Writes a map as "{key:id/id,key:id}". Ids are joined with a slash because the comma already
// separates the entries, so a key "me_f1" with messages d1 and d2 gives "{me_f1:d1/d2}".
QString mapForm(const std::optional<MessageMap>& m)
{
    if (!m)
        return kNone;
    QStringList out;
    // The entries are written in the map's own iteration order and are not sorted. The row on
    // server order depends on this, as sorting here would hide a change of order.
    for (const auto& [key, msgs] : *m) {
        QStringList msgIds;
        for (const auto& msg : msgs)
            msgIds << msg->id;
        out << key + ":" + msgIds.join('/');
    }
    return "{" + out.join(',') + "}";
}

// Nested records are shown by id only. `self` is tested before use because it is empty when the
// event carries no such member or a null one.
Fields describe(const HelloMessage& h)
{
    return {{"self", h.self ? h.self->id : kNone},
            {"maxOnline", opt(h.maxOnline)},
            {"isAdmin", opt(h.isAdmin)},
            {"hallName", opt(h.hallName)},
            {"announcement", opt(h.announcement)},
            {"globalMsgs", ids(h.globalMsgs)},
            {"groups", ids(h.groups)},
            {"friends", ids(h.friends)},
            {"pendingRequests", ids(h.pendingRequests)},
            {"groupApplyRequests", ids(h.groupApplyRequests)},
            {"dmRooms", mapForm(h.dmRooms)},
            {"groupMsgs", mapForm(h.groupMsgs)},
            {"moments", ids(h.moments)}};
}

// Lets `check` treat decoders that return a shared pointer and decoders that return a plain value
// alike. For a shared pointer both templates match, and the compiler prefers this one as the more
// specialised.
template <typename T> const T& deref(const std::shared_ptr<T>& p)
{
    return *p;
}
// Returns a reference to its argument, so a temporary passed in must be used within the same
// expression, as the round trip in `check` does.
template <typename T> const T& deref(const T& v)
{
    return v;
}

// Decodes `text` with `decode` and checks the expectation of the current table row.
template <typename Decode> void check(const QByteArray& text, const QString& expected, Decode decode)
{
    // Parsing happens outside the `try` and before the error branch, so malformed JSON in a table
    // cannot pass for an expected type error. The size is passed explicitly, and no terminating
    // zero is relied on.
    const json::value v = json::parse(std::string_view(text.constData(), size_t(text.size())));
    // `get_object` does not check the kind of the value, so calling it on anything but an object
    // would be undefined behaviour.
    QVERIFY2(v.is_object(), "table JSON must be an object");
    if (expected == kTypeError) {
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, decode(v.get_object()));
        // There is no record to compare after an expected error, and the marker is not a
        // "field=value" pair, so the pair loop must not run.
        return;
    }
    // Declared outside the `try` so that the field comparisons below run after the record has been
    // decoded and described.
    Fields got;
    try {
        const auto record = decode(v.get_object());
        // The round trip compares described forms, so only members listed in `describe` take part
        // in it. The compile-time test leaves it out for record types that have no `toJson`.
        got = describe(deref(record));
        // A record kept on disk reads back from its own JSON form with every field unchanged.
        if constexpr (requires { deref(record).toJson(); })
            QCOMPARE(describe(deref(decode(deref(record).toJson()))), got);
    } catch (const std::exception& e) {
        QFAIL(qPrintable(QStringLiteral("unexpected exception: ") + e.what()));
    }
    // A value must not contain "; ", since that would start a new pair. An empty expectation
    // yields no pairs and only demands that decoding succeeds.
    for (const QString& pair : expected.split(QStringLiteral("; "), Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf('=');
        // Rejects both a pair without an equals sign, where the index is -1, and a pair with an
        // empty name, where it is 0.
        QVERIFY2(eq > 0, qPrintable("bad expectation " + pair));
        const QString field = pair.left(eq);
        // `value` returns an empty string for an unknown key, so without this test a misspelt name
        // with an empty expected value would pass.
        QVERIFY2(got.contains(field), qPrintable("unknown field " + field));
        QCOMPARE(got.value(field), pair.mid(eq + 1));
    }
}

// Must run before the first row is added. The names and types have to match the variables that the
// test methods declare with QFETCH, which looks columns up by variable name.
void columns()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("expected");
}

void row(const char* name, const char* json, const QString& expected)
{
    // The explicit QByteArray matters: Qt Test stores a bare character pointer as a QString, which
    // would not match the type of the "json" column.
    QTest::newRow(name) << QByteArray(json) << expected;
}

}  // namespace

// Qt Test pairs each method with the `_data` method of the same name and runs it once per row.
// Most pairs only feed a decoder to `check`. The text form and parsing tests have columns of their
// own, and the last two methods have no table and run once.
class TestRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void user_data();
    void user();
    void chatMessage_data();
    void chatMessage();
    void chatGroup_data();
    void chatGroup();
    void friendRequest_data();
    void friendRequest();
    void groupRequest_data();
    void groupRequest();
    void searchGroup_data();
    void searchGroup();
    void moment_data();
    void moment();
    void hello_data();
    void hello();
    void totp_data();
    void totp();
    void textForms_data();
    void textForms();
    void parseObject_data();
    void parseObject();
    void unicodeRoundTrip();
    void repeatedTextsShareSenderFields();
};

void TestRecords::user_data()
{
    columns();
    row("empty", "{}",
        "id=; username=; avatar=<none>; role=<none>; banned=<none>; createdAt=<none>; "
        "totpEnabled=<none>; isAdmin=false; isBot=false");
    row("all", R"({"id":"u1","username":"张三","avatar":"/a.png","role":"admin","banned":false,
                   "createdAt":1700000000000,"totpEnabled":true})",
        "id=u1; username=张三; avatar=/a.png; role=admin; banned=false; createdAt=1700000000000; "
        "totpEnabled=true; isAdmin=true; isBot=false");
    row("nulls", R"({"id":null,"username":null,"avatar":null,"role":null,"banned":null,"totpEnabled":null})",
        "id=; username=; avatar=<none>; role=<none>; banned=<none>; totpEnabled=<none>");
    // The role is compared exactly: "bot" sets only `isBot`, and "Admin" in the next row sets
    // neither flag because of its capital letter.
    row("bot role", R"({"role":"bot"})", "isAdmin=false; isBot=true");
    row("role other case", R"({"role":"Admin"})", "isAdmin=false; isBot=false");
    // These rows fix the order of the two spellings. `created_at` is read only when `createdAt` is
    // missing or null, so a wrong type in it goes unnoticed while `createdAt` has a value. A wrong
    // type in `createdAt` itself is an error and does not fall through to the other spelling.
    row("created_at when createdAt null", R"({"createdAt":null,"created_at":5})", "createdAt=5");
    row("created_at when createdAt missing", R"({"created_at":5})", "createdAt=5");
    row("createdAt wins, created_at untouched", R"({"createdAt":7,"created_at":"x"})", "createdAt=7");
    row("created_at checked when used", R"({"created_at":"x"})", kTypeError);
    row("createdAt wrong type", R"({"createdAt":"7","created_at":7})", kTypeError);
    row("negative time", R"({"createdAt":-1})", "createdAt=-1");
    // Single members are not converted: a number is no text, and neither "true" nor 1 is a
    // boolean. Only elements of text lists are turned into text.
    row("id number", R"({"id":5})", kTypeError);
    row("username bool", R"({"username":true})", kTypeError);
    row("banned string", R"({"banned":"true"})", kTypeError);
    row("banned number", R"({"banned":1})", kTypeError);
    row("totpEnabled object", R"({"totpEnabled":{}})", kTypeError);
    row("avatar array", R"({"avatar":[]})", kTypeError);
    row("unknown members ignored", R"({"type":5,"extra":[1,{}],"id":"u"})", "id=u");
}
void TestRecords::user()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    // `fromJson` is a static member, so its address is an ordinary function pointer that `check`
    // can call with the parsed object.
    check(json, expected, &User::fromJson);
}

void TestRecords::chatMessage_data()
{
    columns();
    // A message without an id gets from, content and time joined by underscores. With both texts
    // empty and the time 0 this leaves "__0".
    row("empty: id built from defaults", "{}",
        "id=__0; from=; content=; time=0; images=<none>; fromName=<none>; fromAvatar=<none>; "
        "fromRole=<none>; fromBot=<none>; to=<none>; gid=<none>; clientId=<none>; isMine=false; unsent=false; "
        "isLocal=false");
    row("id built from from/content/time", R"({"from":"u1","content":"hi","time":42})", "id=u1_hi_42");
    row("id null is built", R"({"id":null,"from":"u1","content":"hi","time":42})", "id=u1_hi_42");
    row("id built with missing time", R"({"from":"u1","content":"hi"})", "id=u1_hi_0");
    // Empty content still keeps both of its underscores, and the sign of the time is kept: "a", ""
    // and -3 give "a__-3".
    row("id built with negative time", R"({"from":"a","content":"","time":-3})", "id=a__-3");
    row("id given", R"({"id":"m9","from":"u1","content":"hi","time":42})", "id=m9");
    row("temp id is local", R"({"id":"temp_1"})", "isLocal=true");
    row("all", R"({"id":"m1","from":"u1","fromName":"李四","fromAvatar":"/av","fromRole":"bot",
                   "fromBot":true,"content":"你好 world","images":["/i1","https://x/i2"],
                   "time":1700000000123,"to":"u2","gid":"g1"})",
        "id=m1; from=u1; fromName=李四; fromAvatar=/av; fromRole=bot; fromBot=true; "
        "content=你好 world; images=[/i1,https://x/i2]; time=1700000000123; to=u2; gid=g1; isMine=false");
    // Together with the next row this fixes the difference between an empty list, which is
    // present, and null, which counts as absent.
    row("images empty stays empty", R"({"images":[]})", "images=[]");
    row("images null is absent", R"({"images":null})", "images=<none>");
    // Elements of a text list may be of other kinds and become text, so a null element becomes the
    // word "null" instead of being dropped. The list itself is not converted, as the next row
    // shows.
    row("images any element as text", R"({"images":["a",12,-3,true,false,null]})", "images=[a,12,-3,true,false,null]");
    row("images string", R"({"images":"a"})", kTypeError);
    row("time 1000", R"({"time":1000})", "time=1000");
    // The JSON parser stores 1.0 and 1e3 as doubles, and a double is refused even when its value
    // is whole. Only the integer form 1000 is a time.
    row("time 1.0", R"({"time":1.0})", kTypeError);
    row("time 1e3", R"({"time":1e3})", kTypeError);
    row("time as string", R"({"time":"1000"})", kTypeError);
    // This is 2^64 - 1, which the parser stores as an unsigned integer. It exceeds the signed
    // maximum 9223372036854775807 of the next row, so it must be refused and not wrap to a
    // negative time.
    row("time beyond int64", R"({"time":18446744073709551615})", kTypeError);
    row("time int64 max", R"({"time":9223372036854775807})", "time=9223372036854775807");
    row("content number", R"({"content":5})", kTypeError);
    row("fromBot string", R"({"fromBot":"true"})", kTypeError);
    row("to number", R"({"to":2})", kTypeError);
    row("gid object", R"({"gid":{}})", kTypeError);
    row("isMine in JSON ignored", R"({"isMine":true})", "isMine=false");
    // Whether a message is local follows from `id` alone: a `clientId` of "temp_17" beside the id
    // "m1" does not make it local.
    row("clientId kept", R"({"id":"m1","clientId":"temp_17"})", "id=m1; clientId=temp_17; isLocal=false");
    row("clientId null is absent", R"({"clientId":null})", "clientId=<none>");
    row("clientId number", R"({"clientId":17})", kTypeError);
    row("unsent in JSON ignored", R"({"unsent":true})", "unsent=false");
}
void TestRecords::chatMessage()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    check(json, expected, &ChatMessage::fromJson);
}

void TestRecords::chatGroup_data()
{
    columns();
    // `members` is a plain list and falls back to empty, while `memberNames` and `memberAvatars`
    // are optional and stay absent.
    row("empty", "{}", "id=; name=; owner=; members=[]; memberNames=<none>; memberAvatars=<none>; avatar=<none>");
    // The null avatar is kept as the text "null", so the second avatar still lines up with the
    // second member.
    row("all", R"({"id":"g1","name":"小组","owner":"u1","members":["u1","u2"],
                   "memberNames":["a","b"],"memberAvatars":["/x",null],"avatar":"/g","createdAt":5})",
        "id=g1; name=小组; owner=u1; members=[u1,u2]; memberNames=[a,b]; memberAvatars=[/x,null]; avatar=/g");
    row("members numbers as text", R"({"members":[1,2]})", "members=[1,2]");
    row("members null", R"({"members":null})", "members=[]");
    // Null is accepted for `createdAt`. The expectation names only the empty id, because there is
    // no `createdAt` field to compare.
    row("createdAt null", R"({"createdAt":null})", "id=");
    row("createdAt string fails though not kept", R"({"createdAt":"x"})", kTypeError);
    row("createdAt double", R"({"createdAt":5.5})", kTypeError);
    row("members object", R"({"members":{}})", kTypeError);
    row("memberNames string", R"({"memberNames":"a"})", kTypeError);
    row("owner number", R"({"owner":1})", kTypeError);
}
void TestRecords::chatGroup()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    check(json, expected, &ChatGroup::fromJson);
}

void TestRecords::friendRequest_data()
{
    columns();
    // A missing or null name gets a fixed placeholder text here instead of an empty string. A name
    // of the wrong type is still an error, as the last row shows.
    row("empty", "{}", "id=; fromName=未知");
    row("fromName null", R"({"fromName":null})", "fromName=未知");
    row("all", R"({"id":"r1","from":"u1","fromName":"王五","fromAvatar":"/a","time":3})", "id=r1; fromName=王五");
    row("from number", R"({"from":1})", kTypeError);
    row("fromAvatar bool", R"({"fromAvatar":false})", kTypeError);
    row("time double", R"({"time":3.0})", kTypeError);
    row("fromName number", R"({"fromName":1})", kTypeError);
}
void TestRecords::friendRequest()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    check(json, expected, &FriendRequest::fromJson);
}

void TestRecords::groupRequest_data()
{
    columns();
    row("id only", R"({"id":"a1"})", "id=a1");
    row("all", R"({"id":"a1","gid":"g","groupName":"n","from":"u","fromName":"f","fromAvatar":"/x",
                   "time":9,"status":"pending"})",
        "id=a1");
    // From here on each row gives one member the wrong type, so a failure points to the check of
    // that member.
    row("status number", R"({"id":"a1","status":3})", kTypeError);
    row("gid number", R"({"gid":3})", kTypeError);
    row("groupName array", R"({"groupName":[]})", kTypeError);
    row("from bool", R"({"from":true})", kTypeError);
    row("fromName number", R"({"fromName":1})", kTypeError);
    row("fromAvatar object", R"({"fromAvatar":{}})", kTypeError);
    row("time string", R"({"time":"9"})", kTypeError);
}
void TestRecords::groupRequest()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    check(json, expected, &GroupRequest::fromJson);
}

void TestRecords::searchGroup_data()
{
    columns();
    row("empty", "{}", "id=; name=; ownerName=<none>; memberCount=<none>");
    row("all", R"({"id":"g1","name":"n","owner":"u1","ownerName":"o","avatar":"/a","memberCount":12})",
        "id=g1; name=n; ownerName=o; memberCount=12");
    row("memberCount zero", R"({"memberCount":0})", "memberCount=0");
    row("memberCount double", R"({"memberCount":12.0})", kTypeError);
    row("memberCount string", R"({"memberCount":"12"})", kTypeError);
    row("owner number", R"({"owner":1})", kTypeError);
    row("avatar bool", R"({"avatar":true})", kTypeError);
}
void TestRecords::searchGroup()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    check(json, expected, &SearchGroup::fromJson);
}

void TestRecords::moment_data()
{
    columns();
    row("empty", "{}",
        "id=; author=; authorName=<none>; authorAvatar=<none>; text=; images=[]; time=0; likes=[]; comments=[]");
    row("all", R"({"id":"p1","author":"u1","authorName":"甲","authorAvatar":"/a","text":"早上好",
                   "images":["/i"],"time":77,"likes":["u2","u3"],
                   "comments":[{"author":"u2","authorName":"乙","text":"赞","time":78},{"text":"x"}]})",
        "id=p1; author=u1; authorName=甲; authorAvatar=/a; text=早上好; images=[/i]; time=77; "
        "likes=[u2,u3]; comments=[乙:赞,<none>:x]");
    row("likes numbers as text", R"({"likes":[1,2]})", "likes=[1,2]");
    // Images of a moment are a plain list, so null means empty. In a chat message the same null
    // means absent.
    row("images null is empty", R"({"images":null})", "images=[]");
    row("likes string", R"({"likes":"x"})", kTypeError);
    // Lists of records are stricter than lists of texts: a null element is an error here, whereas
    // a text list would turn it into "null".
    row("comments null element", R"({"comments":[null]})", kTypeError);
    row("comments string element", R"({"comments":["x"]})", kTypeError);
    row("comments object", R"({"comments":{}})", kTypeError);
    row("comment author number", R"({"comments":[{"author":1}]})", kTypeError);
    row("comment time double", R"({"comments":[{"time":1.5}]})", kTypeError);
    row("comment text number", R"({"comments":[{"text":1}]})", kTypeError);
    row("comment authorName bool", R"({"comments":[{"authorName":true}]})", kTypeError);
    row("time 1e3", R"({"time":1e3})", kTypeError);
}
void TestRecords::moment()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    check(json, expected, &Moment::fromJson);
}

void TestRecords::hello_data()
{
    columns();
    // With nothing but the type given, every member is absent and not empty, so a reader of the
    // record can tell "not sent" from "sent but empty". The row on empty lists and maps shows the
    // other side.
    row("event with only type", R"({"type":"hello"})",
        "self=<none>; maxOnline=<none>; isAdmin=<none>; hallName=<none>; announcement=<none>; "
        "globalMsgs=<none>; groups=<none>; friends=<none>; pendingRequests=<none>; "
        "groupApplyRequests=<none>; dmRooms=<none>; groupMsgs=<none>; moments=<none>");
    // The second global message has no id, so its decoded id "a_b_1" proves that messages inside
    // the snapshot follow the same rule as single ones.
    row("full snapshot",
        R"({"type":"hello","self":{"id":"me"},"maxOnline":9,"isAdmin":true,"hallName":"大厅",
            "announcement":"公告","globalMsgs":[{"id":"m1"},{"from":"a","content":"b","time":1}],
            "groups":[{"id":"g1"}],"friends":[{"id":"f1"},{"id":"f2"}],
            "pendingRequests":[{"id":"r1"}],"groupApplyRequests":[{"id":"q1"}],
            "dmRooms":{"me_f1":[{"id":"d1"},{"id":"d2"}]},"groupMsgs":{"g1":[{"id":"gm1"}]},
            "moments":[{"id":"p1"}]})",
        "self=me; maxOnline=9; isAdmin=true; hallName=大厅; announcement=公告; globalMsgs=[m1,a_b_1]; "
        "groups=[g1]; friends=[f1,f2]; pendingRequests=[r1]; groupApplyRequests=[q1]; "
        "dmRooms={me_f1:d1/d2}; groupMsgs={g1:gm1}; moments=[p1]");
    row("empty lists and maps", R"({"globalMsgs":[],"dmRooms":{},"groupMsgs":{}})",
        "globalMsgs=[]; dmRooms={}; groupMsgs={}");
    row("nulls are absent", R"({"self":null,"dmRooms":null,"moments":null,"maxOnline":null})",
        "self=<none>; dmRooms=<none>; moments=<none>; maxOnline=<none>");
    // The keys are deliberately out of alphabetical order, so a map that sorts would fail. The key
    // "a" with no messages must survive as "a:" and not vanish.
    row("map keeps server order",
        R"({"dmRooms":{"z":[{"id":"1"}],"a":[],"m":[{"id":"2"}]},"groupMsgs":{"g2":[],"g1":[]}})",
        "dmRooms={z:1,a:,m:2}; groupMsgs={g2:,g1:}");
    // A null map counts as absent, but a null inside a map is an error, because each key must lead
    // to a list.
    row("map value null", R"({"dmRooms":{"k":null}})", kTypeError);
    row("map value object", R"({"groupMsgs":{"k":{}}})", kTypeError);
    row("map element not object", R"({"dmRooms":{"k":[1]}})", kTypeError);
    row("map itself array", R"({"dmRooms":[]})", kTypeError);
    row("self string", R"({"self":"me"})", kTypeError);
    row("self bad member", R"({"self":{"banned":"no"}})", kTypeError);
    row("maxOnline double", R"({"maxOnline":1.0})", kTypeError);
    row("isAdmin string", R"({"isAdmin":"true"})", kTypeError);
    row("hallName number", R"({"hallName":1})", kTypeError);
    row("list element null", R"({"friends":[null]})", kTypeError);
    row("list is object", R"({"globalMsgs":{}})", kTypeError);
    // In the deep rows the fault sits inside a nested record, here after a valid first comment.
    // One bad member fails the whole snapshot; the bad entry is not skipped.
    row("deep: comment in moment", R"({"moments":[{"id":"p1","comments":[{"text":"ok"},{"time":"x"}]}]})", kTypeError);
    row("deep: message in dm map", R"({"dmRooms":{"k":[{"id":"a"},{"time":1.5}]}})", kTypeError);
    row("deep: group request status", R"({"groupApplyRequests":[{"id":"q","status":1}]})", kTypeError);
    row("deep: group createdAt", R"({"groups":[{"createdAt":"x"}]})", kTypeError);
    row("deep: pending request time", R"({"pendingRequests":[{"time":true}]})", kTypeError);
}
void TestRecords::hello()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    check(json, expected, &HelloMessage::fromJson);
}

void TestRecords::totp_data()
{
    columns();
    row("empty", "{}", "ok=false; secret=<none>; uri=<none>");
    // The uri contains an equals sign itself, which works because `check` splits each pair at the
    // first one.
    row("all", R"({"ok":true,"secret":"JBSWY3DP","uri":"otpauth://totp/x?secret=JBSWY3DP"})",
        "ok=true; secret=JBSWY3DP; uri=otpauth://totp/x?secret=JBSWY3DP");
    row("ok null", R"({"ok":null})", "ok=false");
    row("ok string", R"({"ok":"true"})", kTypeError);
    row("secret number", R"({"secret":1})", kTypeError);
    row("uri bool", R"({"uri":true})", kTypeError);
}
void TestRecords::totp()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    check(json, expected, &TotpEnableResponse::fromJson);
}

// Our chosen forms for elements a text list may hold beyond strings, integers and words.
void TestRecords::textForms_data()
{
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<QString>("text");
    QTest::newRow("string") << QByteArray(R"("a b")") << "a b";
    QTest::newRow("empty string") << QByteArray(R"("")") << "";
    QTest::newRow("chinese") << QByteArray(R"("中文😀")") << "中文😀";
    QTest::newRow("negative") << QByteArray("-42") << "-42";
    // The number that is refused as a time is accepted here, since text has no signed range to
    // keep to.
    QTest::newRow("uint64") << QByteArray("18446744073709551615") << "18446744073709551615";
    QTest::newRow("fraction") << QByteArray("1.5") << "1.5";
    // A whole double loses its exponent and gets no decimal point, so 1e3 becomes "1000".
    QTest::newRow("whole double") << QByteArray("1e3") << "1000";
    // Arrays and objects become their compact JSON, in which texts keep their quotes. A text
    // element on its own is given without quotes.
    QTest::newRow("array") << QByteArray(R"([1,"a",null])") << R"([1,"a",null])";
    QTest::newRow("object") << QByteArray(R"({"k":true})") << R"({"k":true})";
}
void TestRecords::textForms()
{
    QFETCH(QByteArray, element);
    QFETCH(QString, text);
    const json::value v = json::parse(std::string_view(element.constData(), size_t(element.size())));
    // Calls the conversion directly on a bare element, so no surrounding record is needed and
    // `check` with its demand for an object is not used.
    QCOMPARE(jsonread::textOf(v), text);
}

void TestRecords::parseObject_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("outcome");  // "object", "decode" or "type"
    QTest::newRow("object") << QByteArray(R"({"a":"中"})") << "object";
    QTest::newRow("empty object") << QByteArray("{}") << "object";
    // Valid JSON of another kind is a type error, while the rows from "empty body" on are not
    // valid JSON and must give a decoding error.
    QTest::newRow("array") << QByteArray("[]") << "type";
    QTest::newRow("string") << QByteArray(R"("x")") << "type";
    QTest::newRow("number") << QByteArray("5") << "type";
    QTest::newRow("null") << QByteArray("null") << "type";
    QTest::newRow("empty body") << QByteArray() << "decode";
    QTest::newRow("html") << QByteArray("<html><body>Bad Gateway</body></html>") << "decode";
    QTest::newRow("truncated") << QByteArray(R"({"a":)") << "decode";
    // A complete object is not enough: anything but white space after it makes the whole text
    // invalid.
    QTest::newRow("trailing garbage") << QByteArray("{} x") << "decode";
    // The byte C3 announces a two-byte character, but 28 is a plain bracket and no continuation
    // byte.
    QTest::newRow("bad utf8 in string") << QByteArray("{\"a\":\"\xC3\x28\"}") << "decode";
    // C0 AF would be a slash written in two bytes. UTF-8 allows only the shortest form, so it is
    // refused.
    QTest::newRow("overlong utf8") << QByteArray("{\"a\":\"\xC0\xAF\"}") << "decode";
    QTest::newRow("latin1 byte") << QByteArray("{\"a\":\"caf\xE9\"}") << "decode";
}
void TestRecords::parseObject()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, outcome);
    const std::string_view text(bytes.constData(), size_t(bytes.size()));
    if (outcome == "object") {
        // The point is that parsing returns without an exception. The bound holds for both object
        // rows, which have one member and none.
        QVERIFY(jsonread::parseObject(text).size() <= 1);
    } else if (outcome == "type") {
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, jsonread::parseObject(text));
    } else {
        try {
            jsonread::parseObject(text);
            QFAIL("no error");
        } catch (const JsonTypeError&) {
            // This handler stands before the one for `DecodeError`, because handlers are tried in
            // order and a broader one placed first could swallow the type error that must be told
            // apart.
            QFAIL("a syntax error is not a type error");
        } catch (const DecodeError&) { }
    }
}

// Strings keep every character, including escapes and characters outside the BMP.
void TestRecords::unicodeRoundTrip()
{
    const json::value v = json::parse(R"({"content":"a\u00e9\ud83d\ude00\n\"q\"","from":"中"})");
    const ChatMessagePtr m = ChatMessage::fromJson(v.get_object());
    QCOMPARE(m->content, QString::fromUtf8("aé😀\n\"q\""));
    // The id is built from the decoded content, not from the escaped source text, and ends in 0
    // because no time is given.
    QCOMPARE(m->id, QString::fromUtf8("中_aé😀\n\"q\"_0"));
}

HALCYRA_TEST_GUILESS_MAIN(TestRecords)
// Live events decoded inside a RepeatedTexts scope share their repeated texts (one QString per
// sender id, name, avatar and role) and decode them exactly as without it; the table stays bounded.
void TestRecords::repeatedTextsShareSenderFields()
{
    // The messages differ only in the given id and content. All four sender fields are the same
    // each time, so any sharing must come from the table.
    const auto message = [](const char* id, const char* content) {
        return ChatMessage::fromJson(json::parse(std::string(R"({"id":")") + id
                                                 + R"(","from":"u1","fromName":"张三","fromAvatar":"/a.png",)"
                                                 + R"("fromRole":"user","content":")" + content + R"(","time":1})")
                                         .as_object());
    };
    // The limit of four equals the number of distinct sender texts: id, name, avatar and role. Two
    // messages from one sender therefore fill the table exactly.
    RepeatedTexts texts(4);
    ChatMessagePtr a, b, plain;
    {
        // Sharing lasts as long as this object lives, so the inner block decides which messages
        // use the table. `plain` is decoded after it has ended.
        const RepeatedTexts::Scope scope(texts);
        a = message("m1", "你好");
        b = message("m2", "你好");
    }
    plain = message("m3", "你好");
    for (const auto& m : {a, b, plain}) {
        QCOMPARE(m->from, QStringLiteral("u1"));
        QCOMPARE(m->fromName, std::optional<QString>(QStringLiteral("张三")));
        QCOMPARE(m->fromAvatar, std::optional<QString>(QStringLiteral("/a.png")));
        QCOMPARE(m->fromRole, std::optional<QString>(QStringLiteral("user")));
        QCOMPARE(m->content, QStringLiteral("你好"));
    }
    // Equal addresses prove that both strings use one buffer, which comparing the texts could not
    // show. `constData` is used because it does not detach a shared string.
    QCOMPARE(a->from.constData(), b->from.constData());
    QCOMPARE(a->fromName->constData(), b->fromName->constData());
    QCOMPARE(a->fromAvatar->constData(), b->fromAvatar->constData());
    QVERIFY(a->content.constData() != b->content.constData());  // message texts are not kept
    QVERIFY(a->from.constData() != plain->from.constData());  // outside the scope nothing is shared
    // The second message added nothing, and neither the contents nor the message ids were stored,
    // or the count would differ from four.
    QCOMPARE(texts.size(), size_t(4));

    // Full: the table starts again instead of growing.
    {
        const RepeatedTexts::Scope scope(texts);
        // The returned text must be right even on the call that finds the table full.
        QCOMPARE(texts.text("other"), QStringLiteral("other"));
    }
    // The four old entries are dropped before the new text is stored, which leaves one entry and
    // not five.
    QCOMPARE(texts.size(), size_t(1));
}

#include "tst_records.moc"
