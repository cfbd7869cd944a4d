// The update helper, the fixed-location relaunch and the signing tool, each in
// real processes (tests/programs/update_probe.cpp wraps the real functions).
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <iostream>

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/process_testutil.h"
#include "../support/testutil.h"
#include "../support/update_testutil.h"
#include "common/paths.h"
#include "install/fixedlocation.h"
#include "install/update_apply.h"
#include "install/update_package.h"
#include "platform/platform.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A path as the program writes it in its log and records: made absolute
// (Windows then writes it with its own separators), in UTF-8.
std::string shown(const fs::path& p) {
    std::error_code ec;
    auto abs = fs::absolute(p, ec);
    if (ec) abs = p;
    return pathToUtf8(abs.make_preferred());
}

// Temporary user folders with the log folder present, and the probe's records.
// A `user` name puts the user's folders (AppData\Roaming, AppData\Local and
// the profile) in a folder of that name, as on Windows. The paths are in the
// system's own form (Windows: backslashes), as the program sees its own.
struct Sandbox {
    test::TempHome home;
    fs::path root = fs::path(home.root()).make_preferred();
    fs::path records = root / "records.jsonl";
    fs::path roaming = root / "roaming";
    fs::path local = root / "local";
    explicit Sandbox(const std::string& user = "") {
        auto profile = root / "home";
        if (!user.empty()) {
            profile = root / pathFromUtf8(user);
            roaming = profile / "AppData" / "Roaming";
            local = profile / "AppData" / "Local";
        }
        fs::create_directories(roaming);
        fs::create_directories(local / "nimbra-simplified");
        ::setenv("AppData", pathToUtf8(roaming).c_str(), 1);
        ::setenv("LocalAppData", pathToUtf8(local).c_str(), 1);
        ::setenv("USERPROFILE", pathToUtf8(profile).c_str(), 1);
        ::setenv("HOME", pathToUtf8(profile).c_str(), 1);
        ::setenv("NIMBRA_PROBE_OUT", pathToUtf8(records).c_str(), 1);
    }
    ~Sandbox() {
        ::unsetenv("NIMBRA_PROBE_OUT");
        ::unsetenv("NIMBRA_PROBE_FIXED");
    }
    std::string log() const { return test::slurp(local / "nimbra-simplified" / "debug.log"); }
    std::vector<json> recs() const {
        std::vector<json> out;
        std::istringstream in(test::slurp(records));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }
};

const std::string& probeBytes() {
    static const std::string bytes = test::slurp(NIMBRA_UPDATE_PROBE);
    return bytes;
}

// Test files need no flush to disk (the probe is tens of MiB).
void writeExe(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(f.good()) << p;
    }
    fs::permissions(p, fs::perms(0755));
}

TEST(UpdateRelaunchArgs, ProfilesPassedOnInOrder) {
    EXPECT_EQ(relaunchArgs({}), (std::vector<std::string>{"--update-restart"}));
    EXPECT_EQ(relaunchArgs({"--update-apply", "/t", "--profile=店铺2", "-p", "x", "--profile=b"}),
              (std::vector<std::string>{"--update-restart", "--profile=店铺2", "--profile=b"}));
    // A serve-mode program comes back in serve mode.
    EXPECT_EQ(relaunchArgs({"--update-apply", "/t", "--profile=x", "--serve=4567", "--serves"}),
              (std::vector<std::string>{"--update-restart", "--profile=x", "--serve=4567"}));
}

