// Every record decoder on arbitrary bytes: UTF-8 and JSON checks, then each record's member
// typing rules. A decoding error is an answer; anything else (a crash, a sanitizer report, an
// exception of another kind) is a fault.

#include "json_read.h"
#include "records.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

template <typename Decode> void tryDecode(const boost::json::object& o, Decode decode)
{
    try {
        decode(o);
    } catch (const DecodeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    boost::json::object o;
    try {
        o = jsonread::parseObject(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const DecodeError&) {
        return 0;
    }
    tryDecode(o, &User::fromJson);
    tryDecode(o, &ChatMessage::fromJson);
    tryDecode(o, &ChatGroup::fromJson);
    tryDecode(o, &FriendRequest::fromJson);
    tryDecode(o, &GroupRequest::fromJson);
    tryDecode(o, &SearchGroup::fromJson);
    tryDecode(o, &MomentComment::fromJson);
    tryDecode(o, &Moment::fromJson);
    tryDecode(o, &HelloMessage::fromJson);
    tryDecode(o, &TotpEnableResponse::fromJson);
    return 0;
}
