// Pure functions of the server: TOTP against the RFC 6238 / RFC 4226 vectors, code acceptance
// (drift and replay), and the text helpers that guard user input.
#include "crypto.h"
#include "util.h"

#include <gtest/gtest.h>

using namespace hsrv;

namespace {
const std::string kSeed = "12345678901234567890";
}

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
    const std::int64_t step = now / 30;
    struct Case {
        const char* name;
        std::int64_t codeTime;
        std::int64_t lastStep;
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
    for (const char* bad : {"", "12345", "1234567", "abcdef", "12 456"})
        EXPECT_FALSE(totpAccept(kSeed, bad, now, -1)) << bad;
}

TEST(Crypto, SecretsAndTokens)
{
    cryptoInit();
    EXPECT_EQ(base32Encode(kSeed), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    auto t1 = newToken(), t2 = newToken();
    EXPECT_NE(t1, t2);
    EXPECT_GE(t1.size(), 43u);  // 256 bits
    EXPECT_NE(tokenHash(t1), t1);
    EXPECT_EQ(tokenHash(t1), tokenHash(t1));
    EXPECT_EQ(base64Decode("aGk="), std::optional<std::string>("hi"));
    EXPECT_FALSE(base64Decode("aGk"));
    EXPECT_FALSE(base64Decode("a$k="));
}

TEST(Util, TextGuards)
{
    EXPECT_EQ(dmKey("u2", "u10"), "u10_u2");
    EXPECT_EQ(dmKey("u10", "u2"), "u10_u2");
    EXPECT_EQ(dmKey("x", "x"), "x_x");
    EXPECT_EQ(trim("\t 张三\u3000 "), "张三");
    EXPECT_EQ(utf8Length("张三ab"), 4u);
    EXPECT_TRUE(validUtf8("张三"));
    EXPECT_FALSE(validUtf8("\xE5\xBC"));  // truncated
    EXPECT_FALSE(validUtf8("\xC0\xAF"));  // overlong
    EXPECT_FALSE(validUtf8("\xED\xA0\x80"));  // surrogate
    EXPECT_TRUE(hasControlChars("a\x01", false));
    EXPECT_TRUE(hasControlChars("a\xC2\x85", false));
    EXPECT_FALSE(hasControlChars("a\nb", true));
    EXPECT_EQ(percentDecode("a%20b%26%E5%BC%A0"), std::optional<std::string>("a b&张"));
    EXPECT_FALSE(percentDecode("%2"));
    EXPECT_FALSE(percentDecode("%zz"));
    auto id = randomId('u', 12);
    EXPECT_EQ(id.size(), 13u);
    EXPECT_EQ(id.find('_'), std::string::npos);
}
