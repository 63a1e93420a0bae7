/*
 * Checks a name against the naming rules and folds it into the key used for comparison.
 * nameProblem runs its checks in a fixed order and returns the first failure as user text, relying
 * on hasInvisibleChars and nameKey for the Unicode part; no state is kept between calls.
 */
#include "names.h"

#include "util.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace hsrv {

std::string nameKey(std::string_view name)
{
    UErrorCode ec = U_ZERO_ERROR;
    const icu::Normalizer2* nfkcCf = icu::Normalizer2::getNFKCCasefoldInstance(ec);
    if (U_FAILURE(ec))
        throw std::runtime_error("ICU NFKC_Casefold data missing");
    const auto in = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    icu::UnicodeString out = nfkcCf->normalize(in, ec);
    if (U_FAILURE(ec))
        throw std::runtime_error("ICU normalisation failed");
    std::string key;
    out.toUTF8String(key);
    return key;
}

bool hasInvisibleChars(std::string_view s)
{
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto len = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        // U8_NEXT moves i past the whole sequence, so the loop header needs no step.
        U8_NEXT(p, i, len, c);
        if (c < 0)
            return true;  // not UTF-8 at all
        const bool variationSelector = (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
        if (u_charType(c) == U_FORMAT_CHAR || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL)
            || (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) && !variationSelector))
            return true;
    }
    return false;
}

std::optional<std::string> nameProblem(std::string_view name, std::size_t maxChars, const std::string& what)
{
    if (name.empty())
        return "请输入" + what;
    if (!validUtf8(name) || hasControlChars(name, false))
        return what + "包含无效字符";
    if (utf8Length(name) > maxChars)
        return what + "不能超过" + std::to_string(maxChars) + "个字符";
    if (hasInvisibleChars(name))
        return what + "不能包含不可见字符或文字方向控制字符";
    // Folding drops ignorable characters. A name made only of U+FE0F gets past hasInvisibleChars
    // as a variation selector, yet its key is empty, and all such names would share it.
    if (nameKey(name).empty())
        return what + "包含无效字符";
    return std::nullopt;
}

}  // namespace hsrv
