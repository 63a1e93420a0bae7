/*
 * Wraps libsodium and liboath so that callers deal in strings, optionals and exceptions instead of
 * C buffers and return codes. An operation that cannot produce its result generally throws, while
 * input that fails a check comes back as false or an empty optional. Login tokens pair up:
 * newToken makes the text handed out, and tokenHash turns it into the fixed form used for lookups.
 * SecretBox loads or creates its key on construction; seal and open then share that key and one
 * byte layout.
 */
#include "crypto.h"

#include <liboath/oath.h>
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace hsrv {

void cryptoInit()
{
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium init failed");
    if (oath_init() != OATH_OK)
        throw std::runtime_error("liboath init failed");
}

// The returned string carries its own random salt and cost settings. verifyPassword therefore
// needs nothing else, hashes made with other limits still verify, and hashing one password twice
// gives two different strings.
std::string hashPassword(const std::string& password, unsigned long long opsLimit, std::size_t memLimit)
{
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), opsLimit, memLimit) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    return out;
}

bool verifyPassword(const std::string& storedHash, const std::string& password)
{
    // An empty stored hash matches no password, not even an empty one.
    if (storedHash.empty())
        return false;
    return crypto_pwhash_str_verify(storedHash.c_str(), password.data(), password.size()) == 0;
}

std::string newToken()
{
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    // 32 bytes are 256 bits at 6 bits a character, so 43 characters without padding; the macro
    // also counts the terminator, giving 44.
    char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(out, sizeof out, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return out;
}

// A fast hash without salt is enough here because the input is 256 random bits rather than a
// guessable password. The same token must give the same hash, since logins are looked up by it.
std::string tokenHash(std::string_view token)
{
    unsigned char h[32];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, h, sizeof h);
    return hex;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    // An upper bound, cut to the real length below: 8 characters reserve 9 bytes and decode to at
    // most 6. The extra 3 cover a length that is not a multiple of 4.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // With an end pointer given, the decoder stops at the first foreign character and can still
    // return 0. Comparing end with the end of the input is what refuses "QUJD!", which would
    // otherwise pass as "ABC".
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

std::string base32Encode(std::string_view raw)
{
    char* out = nullptr;
    size_t outLen = 0;
    if (oath_base32_encode(raw.data(), raw.size(), &out, &outLen) != OATH_OK)
        throw std::runtime_error("base32 encoding failed");
    std::string s(out, outLen);
    // liboath allocated this buffer, so it is released here, after s has taken its own copy.
    free(out);
    // Padding is dropped: the single byte "f" encodes as "MY======" and is returned as "MY".
    while (!s.empty() && s.back() == '=')
        s.pop_back();
    return s;
}

std::string totpCode(std::string_view rawSecret, std::int64_t unixSeconds, int digits)
{
    char out[16] = {};
    if (oath_totp_generate2(rawSecret.data(), rawSecret.size(), static_cast<time_t>(unixSeconds),
                            OATH_TOTP_DEFAULT_TIME_STEP_SIZE, OATH_TOTP_DEFAULT_START_TIME, digits, 0, out)
        != OATH_OK)
        throw std::runtime_error("totp generation failed");
    return out;
}

// The one-time rule holds only if the caller saves the returned step and passes it as lastStep
// next time.
std::optional<std::int64_t> totpAccept(std::string_view rawSecret, std::string_view code, std::int64_t unixSeconds,
                                       std::int64_t lastStep)
{
    // The comparison below reads exactly 6 bytes of code, so the length must be settled first.
    if (code.size() != 6)
        return std::nullopt;
    for (char c : code)
        if (c < '0' || c > '9')
            return std::nullopt;
    // At 100 seconds now is 3, so steps 2, 3 and 4 are tried, with codes computed for seconds 60,
    // 90 and 120. With lastStep 3, only step 4 can still be accepted.
    const std::int64_t now = unixSeconds / 30;
    std::optional<std::int64_t> hit;
    for (std::int64_t step = now - 1; step <= now + 1; ++step) {
        std::string expected = totpCode(rawSecret, step * 30, 6);
        // Compare every candidate in full so timing does not tell which step matched.
        if (sodium_memcmp(expected.data(), code.data(), 6) == 0 && step > lastStep && !hit)
            hit = step;
    }
    return hit;
}

SecretBox::SecretBox(const std::string& keyFile)
{
    m_key.resize(crypto_secretbox_KEYBYTES);
    int fd = ::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = ::read(fd, m_key.data(), m_key.size());
        ::close(fd);
        // A file shorter than the key is refused rather than used as a partly zero key.
        if (n != static_cast<ssize_t>(m_key.size()))
            throw std::runtime_error("secret key file is damaged: " + keyFile);
        return;
    }
    randombytes_buf(m_key.data(), m_key.size());
    // O_EXCL keeps an existing key from being overwritten when the first open failed for a reason
    // other than a missing file. Replacing it would make everything sealed so far unreadable.
    fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create secret key file: " + keyFile);
    bool ok = ::write(fd, m_key.data(), m_key.size()) == static_cast<ssize_t>(m_key.size());
    // The key must reach the disk before anything is sealed with it. fsync stands on the left so
    // that it runs even after a failed write.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot write secret key file: " + keyFile);
}

std::string SecretBox::seal(std::string_view plain) const
{
    // Layout: 24-byte nonce, 16-byte tag, then the ciphertext, so 5 bytes of text seal to 45.
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // A nonce must not repeat under one key; a fresh random one also makes equal texts seal
    // differently.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), nonce, reinterpret_cast<const unsigned char*>(m_key.data()));
    return out;
}

std::optional<std::string> SecretBox::open(std::string_view sealed) const
{
    // The shortest valid input is 40 bytes, an empty text. Anything less would make the unsigned
    // subtraction below wrap around.
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return std::nullopt;
    std::string out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    // The tag is checked before decryption, so altered bytes or another key end in an empty
    // optional, not garbled text.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), nonce + crypto_secretbox_NONCEBYTES,
                                   sealed.size() - crypto_secretbox_NONCEBYTES, nonce,
                                   reinterpret_cast<const unsigned char*>(m_key.data()))
        != 0)
        return std::nullopt;
    return out;
}

}  // namespace hsrv
