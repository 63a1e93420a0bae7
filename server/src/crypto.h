#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hsrv {

// Must run once before any other call here (libsodium and liboath).
void cryptoInit();

// Argon2id (libsodium's interactive preset). Slow on purpose: never call on the I/O thread.
// The default cost is libsodium's interactive preset (2 passes, 64 MiB).
std::string hashPassword(const std::string& password, unsigned long long opsLimit = 2,
                         std::size_t memLimit = 64 * 1024 * 1024);
bool verifyPassword(const std::string& storedHash, const std::string& password);

// 256 random bits, URL-safe text. Only tokenHash() of it is ever stored.
std::string newToken();
std::string tokenHash(std::string_view token);

std::optional<std::string> base64Decode(std::string_view text);
std::string base32Encode(std::string_view raw);

// RFC 6238 (HMAC-SHA1, T0 = 0, 30 s steps).
std::string totpCode(std::string_view rawSecret, std::int64_t unixSeconds, int digits = 6);
// The time step a six-digit code matches within one step of drift, if it is later than
// lastStep (a code is never accepted twice).
std::optional<std::int64_t> totpAccept(std::string_view rawSecret, std::string_view code, std::int64_t unixSeconds,
                                       std::int64_t lastStep);

// Authenticated encryption of small secrets at rest (XSalsa20-Poly1305).
class SecretBox {
public:
    // Reads the key file, or creates it with mode 0600 when missing.
    explicit SecretBox(const std::string& keyFile);
    std::string seal(std::string_view plain) const;
    std::optional<std::string> open(std::string_view sealed) const;

private:
    std::string m_key;
};

}  // namespace hsrv
