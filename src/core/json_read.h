#pragma once
// Typed reading of JSON members, shared by the records, the REST client and the real-time
// dispatcher. Every reader treats a missing member and a JSON null alike (nullopt / nullptr /
// the fallback) and throws JsonTypeError when the member is present with another JSON type.
//
// Names kept stable for other units:
//   jsonread::parseObject(bytes)            UTF-8 JSON text -> object (DecodeError / JsonTypeError)
//   jsonread::present(o, key)               the value, or nullptr when missing or null
//   jsonread::toQString(boost::json::string)
//   jsonread::optString / optBool / optInt  typed optional members
//   jsonread::string(o, key, fallback)      text member with a default
//   jsonread::optArray / optObject          pointer into the object, nullptr when missing or null
//   jsonread::checkString / checkInt        type test only (members a record does not keep)
//   jsonread::textOf(value), optTextList    plain text form of list elements
//   jsonread::typeError()                   throws JsonTypeError

#include "records.h"

#include <QString>
#include <QStringList>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

namespace jsonread {

[[noreturn]] void typeError();

// Parses UTF-8 JSON text whose top-level value must be an object. Malformed UTF-8 or JSON
// raises DecodeError; any other top-level value raises JsonTypeError.
// The object lives in one arena freed as a whole: decode it into records and let it go. A copy
// of any part shares (and keeps alive) the whole arena; copy into json::value(..., {}) to keep one.
boost::json::object parseObject(std::string_view text);

inline QString toQString(const boost::json::string& s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

inline const boost::json::value* present(const boost::json::object& o, std::string_view key)
{
    const boost::json::value* v = o.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
}

inline std::optional<QString> optString(const boost::json::object& o, std::string_view key)
{
    const boost::json::value* v = present(o, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        typeError();
    return toQString(v->get_string());
}

inline QString string(const boost::json::object& o, std::string_view key, const QString& fallback = {})
{
    const boost::json::value* v = present(o, key);
    if (!v)
        return fallback;
    if (!v->is_string())
        typeError();
    return toQString(v->get_string());
}

inline std::optional<bool> optBool(const boost::json::object& o, std::string_view key)
{
    const boost::json::value* v = present(o, key);
    if (!v)
        return std::nullopt;
    if (!v->is_bool())
        typeError();
    return v->get_bool();
}

// Integers are signed 64-bit and written without fraction or exponent: the parser gives int64 for
// those. 5.0 and 5e0 are doubles, and a value beyond the int64 range (uint64) is no integer here.
inline std::optional<qint64> optInt(const boost::json::object& o, std::string_view key)
{
    const boost::json::value* v = present(o, key);
    if (!v)
        return std::nullopt;
    if (!v->is_int64())
        typeError();
    return v->get_int64();
}

inline const boost::json::array* optArray(const boost::json::object& o, std::string_view key)
{
    const boost::json::value* v = present(o, key);
    if (!v)
        return nullptr;
    if (!v->is_array())
        typeError();
    return &v->get_array();
}

inline const boost::json::object* optObject(const boost::json::object& o, std::string_view key)
{
    const boost::json::value* v = present(o, key);
    if (!v)
        return nullptr;
    if (!v->is_object())
        typeError();
    return &v->get_object();
}

inline void checkString(const boost::json::object& o, std::string_view key)
{
    const boost::json::value* v = present(o, key);
    if (v && !v->is_string())
        typeError();
}

inline void checkInt(const boost::json::object& o, std::string_view key)
{
    const boost::json::value* v = present(o, key);
    if (v && !v->is_int64())
        typeError();
}

// The plain text form of any JSON value, as text lists take their elements: a string unchanged,
// an integer in decimal, true/false/null as words, a double in its shortest round-trip decimal
// form ("1.5", "1000"), an array or object as its compact JSON text.
QString textOf(const boost::json::value& v);

QStringList textList(const boost::json::array& a);

inline std::optional<QStringList> optTextList(const boost::json::object& o, std::string_view key)
{
    const boost::json::array* a = optArray(o, key);
    if (!a)
        return std::nullopt;
    return textList(*a);
}

}  // namespace jsonread
