/*
 * Stateless helpers for text from outside: they check, measure, trim and decode it, and recognise
 * pictures and their stored names. Others supply the clock and random ids. Failure is told through
 * the return value (false, nullopt or nullptr), so callers must test it. The text checks work on
 * raw bytes and build on each other: utf8Length and hasControlChars give meaningful answers only
 * for text that validUtf8 accepts.
 */
#include "util.h"

#include <boost/json.hpp>
#include <sodium.h>

#include <chrono>

namespace hsrv {

// Wall-clock time since the Unix epoch; it can jump when the system clock is set, so it is
// unsuited to measuring durations.
std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string randomId(char prefix, std::size_t chars)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string out(1, prefix);
    // Each character carries 5 random bits, so the default 16 give 80. The bound 32 must match the
    // alphabet's length.
    for (std::size_t i = 0; i < chars; ++i)
        out += alphabet[randombytes_uniform(32)];
    return out;
}

bool validUtf8(std::string_view s)
{
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned c = p[i];
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the number of continuation bytes and the top bits of the code point.
        // E3 80 80: n = 2 and cp = 3, then 0xC0, then 0x3000.
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else
            return false;
        // The sequence's last byte is at i + n, so this refuses text cut off inside a character
        // before the loop reads past the end.
        if (i + n >= s.size())
            return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms: C0 AF would decode to 0x2F, a second spelling of "/" that byte
        // comparisons would miss.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000))
            return false;
        // Surrogates and values above U+10FFFF are not characters in UTF-8.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::size_t utf8Length(std::string_view s)
{
    std::size_t n = 0;
    // Counts the bytes that start a character by skipping continuation bytes (10xxxxxx).
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

std::string trim(std::string_view s)
{
    auto isSpaceAt = [&](std::size_t i, bool back, std::size_t& len) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            len = 1;
            return true;
        }
        static const std::string_view ideo = "\xE3\x80\x80";
        if (!back && s.substr(i, 3) == ideo) {
            len = 3;
            return true;
        }
        // From the back, i is the character's last byte, so the match starts two bytes earlier.
        if (back && i >= 2 && s.substr(i - 2, 3) == ideo) {
            len = 3;
            return true;
        }
        return false;
    };
    std::size_t len = 0;
    while (!s.empty() && isSpaceAt(0, false, len))
        s.remove_prefix(len);
    while (!s.empty() && isSpaceAt(s.size() - 1, true, len))
        s.remove_suffix(len);
    return std::string(s);
}

bool hasControlChars(std::string_view s, bool allowNewlines)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (allowNewlines && (c == '\n' || c == '\t'))
            continue;
        // A carriage return is refused even when newlines are allowed.
        if (c < 0x20 || c == 0x7F)
            return true;
        // C1 controls, U+0080 to U+009F, are encoded as C2 followed by 80 to 9F.
        if (c == 0xC2 && i + 1 < s.size()) {
            unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F)
                return true;
        }
    }
    return false;
}

// Form-style decoding: "+" becomes a space, and a malformed escape fails the whole text. The
// result can hold any byte, including NUL from "%00", so check it after decoding.
std::optional<std::string> percentDecode(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size())
                return std::nullopt;
            int h = hex(s[i + 1]), l = hex(s[i + 2]);
            if (h < 0 || l < 0)
                return std::nullopt;
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else if (s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// A missing key, null or a number gives nullopt; an empty string is still a value.
std::optional<std::string> jsonString(const boost::json::object& o, std::string_view key)
{
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string())
        return std::nullopt;
    return std::string(it->value().get_string());
}

}  // namespace hsrv

namespace hsrv {

const char* imageExtension(std::string_view b)
{
    if (b.starts_with("\x89PNG\r\n\x1a\n"))
        return "png";
    if (b.starts_with("\xFF\xD8\xFF"))
        return "jpg";
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a"))
        return "gif";
    // Bytes 4 to 7 hold the RIFF size and are skipped; the format's name follows at 8.
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP")
        return "webp";
    return nullptr;
}

bool isUploadName(std::string_view n)
{
    auto dot = n.find('.');
    if (dot == std::string_view::npos || dot < 8 || dot > 64)
        return false;
    // With only a-z and 2-7 before the first dot and an exact extension after it, no slash or
    // second dot can pass.
    for (std::size_t i = 0; i < dot; ++i)
        if (!((n[i] >= 'a' && n[i] <= 'z') || (n[i] >= '2' && n[i] <= '7')))
            return false;
    auto ext = n.substr(dot + 1);
    return ext == "png" || ext == "jpg" || ext == "gif" || ext == "webp";
}

}  // namespace hsrv
