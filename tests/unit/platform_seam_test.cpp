// The platform calls that replaced direct system calls in the units.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../support/testutil.h"
#include "platform/desktop_entry.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

TEST(PlatformProcesses, ListsArgumentVectorsAndEndsTheProcess) {
    test::TempHome home;
    const std::vector<std::string> args = {"-c", "sleep 30; :", "nimbra-seam-probe", "with space", ""};
    platform::StartOptions opt;
    opt.workDir = home.root();
    auto started = platform::startProcess("/bin/sh", args, opt);
    ASSERT_TRUE(started.ok()) << started.errorText();
    const platform::Process proc = *started;
    ASSERT_GT(proc.id(), 0);
    EXPECT_TRUE(proc.alive());

    std::vector<std::string> seen;
    for (int i = 0; i < 100 && seen.empty(); i++) {
        for (const auto& p : platform::userProcesses())
            if (p.process.id() == proc.id()) seen = p.args;
        if (seen.empty()) std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> want = {"/bin/sh"};
    want.insert(want.end(), args.begin(), args.end() - 1);  // a trailing empty argument is not told from padding
    EXPECT_EQ(seen, want);
    for (const auto& p : platform::userProcesses()) EXPECT_NE(p.process.id(), platform::currentProcessId());

    proc.kill();
    bool ended = false;
    for (int i = 0; i < 250 && !ended; i++) {
        ended = !proc.alive();
        if (!ended) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ended);
    EXPECT_FALSE(platform::Process().alive());
    EXPECT_EQ(platform::Process().id(), 0);
}

TEST(PlatformProcesses, AStartThatCannotRunFails) {
    test::TempHome home;
    EXPECT_FALSE(platform::startProcess(home.root() / "missing-program", {}).ok());
    platform::StartOptions opt;
    opt.workDir = home.root() / "no-such-folder";
    EXPECT_FALSE(platform::startProcess("/bin/true", {}, opt).ok());
}

TEST(PlatformFiles, ListFolderNamesEntriesByWhatTheyAre) {
    test::TempHome home;
    auto dir = home.root() / "list";
    fs::create_directories(dir / "sub");
    ASSERT_TRUE(writeFileAtomic(dir / "a.png", "x").ok());
    fs::create_symlink(dir / "a.png", dir / "link-to-file");
    fs::create_symlink(dir / "sub", dir / "link-to-folder");
    fs::create_symlink(dir / "gone", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    auto entries = listFolder(dir);
    std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.name < y.name; });
    using K = FolderEntry::Kind;
    std::vector<std::pair<std::string, K>> got;
    for (auto& e : entries) got.emplace_back(e.name, e.kind);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, K>>{{"a.png", K::File},
                                                          {"dangling", K::Other},
                                                          {"fifo", K::Other},
                                                          {"link-to-file", K::File},
                                                          {"link-to-folder", K::Folder},
                                                          {"sub", K::Folder}}));
    EXPECT_TRUE(listFolder(dir / "missing").empty());
}

TEST(PlatformFiles, ReplacingAnExecutableKeepsWhoMayRunIt) {
    test::TempHome home;
    auto exe = home.root() / "tool";
    ASSERT_TRUE(writeFileAtomic(exe, "one", FileAccess::Executable).ok());
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    fs::permissions(exe, fs::perms::owner_read | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_TRUE(writeFileAtomic(exe, "two", FileAccess::Executable).ok());
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_TRUE(appendToFile(home.root() / "log", "a\n").ok());
    ASSERT_TRUE(appendToFile(home.root() / "log", "b\n").ok());
    EXPECT_EQ(readFile(home.root() / "log").valueOr(""), "a\nb\n");
    ASSERT_EQ(::stat((home.root() / "log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PlatformShortcut, WrittenAndReadBack) {
    test::TempHome home;
    struct Case {
        std::string name;
        fs::path target;
        std::vector<std::string> args;
        fs::path workDir;
    };
    const std::vector<Case> cases = {
        {"晴岚换图助手", "/opt/app dir/晴岚换图助手.exe", {}, "/home/u/app"},
        {"quotes", "/a/\"b\"/c$d`e\\f", {"--profile=店 1", "100%", "", "a b"}, " leading space/and\ttab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Shortcut s;
        s.name = c.name;
        s.target = c.target;
        s.args = c.args;
        s.workDir = c.workDir;
        auto file = home.root() / platform::shortcutFileName(c.name);
        EXPECT_EQ(file.filename().string(), c.name + ".desktop");
        ASSERT_TRUE(platform::writeShortcut(file, s).ok());
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0111, 0111u) << "launchers start only executable entries";
        auto back = platform::readShortcut(file);
        ASSERT_TRUE(back.ok()) << back.errorText();
        EXPECT_EQ(back->name, c.name);
        EXPECT_EQ(back->target, c.target);
        EXPECT_EQ(back->args, c.args);
        EXPECT_EQ(back->workDir, c.workDir);
    }
    EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nName=x\n").ok());
    EXPECT_FALSE(platform::readShortcut(home.root() / "none.desktop").ok());
}

TEST(PlatformNet, OsErrorsAreClassified) {
    const std::vector<std::pair<long, platform::NetError>> cases = {
        {ECONNREFUSED, platform::NetError::Refused},         {ECONNRESET, platform::NetError::Reset},
        {ETIMEDOUT, platform::NetError::TimedOut},           {EPIPE, platform::NetError::BrokenPipe},
        {EHOSTUNREACH, platform::NetError::HostUnreachable}, {ENETUNREACH, platform::NetError::NetUnreachable},
        {0, platform::NetError::Other},                      {ENOENT, platform::NetError::Other},
    };
    for (auto [code, want] : cases) EXPECT_EQ(platform::classifyNetError(code), want) << code;
}

}  // namespace
}  // namespace nimbra
