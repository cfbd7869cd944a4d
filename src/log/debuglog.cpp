#include "log/debuglog.h"

#include <chrono>
#include <ctime>
#include <mutex>

#include "platform/files.h"
#include "platform/platform.h"

namespace nimbra {

namespace {
std::mutex logMu;
}

const std::filesystem::path& dbgLogPath() {
    static const std::filesystem::path p = platform::cacheDir() / "debug.log";
    return p;
}

std::string dbgLogStamp(int hour, int minute, int second, int millis) {
    return fmt::format("{:02}:{:02}:{:02}.{:03}", hour, minute, second, millis);
}

void dbgLogLine(const std::string& message) {
    try {
        auto now = std::chrono::system_clock::now();
        auto t = std::chrono::system_clock::to_time_t(now);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm tm = platform::localTime(t);
        std::string line = dbgLogStamp(tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
        line += "  ";
        line += message;
        line += '\n';
        const auto& path = dbgLogPath();
        std::lock_guard lk(logMu);
        (void)appendToFile(path, line);
    } catch (...) {
    }
}

}  // namespace nimbra
