#pragma once
#include <halcyra/dm_key.h>

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hsrv {

std::int64_t nowMs();

// Opaque ids: a one-letter prefix and lower-case base32 characters, never "_".
std::string randomId(char prefix, std::size_t chars = 16);

bool validUtf8(std::string_view s);
// Number of code points; call only on valid UTF-8.
std::size_t utf8Length(std::string_view s);
// Strips ASCII white space and the ideographic space at both ends.
std::string trim(std::string_view s);
// True when the text holds a C0/C1 control character or DEL.
bool hasControlChars(std::string_view s, bool allowNewlines);
std::optional<std::string> percentDecode(std::string_view s);

using halcyra::dmKey;
using halcyra::dmPeer;

// A member of a JSON object when it is a string.
std::optional<std::string> jsonString(const boost::json::object& o, std::string_view key);

}  // namespace hsrv

namespace hsrv {

// Picture formats accepted for moments, told by their first bytes: "png", "jpg", "gif",
// "webp", or nullptr.
const char* imageExtension(std::string_view bytes);
// A stored picture's file name: random base32 and one of the extensions above.
bool isUploadName(std::string_view name);

}  // namespace hsrv
