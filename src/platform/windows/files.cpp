// Files: atomic replace, reads, appends, folders, the private files and
// folders of the update.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>

#include <sodium.h>

#include "platform/files.h"
#include "common/paths.h"
#include "platform/platform.h"
#include "platform/windows/text.h"

namespace nimbra {

using platform::win::asHandle;
using platform::win::fromHandle;
using platform::win::lastErrorText;

namespace {

// Closes a handle from CreateFileW, whose failure value is INVALID_HANDLE_VALUE and not nullptr.
// Copying is off, as two owners would close it twice.
struct Handle {
    HANDLE h;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// WriteFile takes a 32-bit count, so the data goes out in pieces of at most 1 GiB: 2.5 GiB takes
// 1, 1 and 0.5. On false, earlier pieces are already written and the last error is still there for
// the caller.
bool writeAll(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
        DWORD put = 0;
        if (!WriteFile(h, data.data(), chunk, &put, nullptr)) return false;
        data.remove_prefix(put);
    }
    return true;
}

}  // namespace

// The data goes to a temporary file in the same folder, is flushed and then moved over the path,
// so a reader finds either the old content or the new, and a failure leaves the old file as it
// was.
Status writeFileAtomic(const fs::path& path, std::string_view data, FileAccess, std::string_view tempTag) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    static std::atomic<unsigned> counter{0};
    char rnd[9];
    std::snprintf(rnd, sizeof rnd, "%08x", randombytes_random() ^ counter.fetch_add(1));
    fs::path tmp = dir / (L"." + path.filename().wstring() + L"." + platform::win::widen(tempTag) + L"-" +
                          platform::win::widen(rnd));
    // Access: the folder's, inherited (the per-user folders are private).
    {
        // CREATE_NEW refuses a name already taken. The handle shares nothing, so the block has to
        // close it before the move below.
        Handle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f.ok()) return err("open {}: {}", pathToUtf8(tmp), lastErrorText());
        // Flushed before the move, so that the path does not come to name a file whose data is not
        // yet on disk.
        if (!writeAll(f.h, data) || !FlushFileBuffers(f.h)) {
            auto text = lastErrorText();
            // Closed by hand because the file cannot be deleted while this unshared handle is
            // open; the invalid value keeps the destructor from closing it again.
            CloseHandle(f.h);
            f.h = INVALID_HANDLE_VALUE;
            DeleteFileW(tmp.c_str());
            return err("write {}: {}", pathToUtf8(path), text);
        }
    }
    // A reader that has the old file open (another thread, a virus scanner)
    // keeps it from being replaced for a moment: try again for about 2 s.
    for (int attempt = 0;; attempt++) {
        if (MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return okStatus();
        DWORD e = GetLastError();
        // Attempts 0 to 39 may wait 50 ms each, 2 s in all, and attempt 40 is the last. Any other
        // error fails at once.
        if (attempt < 40 && (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION)) {
            Sleep(50);
            continue;
        }
        DeleteFileW(tmp.c_str());
        return err("rename {}: {}", pathToUtf8(path), platform::win::errorText(e));
    }
}

namespace {
// Reads until the end, which a pipe reports as ERROR_BROKEN_PIPE. The limit is checked before each
// append: content of exactly maxBytes passes, one byte more is an error and nothing partial is
// returned.
Result<std::string> readHandle(HANDLE h, const fs::path& path, size_t maxBytes) {
    std::string out;
    char buf[65536];
    DWORD got = 0;
    while (true) {
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            if (GetLastError() == ERROR_BROKEN_PIPE) break;
            return err("read {}: {}", pathToUtf8(path), lastErrorText());
        }
        if (got == 0) break;
        if (out.size() + got > maxBytes) return err("read {}: file too large", pathToUtf8(path));
        out.append(buf, got);
    }
    return out;
}
}  // namespace

