#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"

namespace nimbra::platform {

namespace {
fs::path envDir(const char* name) {
    const char* v = std::getenv(name);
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

fs::path dataDir() { return roamingAppDataDir() / "nimbra-simplified"; }
fs::path cacheDir() { return localAppDataDir() / "nimbra-simplified"; }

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