// The package (the new program plus its signature) runs as the helper while
// the old program is still open; the helper waits until the old program has
// closed, installs the new bytes and starts them under the same profile.
TEST(UpdateHelper, InstallsAndRestartsUnderTheSameProfile) {
    for (std::string profile : {"店铺2", "default"}) {
        SCOPED_TRACE(profile);
        Sandbox sb;
        // Trailing bytes keep both files runnable and tell them apart.
        const std::string newExe = probeBytes() + "new version";
        const std::string oldExe = probeBytes() + "old version";
        auto target = sb.roaming / "nimbra-simplified" / "app" / pathFromUtf8("晴岚换图助手.exe");
        writeExe(target, oldExe);
        auto pkg = signPackage(newExe, "5", test::testSecretKey());
        ASSERT_TRUE(pkg.ok()) << pkg.errorText();
        auto package = sb.root / pathFromUtf8("更新") / pathFromUtf8("晴岚换图助手-v5.exe");
        writeExe(package, *pkg);

        // The old program holds its file for 2.5 s: the first attempts find it busy.
        auto old = test::spawnChild({pathToUtf8(target), "--hold=2500"}, false);
        ASSERT_TRUE(test::eventually([&] { return sb.recs().size() == 1; }));
        std::vector<std::string> helperArgs{pathToUtf8(package), "--update-apply", pathToUtf8(target)};
        if (profile != "default") helperArgs.push_back("--profile=" + profile);
        auto helper = test::runChild(helperArgs);
        auto oldDone = test::waitChild(old, 1s);
        EXPECT_TRUE(oldDone.exited) << "the helper finished while the old program still ran";
        ASSERT_TRUE(helper.exited);
        EXPECT_EQ(helper.status, 0) << sb.log();
        EXPECT_EQ(test::slurp(target), newExe) << "the signature trailer is not installed";

        ASSERT_TRUE(test::eventually([&] { return sb.recs().size() == 2; })) << sb.log();
        auto rec = sb.recs()[1];
        EXPECT_EQ(rec["exe"], shown(target));
        std::vector<std::string> want{"--update-restart"};
        if (profile != "default") want.push_back("--profile=" + profile);
        EXPECT_EQ(rec["args"], json(want));

        auto log = sb.log();
        EXPECT_NE(log.find("[更新助手] 开始 new=" + shown(package) + " target=" + shown(target)), std::string::npos)
            << log;
        EXPECT_NE(log.find("[更新助手] 复制成功，启动新版本 " + shown(target)), std::string::npos) << log;
    }
}

TEST(UpdateHelper, RefusedPackagesLeaveTheTargetAlone) {
    Sandbox sb;
    const std::string newExe = probeBytes() + "new version";
    const std::string oldExe = probeBytes() + "old version";
    auto good = signPackage(newExe, "5", test::testSecretKey());
    auto other = signPackage(newExe, "5", test::freshKeyPair().first);
    ASSERT_TRUE(good.ok() && other.ok());
    std::string tampered = *good;
    tampered[newExe.size() - 3] ^= 0x20;  // inside the trailing text: still runnable
    struct Case {
        const char* name;
        std::string package;
        const char* logged;
    };
    const Case cases[] = {
        {"tampered", tampered, "[更新助手] 更新包校验失败：签名不符，文件已损坏或被改动，不安装"},
        {"unsigned", newExe, "[更新助手] 更新包校验失败：没有找到签名"},
        {"other signer", *other, "[更新助手] 更新包校验失败：不是本程序发布者签名的更新包"},
        {"former format", test::formerFormatPackage(newExe, test::testSecretKey()),
         "[更新助手] 更新包校验失败：旧格式的更新包，签名不含版本号"},
    };
    auto target = sb.roaming / "app" / pathFromUtf8("晴岚换图助手.exe");
    writeExe(target, oldExe);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto package = sb.root / (std::string(c.name) + ".exe");
        writeExe(package, c.package);
        auto helper = test::runChild({pathToUtf8(package), "--update-apply", pathToUtf8(target), "--profile=店铺2"});
        ASSERT_TRUE(helper.exited);
        EXPECT_EQ(helper.status, 1);
        EXPECT_EQ(test::slurp(target), oldExe);
        EXPECT_NE(sb.log().find(c.logged), std::string::npos) << sb.log();
    }
    EXPECT_TRUE(sb.recs().empty()) << "nothing was started";
    EXPECT_EQ(sb.log().find("复制成功"), std::string::npos);
}