Result<std::string> readFile(const fs::path& path, size_t maxBytes) {
    Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.ok()) return err("open {}: {}", pathToUtf8(path), lastErrorText());
    return readHandle(f.h, path, maxBytes);
}

// With FILE_APPEND_DATA as the only right, the system puts each write at the current end of the
// file, also when others append at the same time. A missing file is created, but not its folder.
Status appendToFile(const fs::path& path, std::string_view data) {
    Handle f(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.ok()) return err("open {}: {}", pathToUtf8(path), lastErrorText());
    DWORD put = 0;
    if (!WriteFile(f.h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr) || put != data.size())
        return err("write {}: {}", pathToUtf8(path), lastErrorText());
    return okStatus();
}

// Recurses to the nearest folder that exists and creates downwards from there: with only C:\a
// present, C:\a\b\c makes b, then c. No security attributes are passed, so new folders inherit
// their access from the parent.
Status makePrivateDirs(const fs::path& dir) {
    if (dir.empty()) return okStatus();
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return okStatus();
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir && parent != dir.root_path()) NIMBRA_CHECK(makePrivateDirs(parent));
    if (!CreateDirectoryW(dir.c_str(), nullptr)) {
        // Another thread or process may have made the folder since the check above; that is fine
        // as long as it is a folder.
        DWORD e = GetLastError();
        if (e != ERROR_ALREADY_EXISTS || !fs::is_directory(dir, ec))
            return err("mkdir {}: {}", pathToUtf8(dir), platform::win::errorText(e));
    }
    return okStatus();
}

Status setExecutable(const fs::path&) { return okStatus(); }

// Probes by opening for writing with no sharing, which fails while the program runs or is in use
// elsewhere. Nothing is written. An empty answer means not busy, and also covers errors such as a
// missing file.
std::string executableBusyReason(const fs::path& exe) {
    HANDLE h = CreateFileW(exe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return {};
    }
    DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED)
        return platform::win::errorText(e);
    return {};
}

std::vector<FolderEntry> listFolder(const fs::path& dir) {
    std::vector<FolderEntry> out;
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        std::wstring name = d.cFileName;
        if (name == L"." || name == L"..") continue;
        FolderEntry e;
        e.name = platform::win::narrow(name);
        if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // What a link points to.
            std::error_code ec;
            // The error code overload does not throw: a link whose target is gone becomes Other.
            auto st = fs::status(dir / name, ec);
            e.kind = fs::is_directory(st) ? FolderEntry::Kind::Folder
                     : fs::is_regular_file(st) ? FolderEntry::Kind::File
                                               : FolderEntry::Kind::Other;
        } else {
            e.kind = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FolderEntry::Kind::Folder : FolderEntry::Kind::File;
        }
        out.push_back(std::move(e));
    } while (FindNextFileW(h, &d));
    FindClose(h);
    return out;
}

}  // namespace nimbra

namespace nimbra::platform {

namespace {

// This user's SID as text ("S-1-5-21-…").
std::wstring userSidText() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    std::wstring out;
    if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        LPWSTR s = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &s)) {
            out = s;
            LocalFree(s);
        }
    }
    CloseHandle(token);
    return out;
}

// A protected DACL (nothing inherited) granting this user alone full access,
// with this user as owner.
struct OwnerOnly {
    // sa points to this, so the object has to outlive the create call it is passed to.
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    OwnerOnly() {
        auto sid = userSidText();
        if (sid.empty()) return;
        std::wstring sddl = L"O:" + sid + L"D:P(A;OICI;FA;;;" + sid + L")";
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
            sa.lpSecurityDescriptor = sd;
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    ~OwnerOnly() {
        if (sd) LocalFree(sd);
    }
};

}  // namespace

