#pragma once
// The one rule for names people choose (users, groups, the hall) and the key that decides
// whether two names are the same.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hsrv {

// Uniqueness key: NFKC with full case folding (ICU's NFKC_Casefold), so width forms, case
// and ignorable characters never make a second "alice".
std::string nameKey(std::string_view name);

// True when the text holds a format character (category Cf), a bidirectional control or
// another default-ignorable (invisible) character. Variation selectors stay allowed: emoji
// need them.
bool hasInvisibleChars(std::string_view utf8);

// What is wrong with a trimmed name, as the text shown to the user; nothing when it is fine.
// `what` names the thing in the messages ("用户名", "群名称", "名称").
std::optional<std::string> nameProblem(std::string_view name, std::size_t maxChars, const std::string& what);

}  // namespace hsrv
