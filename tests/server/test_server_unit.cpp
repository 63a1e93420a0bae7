// Pure functions of the server: TOTP against the RFC 6238 / RFC 4226 vectors, code acceptance
// (drift and replay), and the text helpers that guard user input.
#include "crypto.h"
#include "names.h"
#include "proxy.h"
#include "store.h"
#include "util.h"

#include <sqlite3.h>

#include <filesystem>

#include <gtest/gtest.h>

using namespace hsrv;

namespace {
// Checks the server's helpers directly, without starting a server process: one-time codes,
// encodings, text and name rules, the SQLite store and the proxy header parser. Most tests walk a
// table of cases and print the failing row's name or input. The store tests build a real database
// in a temporary directory, one of them by raw SQL so that the migrations have old rows to work
// on. This 20-byte seed is shared by the code tests and the base32 test.
const std::string kSeed = "12345678901234567890";
}

// Codes are compared as text, so the leading zero of 07081804 must be kept. The last time does not
// fit in 32 bits and needs the 64-bit type.
TEST(Totp, Rfc6238Sha1Vectors)
{
    cryptoInit();
    struct Case {
        std::int64_t t;
        const char* code;
    } cases[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
                 {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
    for (const auto& c : cases)
        EXPECT_EQ(totpCode(kSeed, c.t, 8), c.code) << "t=" << c.t;
}

// The time i * 30 is the first second of step i, so the counter equals i. Counter 1 gives 287082,
// the last six digits of the eight-digit code for t=59 above, since 59 / 30 is also 1.
TEST(Totp, Rfc4226HotpVectorsAsThirtySecondSteps)
{
    cryptoInit();
    const char* codes[]
        = {"755224", "287082", "359152", "969429", "338314", "254676", "287922", "162583", "399871", "520489"};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(totpCode(kSeed, i * 30, 6), codes[i]) << "counter " << i;
}

TEST(Totp, AcceptsOneStepOfDriftAndNeverTheSameStepTwice)
{
    cryptoInit();
    const std::int64_t now = 1111111111;  // step 37037037
    // Step 37037037 starts at 1111111110, so now is one second into it. Moving by 30 seconds
    // therefore lands exactly one step away.
    const std::int64_t step = now / 30;
    struct Case {
        const char* name;
        std::int64_t codeTime;
        // The value -1 means that no code has been accepted yet, the same default as
        // totp_last_step in the schema below.
        std::int64_t lastStep;
        // On success the matched step comes back, not just a yes, so it can serve as the next
        // lastStep. A step equal to or below lastStep is refused even inside the drift window:
        // with lastStep 37037037, the code of step 37037036 fails and that of 37037038 passes.
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"current step", now, -1, step},
        {"one step behind", now - 30, -1, step - 1},
        {"one step ahead", now + 30, -1, step + 1},
        {"two steps behind", now - 60, -1, std::nullopt},
        {"two steps ahead", now + 60, -1, std::nullopt},
        {"replay of the last accepted step", now, step, std::nullopt},
        {"earlier than the last accepted step", now - 30, step, std::nullopt},
        {"later step after an accepted one", now + 30, step, step + 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(totpAccept(kSeed, totpCode(kSeed, c.codeTime, 6), now, c.lastStep), c.expected) << c.name;
    // With lastStep at -1 the replay rule cannot be the cause of these refusals. The last two have
    // the right length and fail on their characters alone.
    for (const char* bad : {"", "12345", "1234567", "abcdef", "12 456"})
        EXPECT_FALSE(totpAccept(kSeed, bad, now, -1)) << bad;
}

TEST(Crypto, SecretsAndTokens)
{
    cryptoInit();
    // 20 bytes are 160 bits, which at 5 bits a character fill 32 characters exactly, so no padding
    // appears.
    EXPECT_EQ(base32Encode(kSeed), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    auto t1 = newToken(), t2 = newToken();
    EXPECT_NE(t1, t2);
    // At 6 bits a character, 42 characters would hold only 252 bits.
    EXPECT_GE(t1.size(), 43u);  // 256 bits
    EXPECT_NE(tokenHash(t1), t1);
    // The hash must be repeatable for a presented token to be matched with a kept hash, so a fresh
    // salt on each call would break this.
    EXPECT_EQ(tokenHash(t1), tokenHash(t1));
    EXPECT_EQ(base64Decode("aGk="), std::optional<std::string>("hi"));
    // Padding is required: the same text with its "=" decodes just above.
    EXPECT_FALSE(base64Decode("aGk"));
    // The length is a valid four here, so the refusal comes from the "$".
    EXPECT_FALSE(base64Decode("a$k="));
}

TEST(Util, TextGuards)
{
    // Ids are ordered as text, not as numbers: "u10" comes before "u2" because '1' sorts before
    // '2'.
    EXPECT_EQ(dmKey("u2", "u10"), "u10_u2");
    EXPECT_EQ(dmKey("u10", "u2"), "u10_u2");
    EXPECT_EQ(dmKey("x", "x"), "x_x");
    // Trimming covers the ideographic space U+3000 as well as ASCII blanks.
    EXPECT_EQ(trim("\t 张三\u3000 "), "张三");
    // Characters are counted, not bytes: the text is 3 + 3 + 1 + 1 = 8 bytes long.
    EXPECT_EQ(utf8Length("张三ab"), 4u);
    EXPECT_TRUE(validUtf8("张三"));
    EXPECT_FALSE(validUtf8("\xE5\xBC"));  // truncated
    EXPECT_FALSE(validUtf8("\xC0\xAF"));  // overlong
    EXPECT_FALSE(validUtf8("\xED\xA0\x80"));  // surrogate
    EXPECT_TRUE(hasControlChars("a\x01", false));
    // These two bytes encode U+0085, a control character outside ASCII, so a check for bytes below
    // 0x20 would miss it.
    EXPECT_TRUE(hasControlChars("a\xC2\x85", false));
    // The second argument lets line breaks through, as multi-line text needs.
    EXPECT_FALSE(hasControlChars("a\nb", true));
    EXPECT_EQ(percentDecode("a%20b%26%E5%BC%A0"), std::optional<std::string>("a b&张"));
    EXPECT_FALSE(percentDecode("%2"));
    EXPECT_FALSE(percentDecode("%zz"));
    auto id = randomId('u', 12);
    // The prefix letter comes on top of the requested length: 1 + 12.
    EXPECT_EQ(id.size(), 13u);
    // The underscore separates the two ids in a dmKey, so an id that held one would make the key
    // ambiguous.
    EXPECT_EQ(id.find('_'), std::string::npos);
}

// The app and the server read direct-conversation keys with this one function: a key that is
// not one of the user's names nobody, on both sides alike.
TEST(Util, DirectConversationKeys)
{
    EXPECT_EQ(dmKey("u-b", "u-a"), "u-a_u-b");
    EXPECT_EQ(dmKey("u-a", "u-b"), "u-a_u-b");
    const struct {
        const char *key, *self, *peer;
    } cases[] = {
        {"u-a_u-b", "u-a", "u-b"},
        {"u-a_u-b", "u-b", "u-a"},
        {"u-a_u-b", "u-c", ""},  // another pair's
        {"u-a_", "u-a", ""},  // no peer
        {"_u-a", "u-a", ""},
        {"u-a", "u-a", ""},
        {"u-ab_u-c", "u-a", ""},  // a prefix of an id is not the id
        {"u-a_u-b", "", ""},
        {"", "u-a", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dmPeer(c.key, c.self), c.peer) << c.key << " seen by " << c.self;
}

TEST(Names, KeyAndInvisibleCharacters)
{
    EXPECT_EQ(nameKey("Alice"), "alice");
    EXPECT_EQ(nameKey("\uFF21\uFF4C\uFF49\uFF43\uFF45"), "alice") << "full-width";
    // Plain lowercasing would leave "strasse" and "straße" different; full folding turns ß into
    // ss.
    EXPECT_EQ(nameKey("STRASSE"), nameKey("straße")) << "full case folding";
    EXPECT_EQ(nameKey("张三"), "张三");
    // The characters stand at the start, in the middle and at the end, so that checking only the
    // edges of a name would not pass.
    for (const char* bad : {"a\u200Bb", "a\u200Db", "\uFEFFab", "ab\u200E", "\u202Eab", "a\u2060b", "a\u00ADb",
                            "a\u2066b", "a\u061Cb", "a\u3164"})
        EXPECT_TRUE(hasInvisibleChars(bad)) << bad;
    for (const char* fine : {"alice", "张三", "☀️", "Zoë", "a b"})
        EXPECT_FALSE(hasInvisibleChars(fine)) << fine;
    EXPECT_EQ(nameProblem("", 20, "用户名"), "请输入用户名");
    // One character over the limit. The label passed in is built into the message.
    EXPECT_EQ(nameProblem(std::string(21, 'x'), 20, "用户名"), "用户名不能超过20个字符");
    EXPECT_EQ(nameProblem("a\x01", 20, "用户名"), "用户名包含无效字符");
    // Exactly 20 characters but 60 bytes, so the limit must count characters. No value means no
    // problem.
    EXPECT_FALSE(nameProblem("一二三四五六七八九十一二三四五六七八九十", 20, "用户名"));
}

namespace {

// Declare it before the store that uses it: locals are destroyed in reverse order, so the database
// closes before its directory is removed.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the Xs, so it needs a writable array and not a
        // literal.
        char t[] = "/tmp/halcyra-unit-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

void sql(sqlite3* db, const char* text)
{
    // ASSERT_EQ returns from the function it stands in, so this helper has to return void.
    ASSERT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << text;
}

}  // namespace

// A database from before schema versions: its rows survive the migrations, orphans go, and
// two accounts whose names only now share a key both keep their logins.
TEST(SqliteStore, MigratesAnUnversionedDatabase)
{
    TempDir dir;
    const std::string path = dir.path + "/halcyra.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // No foreign key ties moment_likes to moments, which is what lets the orphaned like below
        // be inserted.
        sql(db,
            "CREATE TABLE users(id TEXT PRIMARY KEY, username TEXT NOT NULL, username_key TEXT NOT NULL UNIQUE, "
            "pw_hash TEXT NOT NULL, avatar TEXT NOT NULL DEFAULT '', role TEXT NOT NULL DEFAULT 'user', "
            "banned INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, totp_enabled INTEGER NOT NULL "
            "DEFAULT 0, totp_secret BLOB, totp_pending BLOB, totp_last_step INTEGER NOT NULL DEFAULT -1);"
            "CREATE TABLE moments(seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, author TEXT "
            "NOT NULL, text TEXT NOT NULL, images TEXT NOT NULL DEFAULT '', time INTEGER NOT NULL);"
            "CREATE TABLE moment_likes(mid TEXT NOT NULL, user_id TEXT NOT NULL, seq INTEGER PRIMARY KEY "
            "AUTOINCREMENT, UNIQUE(mid, user_id));");
        // The two stored keys differ, so the UNIQUE column takes both, although nameKey now folds
        // the full-width letter and gives "alice" for each.
        sql(db,
            "INSERT INTO users(id, username, username_key, pw_hash, created_at) VALUES"
            "('u1', 'alice', 'alice', 'h1', 1), ('u2', '\uFF41lice', '\uFF41lice', 'h2', 2);"
            "INSERT INTO moments(id, author, text, time) VALUES('p1', 'u1', 'kept', 1);"
            "INSERT INTO moment_likes(mid, user_id) VALUES('p1', 'u2'), ('gone', 'u1');");
        // The raw connection is closed before the store opens the same file.
        sqlite3_close(db);
    }
    auto store = openSqliteStore(path);
    EXPECT_EQ(store->userByName("alice")->id, "u1");
    EXPECT_EQ(store->userByName("\uFF41lice")->id, "u2") << "the later look-alike is found by its exact name";
    // No username is spelled like this, so the lookup goes by the folded key, which belongs to the
    // first account.
    EXPECT_EQ(store->userByName("ALICE")->id, "u1");
    // No key is set on the record; the store has to derive it from the username to notice the
    // clash.
    UserRec u;
    u.id = "u3";
    u.username = "\uFF21LICE";
    u.pwHash = "h3";
    EXPECT_FALSE(store->createUser(u)) << "no third alice";
    auto feed = store->feed(10);
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].likes, std::vector<std::string>{"u2"}) << "the orphaned like is gone";
    store->deleteMoment("p1");
    // A like on a deleted moment must fail, or it would leave a new orphan behind.
    EXPECT_FALSE(store->toggleLike("p1", "u1"));
    store.reset();
    auto again = openSqliteStore(path);  // already at the latest version: nothing runs twice
    EXPECT_EQ(again->userByName("\uFF41lice")->id, "u2");
}

// The feed costs the same few statements whatever the number of moments.
TEST(SqliteStore, FeedReadsInAFixedNumberOfStatements)
{
    TempDir dir;
    auto store = openSqliteStore(dir.path + "/halcyra.db");
    UserRec u;
    u.id = "u1";
    u.username = "poster";
    u.pwHash = "h";
    ASSERT_TRUE(store->createUser(u));
    // Each moment gets a like and a comment, so a feed that queried them moment by moment would
    // show a growing count.
    auto post = [&](int n) {
        for (int i = 0; i < n; ++i) {
            MomentRec m;
            m.id = randomId('p', 16);
            m.author = u.id;
            m.text = "m";
            m.time = i;
            store->addMoment(m);
            store->toggleLike(m.id, u.id);
            store->addComment(m.id, {randomId('c', 16), u.id, "c", i, {}});
        }
    };
    // Only the difference around the feed call is taken, so the statements that post ran do not
    // count.
    auto cost = [&] {
        const auto before = store->statementsRun();
        auto feed = store->feed(200);
        EXPECT_EQ(feed.front().likes.size(), 1u);
        EXPECT_EQ(feed.front().comments.size(), 1u);
        return store->statementsRun() - before;
    };
    post(5);
    const auto small = cost();
    post(60);
    EXPECT_EQ(cost(), small);
    EXPECT_LE(small, 3u);
    // The limit of 200 is above 65, so the second measurement really read every moment.
    EXPECT_EQ(store->feed(200).size(), 65u);
}

TEST(ProxyHeader, ParsesVersionTwoAndRefusesTheRest)
{
    // The length is given because the signature contains a zero byte, at which a plain C string
    // would end after four bytes.
    const std::string sig("\r\n\r\n\0\r\nQUIT\n", 12);
    const std::string v4 = sig + std::string("\x21\x11\x00\x0c", 4) + std::string("\xc6\x33\x64\x07", 4)
        + std::string(4, '\x7f') + std::string(4, '\x01');
    std::string v6 = sig + std::string("\x21\x21\x00\x24", 4) + std::string(10, '\0') + "\xff\xff"
        + std::string("\x0a\x00\x00\x01", 4);
    v6 += std::string(20, '\x01');
    using S = ProxyHeader::State;
    // NeedMore is for input that may still become a valid header, such as 7 matching signature
    // bytes; a wrong first byte is Bad at once. The length covers the header only, so the three
    // TLS bytes of the first row stay out of its 28.
    struct Case {
        const char* what;
        std::string data;
        S state;
        std::size_t length;
        const char* client;
    } cases[] = {
        {"IPv4, with TLS bytes after it", v4 + "\x16\x03\x01", S::Done, 28, "198.51.100.7"},
        {"IPv6 carrying a mapped IPv4 address", v6, S::Done, 52, "10.0.0.1"},
        {"LOCAL: the balancer's own check", sig + std::string("\x20\x00\x00\x00", 4), S::Done, 16, ""},
        {"unix socket family: no address", sig + std::string("\x21\x31\x00\x00", 4), S::Done, 16, ""},
        {"half a signature", sig.substr(0, 7), S::NeedMore, 0, ""},
        {"address block still coming", v4.substr(0, 20), S::NeedMore, 0, ""},
        {"TLS straight away", "\x16\x03\x01\x02\x00", S::Bad, 0, ""},
        {"version one text", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n", S::Bad, 0, ""},
        {"version three", sig + std::string("\x31\x11\x00\x0c", 4) + std::string(12, '\0'), S::Bad, 0, ""},
        {"IPv4 block too short", sig + std::string("\x21\x11\x00\x04", 4) + std::string(4, '\0'), S::Bad, 0, ""},
    };
    for (const auto& c : cases) {
        const auto h = parseProxyV2(c.data);
        EXPECT_EQ(h.state, c.state) << c.what;
        // Length and client have a meaning only for a complete header; the other rows hold
        // fillers.
        if (c.state == S::Done) {
            EXPECT_EQ(h.length, c.length) << c.what;
            EXPECT_EQ(h.clientAddress, c.client) << c.what;
        }
    }
}

TEST(ProxyHeader, TrustedAddressesByPrefix)
{
    AddressSet set;
    set.add("10.1.0.0/16");
    set.add("192.0.2.7");
    set.add("fd00::/8");
    namespace ip = boost::asio::ip;
    struct Case {
        const char* address;
        bool trusted;
    } cases[] = {{"10.1.200.3", true},      {"10.2.0.1", false}, {"192.0.2.7", true}, {"192.0.2.8", false},
                 {"::ffff:10.1.0.9", true}, {"fd12::1", true},   {"fe80::1", false}};
    for (const auto& c : cases)
        EXPECT_EQ(set.contains(ip::make_address(c.address)), c.trusted) << c.address;
    // The prefix may not exceed the address width, 32 or 128 bits, and must be a number. A bad
    // entry throws instead of being skipped.
    for (const char* bad : {"10.0.0.0/33", "nonsense", "10.0.0.0/", "fd00::/129", "1.2.3.4/x"})
        EXPECT_THROW(set.add(bad), std::invalid_argument) << bad;
}
