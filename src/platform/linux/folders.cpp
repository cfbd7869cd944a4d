/*
 * Works out the per-user folders from environment variables and holds a lock file for the life of
 * an object. The Windows-style variables are asked first, then the XDG settings, then the usual
 * places under the home folder, so setting AppData or USERPROFILE moves the folders on Linux too.
 * The environment is read anew on each call, and the folder functions just compute paths without
 * creating them.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace nimbra::platform {

namespace {
fs::path envDir(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset, so callers move on to their next choice.
    if (v && *v) return fs::path(v);
    return {};
}
fs::path home() {
    auto h = envDir("HOME");
    return h.empty() ? fs::path("/tmp") : h;
}
}  // namespace

fs::path roamingAppDataDir() {
    if (auto p = envDir("AppData"); !p.empty()) return p;
    if (auto p = envDir("XDG_CONFIG_HOME"); !p.empty()) return p;
    return home() / ".config";
}

fs::path localAppDataDir() {
    if (auto p = envDir("LocalAppData"); !p.empty()) return p;
    if (auto p = envDir("XDG_CACHE_HOME"); !p.empty()) return p;
    return home() / ".cache";
}

fs::path userProfileDir() {
    if (auto p = envDir("USERPROFILE"); !p.empty()) return p;
    return home();
}

namespace {
// XDG_DESKTOP_DIR="$HOME/Desktop" from user-dirs.dirs; empty when absent.
fs::path xdgDesktopDir(const fs::path& homeDir) {
    auto config = envDir("XDG_CONFIG_HOME");
    if (config.empty()) config = homeDir / ".config";
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DESKTOP_DIR=\"";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string value;
        for (size_t i = key.size(); i < line.size() && line[i] != '"'; i++) {
            if (line[i] == '\\' && i + 1 < line.size()) i++;
            value += line[i];
        }
        fs::path p;
        if (value.compare(0, 5, "$HOME") == 0) {
            // The slashes must go because joining with an absolute right side would drop homeDir:
            // "$HOME/Desktop" leaves "/Desktop", then "Desktop", and gives homeDir/Desktop.
            auto rest = value.substr(5);
            while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
            if (rest.empty()) return {};  // "$HOME/" means no desktop folder
            p = homeDir / rest;
        } else if (!value.empty() && value[0] == '/') {
            p = value;
        }
        return p;
    }
    return {};
}
}  // namespace

fs::path desktopDir() {
    if (auto p = envDir("USERPROFILE"); !p.empty()) return p / "Desktop";
    auto h = envDir("HOME");
    if (h.empty()) return {};
    if (auto p = xdgDesktopDir(h); !p.empty()) return p;
    return h / "Desktop";
}

fs::path dataDir() { return roamingAppDataDir() / "nimbra-simplified"; }
fs::path cacheDir() { return localAppDataDir() / "nimbra-simplified"; }

// Does not wait: if the file cannot be opened or another holder has the lock, the returned object
// holds nothing. Close-on-exec matters, since a started program inheriting the descriptor would
// keep the lock alive after this object closes it.
FileLock FileLock::tryAcquire(const fs::path& path) {
    FileLock l;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return l;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return l;
    }
    l.fd_ = fd;
    return l;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        // Closing the old descriptor releases the lock held so far, before the other object's lock
        // is taken over.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace nimbra::platform
