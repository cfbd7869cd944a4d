// The diagnostic log: one "debug.log" in the cache folder shared by every
// profile and the update helper. Lines: "HH:MM:SS.mmm  message\n".
#pragma once
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace nimbra {

// Path fixed on first use.
const std::filesystem::path& dbgLogPath();
// Appends one line; never fails, never creates the folder.
void dbgLogLine(const std::string& message);
// Formats a line's time stamp; split out for tests.
std::string dbgLogStamp(int hour, int minute, int second, int millis);

template <class... A>
void dbgLog(fmt::format_string<A...> f, A&&... a) {
    try {
        dbgLogLine(fmt::format(f, std::forward<A>(a)...));
    } catch (...) {
    }
}

}  // namespace nimbra
