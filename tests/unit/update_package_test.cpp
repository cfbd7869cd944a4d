#include "install/update_package.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "../support/process_testutil.h"
#include "../support/testutil.h"
#include "../support/update_testutil.h"
#include "platform/platform.h"
#include "common/paths.h"
#include "common/settings.h"

namespace nimbra {
namespace {

std::string sampleExecutable() {
    std::string exe = "\x7f" "ELF";
    for (int i = 0; i < 5000; i++) exe += static_cast<char>((i * 131 + 7) & 0xff);
    return exe;
}

TEST(UpdatePackage, BuildCarriesTheTestPublisherKey) {
    // The dev, ci and asan presets build with the test key so packages made
    // with tests/keys verify; a build without it would fail every install test.
    ASSERT_EQ(test::testPublisherKeyHex().size(), 64u);
    EXPECT_EQ(settings::publisherKey(), test::testPublisherKeyHex());
}

TEST(UpdatePackage, VerificationTable) {
    const auto key = test::testPublisherKeyHex();
    const auto sk = test::testSecretKey();
    ASSERT_FALSE(sk.empty());
    const auto exe = sampleExecutable();
    const std::string version = "1.2.0";
    auto signedPkg = signPackage(exe, version, sk);
    ASSERT_TRUE(signedPkg.ok()) << signedPkg.errorText();
    const std::string pkg = *signedPkg;
    const size_t manifestSize = kManifestFixedSize + version.size();
    ASSERT_EQ(pkg.size(), exe.size() + manifestSize + kPackageTailSize);
    const size_t tail = exe.size() + manifestSize;
    auto other = test::freshKeyPair();
    auto otherPkg = signPackage(exe, version, other.first);
    ASSERT_TRUE(otherPkg.ok());

    auto flip = [](std::string s, size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    // The signed version changed to another of the same length.
    std::string versionChanged = pkg;
    versionChanged[exe.size() + kManifestFixedSize] = '9';
    struct Case {
        const char* name;
        std::string bytes;
        std::string key;
        const char* wantError;  // nullptr: accepted
    };
    const Case cases[] = {
        {"valid", pkg, key, nullptr},
        {"key in upper case", pkg, [&] { std::string k = key; for (auto& c : k) c = static_cast<char>(std::toupper(c)); return k; }(), nullptr},
        {"unsigned", exe, key, "没有找到签名"},
        {"former format, validly signed", test::formerFormatPackage(exe, sk), key,
         "旧格式的更新包，签名不含版本号，无法确认它安装的版本"},
        {"signed by another key", *otherPkg, key, "不是本程序发布者签名的更新包"},
        {"accepted under that other key", *otherPkg, other.second, nullptr},
        {"truncated by one byte", pkg.substr(0, pkg.size() - 1), key, "没有找到签名（更新包未签名，或下载不完整）"},
        {"truncated to half", pkg.substr(0, pkg.size() / 2), key, "下载不完整"},
        {"bytes cut from the middle", pkg.substr(0, 100) + pkg.substr(200), key, "文件长度不符"},
        {"bytes inserted", pkg.substr(0, 100) + "x" + pkg.substr(100), key, "文件长度不符"},
        {"first byte flipped", flip(pkg, 0), key, "签名不符，文件已损坏或被改动"},
        {"last program byte flipped", flip(pkg, exe.size() - 1), key, "签名不符"},
        {"signed version changed", versionChanged, key, "签名不符"},
        {"payload hash byte flipped", flip(pkg, exe.size() + 20), key, "签名不符"},
        {"signature byte flipped", flip(pkg, tail + 40), key, "签名不符"},
        {"signer key byte flipped", flip(pkg, tail + 3), key, "不是本程序发布者签名"},
        {"manifest length low byte flipped", flip(pkg, tail + 96), key, "文件长度不符"},
        {"manifest length high byte flipped", flip(pkg, tail + 99), key, "签名信息无效"},
        {"version length byte flipped", flip(pkg, exe.size() + 72), key, "签名信息无效"},
        {"manifest and tail alone", pkg.substr(exe.size()), key, "只有签名，没有程序内容"},
        {"magic alone", std::string(kPackageMagic), key, "只有签名，没有程序内容"},
        {"empty", "", key, "文件为空"},
        {"no key configured", pkg, "", "此版本没有配置发布者公钥，不接受任何更新包"},
        {"key not hex", pkg, std::string(64, 'z'), "发布者公钥配置无效"},
        {"key too short", pkg, key.substr(0, 62), "发布者公钥配置无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = verifyPackageBytes(c.bytes, c.key);
        if (!c.wantError) {
            ASSERT_TRUE(r.ok()) << r.errorText();
            EXPECT_EQ(r->executable, exe);
            EXPECT_EQ(r->version, version);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.errorText().rfind("更新包校验失败：", 0), 0u) << r.errorText();
            EXPECT_NE(r.errorText().find(c.wantError), std::string::npos) << r.errorText();
        }
    }
}

TEST(UpdatePackage, SignedVersionIsCarriedExactly) {
    const auto sk = test::testSecretKey();
    for (std::string version : std::vector<std::string>{"5", "1.0.0-next", "2.1-beta_3 版", std::string(kMaxVersionBytes, '7')}) {
        SCOPED_TRACE(version);
        auto pkg = signPackage("program", version, sk);
        ASSERT_TRUE(pkg.ok()) << pkg.errorText();
        auto r = verifyPackageBytes(*pkg, test::testPublisherKeyHex());
        ASSERT_TRUE(r.ok()) << r.errorText();
        EXPECT_EQ(r->version, version);
        EXPECT_EQ(r->executable, "program");
    }
}

TEST(UpdatePackage, SigningRefusesWhatCannotBecomeAPackage) {
    auto sk = test::testSecretKey();
    auto pkg = signPackage(sampleExecutable(), "5", sk);
    ASSERT_TRUE(pkg.ok());
    EXPECT_FALSE(signPackage(*pkg, "6", sk).ok()) << "signed twice";
    EXPECT_FALSE(signPackage(test::formerFormatPackage(sampleExecutable(), sk), "6", sk).ok()) << "signed in the former format";
    EXPECT_FALSE(signPackage("", "5", sk).ok());
    EXPECT_FALSE(signPackage(sampleExecutable(), "5", sk.substr(1)).ok());
    for (std::string bad : {std::string(), std::string(" 5"), std::string("5\n"), std::string("5\t1"),
                            std::string("\xff\xfe"), std::string(kMaxVersionBytes + 1, '7')}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(validVersionText(bad));
        auto r = signPackage(sampleExecutable(), bad, sk);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.errorText().find("版本号无效"), std::string::npos) << r.errorText();
    }
}

TEST(UpdatePackage, NewerVersionOrder) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"5", "4", true},       {"4", "4", false},          {"3", "4", false},
        {"0.9.0", "1.0.0", false}, {"1.0.1", "1.0.0", true}, {"1.10", "1.9", true},
        {"1.9", "1.10", false}, {"10", "9", true},          {"4.0", "4", true},
        {"4", "4.0", false},    {"1.0.0-next", "1.0.0", true}, {"1.0.0", "1.0.0-next", false},
        {"2.01", "2.1", false}, {"2.1", "2.01", false},     {"99999999999999999999999", "99999999999999999999998", true},
        {"1.0b", "1.0a", true}, {"", "1", false},           {"1", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " after " + c.current);
        EXPECT_EQ(isNewerVersion(c.candidate, c.current), c.newer);
    }
}

