/*
 * Runs createDesktopShortcut against homes where the desktop folder is absent, or where a plain
 * file holds its name, and looks at what is on disk afterwards. Both tests first capture the
 * environment in RestoreEnv, then build a TempHome and put a file at fixedAppExe, since no
 * shortcut is written without one. RestoreEnv is declared before the TempHome, so its destructor
 * runs last and has the final say on the variables.
 */
#include <sys/stat.h>

#include <optional>

#include <gtest/gtest.h>

#include "../support/process_testutil.h"
#include "../support/testutil.h"
#include "platform/files.h"
#include "install/fixedlocation.h"

namespace nimbra {
namespace {

// HOME, USERPROFILE and XDG_CONFIG_HOME as they were before the test.
struct RestoreEnv {
    const char* names[3] = {"HOME", "USERPROFILE", "XDG_CONFIG_HOME"};
    std::optional<std::string> values[3];
    // Copies the text, because a later setenv may invalidate the pointer getenv returned. An unset
    // variable stays nullopt, so the destructor can tell it from one set to an empty string.
    RestoreEnv() {
        for (int i = 0; i < 3; i++)
            if (const char* v = std::getenv(names[i])) values[i] = v;
    }
    ~RestoreEnv() {
        for (int i = 0; i < 3; i++) {
            if (values[i])
                ::setenv(names[i], values[i]->c_str(), 1);
            else
                ::unsetenv(names[i]);
        }
    }
};

// The desktop folder a fresh account lacks is made, wherever the system names it.
TEST(DesktopEntry, MadeInADesktopFolderThatDoesNotExistYet) {
    struct Case {
        const char* name;
        bool userProfile;       // USERPROFILE set (its Desktop) or not (XDG under HOME)
        const char* userDirs;   // user-dirs.dirs text; nullptr: no such file
        fs::path wantUnderHome;
    };
    const Case cases[] = {
        {"USERPROFILE", true, nullptr, "Desktop"},
        {"XDG named", false, "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n", "桌面"},
        {"XDG nested", false, "XDG_DESKTOP_DIR=\"$HOME/a/b/Desktop\"\n", "a/b/Desktop"},
        {"no user-dirs", false, nullptr, "Desktop"},
    };
    RestoreEnv restore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        auto h = home.root() / "home";
        if (!c.userProfile) ::unsetenv("USERPROFILE");
        ::setenv("XDG_CONFIG_HOME", (h / ".config").c_str(), 1);
        if (c.userDirs) {
            fs::create_directories(h / ".config");
            ASSERT_TRUE(writeFileAtomic(h / ".config" / "user-dirs.dirs", c.userDirs).ok());
        }
        fs::create_directories(fixedAppDir());
        ASSERT_TRUE(writeFileAtomic(fixedAppExe(), "exe", FileAccess::Executable).ok());
        auto want = h / c.wantUnderHome / "晴岚换图助手.desktop";
        ASSERT_EQ(desktopShortcutPath(), want);
        // The folder must be absent here, or its presence below would prove nothing.
        ASSERT_FALSE(fs::exists(want.parent_path()));

        createDesktopShortcut();
        ASSERT_TRUE(fs::exists(want));
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(test::slurp(want).rfind("[Desktop Entry]\n", 0), 0u);
        struct stat st;
        ASSERT_EQ(::stat(want.parent_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Compares the owner's bits alone, as the umask may take away group and other bits.
        EXPECT_EQ(st.st_mode & 0700, 0700u);
    }
}

// A file where the folder should be: nothing is written, nothing throws.
TEST(DesktopEntry, DesktopPathTakenByAFile) {
    RestoreEnv restore;
    test::TempHome home;
    ASSERT_TRUE(writeFileAtomic(home.root() / "home" / "Desktop", "not a folder").ok());
    fs::create_directories(fixedAppDir());
    ASSERT_TRUE(writeFileAtomic(fixedAppExe(), "exe", FileAccess::Executable).ok());
    createDesktopShortcut();
    EXPECT_TRUE(fs::is_regular_file(home.root() / "home" / "Desktop"));
}

}  // namespace
}  // namespace nimbra
