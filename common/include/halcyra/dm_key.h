#pragma once
// The key of a direct conversation, as the app and the server both build and read it.
#include <string>
#include <string_view>

namespace halcyra {

// The two users' ids, the smaller (by bytes) first, joined by "_"; ids never hold one.
inline std::string dmKey(std::string_view a, std::string_view b)
{
    if (b < a)
        std::swap(a, b);
    std::string key;
    key.reserve(a.size() + 1 + b.size());
    key.append(a).append(1, '_').append(b);
    return key;
}

// The other user of a key that `self` is in; empty for a key that is not one of self's (or is
// malformed): such a key names nobody.
inline std::string_view dmPeer(std::string_view key, std::string_view self)
{
    if (self.empty() || key.size() <= self.size() + 1)
        return {};
    if (key.starts_with(self) && key[self.size()] == '_')
        return key.substr(self.size() + 1);
    if (key.ends_with(self) && key[key.size() - self.size() - 1] == '_')
        return key.substr(0, key.size() - self.size() - 1);
    return {};
}

}  // namespace halcyra