TEST(UpdatePackage, FilesVerifyAgainstTheBuildKey) {
    test::TempHome home;
    auto exe = sampleExecutable();
    auto pkg = signPackage(exe, "5", test::testSecretKey());
    ASSERT_TRUE(pkg.ok());
    auto good = home.root() / "good.exe";
    ASSERT_TRUE(writeFileAtomic(good, *pkg, FileAccess::Executable).ok());
    EXPECT_TRUE(verifyPackage(good).ok());
    auto r = readVerifiedPackage(good, settings::publisherKey());
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(*r, exe);

    auto other = signPackage(exe, "5", test::freshKeyPair().first);
    auto bad = home.root() / "other.exe";
    ASSERT_TRUE(writeFileAtomic(bad, *other, FileAccess::Executable).ok());
    auto st = verifyPackage(bad);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.errorText().find("不是本程序发布者签名"), std::string::npos);

    auto missing = verifyPackage(home.root() / "gone.exe");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.errorText().find("无法读取更新包"), std::string::npos) << missing.errorText();
}

TEST(UpdatePackage, WriteExecutableReplacesWholeAndKeepsItRunnable) {
    test::TempHome home;
    auto target = home.root() / "app" / pathFromUtf8("晴岚换图助手.exe");
    fs::create_directories(target.parent_path());
    // Left by a writer killed before its rename.
    auto stale = target.parent_path() / pathFromUtf8(".晴岚换图助手.exe.new-deadbeef");
    ASSERT_TRUE(writeFileAtomic(stale, "half").ok());
    ASSERT_TRUE(writeFileAtomic(target.parent_path() / "other.txt", "keep").ok());

    ASSERT_TRUE(writeExecutable(target, "first").ok());
    EXPECT_EQ(test::slurp(target), "first");
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(target.parent_path() / "other.txt"));

#ifndef _WIN32
    ::chmod(target.c_str(), 0750);
