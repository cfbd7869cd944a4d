/*
 * Creates and reads files and folders that must belong to the current user alone.
 * makeOwnPrivateDir prepares the folder, PrivateFile::create opens a new file in it, and write,
 * readAll and close work on that one descriptor. After close the path is still remembered, so
 * discard can delete the file later; the destructor closes the descriptor but leaves the file on
 * disk. Except in readFileNoFollow, messages are in Chinese for the user.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/linux/errors.h"
#include "platform/platform.h"

namespace nimbra::platform {

// Creates the folder or accepts an existing one, then checks what is really there. An existing
// folder with wrong owner or mode is refused, not repaired.
Status makeOwnPrivateDir(const fs::path& dir) {
    if (dir.empty()) return err("文件夹路径为空");
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) NIMBRA_CHECK(makePrivateDirs(parent));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err("创建 {} 失败：{}", dir.string(), errnoText(errno));
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link and report the owner and mode of
    // its target.
    if (::lstat(dir.c_str(), &st) != 0) return err("无法访问 {}：{}", dir.string(), errnoText(errno));
    if (S_ISLNK(st.st_mode)) return err("{} 是一个链接，不是本人的文件夹", dir.string());
    if (!S_ISDIR(st.st_mode)) return err("{} 不是文件夹", dir.string());
    if (st.st_uid != ::geteuid()) return err("{} 不属于当前用户", dir.string());
    // No bit for group or others may be set: 0700 & 077 is 0, while 0755 & 077 leaves 055 and is
    // refused.
    if ((st.st_mode & 077) != 0)
        return err("{} 的权限为 {:04o}，其他用户也能访问", dir.string(), static_cast<unsigned>(st.st_mode & 07777));
    return okStatus();
}

// O_NOFOLLOW makes the open fail when the last part of the path is a link; links in the folders
// above are still followed.
Result<std::string> readFileNoFollow(const fs::path& path, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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

Result<PrivateFile> PrivateFile::create(const fs::path& path, bool executable, bool replace) {
    if (replace && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        return err("删除 {} 失败：{}", path.string(), errnoText(errno));
    // O_EXCL demands that this call makes the file. If something reappears at the path after the
    // unlink, creation fails instead of opening it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0700 : 0600);
    if (fd < 0) return err("创建 {} 失败：{}", path.string(), errnoText(errno));
    PrivateFile f;
    f.fd_ = fd;
    f.path_ = path;
    return f;
}

PrivateFile& PrivateFile::operator=(PrivateFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        o.fd_ = -1;
    }
    return *this;
}

PrivateFile::~PrivateFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status PrivateFile::write(std::string_view bytes) {
    if (fd_ < 0) return err("写入 {} 失败：文件已关闭", path_.string());
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err("写入 {} 失败：{}", path_.string(), errnoText(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return okStatus();
}

// Reads with pread from offset 0, so the position where write continues does not move. The size
// comes from fstat first; if the file shrinks meanwhile, the result is cut to the bytes actually
// read.
Result<std::string> PrivateFile::readAll(size_t maxBytes) const {
    if (fd_ < 0) return err("读取 {} 失败：文件已关闭", path_.string());
    struct stat st;
    if (::fstat(fd_, &st) != 0) return err("读取 {} 失败：{}", path_.string(), errnoText(errno));
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes)
        return err("读取 {} 失败：文件过大", path_.string());
    std::string out(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return err("读取 {} 失败：{}", path_.string(), errnoText(errno));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

// Flushes, then closes, and reports the first of the two errors. fd_ is cleared up front, so a
// second call does nothing and returns ok.
Status PrivateFile::close() {
    if (fd_ < 0) return okStatus();
    int fd = fd_;
    fd_ = -1;
    bool synced = ::fsync(fd) == 0;
    int e = errno;
    if (::close(fd) != 0 && synced) {
        synced = false;
        e = errno;
    }
    if (!synced) return err("写入 {} 失败：{}", path_.string(), errnoText(e));
    return okStatus();
}

void PrivateFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
}

// The write descriptor must be closed before start runs, because Linux refuses to execute a file
// that is open for writing (ETXTBSY). If closing fails, start is not called.
Status PrivateFile::startHeld(const std::function<Status()>& start) {
    NIMBRA_CHECK(close());
    return start();
}

}  // namespace nimbra::platform
