/*
 * Checks where the fixed copy of the program and its desktop entry live, how paths are written
 * into that entry, and when two paths count as the same file. The locations follow environment
 * variables at each call, so the tests move the home by setting variables and then ask again. The
 * last test joins the parts: it copies a probe program to the fixed place, writes the entry, and
 * lets GLib start it.
 */
#include "install/fixedlocation.h"

#include <sys/stat.h>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/process_testutil.h"
#include "../support/testutil.h"
#include "platform/platform.h"

namespace nimbra {
namespace {

// Exec passes through two layers: desktopExecArg quotes the argument and doubles each percent
// sign, then desktopEntryValue escapes the result for the file. A backslash in the path becomes
// two in the first layer and four in the second; a dollar sign becomes \$ and then \\$. Path gets
// the second layer alone, so its backslash is merely doubled and its percent sign stays single.
TEST(DesktopEntry, QuotingTable) {
    struct Case {
        std::string path;
        std::string execValue;  // the Exec= value as written in the file
        std::string pathValue;  // the Path= value
    };
    const Case cases[] = {
        {"/home/a/app/x.exe", R"("/home/a/app/x.exe")", "/home/a/app/x.exe"},
        {"/home/O'Brien/x", R"("/home/O'Brien/x")", "/home/O'Brien/x"},
        {"/home/a b/x y", R"("/home/a b/x y")", "/home/a b/x y"},
        {"/home/a\"b/x", R"("/home/a\\"b/x")", "/home/a\"b/x"},
        {"/home/a\\b/x", R"("/home/a\\\\b/x")", R"(/home/a\\b/x)"},
        {"/home/$HOME/x", R"("/home/\\$HOME/x")", "/home/$HOME/x"},
        {"/home/`id`/x", R"("/home/\\`id\\`/x")", "/home/`id`/x"},
        {"/home/100%/x%u", R"("/home/100%%/x%%u")", "/home/100%/x%u"},
        {"/home/张三/晴岚换图助手.exe", R"("/home/张三/晴岚换图助手.exe")", "/home/张三/晴岚换图助手.exe"},
        {"/home/‘it’s‚‛/x", R"("/home/‘it’s‚‛/x")", "/home/‘it’s‚‛/x"},
        {"/home/a\nb\tc/x", R"("/home/a\nb\tc/x")", R"(/home/a\nb\tc/x)"},
        {" lead", R"(" lead")", R"(\slead)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(desktopEntryValue(desktopExecArg(c.path)), c.execValue);
        // The leading space shows the difference between the two values: in Path it must be
        // written \s, while in Exec the opening quote comes before it and it stays a space.
        EXPECT_EQ(desktopEntryValue(c.path), c.pathValue);
    }
}

TEST(FixedLocation, SameFilePathTable) {
    test::TempHome home;
    auto cwd = fs::current_path();
    struct Case {
        std::string a, b;
        bool same;
    };
    // Letter case is ignored, beyond ASCII too, and dot parts, doubled slashes and a trailing
    // slash do not count. The last row has the same letters with the slash moved, which a
    // comparison that drops separators would take as equal.
    const Case cases[] = {
        {"/x/app/晴岚换图助手.exe", "/x/app/晴岚换图助手.exe", true},
        {"/X/App/晴岚换图助手.EXE", "/x/app/晴岚换图助手.exe", true},
        {"/x/ÄÖ/a", "/x/äö/a", true},
        {"/x/./app//a", "/x/app/a", true},
        {"/x/y/../app/a", "/x/app/a", true},
        {"/x/app/", "/x/app", true},
        {"a", (cwd / "a").string(), true},
        {"/x/app/a", "/x/app/b", false},
        {"/x/app/a", "/x/ap/pa", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(sameFilePath(c.a, c.b), c.same);
    }
    // One file under two names: a link in the path.
    fs::create_directories(home.root() / "real");
    ASSERT_TRUE(writeFileAtomic(home.root() / "real" / "f", "x").ok());
    fs::create_directory_symlink(home.root() / "real", home.root() / "link");
    EXPECT_TRUE(sameFilePath(home.root() / "link" / "f", home.root() / "real" / "f"));
    // The folder is the same through the link, but the last name differs, so resolving the parent
    // alone must not be enough for a match.
    EXPECT_FALSE(sameFilePath(home.root() / "link" / "g", home.root() / "real" / "f"));
}

TEST(FixedLocation, FoldersUnderTheUserFolders) {
    test::TempHome home;
    EXPECT_EQ(fixedAppExe(), home.roaming() / "nimbra-simplified" / "app" / "晴岚换图助手.exe");
    EXPECT_EQ(desktopShortcutPath(), home.root() / "home" / "Desktop" / "晴岚换图助手.desktop");
    // Without USERPROFILE the XDG desktop folder of $HOME is used.
    struct Restore {
        // Both variables must be set at this point, since a std::string cannot be built from a
        // null pointer. The object is declared after the TempHome, so the variables are put back
        // before the TempHome is destroyed.
        std::string home = std::getenv("HOME"), profile = std::getenv("USERPROFILE");
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        std::string xdgValue = xdg ? xdg : "";
        ~Restore() {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("USERPROFILE", profile.c_str(), 1);
            // The pointer serves just as a flag for whether the variable was set; the text comes
            // from the copy.
            if (xdg)
                ::setenv("XDG_CONFIG_HOME", xdgValue.c_str(), 1);
            else
                ::unsetenv("XDG_CONFIG_HOME");
        }
    } restore;
    ::unsetenv("USERPROFILE");
    fs::create_directories(home.root() / "home" / ".config");
    ASSERT_TRUE(writeFileAtomic(home.root() / "home" / ".config" / "user-dirs.dirs",
                                "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n")
                    .ok());
    ::setenv("XDG_CONFIG_HOME", (home.root() / "home" / ".config").c_str(), 1);
    EXPECT_EQ(desktopDir(), home.root() / "home" / "桌面");
    ::unsetenv("HOME");
    EXPECT_TRUE(desktopDir().empty());
    // An empty folder must give an empty path. Joining the file name to it would name a file in
    // the current directory.
    EXPECT_TRUE(desktopShortcutPath().empty());
}

TEST(FixedLocation, CleanupRemovesFormerNameFiles) {
    test::TempHome home;
    auto desk = home.root() / "home" / "Desktop";
    fs::create_directories(desk);
    fs::create_directories(fixedAppDir());
    ASSERT_TRUE(writeFileAtomic(desk / "DOredorivo.desktop", "[Desktop Entry]\n").ok());
    ASSERT_TRUE(writeFileAtomic(fixedAppDir() / "DOredorivo.exe", "old").ok());
    ASSERT_TRUE(writeFileAtomic(desk / "晴岚换图助手.desktop", "[Desktop Entry]\n").ok());
    // An unrelated entry in the app folder shows that the cleanup picks out the old names and does
    // not empty the folder.
    fs::create_directories(fixedAppDir() / "keep");
    cleanupOldNameArtifacts();
    EXPECT_FALSE(fs::exists(desk / "DOredorivo.desktop"));
    EXPECT_FALSE(fs::exists(fixedAppDir() / "DOredorivo.exe"));
    EXPECT_TRUE(fs::exists(desk / "晴岚换图助手.desktop"));
    cleanupOldNameArtifacts();  // nothing left to do
    EXPECT_TRUE(fs::exists(fixedAppDir() / "keep"));
}

// Homes whose paths need every kind of quoting. The entry is read back and
// started by GLib's own desktop-entry code, which must run the fixed copy in
// the fixed folder. ('%' stays in the quoting table only: GLib 2.74 checks the
// program's existence before undoing "%%", so it refuses any such entry.)
TEST(DesktopEntry, StartsTheFixedCopyFromAwkwardHomes) {
    test::TempHome base;
    const std::string homes[] = {
        "O'Brien",
        "with space",
        "dq\"x",
        "back\\slash",
        "dollar$HOME",
        "tick`true`",
        "中文用户",
        "typo’‘‚‛quote",
        "all 张'\"\\$`’ in one",
    };
    // The launched probe inherits NIMBRA_PROBE_OUT and reports its own path, working directory and
    // arguments there.
    auto out = base.root() / "records.jsonl";
    ::setenv("NIMBRA_PROBE_OUT", out.c_str(), 1);
    for (const auto& name : homes) {
        SCOPED_TRACE(name);
        auto home = base.root() / name;
        ::setenv("USERPROFILE", home.c_str(), 1);
        ::setenv("AppData", (home / "AppData" / "Roaming").c_str(), 1);
        fs::create_directories(desktopDir());

        createDesktopShortcut();  // no fixed copy yet: nothing written
        EXPECT_FALSE(fs::exists(desktopShortcutPath()));

        fs::create_directories(fixedAppDir());
        // copy_file carries the permission bits over, so the copy can be executed like the probe
        // itself.
        fs::copy_file(NIMBRA_UPDATE_PROBE, fixedAppExe());
        createDesktopShortcut();
        ASSERT_TRUE(fs::exists(desktopShortcutPath()));
        struct stat st;
        ASSERT_EQ(::stat(desktopShortcutPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktopShortcutPath().c_str());
        ASSERT_NE(info, nullptr) << test::slurp(desktopShortcutPath());
        EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "晴岚换图助手");
        char* dir = g_desktop_app_info_get_string(info, "Path");
        EXPECT_EQ(std::string(dir ? dir : ""), fixedAppDir().string());
        g_free(dir);
        // Drops the record of the previous home; otherwise the wait below would end at once on old
        // data.
        fs::remove(out);
        GError* error = nullptr;
        gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
        ASSERT_TRUE(launched) << (error ? error->message : "");
        g_object_unref(info);
        // The launch returns without waiting for the program to finish, so the record has to be
        // polled for.
        ASSERT_TRUE(test::eventually([&] { return !test::slurp(out).empty(); })) << test::slurp(desktopShortcutPath());
        auto rec = nlohmann::json::parse(test::slurp(out));
        EXPECT_EQ(rec["exe"], fixedAppExe().string());
        EXPECT_EQ(rec["cwd"], fixedAppDir().string());
        EXPECT_EQ(rec["args"], nlohmann::json::array());

        // A deleted entry comes back at the next start.
        fs::remove(desktopShortcutPath());
        createDesktopShortcut();
        EXPECT_EQ(test::slurp(desktopShortcutPath()), desktopEntryText(fixedAppExe(), fixedAppDir()));
    }
    ::unsetenv("NIMBRA_PROBE_OUT");
}

}  // namespace
}  // namespace nimbra
