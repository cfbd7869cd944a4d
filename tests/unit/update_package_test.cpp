#include "update_package.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "../process_testutil.h"
#include "../testutil.h"
#include "../update_testutil.h"
#include "settings.h"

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
    auto signedPkg = signPackage(exe, sk);
    ASSERT_TRUE(signedPkg.ok()) << signedPkg.errorText();
    const std::string pkg = *signedPkg;
    ASSERT_EQ(pkg.size(), exe.size() + kPackageTrailerSize);
    auto other = test::freshKeyPair();
    auto otherPkg = signPackage(exe, other.first);
    ASSERT_TRUE(otherPkg.ok());

    auto flip = [](std::string s, size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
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
        {"signed by another key", *otherPkg, key, "不是本程序发布者签名的更新包"},
        {"accepted under that other key", *otherPkg, other.second, nullptr},
        {"truncated by one byte", pkg.substr(0, pkg.size() - 1), key, "没有找到签名（更新包未签名，或下载不完整）"},
        {"truncated to half", pkg.substr(0, pkg.size() / 2), key, "下载不完整"},
        {"bytes cut from the middle", pkg.substr(0, 100) + pkg.substr(200), key, "文件长度不符"},
        {"bytes inserted", pkg.substr(0, 100) + "x" + pkg.substr(100), key, "文件长度不符"},
        {"first byte flipped", flip(pkg, 0), key, "签名不符，文件已损坏或被改动"},
        {"last program byte flipped", flip(pkg, exe.size() - 1), key, "签名不符"},
        {"signature byte flipped", flip(pkg, exe.size() + 40), key, "签名不符"},
        {"signer key byte flipped", flip(pkg, exe.size() + 3), key, "不是本程序发布者签名"},
        {"trailer alone", pkg.substr(exe.size()), key, "只有签名，没有程序内容"},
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
            EXPECT_EQ(*r, exe);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.errorText().rfind("更新包校验失败：", 0), 0u) << r.errorText();
            EXPECT_NE(r.errorText().find(c.wantError), std::string::npos) << r.errorText();
        }
    }
}

TEST(UpdatePackage, SigningRefusesWhatCannotBecomeAPackage) {
    auto sk = test::testSecretKey();
    auto pkg = signPackage(sampleExecutable(), sk);
    ASSERT_TRUE(pkg.ok());
    EXPECT_FALSE(signPackage(*pkg, sk).ok()) << "signed twice";
    EXPECT_FALSE(signPackage("", sk).ok());
    EXPECT_FALSE(signPackage(sampleExecutable(), sk.substr(1)).ok());
}

TEST(UpdatePackage, FilesVerifyAgainstTheBuildKey) {
    test::TempHome home;
    auto exe = sampleExecutable();
    auto pkg = signPackage(exe, test::testSecretKey());
    ASSERT_TRUE(pkg.ok());
    auto good = home.root() / "good.exe";
    ASSERT_TRUE(writeFileAtomic(good, *pkg, 0755).ok());
    EXPECT_TRUE(verifyPackage(good).ok());
    auto r = readVerifiedPackage(good, settings::publisherKey());
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(*r, exe);

    auto other = signPackage(exe, test::freshKeyPair().first);
    auto bad = home.root() / "other.exe";
    ASSERT_TRUE(writeFileAtomic(bad, *other, 0755).ok());
    auto st = verifyPackage(bad);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.errorText().find("不是本程序发布者签名"), std::string::npos);

    auto missing = verifyPackage(home.root() / "gone.exe");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.errorText().find("无法读取更新包"), std::string::npos) << missing.errorText();
}

TEST(UpdatePackage, WriteExecutableReplacesWholeAndKeepsItRunnable) {
    test::TempHome home;
    auto target = home.root() / "app" / "晴岚换图助手.exe";
    fs::create_directories(target.parent_path());
    // Left by a writer killed before its rename.
    auto stale = target.parent_path() / ".晴岚换图助手.exe.new-deadbeef";
    ASSERT_TRUE(writeFileAtomic(stale, "half", 0600).ok());
    ASSERT_TRUE(writeFileAtomic(target.parent_path() / "other.txt", "keep", 0600).ok());

    ASSERT_TRUE(writeExecutable(target, "first").ok());
    EXPECT_EQ(test::slurp(target), "first");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(target.parent_path() / "other.txt"));

    ::chmod(target.c_str(), 0750);
    ASSERT_TRUE(writeExecutable(target, "second, longer than the first").ok());
    EXPECT_EQ(test::slurp(target), "second, longer than the first");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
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
    auto target = home.root() / "sleeper";
    fs::copy_file("/bin/sleep", target);
    auto before = test::slurp(target);
    auto child = test::spawnChild({target.string(), "30"}, false);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(test::eventually([&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(child.pid) + "/exe", ec) == target;
    }));
    auto st = writeExecutable(target, "new");
    ::kill(child.pid, SIGKILL);
    test::waitChild(child);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.errorText().find("正在被运行中的程序使用"), std::string::npos) << st.errorText();
    EXPECT_EQ(test::slurp(target), before);
    // Once it has ended the file is free again.
    EXPECT_TRUE(writeExecutable(target, "new").ok());
    EXPECT_EQ(test::slurp(target), "new");
}

}  // namespace
}  // namespace nimbra
