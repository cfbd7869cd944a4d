/*
 * Checks how profile names are chosen and how each profile's settings are loaded, normalised,
 * saved, cleared and launched, mostly against real files. Tests that touch the disk declare a
 * TempHome first, so it outlives the App and Settings objects that use the folders under it. The
 * usual path is to put files on disk or save through Settings, then read back with a new App, a
 * new Settings or loadConfig. That shows what the file holds rather than what an object remembers.
 * Settings also marks its profile as running for as long as it lives, which the clearing tests
 * depend on.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <thread>

#include "../support/testutil.h"
#include "app/app.h"
#include "common/paths.h"
#include "platform/files.h"
#include "store/config.h"
#include "store/title_rules.h"
#include "platform/platform.h"

using namespace nimbra;

// The first profile argument wins, so "-p my shop" beats a later "--profile=other". The word after
// the flag is taken even when it starts with a dash, and a missing or empty value gives "default".
// Outer spaces are trimmed, then each character outside the allowed set becomes one underscore:
// ".." gives "__", and the three-byte comma in 店铺，2 gives a single "_". The "\xff" "ab" literal is
// split because the hex escape would otherwise take "ab" as further digits.
TEST(Profile, ArgumentsAndSanitising) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{}, "default"},
        {{"-p", "店铺2"}, "店铺2"},
        {{"--profile=店铺2"}, "店铺2"},
        {{"--profile", ".."}, "__"},
        {{"--profile="}, "default"},
        {{"--profile=  default  "}, "default"},
        {{"--profile"}, "default"},
        {{"-profile", "-x"}, "-x"},
        {{"--serve", "-p", "my shop", "--profile=other"}, "my_shop"},
        {{"--profile=a/b\\c"}, "a_b_c"},
        {{"--profile=Default"}, "Default"},
        {{"--profile=店铺，2"}, "店铺_2"},
        {{"--profile=\xff" "ab"}, "_ab"},
        {{"--profile=ａ"}, "_"},  // full-width letter is outside the allowed set
    };
    for (const auto& c : cases) EXPECT_EQ(currentProfile(c.args), c.want) << testing::PrintToString(c.args);
}

// The default profile and an empty name use the program's root folder itself, while other profiles
// get a subfolder of it. "../x" has three characters that are replaced, so it becomes the plain
// folder name "___x" and cannot climb out of the root.
TEST(Profile, FoldersStayInsideTheirRoots) {
    test::TempHome home;
    EXPECT_EQ(configPathForProfile("default"), home.roaming() / "nimbra-simplified" / "config.json");
    EXPECT_EQ(configPathForProfile(""), home.roaming() / "nimbra-simplified" / "config.json");
    EXPECT_EQ(configPathForProfile(sanitizeProfile("../x")), home.roaming() / "nimbra-simplified" / "___x" / "config.json");
    EXPECT_EQ(webviewDataPath("default"), home.local() / "nimbra-simplified" / "webview");
    EXPECT_EQ(webviewDataPath("店铺2"), home.local() / "nimbra-simplified" / pathFromUtf8("店铺2") / "webview");
}

// With 2 and 4 taken the answer is 3, not 5. 店铺1 is free too but is not offered, in line with
// isLaunchedProfileName, which refuses it.
TEST(Profile, NextNameFillsTheFirstGap) {
    test::TempHome home;
    fs::create_directories(platform::dataDir() / pathFromUtf8("店铺2"));
    fs::create_directories(platform::dataDir() / pathFromUtf8("店铺4"));
    EXPECT_EQ(nextProfileName(), "店铺3");
}

// Values out of range are replaced rather than refused: a TitleConcurrency of 31 falls back to 25,
// while an opacity of 101 is cut to 100 and one of -1 becomes 10. The address loses its outer
// spaces and both trailing slashes. Fields not set here must come back filled.
TEST(Config, NormalisationTable) {
    AppConfig c = zeroConfig();
    c.GenConcurrency = 0;
    c.TitleConcurrency = 31;
    c.WatermarkTextOpacity = -1;
    c.WatermarkImageOpacity = 101;
    c.TitleBaseURL = "  https://x.example/v1//  ";
    c.Proxy = " 127.0.0.1:7890\t";
    c.Ratio = " 1:1 ";
    auto n = normalizeConfig(c);
    EXPECT_EQ(n.GenConcurrency, 25);
    EXPECT_EQ(n.TitleConcurrency, 25);
    EXPECT_EQ(n.WatermarkTextOpacity, 10);
    EXPECT_EQ(n.WatermarkImageOpacity, 100);
    EXPECT_EQ(n.TitleBaseURL, "https://x.example/v1");
    EXPECT_EQ(n.Proxy, "127.0.0.1:7890");
    EXPECT_EQ(n.Ratio, " 1:1 ");  // taken as sent
    EXPECT_EQ(n.Model, "gpt-image-2");
    EXPECT_EQ(n.Size, "1024x1024");
    EXPECT_EQ(n.Quality, "auto");
    EXPECT_EQ(n.TitleModel, "gpt-4o-mini");
    EXPECT_EQ(n.WatermarkPos, "fill");
    EXPECT_FALSE(n.BaseURL.empty());
    EXPECT_FALSE(n.ShopeeBase.empty());
    // The input c still holds its raw values, as the result went to n. Unlike TitleConcurrency,
    // GenConcurrency is not pulled back at 500, so the two must not share one upper limit.
    c.GenConcurrency = 500;
    EXPECT_EQ(normalizeConfig(c).GenConcurrency, 500);
}

// Pins the layout of the saved file as well as its content: two-space indent, openaiKey first, no
// newline at the end, and neither secret readable in the raw text.
TEST(Config, FileFormatAndProtectedSecrets) {
    test::TempHome home;
    App app("default");
    AppConfig c = app.settings.LoadConfig();
    c.OpenAIKey = "sk-plain-secret";
    c.ShopeeCookie = "cookie-value";
    c.ShopeeMeta = {{"b", "2"}, {"a", "1"}};
    ASSERT_TRUE(app.settings.replace(c).ok());
    auto raw = readFile(configPathForProfile("default"));
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->find("sk-plain-secret"), std::string::npos);
    EXPECT_EQ(raw->find("cookie-value"), std::string::npos);
    EXPECT_NE(raw->back(), '\n');
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(raw->rfind("{\n  \"openaiKey\": ", 0), 0u);
    // The map was given "b" before "a", so this order shows that the keys are written sorted.
    EXPECT_LT(raw->find("\"a\": \"1\""), raw->find("\"b\": \"2\""));
    EXPECT_LT(raw->find("\"titleConcurrency\""), raw->find("\"shopeeMeta\""));
#ifndef _WIN32  // Windows: the folder's inherited access, no modes
    // The mask leaves just the nine read, write and execute bits, and the equality then demands
    // exactly 0600: access for the owner and none for group or others.
    EXPECT_EQ(fs::status(configPathForProfile("default")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif

    // A second App has to get the secrets from the file, which proves that the protected form can
    // be turned back into the plain one.
    App again("default");
    EXPECT_EQ(again.settings.LoadConfig().OpenAIKey, "sk-plain-secret");
    EXPECT_EQ(again.settings.LoadConfig().ShopeeCookie, "cookie-value");
}

// A stored secret that is not in the protected form is taken as it stands, even one like
// "!!notb64". Loading alone is not what protects it: the test saves the loaded settings again
// before it expects the plain key to be gone from the file.
TEST(Config, PlainSecretOfOlderFileIsReadThenProtected) {
    test::TempHome home;
    ASSERT_TRUE(makePrivateDirs(platform::dataDir()).ok());
    ASSERT_TRUE(writeFileAtomic(configPathForProfile("default"), R"({"openaiKey":"sk-old","titleKey":"!!notb64"})").ok());
    App app("default");
    EXPECT_EQ(app.settings.LoadConfig().OpenAIKey, "sk-old");
    EXPECT_EQ(app.settings.LoadConfig().TitleKey, "!!notb64");
    ASSERT_TRUE(app.settings.replace(app.settings.LoadConfig()).ok());
    auto raw = readFile(configPathForProfile("default"));
    EXPECT_EQ(raw->find("sk-old"), std::string::npos);
    EXPECT_EQ(App("default").settings.LoadConfig().OpenAIKey, "sk-old");
}

// Damage is handled at two levels. Text that is not a complete JSON object gives the defaults as a
// whole, so the finished "m1" in the cut-off file is dropped too. Within a valid object only the
// field of the wrong type falls back, so size "2k" survives beside a numeric model.
TEST(Config, MalformedFilesGiveDefaultsForWhatCannotBeTaken) {
    test::TempHome home;
    ASSERT_TRUE(makePrivateDirs(platform::dataDir()).ok());
    auto path = configPathForProfile("default");
    // Loading fills the blank title lists from the built-in rules.
    auto rules = loadTitleRules();
    ASSERT_TRUE(rules.ok());
    // With an empty built-in list, the later check that a blank titleVocab gets filled would prove
    // nothing.
    ASSERT_FALSE(rules->TaiwanVocabulary.empty());
    auto defaults = AppConfig::defaults();
    defaults.TitleVocab = rules->TaiwanVocabulary;
    defaults.ForbiddenWords = rules->ForbiddenWords;
    struct Case {
        std::string body;
        std::function<void(const AppConfig&)> check;
    } cases[] = {
        {"", [&](const AppConfig& c) { EXPECT_EQ(c, defaults); }},
        {"{\"model\": \"m1\", \"size\": ", [&](const AppConfig& c) { EXPECT_EQ(c, defaults); }},
        {"[1,2]", [&](const AppConfig& c) { EXPECT_EQ(c, defaults); }},
        {R"({"model": 5, "size": "2k", "genConcurrency": "x", "shopeeMeta": null})",
         [&](const AppConfig& c) {
             EXPECT_EQ(c.Model, "gpt-image-2");
             EXPECT_EQ(c.Size, "2k");
             EXPECT_EQ(c.GenConcurrency, 25);
             EXPECT_TRUE(c.ShopeeMeta.empty());
         }},
        {R"({"unknown": 1, "watermarkEnabled": true, "titleVocab": "   "})",
         [&](const AppConfig& c) {
             EXPECT_TRUE(c.WatermarkEnabled);
             // Three spaces count as blank, so the built-in list takes their place.
             EXPECT_EQ(c.TitleVocab, rules->TaiwanVocabulary);
         }},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(writeFileAtomic(path, c.body).ok());
        // The checks run inside lambdas shared by one loop, so the trace is what ties a failure to
        // the file body that caused it.
        SCOPED_TRACE(c.body);
        c.check(loadConfig(path));
    }
}

// Constructing the App is enough to make the copy; nothing is saved here. The body holds a single
// key, so a file written out again from the parsed settings would not match it.
TEST(Config, NewProfileInheritsMainFileByteForByte) {
    test::TempHome home;
    ASSERT_TRUE(makePrivateDirs(platform::dataDir()).ok());
    std::string body = "{\n  \"model\": \"inherited\"\n}";
    ASSERT_TRUE(writeFileAtomic(configPathForProfile("default"), body).ok());
    App app("店铺2");
    EXPECT_EQ(*readFile(configPathForProfile("店铺2")), body);
    EXPECT_EQ(app.settings.LoadConfig().Model, "inherited");
}

// The demo and later builds change the default origins: a run must never
// pin the default it happened to see, while a seller's own origin stays.
TEST(Config, DefaultOriginsFollowTheRunningDefault) {
    test::TempHome home;
    // Each Env stands for one start of the program with its own default origins. Settings is
    // declared after it in every block and so is destroyed before the variables are removed.
    struct Env {
        Env(const char* a, const char* b) {
            ::setenv("NIMBRA_SELLER_ORIGIN", a, 1);
            ::setenv("NIMBRA_OPENAI_BASE", b, 1);
        }
        ~Env() {
            ::unsetenv("NIMBRA_SELLER_ORIGIN");
            ::unsetenv("NIMBRA_OPENAI_BASE");
        }
    };
    {
        Env run1("http://seller.shopee.localhost:41001", "http://127.0.0.1:41002/v1");
        Settings s("default");
        // Only the proxy is sent, yet the settings in memory also hold the default origins of this
        // run. The next run shows that these did not stick while the proxy did.
        ASSERT_TRUE(s.SaveConfig(json{{"proxy", "http://127.0.0.1:7890"}}).ok());
        EXPECT_EQ(s.snapshot().ShopeeBase, "http://seller.shopee.localhost:41001");
    }
    {
        Env run2("http://seller.shopee.localhost:42001", "http://127.0.0.1:42002/v1");
        Settings s("default");
        EXPECT_EQ(s.snapshot().ShopeeBase, "http://seller.shopee.localhost:42001");
        EXPECT_EQ(s.snapshot().BaseURL, "http://127.0.0.1:42002/v1");
        EXPECT_EQ(s.snapshot().Proxy, "http://127.0.0.1:7890");
        // An origin the seller sets is kept from here on. BaseURL was never set, so in the third
        // run it still follows the environment.
        ASSERT_TRUE(s.SaveConfig(json{{"shopeeBase", "https://seller.example.test"}}).ok());
    }
    {
        Env run3("http://seller.shopee.localhost:43001", "http://127.0.0.1:43002/v1");
        Settings s("default");
        EXPECT_EQ(s.snapshot().ShopeeBase, "https://seller.example.test");
        EXPECT_EQ(s.snapshot().BaseURL, "http://127.0.0.1:43002/v1");
    }
}

// Each thread writes its own number into both Model and Size, so a file mixed from two saves would
// show two different numbers. Loading and replacing are separate steps and threads may overwrite
// each other; what must hold is that the last save survives whole.
TEST(Config, ConcurrentSavesNeverMix) {
    test::TempHome home;
    App app("default");
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 20; i++) {
                AppConfig c = app.settings.LoadConfig();
                c.Model = "model-" + std::to_string(t);
                c.Size = "size-" + std::to_string(t);
                ASSERT_TRUE(app.settings.replace(c).ok());
            }
        });
    }
    for (auto& t : ts) t.join();
    auto onDisk = loadConfig(configPathForProfile("default"));
    // Cutting off "model-" (6 characters) and "size-" (5) leaves the thread numbers, for example
    // "3" and "3".
    EXPECT_EQ(onDisk.Model.substr(6), onDisk.Size.substr(5));
    // Memory and disk must agree on which save came last, so both have to be updated in the same
    // order.
    EXPECT_EQ(onDisk, app.settings.LoadConfig());
}

TEST(Config, ClearMultiOpenDataRemovesOnlyProgramMadeProfiles) {
#ifdef _WIN32
    // The profile's folder is removed while its lock file is held open.
    // Wine keeps a deleted open file's name until it is closed (Windows 10
    // and later remove it at once), so the folder stays under Wine.
    GTEST_SKIP() << "Wine keeps the name of a deleted file that is still open";
#endif
    test::TempHome home;
    auto data = platform::dataDir(), cache = platform::cacheDir();
    for (auto name : {"店铺2", "店铺3", "店铺7", "店铺A", "店铺1", "店铺02", "店铺2x", "shopA"}) {
        fs::create_directories(data / pathFromUtf8(name) / "sub");
        fs::create_directories(cache / pathFromUtf8(name) / "webview");
        ASSERT_TRUE(writeFileAtomic(data / pathFromUtf8(name) / "config.json", "{}").ok());
    }
    // 店铺3 holds paid work; 店铺7's program is running.
    fs::create_directories(data / pathFromUtf8("店铺3") / "generated" / "p1");
    ASSERT_TRUE(writeFileAtomic(data / pathFromUtf8("店铺3") / "generated" / "p1" / "0.png", "png").ok());
    ASSERT_TRUE(writeFileAtomic(data / pathFromUtf8("店铺3") / "replstate.json", "{}").ok());
    ASSERT_TRUE(writeFileAtomic(data / "config.json", "{}").ok());
    // Holding this object is what makes 店铺7 count as running, so it has to live until the end of
    // the test.
    Settings running("店铺7");
    App app("default");
    EXPECT_EQ(app.settings.ClearMultiOpenData(), 4);  // 店铺2 (data, cache), 店铺3 (data, cache)

    EXPECT_FALSE(fs::exists(data / pathFromUtf8("店铺2")));
    EXPECT_FALSE(fs::exists(cache / pathFromUtf8("店铺2")));
    EXPECT_FALSE(fs::exists(cache / pathFromUtf8("店铺3")));
    // 店铺3's data folder is cleared in part: settings and other leftovers go, while the images and
    // replstate.json stay. It still counts as one of the four.
    EXPECT_FALSE(fs::exists(data / pathFromUtf8("店铺3") / "config.json"));
    EXPECT_FALSE(fs::exists(data / pathFromUtf8("店铺3") / "sub"));
    EXPECT_TRUE(fs::exists(data / pathFromUtf8("店铺3") / "generated" / "p1" / "0.png"));
    EXPECT_TRUE(fs::exists(data / pathFromUtf8("店铺3") / "replstate.json"));
    for (auto name : {"店铺7", "店铺A", "店铺1", "店铺02", "店铺2x", "shopA"}) {
        EXPECT_TRUE(fs::exists(data / pathFromUtf8(name) / "config.json")) << name;
        EXPECT_TRUE(fs::exists(cache / pathFromUtf8(name) / "webview")) << name;
    }
    EXPECT_TRUE(fs::exists(data / "config.json"));
    EXPECT_EQ(app.settings.ClearMultiOpenData(), 0);  // what is left is kept work and running profiles

    // The caller may take the images too; a running profile stays regardless.
    EXPECT_EQ(app.settings.ClearMultiOpenData(true), 1);
    // The count was 1 because only the data folder of 店铺3 was left; its cache folder went in the
    // first call.
    EXPECT_FALSE(fs::exists(data / pathFromUtf8("店铺3")));
    EXPECT_TRUE(fs::exists(data / pathFromUtf8("店铺7") / "config.json"));

    // The running profile never clears itself.
    EXPECT_EQ(running.ClearMultiOpenData(true), 0);
    EXPECT_TRUE(fs::exists(data / pathFromUtf8("店铺7") / "config.json"));
}

#ifndef _WIN32  // the other process is a fork of this one
TEST(Config, ClearMultiOpenDataSkipsAProfileAnotherProcessRuns) {
    test::TempHome home;
    auto data = platform::dataDir();
    // No cache folder is made, so the clear that finally succeeds counts 1.
    fs::create_directories(data / pathFromUtf8("店铺2"));
    // Another process holds the profile's lock, as its running program does.
    int ready[2], done[2];
    // The ready pipe tells the parent whether the child got the lock; the done pipe keeps the
    // child alive, and the lock held, until the parent has checked.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    // The fork comes before the App is built, so the child inherits none of its open files or
    // locks.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = platform::FileLock::tryAcquire(profileLockPath("店铺2"));
        char c = lock.held() ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // This read blocks until the child has reported, so the clear below cannot run before the lock
    // is taken.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    App app("default");
    EXPECT_EQ(app.settings.ClearMultiOpenData(true), 0);
    EXPECT_TRUE(fs::exists(data / pathFromUtf8("店铺2")));
    (void)!::write(done[1], "x", 1);
    // Waiting for the child to exit ensures its lock is released before the next clear.
    int st = 0;
    ::waitpid(child, &st, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    // Its program ended: the profile is a leftover now.
    EXPECT_EQ(app.settings.ClearMultiOpenData(true), 1);
    EXPECT_FALSE(fs::exists(data / pathFromUtf8("店铺2")));
}
#endif

// Accepts 店铺 followed by a plain number from 2 up, with no leading zero and nothing before or
// after. ClearMultiOpenData deletes by the same pattern, so loosening it would put sellers' own
// folders such as 店铺2x at risk.
TEST(Profile, LaunchedProfileNames) {
    for (auto [name, want] : std::vector<std::pair<std::string, bool>>{{"店铺2", true},
                                                                      {"店铺10", true},
                                                                      {"店铺1", false},
                                                                      {"店铺0", false},
                                                                      {"店铺02", false},
                                                                      {"店铺", false},
                                                                      {"店铺A", false},
                                                                      {"店铺2 ", false},
                                                                      {"店铺-3", false},
                                                                      {"店铺99999999999", false},
                                                                      {"x店铺2", false}})
        EXPECT_EQ(isLaunchedProfileName(name), want) << name;
}

// Here a bad name is refused, not repaired: "my shop" fails, though as a command-line argument it
// becomes "my_shop". The length limit sits between 32 and 33.
TEST(Profile, NamesASellerMayGive) {
    for (auto [name, want] : std::vector<std::pair<std::string, bool>>{{"店铺2", true},
                                                                      {"summer-shop_01", true},
                                                                      {"default", true},
                                                                      {std::string(32, 'a'), true},
                                                                      {std::string(33, 'a'), false},
                                                                      {"", false},
                                                                      {"my shop", false},
                                                                      {"../x", false},
                                                                      {"a/b", false},
                                                                      {"店铺，2", false},
                                                                      {"ａ", false},
                                                                      {"\xff" "ab", false}})
        EXPECT_EQ(validProfileName(name), want) << name;
}

TEST(Profile, ExistingProfilesNewestFirst) {
    test::TempHome home;
    auto data = platform::dataDir();
    auto make = [&](const std::string& name, int age) {
        fs::create_directories(data / pathFromUtf8(name));
        EXPECT_TRUE(writeFileAtomic(data / pathFromUtf8(name) / "config.json", "{}").ok());
        // The time is set back after the write, since writing the file would renew it.
        fs::last_write_time(data / pathFromUtf8(name) / "config.json", fs::file_time_type::clock::now() - std::chrono::hours(age));
    };
    make("店铺2", 3);
    make("summer", 1);
    make("bad name", 0);                           // not a name the program gives
    fs::create_directories(data / "update");       // no settings file: no shop
    fs::create_directories(data / pathFromUtf8("店铺5"));
    // "default" leads the list although no settings file was made for it. The rest go by the age
    // of config.json: summer at one hour, then 店铺2 at three. "bad name" is the newest and would
    // come before both if it were accepted.
    EXPECT_EQ(existingProfiles(), (std::vector<std::string>{"default", "summer", "店铺2"}));
}

TEST(Profile, LaunchingRefusesBadNamesAndRecordsTheStart) {
#ifdef _WIN32
    GTEST_SKIP() << "the launched program is a /bin/sh script, which Windows cannot start";
#endif
    test::TempHome home;
    auto rec = home.roaming() / "launched.txt";
    auto script = home.roaming() / "launch.sh";
    // The script appends one line per start, so a launch wrongly made for a refused name would
    // show up as an extra line in the final comparison.
    ASSERT_TRUE(writeFileAtomic(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + pathToUtf8(rec) + "'\n", FileAccess::Executable).ok());
    setenv("NIMBRA_LAUNCH_COMMAND", script.c_str(), 1);
    Settings s("店铺2");
    EXPECT_FALSE(s.LaunchNewInstance("../x").ok());
    // A running profile may not launch itself; this Settings belongs to 店铺2.
    EXPECT_FALSE(s.LaunchNewInstance("店铺2").ok());
    ASSERT_TRUE(s.LaunchNewInstance("新店").ok());
    // The copy starts detached: its record comes a moment later.
    for (int i = 0; i < 100 && !(fs::exists(rec) && fs::file_size(rec) > 0); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unsetenv("NIMBRA_LAUNCH_COMMAND");
    auto got = readFile(rec);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "--profile=新店\n");
    // The script writes no settings, so this file must come from LaunchNewInstance itself.
    EXPECT_TRUE(fs::exists(configPathForProfile("新店")));
}