#ifndef _WIN32
// A helper killed at any moment leaves the complete old or the complete new
// program, never a mixture or a stub. The helper's install runs in a forked
// child (a process start would take most of each round), killed with SIGKILL
// at a random moment of a whole install's duration.
TEST(UpdateHelper, KilledAtAnyMomentLeavesOldOrNew) {
    Sandbox sb;
    std::mt19937_64 rng(std::random_device{}());
    auto randomBytes = [&](size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    };
    const size_t size = 4u << 20;
    const std::string oldExe = randomBytes(size), newExe = randomBytes(size);
    auto pkg = signPackage(newExe, "5", test::testSecretKey());
    ASSERT_TRUE(pkg.ok());
    auto dir = sb.home.root() / "app";
    auto package = sb.home.root() / "package.exe";
    auto master = sb.home.root() / "old-master";
    auto target = dir / "晴岚换图助手.exe";
    writeExe(package, *pkg);
    writeExe(master, oldExe);
    fs::create_directories(dir);
    // Resetting the target to the old program by a hard link costs no copying;
    // the comparison is against the bytes in memory, so a helper writing
    // through the link would still be caught.
    auto reset = [&] {
        fs::remove(target);
        fs::create_hard_link(master, target);
    };
    UpdateApplyPlan plan;
    plan.package = package;
    plan.target = target;
    plan.publisherKey = test::testPublisherKeyHex();
    plan.firstWait = plan.retryWait = 0ms;
    plan.attempts = 1;
    plan.relaunch = false;
    auto start = [&] {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(applyUpdatePackage(plan));
        return pid;
    };
    auto finish = [](pid_t pid) {
        int ws = 0;
        ::waitpid(pid, &ws, 0);
        return ws;
    };

    reset();
    auto t0 = std::chrono::steady_clock::now();
    int ws = finish(start());
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << sb.log();
    ASSERT_EQ(test::slurp(target), newExe);

    const int rounds = 200;
    int killed = 0, sawOld = 0, sawNew = 0;
    std::uniform_int_distribution<long> when(0, whole.count() * 11 / 10);
    for (int i = 0; i < rounds; i++) {
        reset();
        pid_t pid = start();
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
        ::kill(pid, SIGKILL);
        ws = finish(pid);
        killed += WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL;
        auto now = test::slurp(target);
        bool isOld = now == oldExe, isNew = now == newExe;
        ASSERT_TRUE(isOld || isNew) << "round " << i << ": " << now.size() << " bytes";
        sawOld += isOld;
        sawNew += isNew;
    }
    EXPECT_EQ(test::slurp(master), oldExe);
    EXPECT_GT(killed, 0);
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
    std::cout << "killed " << killed << " of " << rounds << " installs of " << whole.count() / 1000 << " ms; old " << sawOld << ", new " << sawNew
              << "\n";
    // The next install clears what killed helpers left beside the target.
    reset();
    ws = finish(start());
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"晴岚换图助手.exe"});
}
#else
// The same on Windows, where a process cannot be forked: the install runs in
// the update probe ("apply-fast": the real install, no waits), ended with
// TerminateProcess (the process seam's kill) at a random moment of a whole
// run. A process start takes most of each round, so there are fewer rounds.
TEST(UpdateHelper, KilledAtAnyMomentLeavesOldOrNew) {
    Sandbox sb;
    std::mt19937_64 rng(std::random_device{}());
    auto randomBytes = [&](size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    };
    const size_t size = 4u << 20;
    const std::string oldExe = randomBytes(size), newExe = randomBytes(size);
    auto pkg = signPackage(newExe, "5", test::testSecretKey());
    ASSERT_TRUE(pkg.ok());
    auto dir = sb.home.root() / "app";
    auto package = sb.home.root() / "package.exe";
    auto master = sb.home.root() / "old-master";
    auto target = dir / pathFromUtf8("晴岚换图助手.exe");
    writeExe(package, *pkg);
    writeExe(master, oldExe);
    fs::create_directories(dir);
    auto reset = [&] {
        fs::remove(target);
        fs::create_hard_link(master, target);
    };
    auto start = [&] {
        return test::spawnChild({NIMBRA_UPDATE_PROBE, "apply-fast", pathToUtf8(package), pathToUtf8(target),
                                 test::testPublisherKeyHex()},
                                false);
    };

    reset();
    auto t0 = std::chrono::steady_clock::now();
    auto child = start();
    auto done = test::waitChild(child);
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(done.exited && done.status == 0) << sb.log();
    ASSERT_EQ(test::slurp(target), newExe);

    const int rounds = 60;
    int killed = 0, sawOld = 0, sawNew = 0;
    std::uniform_int_distribution<long long> when(0, whole.count() * 11 / 10);
    for (int i = 0; i < rounds; i++) {
        reset();
        auto c = start();
        ASSERT_GT(c.pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
        killed += c.process.alive();
        test::killChild(c);
        test::waitChild(c);
        auto now = test::slurp(target);
        bool isOld = now == oldExe, isNew = now == newExe;
        ASSERT_TRUE(isOld || isNew) << "round " << i << ": " << now.size() << " bytes";
        sawOld += isOld;
        sawNew += isNew;
    }
    EXPECT_EQ(test::slurp(master), oldExe);
    EXPECT_GT(killed, 0);
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
    std::cout << "killed " << killed << " of " << rounds << " installs of " << whole.count() / 1000 << " ms; old "
              << sawOld << ", new " << sawNew << "\n";
    // The next install clears what killed helpers left beside the target.
    reset();
    child = start();
    done = test::waitChild(child);
    ASSERT_TRUE(done.exited && done.status == 0);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(pathToUtf8(e.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{"晴岚换图助手.exe"});
}
#endif

// Started from a download folder, the program replaces its fixed copy, which
// then runs with the same arguments; while the fixed copy runs, a start from
// outside only shows the already-running notice. `user` names the user's own
// folder (empty: the plain temporary one).
void relaunchFromDownloadsAndBusyFixedCopy(const std::string& user) {
    Sandbox sb(user);
    ::setenv("NIMBRA_PROBE_FIXED", "1", 1);
    auto downloaded = sb.root / pathFromUtf8("下载") / pathFromUtf8("晴岚换图助手 (1).exe");
    writeExe(downloaded, probeBytes());
    auto desk = platform::desktopDir();
    ASSERT_FALSE(desk.empty());
    fs::create_directories(desk);
    const auto formerLink = desk / pathFromUtf8(platform::shortcutFileName("DOredorivo"));
    const auto link = desk / pathFromUtf8(platform::shortcutFileName("晴岚换图助手"));
    writeExe(formerLink, "[Desktop Entry]\n");
    writeExe(fixedAppDir() / "DOredorivo.exe", "old name");
    writeExe(fixedAppExe(), "an older fixed copy");

    auto first = test::runChild({pathToUtf8(downloaded), "--profile=店铺2"});
    ASSERT_TRUE(first.exited);
    EXPECT_EQ(first.status, 0);
    ASSERT_TRUE(test::eventually([&] { return sb.recs().size() == 1; })) << sb.log();
    auto rec = sb.recs()[0];
    EXPECT_EQ(rec["exe"], shown(fixedAppExe())) << "the first process shows no window";
    EXPECT_EQ(rec["args"], json({"--profile=店铺2"}));
    EXPECT_EQ(test::slurp(fixedAppExe()), probeBytes());
    ASSERT_TRUE(test::eventually([&] { return sb.log().find("[快捷方式] 已创建/更新") != std::string::npos; }))
        << sb.log();
    EXPECT_TRUE(fs::exists(link));
    EXPECT_FALSE(fs::exists(formerLink));
    EXPECT_FALSE(fs::exists(fixedAppDir() / "DOredorivo.exe"));
    auto shortcut = platform::readShortcut(link);
    ASSERT_TRUE(shortcut.ok()) << shortcut.errorText();
    EXPECT_EQ(shown(shortcut->target), shown(fixedAppExe()));
    auto log = sb.log();
    EXPECT_NE(log.find("[固定位置] 已从 " + shown(downloaded) + " 迁移到 " + shown(fixedAppExe())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[更名清理] 已删除旧名快捷方式：" + shown(formerLink)), std::string::npos) << log;
    EXPECT_NE(log.find("[更名清理] 已删除旧名 exe：" + shown(fixedAppDir() / "DOredorivo.exe")),
              std::string::npos) << log;
    EXPECT_NE(log.find("[快捷方式] 已创建/更新：" + shown(link) + " -> " + shown(fixedAppExe())),
              std::string::npos) << log;

    // The fixed copy runs (started from the fixed location it goes on, under any profile).
    auto running = test::spawnChild({pathToUtf8(fixedAppExe()), "--hold=20000"}, false);
    ASSERT_TRUE(test::eventually([&] { return sb.recs().size() == 2; }));
    auto second = test::runChild({pathToUtf8(downloaded), "--profile=店铺2"});
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.output.find("晴岚换图助手已经在运行了，请到已打开的窗口操作。"), std::string::npos)
        << second.output;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sb.recs().size(), 2u) << "no second window";
    EXPECT_NE(sb.log().find("[固定位置] 复制到 " + shown(fixedAppExe()) + " 失败："), std::string::npos) << sb.log();
    EXPECT_NE(sb.log().find("（固定位置 exe 可能正在运行）"), std::string::npos);
    test::killChild(running);
    test::waitChild(running);
    EXPECT_EQ(test::slurp(fixedAppExe()), probeBytes());
}

TEST(FixedLocationProcess, RelaunchFromDownloadsAndBusyFixedCopy) { relaunchFromDownloadsAndBusyFixedCopy(""); }

// The same under a user folder with Chinese characters and a space.
TEST(FixedLocationProcess, UserFolderWithChineseAndSpaces) { relaunchFromDownloadsAndBusyFixedCopy("用户 张三"); }

#ifndef _WIN32
// The publisher's signing tool, built on Linux only.
TEST(SigningTool, KeygenSignPubkeyVerify) {
    test::TempHome home;
    auto keys = home.root() / "keys";
    auto gen = test::runChild({NIMBRA_SIGN_TOOL, "keygen", keys.string()});
    ASSERT_TRUE(gen.exited && gen.status == 0) << gen.output;
    std::string pub = test::slurp(keys / "publisher.pub");
    ASSERT_EQ(pub.size(), 65u);
    pub.pop_back();
    EXPECT_EQ(gen.output, pub + "\n");
    struct stat st;
    ASSERT_EQ(::stat((keys / "publisher.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = test::runChild({NIMBRA_SIGN_TOOL, "keygen", keys.string()});
    EXPECT_NE(again.status, 0) << "an existing key is never replaced";

    auto pk = test::runChild({NIMBRA_SIGN_TOOL, "pubkey", (keys / "publisher.key").string()});
    EXPECT_EQ(pk.output, pub + "\n");
    auto testPk = test::runChild({NIMBRA_SIGN_TOOL, "pubkey", test::testSecretKeyPath()});
    EXPECT_EQ(testPk.output, test::testPublisherKeyHex() + "\n");

    auto in = home.root() / "nimbra";
    const std::string program = "\x7f" "ELF a small program";
    writeExe(in, program);
    auto out = home.root() / "晴岚换图助手-v5.exe";
    // A package names the version it installs.
    auto unversioned =
        test::runChild({NIMBRA_SIGN_TOOL, "sign", (keys / "publisher.key").string(), in.string(), out.string()});
    EXPECT_EQ(unversioned.status, 2);
    EXPECT_NE(unversioned.output.find("--version"), std::string::npos) << unversioned.output;
    EXPECT_FALSE(fs::exists(out));
    auto badVersion = test::runChild(
        {NIMBRA_SIGN_TOOL, "sign", "--version", " 5", (keys / "publisher.key").string(), in.string(), out.string()});
    EXPECT_EQ(badVersion.status, 1);
    EXPECT_FALSE(fs::exists(out));
    auto sign = test::runChild(
        {NIMBRA_SIGN_TOOL, "sign", "--version", "5.1", (keys / "publisher.key").string(), in.string(), out.string()});
    ASSERT_TRUE(sign.exited && sign.status == 0) << sign.output;
    const auto signedBytes = test::slurp(out);
    auto exe = verifyPackageBytes(signedBytes, pub);
    ASSERT_TRUE(exe.ok()) << exe.errorText();
    EXPECT_EQ(exe->executable, program);
    EXPECT_EQ(exe->version, "5.1");
    EXPECT_FALSE(verifyPackageBytes(signedBytes, test::testPublisherKeyHex()).ok());
    auto verified = test::runChild({NIMBRA_SIGN_TOOL, "verify", pub, out.string()});
    EXPECT_EQ(verified.status, 0);
    EXPECT_NE(verified.output.find("version 5.1"), std::string::npos) << verified.output;
    auto wrong = test::runChild({NIMBRA_SIGN_TOOL, "verify", test::testPublisherKeyHex(), out.string()});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.output.find("不是本程序发布者签名"), std::string::npos) << wrong.output;
    auto twice = test::runChild({NIMBRA_SIGN_TOOL, "sign", "--version", "6", (keys / "publisher.key").string(),
                                 out.string(), (home.root() / "x").string()});
    EXPECT_NE(twice.status, 0);
    EXPECT_EQ(test::runChild({NIMBRA_SIGN_TOOL}).status, 2);
}

#endif

}  // namespace
}  // namespace nimbra
