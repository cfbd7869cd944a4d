// Caps on what the program reads from outside: past its cap, each read stops
// at once with its message instead of taking memory. Oversized files are
// sparse, so nothing here writes or reads hundreds of MiB.
// Caps tested where their reader is: HTTP bodies (proxy_client_test), cloud
// answers and their nesting (cloud_test), downloads (download_test), bridge
// bodies (serve_host_test), the watermark image (util_test), image pixels
// (shopee_direct_test), workbooks (xlsx_reader_test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "../support/testutil.h"
#include "bridge/core.h"
#include "platform/files.h"
#include "store/persist.h"
#include "platform/platform.h"

using namespace nimbra;

namespace {

void sparseFile(const fs::path& p, uintmax_t size) {
    ASSERT_TRUE(makePrivateDirs(p.parent_path()).ok());
    ASSERT_TRUE(writeFileAtomic(p, "x").ok());
    fs::resize_file(p, size);
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(ResourceCaps, EachCapAnswersWithItsMessage) {
    test::TempHome home;
    const fs::path profile = home.roaming() / "nimbra-simplified";
    const ResultStore store(profile, "");
    const std::string progressTooLarge = "进度文件过大（超过 256 MiB），未读取也未改动：" + store.statePath().string();

    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<std::string()> run;  // the error text, "" on success
        std::string want;
    };
    auto text = [](const auto& r) { return r.ok() ? std::string() : r.errorText(); };
    const Case cases[] = {
        {"bridge arguments at the nesting cap", [] {},
         [&] { return text(bridge::parseCallArgs("[" + nested(bridge::kMaxArgsDepth - 1) + "]")); }, ""},
        {"bridge arguments one level deeper", [] {},
         [&] { return text(bridge::parseCallArgs("[" + nested(bridge::kMaxArgsDepth) + "]")); },
         "参数嵌套过深（超过 512 层）"},
        {"brackets inside texts do not count", [] {},
         [&] { return text(bridge::parseCallArgs("[\"" + nested(5000) + "\\\"[[\"]")); }, ""},
        {"bridge arguments far deeper", [] {}, [&] { return text(bridge::parseCallArgs(std::string(50u << 20, '['))); },
         "参数嵌套过深（超过 512 层）"},
        {"progress file over its cap, on save", [&] { sparseFile(store.statePath(), kProgressFileMaxBytes + 1); },
         [&] { return text(store.saveReplaceState("1", "https://x/1", true, "")); }, progressTooLarge},
        {"progress file over its cap, on load", [&] { sparseFile(store.statePath(), kProgressFileMaxBytes + 1); },
         [&] { return store.loadProgress().empty() ? std::string() : "records read"; }, ""},
        {"stored cover over its cap", [&] { sparseFile(store.generatedDir() / "7.png", kStoredImageMaxBytes + 1); },
         [&] { return text(store.loadGeneratedImage("7")); }, "生成图文件过大（超过 64 MiB）"},
        {"stored suite image over its cap",
         [&] { sparseFile(store.generatedDir() / "8_0.png", kStoredImageMaxBytes + 1); },
         [&] { return text(store.loadGeneratedImageSet("8", 1)); }, "未找到该商品的套图生成图"},
        {"dialog answer over its cap",
         [&] {
             auto script = home.root() / "chatty-dialog.sh";
             ASSERT_TRUE(writeFileAtomic(script, "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' a\n", FileAccess::Executable).ok());
             ::setenv("NIMBRA_DIALOG_COMMAND", script.c_str(), 1);
         },
         [&] { return text(platform::runDialog({})); },
         (home.root() / "chatty-dialog.sh").string() + " 的输出过长（超过 64 KiB）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        EXPECT_EQ(c.run(), c.want);
        std::error_code ec;
        fs::remove(store.statePath(), ec);
    }
    // The oversized progress file was left as it was.
    sparseFile(store.statePath(), kProgressFileMaxBytes + 1);
    (void)store.saveReplaceStates({ReplaceStateEntry{.ID = "1"}});
    EXPECT_EQ(fs::file_size(store.statePath()), kProgressFileMaxBytes + 1);
    ::unsetenv("NIMBRA_DIALOG_COMMAND");
}
