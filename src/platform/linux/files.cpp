#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <sodium.h>

namespace nimbra {

std::string errnoText(int e) { return std::strerror(e); }

Status makePrivateDirs(const fs::path& dir) {
    if (dir.empty()) return okStatus();
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return okStatus();
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) NIMBRA_CHECK(makePrivateDirs(parent));
    if (::mkdir(dir.c_str(), 0700) != 0) {
        int e = errno;
        // EEXIST is fine only when a folder (made meanwhile) is what exists.
        if (e != EEXIST || !fs::is_directory(dir, ec)) return err("mkdir {}: {}", dir.string(), errnoText(e));
    }
    return okStatus();
}

Status writeFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    char rnd[9];
    static std::atomic<unsigned> counter{0};
    std::snprintf(rnd, sizeof rnd, "%08x", randombytes_random() ^ counter.fetch_add(1));
    fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + rnd);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return err("open {}: {}", tmp.string(), errnoText(errno));
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return err("write {}: {}", path.string(), errnoText(e));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err("write {}: {}", path.string(), errnoText(e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err("rename {}: {}", path.string(), errnoText(e));
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return okStatus();
}

Result<std::string> readFile(const fs::path& path, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err("open {}: {}", path.string(), errnoText(errno));
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return err("read {}: {}", path.string(), errnoText(e));
        }
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            ::close(fd);
            return err("read {}: file too large", path.string());
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace nimbra
