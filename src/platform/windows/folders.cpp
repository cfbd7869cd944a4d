// Per-user folders, browser places, Clash folders, the file lock.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <ctime>

#include "platform/platform.h"
#include "platform/windows/text.h"

namespace nimbra::platform {

using win::envVar;

namespace {

// Resolves per-user directories, lists the places where Clash configs and browsers may be, and
// holds a file lock for as long as its object lives. Folder lookups read an environment variable
// first and ask the shell only when it is empty, so a changed environment also moves dataDir and
// cacheDir. An empty path means unknown, and the list builders skip such roots so that no relative
// path gets in. Listed paths are candidates: nothing here checks that they exist.
fs::path knownFolder(REFKNOWNFOLDERID id) {
    PWSTR p = nullptr;
    fs::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p)) && p) out = fs::path(p);
    // The buffer is the caller's to free even when the call fails; CoTaskMemFree accepts null.
    CoTaskMemFree(p);
    return out;
}

// envVar returns empty for an unset and for an empty variable, so both fall through to the shell.
fs::path envOrKnown(const wchar_t* name, REFKNOWNFOLDERID id) {
    auto v = envVar(name);
    if (!v.empty()) return fs::path(v);
    return knownFolder(id);
}

}  // namespace

fs::path roamingAppDataDir() { return envOrKnown(L"AppData", FOLDERID_RoamingAppData); }
fs::path localAppDataDir() { return envOrKnown(L"LocalAppData", FOLDERID_LocalAppData); }
fs::path userProfileDir() { return envOrKnown(L"USERPROFILE", FOLDERID_Profile); }

fs::path desktopDir() {
    auto profile = envVar(L"USERPROFILE");
    if (!profile.empty()) return fs::path(profile) / L"Desktop";
    return knownFolder(FOLDERID_Desktop);
}

// Data goes to the roaming folder, which can follow the user to other machines; the cache stays on
// this one.
fs::path dataDir() { return roamingAppDataDir() / "nimbra-simplified"; }
fs::path cacheDir() { return localAppDataDir() / "nimbra-simplified"; }

// Clash for Windows keeps its files in ~/.config/clash; Clash Verge 1.x in
// ~/.config/clash-verge; Clash Verge Rev under its identifier in AppData;
// the mihomo (Clash.Meta) core alone in ~/.config/mihomo or clash.meta.
std::vector<fs::path> clashConfigFolders() {
    std::vector<fs::path> out;
    auto home = userProfileDir();
    if (!home.empty()) {
        for (const wchar_t* d : {L".config\\clash", L".config\\mihomo", L".clash", L".config\\clash.meta",
                                 L".config\\clash-verge"})
            out.push_back(home / d);
    }
    auto roaming = roamingAppDataDir();
    if (!roaming.empty()) {
        for (const wchar_t* d : {L"clash", L"clash_win", L"io.github.clash-verge-rev.clash-verge-rev", L"mihomo"})
            out.push_back(roaming / d);
    }
    auto local = localAppDataDir();
    if (!local.empty()) out.push_back(local / L"clash");
    return out;
}

namespace {

// The default value of App Paths\<exe> (the full path of the program).
fs::path appPath(HKEY root, const wchar_t* exe) {
    std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
    wchar_t buf[MAX_PATH * 2];
    // Bytes, not characters: 520 wchar_t are 1040 bytes. A longer value fails the call and counts
    // as not found.
    DWORD size = sizeof buf;
    if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, buf, &size) !=
        ERROR_SUCCESS)
        return {};
    std::wstring v(buf);
    // Some installers store the path in quotes.
    if (v.size() >= 2 && v.front() == L'"' && v.back() == L'"') v = v.substr(1, v.size() - 2);
    return v.empty() ? fs::path() : fs::path(v);
}

}  // namespace

char pathListSeparator() { return ';'; }

// Order is preference: Chrome under every root, then Edge, then the registered paths, the user's
// before the machine's.
std::vector<fs::path> browserCandidates() {
    std::vector<fs::path> roots;
    for (auto& r : {envOrKnown(L"ProgramFiles", FOLDERID_ProgramFiles),
                    envOrKnown(L"ProgramFiles(x86)", FOLDERID_ProgramFilesX86), localAppDataDir()})
        if (!r.empty()) roots.push_back(r);
    std::vector<fs::path> out;
    auto add = [&out](const fs::path& p) {
        if (p.empty()) return;
        // A browser registered at its usual place is listed once, at its earlier position. The
        // comparison respects case, so two spellings of one path both stay.
        for (auto& q : out)
            if (q == p) return;
        out.push_back(p);
    };
    for (auto& r : roots) add(r / L"Google\\Chrome\\Application\\chrome.exe");
    for (auto& r : roots) add(r / L"Microsoft\\Edge\\Application\\msedge.exe");
    for (const wchar_t* exe : {L"chrome.exe", L"msedge.exe"}) {
        add(appPath(HKEY_CURRENT_USER, exe));
        add(appPath(HKEY_LOCAL_MACHINE, exe));
    }
    return out;
}

bool hasDisplay() { return true; }
bool browserNeedsNoSandbox() { return false; }

std::tm localTime(std::time_t t) {
    // Microsoft's localtime_s takes the result first, the reverse of C11's.
    std::tm out{};
    localtime_s(&out, &t);
    return out;
}

// Never waits. A file that can't be opened and a lock held elsewhere look the same to the caller.
FileLock FileLock::tryAcquire(const fs::path& path) {
    FileLock l;
    // Full sharing lets every contender open the file, so contention shows only at LockFileEx.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return l;
    // Locks belong to the handle: a second handle, here or elsewhere, fails.
    OVERLAPPED ov{};
    // Locks one byte at offset 0, which works on an empty file too.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        CloseHandle(h);
        return l;
    }
    l.fd_ = win::fromHandle(h);
    return l;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    // Without this test a self-move would close the handle and lose the lock.
    if (this != &o) {
        if (fd_ != kNoHandle) CloseHandle(win::asHandle(fd_));
        fd_ = std::exchange(o.fd_, kNoHandle);
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the handle releases the lock; a moved-from object holds kNoHandle and closes
    // nothing.
    if (fd_ != kNoHandle) CloseHandle(win::asHandle(fd_));
}

}  // namespace nimbra::platform