// What Windows offers: the folder is made with this user as owner and a
// protected DACL that grants this user alone; an existing one must not be a
// reparse point (link or junction), must be owned by this user and its DACL
// must allow no one else.
Status makeOwnPrivateDir(const fs::path& dir) {
    if (dir.empty()) return err("文件夹路径为空");
    auto parent = dir.parent_path();
    // Missing parents get inherited access; only the last folder is made with the owner-only
    // descriptor.
    if (!parent.empty() && parent != dir) NIMBRA_CHECK(makePrivateDirs(parent));
    OwnerOnly sec;
    if (!CreateDirectoryW(dir.c_str(), &sec.sa) && GetLastError() != ERROR_ALREADY_EXISTS)
        return err("创建 {} 失败：{}", pathToUtf8(dir), lastErrorText());
    // GetFileAttributesW describes a link itself and not its target, so a link is seen here,
    // before the security query.
    DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return err("无法访问 {}：{}", pathToUtf8(dir), lastErrorText());
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return err("{} 是一个链接，不是本人的文件夹", pathToUtf8(dir));
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return err("{} 不是文件夹", pathToUtf8(dir));
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // owner and dacl point into sd, so they stay valid until freeSd releases it and are not freed
    // themselves.
    DWORD rc = GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return err("无法访问 {}：{}", pathToUtf8(dir), win::errorText(rc));
    struct Free {
        PSECURITY_DESCRIPTOR sd;
        ~Free() { LocalFree(sd); }
    } freeSd{sd};
    auto me = userSidText();
    LPWSTR ownerText = nullptr;
    std::wstring ownerSid;
    if (owner && ConvertSidToStringSidW(owner, &ownerText)) {
        ownerSid = ownerText;
        LocalFree(ownerText);
    }
    // A SID that could not be read leaves its text empty, and the folder is refused.
    if (me.empty() || ownerSid != me) return err("{} 不属于当前用户", pathToUtf8(dir));
    // No DACL at all grants everyone access, unlike a DACL with no entries, which grants none.
    if (!dacl) return err("{} 对所有用户开放", pathToUtf8(dir));
    for (DWORD i = 0; i < dacl->AceCount; i++) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        // The entry holds the SID in place, beginning at SidStart, so the address of that field
        // serves as the SID.
        PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        LPWSTR t = nullptr;
        std::wstring who;
        if (ConvertSidToStringSidW(sid, &t)) {
            who = t;
            LocalFree(t);
        }
        // SYSTEM (S-1-5-18) has every file anyway.
        if (who != me && who != L"S-1-5-18") return err("{} 其他用户也能访问", pathToUtf8(dir));
    }
    return okStatus();
}

// Opens a link itself instead of its target, then refuses it by the attributes of the open handle,
// so the check and the read concern the same file. Writers are kept out while the handle is open.
Result<std::string> readFileNoFollow(const fs::path& path, size_t maxBytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return err("open {}: {}", pathToUtf8(path), lastErrorText());
    OwnedHandle own(win::fromHandle(h));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return err("open {}: {}", pathToUtf8(path), lastErrorText());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return err("open {}: 是一个链接", pathToUtf8(path));
    std::string out;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) {
        if (out.size() + got > maxBytes) return err("read {}: file too large", pathToUtf8(path));
        out.append(buf, got);
    }
    return out;
}

