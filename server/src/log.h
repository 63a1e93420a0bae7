#pragma once
// One line per event on standard error: time, level, text. Callers never pass a token,
// password, code, secret or message text.
#include <string>
#include <string_view>

namespace hsrv {

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3, Off = 4 };

bool parseLogLevel(std::string_view name, LogLevel& out);
void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);
void logLine(LogLevel level, std::string_view text);

// A field value safe for a log line: printable ASCII kept, anything else escaped, bounded.
std::string logField(std::string_view value, std::size_t max = 200);

}  // namespace hsrv
