// Input: real-time frames, one per line, dispatched on two links of an in-process App: lines
// starting with "!" go to an administrator's link, the rest to an ordinary user's. Both links
// are logged in first, so every command's handler is reached.
#include "fuzz_kit.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static fuzzkit::World world;
    auto user = std::make_shared<fuzzkit::FakeConn>();
    auto admin = std::make_shared<fuzzkit::FakeConn>();
    world.app->wsText(user, R"({"type":"auth","token":")" + world.userToken + "\"}");
    world.app->wsText(admin, R"({"type":"auth","token":")" + world.adminToken + "\"}");
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size()) {
        auto end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string_view frame(input.data() + start, end - start);
        if (!frame.empty() && frame.front() == '!')
            world.app->wsText(admin, frame.substr(1));
        else
            world.app->wsText(user, frame);
        world.settle();
        start = end + 1;
    }
    world.app->wsClosed(user.get());
    world.app->wsClosed(admin.get());
    world.settle();
    return 0;
}