// With replace an existing file is deleted first, and a missing one is no error; without it an
// existing path makes CREATE_NEW fail.
Result<PrivateFile> PrivateFile::create(const fs::path& path, bool, bool replace) {
    if (replace && !DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        return err("删除 {} 失败：{}", pathToUtf8(path), lastErrorText());
    OwnerOnly sec;
    // CREATE_NEW never opens an existing entry, a link included.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &sec.sa,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return err("创建 {} 失败：{}", pathToUtf8(path), lastErrorText());
    PrivateFile f;
    f.fd_ = win::fromHandle(h);
    f.path_ = path;
    return f;
}

// Takes over the handle and leaves kNoHandle behind, so each handle has one owner. The handle held
// before is closed, but its file stays; only discard deletes.
PrivateFile& PrivateFile::operator=(PrivateFile&& o) noexcept {
    if (this != &o) {
        if (fd_ != kNoHandle) CloseHandle(win::asHandle(fd_));
        fd_ = std::exchange(o.fd_, kNoHandle);
        path_ = std::move(o.path_);
    }
    return *this;
}

// Closes without flushing or reporting errors and keeps the file; close does the flush and discard
// the deleting.
PrivateFile::~PrivateFile() {
    if (fd_ != kNoHandle) CloseHandle(win::asHandle(fd_));
}

Status PrivateFile::write(std::string_view bytes) {
    if (fd_ == kNoHandle) return err("写入 {} 失败：文件已关闭", pathToUtf8(path_));
    if (!writeAll(win::asHandle(fd_), bytes)) return err("写入 {} 失败：{}", pathToUtf8(path_), lastErrorText());
    return okStatus();
}

// Reads the whole file from offset 0 while the writing handle stays open. The size is checked
// before the buffer is allocated.
Result<std::string> PrivateFile::readAll(size_t maxBytes) const {
    if (fd_ == kNoHandle) return err("读取 {} 失败：文件已关闭", pathToUtf8(path_));
    HANDLE h = win::asHandle(fd_);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) return err("读取 {} 失败：{}", pathToUtf8(path_), lastErrorText());
    if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > maxBytes)
        return err("读取 {} 失败：文件过大", pathToUtf8(path_));
    // Positional reads move the file pointer of a synchronous handle: put it
    // back, so writes go on where they were.
    LARGE_INTEGER zero{}, pos{};
    SetFilePointerEx(h, zero, &pos, FILE_CURRENT);
    std::string out(static_cast<size_t>(size.QuadPart), '\0');
    size_t got = 0;
    while (got < out.size()) {
        OVERLAPPED ov{};
        // The 64-bit offset goes in two halves: at 5 GiB, 5368709120, Offset is 1073741824 and
        // OffsetHigh is 1.
        ov.Offset = static_cast<DWORD>(got & 0xffffffffu);
        ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(got) >> 32);
        DWORD n = 0;
        DWORD want = out.size() - got > (1u << 30) ? (1u << 30) : static_cast<DWORD>(out.size() - got);
        if (!ReadFile(h, out.data() + got, want, &n, &ov)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            auto text = lastErrorText();
            SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
            return err("读取 {} 失败：{}", pathToUtf8(path_), text);
        }
        if (n == 0) break;
        got += n;
    }
    SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
    out.resize(got);
    return out;
}

Status PrivateFile::close() {
    if (fd_ == kNoHandle) return okStatus();
    // The handle is given up before the flush, so it is gone whatever the result, and a second
    // close returns ok.
    HANDLE h = win::asHandle(std::exchange(fd_, kNoHandle));
    bool flushed = FlushFileBuffers(h);
    // Saved before CloseHandle can change it. The first failure is the one reported: an error from
    // closing counts only when the flush worked.
    DWORD e = GetLastError();
    if (!CloseHandle(h) && flushed) {
        flushed = false;
        e = GetLastError();
    }
    if (!flushed) return err("写入 {} 失败：{}", pathToUtf8(path_), win::errorText(e));
    return okStatus();
}

// Needs no flush, as the file goes away. A closed object can still be discarded, since the path is
// kept; an empty path deletes nothing, and a failed delete is not reported.
void PrivateFile::discard() {
    if (fd_ != kNoHandle) CloseHandle(win::asHandle(std::exchange(fd_, kNoHandle)));
    if (!path_.empty()) DeleteFileW(path_.c_str());
}

// The writing handle closes (a program cannot start from a file open for
// writing); a reading handle that shares no writing keeps writers out until
// the start is done.
Status PrivateFile::startHeld(const std::function<Status()>& start) {
    NIMBRA_CHECK(close());
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return err("打开 {} 失败：{}", pathToUtf8(path_), lastErrorText());
    // Held until start has returned, then closed on leaving the function.
    OwnedHandle hold(win::fromHandle(h));
    return start();
}

}  // namespace nimbra::platform
