/*
 * Puts the file helpers on plain POSIX calls. Failures come back as a Status or Result with the
 * path and the errno text, except from executableBusyReason and listFolder, which answer with an
 * empty value. In writeFileAtomic, modeFor picks the mode first, then the data goes to a temp file
 * beside the target, and the rename comes after everything is written and flushed. Where close or
 * unlink runs before the message is built, errno is copied first, since those calls can overwrite
 * it.
 */
#include "platform/files.h"
#include "platform/linux/errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <sodium.h>

namespace nimbra {

std::string errnoText(int e) { return std::strerror(e); }

// Recurses up to the nearest existing folder and creates downward on the way back: with only a
// present, a/b/c makes a/b, then a/b/c. An empty path counts as done, and folders already there
// keep their mode.
Status makePrivateDirs(const fs::path& dir) {
    if (dir.empty()) return okStatus();
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return okStatus();
    auto parent = dir.parent_path();
    // The root is its own parent_path, so without the second test the recursion would not end
    // there.
    if (!parent.empty() && parent != dir) NIMBRA_CHECK(makePrivateDirs(parent));
    if (::mkdir(dir.c_str(), 0700) != 0) {
        int e = errno;
        // EEXIST is fine only when a folder (made meanwhile) is what exists.
        if (e != EEXIST || !fs::is_directory(dir, ec)) return err("mkdir {}: {}", dir.string(), errnoText(e));
    }
    return okStatus();
}

namespace {
mode_t modeFor(FileAccess access, const fs::path& path) {
    switch (access) {
        case FileAccess::Private: return 0600;
        case FileAccess::Readable: return 0644;
        case FileAccess::Executable: {
            struct stat st;
            // An existing program keeps its bits: 0555 becomes 0755 and 0644 becomes 0744. The
            // caller asks before the rename, while the old file is still there to look at.
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return (st.st_mode & 07777) | 0700;
            return 0755;
        }
    }
    return 0600;
}
}  // namespace

Status writeFileAtomic(const fs::path& path, std::string_view data, FileAccess access, std::string_view tempTag) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const mode_t mode = modeFor(access, path);
    char rnd[9];
    static std::atomic<unsigned> counter{0};
    // Eight hex digits and the NUL fill the nine bytes of rnd exactly. Should the name be taken
    // all the same, O_EXCL below turns that into an error instead of an overwrite.
    std::snprintf(rnd, sizeof rnd, "%08x", randombytes_random() ^ counter.fetch_add(1));
    fs::path tmp = dir / ("." + path.filename().string() + "." + std::string(tempTag) + "-" + rnd);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return err("open {}: {}", tmp.string(), errnoText(errno));
    // A program keeps who may run it whatever the umask says.
    if (access == FileAccess::Executable && ::fchmod(fd, mode) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return err("chmod {}: {}", tmp.string(), errnoText(e));
    }
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // One write may take just part of the data, so p and left advance by what was really
        // written.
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
    // The flush must come before the rename; otherwise a crash could leave the final name on data
    // that did not reach the disk.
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
    // The new file is already in place here, so a folder that cannot be opened or flushed is not
    // reported as a failure.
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
        // Tested before appending, so out stays within the limit; a file of exactly maxBytes still
        // passes.
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            ::close(fd);
            return err("read {}: file too large", path.string());
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status appendToFile(const fs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return err("open {}: {}", path.string(), errnoText(errno));
    auto n = ::write(fd, data.data(), data.size());
    int e = errno;
    ::close(fd);
    if (n < 0) return err("write {}: {}", path.string(), errnoText(e));
    return okStatus();
}

Status setExecutable(const fs::path& path) {
    if (::chmod(path.c_str(), 0755) != 0) return err("chmod {}: {}", path.string(), errnoText(errno));
    return okStatus();
}

std::string executableBusyReason(const fs::path& exe) {
    // Opened without O_TRUNC, so probing leaves the content alone, and O_NONBLOCK keeps a FIFO
    // from stalling the call. Other errors, such as a missing file, count as not busy.
    int probe = ::open(exe.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return errno == ETXTBSY ? errnoText(ETXTBSY) : std::string();
    ::close(probe);
    return {};
}

std::vector<FolderEntry> listFolder(const fs::path& dir) {
    std::vector<FolderEntry> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry entry;
        entry.name = name;
        unsigned char type = e->d_type;
        // With flag 0, fstatat follows the link, so a link to a folder is listed as Folder; a
        // dangling link fails and ends up as Other.
        if (type == DT_UNKNOWN || type == DT_LNK) {
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0)
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
            else
                type = DT_UNKNOWN;
        }
        entry.kind = type == DT_REG   ? FolderEntry::Kind::File
                     : type == DT_DIR ? FolderEntry::Kind::Folder
                                      : FolderEntry::Kind::Other;
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return out;
}

}  // namespace nimbra