#endif
    ASSERT_TRUE(writeExecutable(target, "second, longer than the first").ok());
    EXPECT_EQ(test::slurp(target), "second, longer than the first");
#ifndef _WIN32
    // The file's mode is kept (Windows files have none).
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
#endif
    size_t files = 0;
    for (auto& e : fs::directory_iterator(target.parent_path())) files += e.is_regular_file();
    EXPECT_EQ(files, 2u) << "no temporary file stays behind";

    auto copied = home.root() / "copy.exe";
    ASSERT_TRUE(copyFile(target, copied).ok());
    EXPECT_EQ(test::slurp(copied), "second, longer than the first");
    EXPECT_FALSE(copyFile(home.root() / "none", copied).ok());
    EXPECT_FALSE(writeExecutable(home.root() / "no-such-dir" / "x", "y").ok());
}

TEST(UpdatePackage, WriteExecutableRefusesARunningProgram) {
    test::TempHome home;
#ifndef _WIN32
    auto target = home.root() / "sleeper";
    fs::copy_file("/bin/sleep", target);
    auto before = test::slurp(target);
    auto child = test::spawnChild({target.string(), "30"}, false);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(test::eventually([&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(child.pid) + "/exe", ec) == target;
    }));
#else
    // The update probe, which says when it runs and then waits.
    auto target = home.root() / pathFromUtf8("正在运行.exe");
    fs::copy_file(NIMBRA_UPDATE_PROBE, target);
    auto before = test::slurp(target);
    auto records = home.root() / "records.jsonl";
    ::setenv("NIMBRA_PROBE_OUT", pathToUtf8(records).c_str(), 1);
    auto child = test::spawnChild({pathToUtf8(target), "--hold=30000"}, false);
    ::unsetenv("NIMBRA_PROBE_OUT");
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(test::eventually([&] { return !test::slurp(records).empty(); }));
#endif
    auto st = writeExecutable(target, "new");
    test::killChild(child);
    test::waitChild(child);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.errorText().find("正在被运行中的程序使用"), std::string::npos) << st.errorText();
    EXPECT_EQ(test::slurp(target), before);
    // Once it has ended the file is free again.
    EXPECT_TRUE(writeExecutable(target, "new").ok());
    EXPECT_EQ(test::slurp(target), "new");
}

#ifndef _WIN32
// The private files the update writes and runs: never an existing file or a
// link's target, owner-only, and read back through their own handle. (Links
// and modes: the Windows side's own checks, tests/windows/platform_test.cpp,
// cover its private files.)
TEST(UpdatePrivateFile, NeverOpensWhatWasThere) {
    test::TempHome home;
    const auto dir = home.root();
    const auto victim = dir / "victim.txt";
    ASSERT_TRUE(writeFileAtomic(victim, "keep me", FileAccess::Readable).ok());
    const auto link = dir / "link.exe";
    fs::create_symlink(victim, link);

    EXPECT_FALSE(platform::PrivateFile::create(victim).ok()) << "an existing file";
    EXPECT_FALSE(platform::PrivateFile::create(link).ok()) << "a link";
    EXPECT_EQ(test::slurp(victim), "keep me");
    auto linkRead = platform::readFileNoFollow(link, 1024);
    EXPECT_FALSE(linkRead.ok());
    EXPECT_EQ(platform::readFileNoFollow(victim, 1024).valueOr(""), "keep me");
    EXPECT_FALSE(platform::readFileNoFollow(victim, 3).ok()) << "over the cap";

    auto replaced = platform::PrivateFile::create(link, true, true);
    ASSERT_TRUE(replaced.ok()) << replaced.errorText();
    ASSERT_TRUE(replaced->write("program").ok());
    // The path changes hands after the write: the handle still reads its own file.
    fs::rename(link, dir / "moved.exe");
    ASSERT_TRUE(writeFileAtomic(link, "someone else's", FileAccess::Executable).ok());
    EXPECT_EQ(replaced->readAll(1024).valueOr(""), "program");
    EXPECT_FALSE(replaced->readAll(3).ok()) << "over the cap";
    EXPECT_TRUE(replaced->close().ok());
    EXPECT_EQ(test::slurp(victim), "keep me");
    EXPECT_EQ(test::slurp(dir / "moved.exe"), "program");
    struct stat st;
    ASSERT_EQ(::lstat((dir / "moved.exe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto plain = platform::PrivateFile::create(dir / "data.bin");
    ASSERT_TRUE(plain.ok());
    ASSERT_EQ(::lstat((dir / "data.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    plain->discard();
    EXPECT_FALSE(fs::exists(dir / "data.bin"));
}
#endif

}  // namespace
}  // namespace nimbra
