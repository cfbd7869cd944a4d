#include "install/fixedlocation.h"

#include <cstdlib>

#include <utf8proc.h>

#include "common/paths.h"
#include "platform/files.h"
#include "log/debuglog.h"
#include "platform/platform.h"
#include "install/update_package.h"

namespace nimbra {

namespace {

constexpr const char* kAppName = "晴岚换图助手";
constexpr const char* kFixedExeName = "晴岚换图助手.exe";

constexpr const char* kFormerExeName = "DOredorivo.exe";
constexpr const char* kFormerName = "DOredorivo";

std::string caseFold(const std::string& s) {
    utf8proc_uint8_t* out = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                          &out, static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE));
    if (n < 0) return s;  // not UTF-8: compare the bytes
    std::string folded(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    std::free(out);
    return folded;
}

// A file name from UTF-8 text: a narrow string would be read in the ANSI
// code page on Windows.
fs::path fileName(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string cleanPath(const fs::path& p) {
    auto s = pathToUtf8(p.lexically_normal());
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

fs::path fixedAppDir() { return platform::dataDir() / "app"; }
fs::path fixedAppExe() { return fixedAppDir() / fileName(kFixedExeName); }
fs::path desktopDir() { return platform::desktopDir(); }

fs::path desktopShortcutPath() {
    auto d = desktopDir();
    return d.empty() ? fs::path() : d / fileName(platform::shortcutFileName(kAppName));
}

bool fileExists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool sameFilePath(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    auto absA = fs::absolute(a, ec1);
    auto absB = fs::absolute(b, ec2);
    if (ec1 || ec2) return false;
    if (caseFold(cleanPath(absA)) == caseFold(cleanPath(absB))) return true;
    // The running executable's path comes back with links resolved.
    std::error_code ec;
    return fs::equivalent(absA, absB, ec) && !ec;
}

void notifyAlreadyRunning() {
    platform::messageBox(platform::MessageKind::Info, kAppName, "晴岚换图助手已经在运行了，请到已打开的窗口操作。");
}

bool ensureFixedLocation(const std::vector<std::string>& args, int& exitCode) {
    auto self = platform::executablePath();
    if (!self.ok()) return true;
    auto fixed = fixedAppExe();
    if (sameFilePath(*self, fixed)) return true;
    if (auto st = makePrivateDirs(fixedAppDir()); !st.ok()) {
        dbgLog("[固定位置] 创建目录失败：{}", st.errorText());
        return true;
    }
    if (auto st = copyFile(*self, fixed); !st.ok()) {
        dbgLog("[固定位置] 复制到 {} 失败：{}（固定位置 exe 可能正在运行）", pathToUtf8(fixed), st.errorText());
        notifyAlreadyRunning();
        exitCode = 0;
        return false;
    }
    dbgLog("[固定位置] 已从 {} 迁移到 {}", pathToUtf8(*self), pathToUtf8(fixed));
    if (auto st = platform::startDetached(fixed, args); !st.ok())
        dbgLog("[固定位置] 从固定位置启动失败：{}", st.errorText());
    exitCode = 0;
    return false;
}

void cleanupOldNameArtifacts() {
    std::error_code ec;
    if (auto desk = desktopDir(); !desk.empty()) {
        auto former = desk / fileName(platform::shortcutFileName(kFormerName));
        if (fileExists(former)) {
            if (fs::remove(former, ec); ec)
                dbgLog("[更名清理] 删除旧名快捷方式失败：{}", ec.message());
            else
                dbgLog("[更名清理] 已删除旧名快捷方式：{}", pathToUtf8(former));
        }
    }
    auto self = platform::executablePath();
    if (!self.ok()) return;
    auto former = fixedAppDir() / kFormerExeName;
    if (sameFilePath(*self, former) || !fileExists(former)) return;
    ec.clear();
    if (fs::remove(former, ec); ec)
        dbgLog("[更名清理] 删除旧名 exe 失败（可能仍被占用）：{}", ec.message());
    else
        dbgLog("[更名清理] 已删除旧名 exe：{}", pathToUtf8(former));
}

namespace {
platform::Shortcut shortcutFor(const fs::path& exe, const fs::path& workDir) {
    platform::Shortcut link;
    link.name = kAppName;
    link.target = exe;
    link.workDir = workDir;
    return link;
}
}  // namespace

std::string desktopEntryText(const fs::path& exe, const fs::path& workDir) {
    return desktopEntryText(shortcutFor(exe, workDir));
}

void createDesktopShortcut() {
    auto shortcut = desktopShortcutPath();
    if (shortcut.empty()) {
        dbgLog("[快捷方式] 拿不到桌面路径，跳过");
        return;
    }
    auto exe = fixedAppExe();
    if (!fileExists(exe)) {
        dbgLog("[快捷方式] 固定位置 exe 不存在，跳过：{}", pathToUtf8(exe));
        return;
    }
    // A fresh account may have no desktop folder yet; the file manager and
    // xdg-user-dirs make it the same way, readable by others.
    std::error_code ec;
    fs::create_directories(shortcut.parent_path(), ec);
    if (ec) {
        dbgLog("[快捷方式] 创建桌面文件夹 {} 失败：{}", pathToUtf8(shortcut.parent_path()), ec.message());
        return;
    }
    auto st = platform::writeShortcut(shortcut, shortcutFor(exe, fixedAppDir()));
    if (!st.ok()) {
        dbgLog("[快捷方式] 创建失败：{}", st.errorText());
        return;
    }
    dbgLog("[快捷方式] 已创建/更新：{} -> {}", pathToUtf8(shortcut), pathToUtf8(exe));
}

}  // namespace nimbra
