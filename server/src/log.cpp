/*
 * Writes level-filtered lines to standard error and turns raw values into text fit for one field
 * of such a line. logLine asks logEnabled first, stamps the line in UTC and holds g_out only
 * around the write, so lines from several threads do not mix; the level is an atomic, read without
 * that lock.
 */
#include "log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace hsrv {

namespace {
std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
std::mutex g_out;
// Indexed by the LogLevel values, so the order here must match the enum.
const char* kNames[] = {"debug", "info", "warn", "error", "off"};
}  // namespace

bool parseLogLevel(std::string_view name, LogLevel& out)
{
    for (int i = 0; i <= static_cast<int>(LogLevel::Off); ++i) {
        if (name == kNames[i]) {
            out = static_cast<LogLevel>(i);
            return true;
        }
    }
    return false;
}

void setLogLevel(LogLevel level)
{
    g_level = static_cast<int>(level);
}

bool logEnabled(LogLevel level)
{
    // Off as the setting is 4, above Error at 3, so nothing passes.
    return level != LogLevel::Off && static_cast<int>(level) >= g_level.load();
}

void logLine(LogLevel level, std::string_view text)
{
    if (!logEnabled(level))
        return;
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    std::lock_guard lock(g_out);
    std::fprintf(stderr, "%s %s %.*s\n", stamp, kNames[static_cast<int>(level)], static_cast<int>(text.size()),
                 text.data());
    std::fflush(stderr);
}

std::string logField(std::string_view value, std::size_t max)
{
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : value.substr(0, max)) {
        // A space is escaped too, since fields are separated by spaces: "a b" becomes a\x20b.
        if (c > 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (value.size() > max)
        out += "...";
    return out.empty() ? "-" : out;
}

}  // namespace hsrv
