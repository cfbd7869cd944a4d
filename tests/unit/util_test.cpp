/*
 * Checks small helpers (image type from leading bytes, file extension from content type, base
 * name, UUID) against tables of inputs, then the file dialogs and the watermark loader built on
 * them. The dialog tests swap the real dialog for a shell script named in an environment variable.
 * The script writes its arguments to one file and prints whatever another file holds, so a test
 * sets the answer first, opens the dialog, then reads back what was asked. Each fixture object has
 * its own temporary home for these files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "../support/testutil.h"
#include "common/strings.h"
#include "log/debuglog.h"
#include "common/util.h"
#include "dialogs/dialogs.h"
#include "net/download.h"

using namespace nimbra;
using namespace std::string_literals;

// The s suffix matters here: it keeps the full length of literals with NUL bytes.
// "\x00\x00\x01\x00\x01"s is five bytes, while a plain literal would stop at the first NUL and
// become an empty string. image/png is also the answer for unknown, truncated and empty input.
TEST(Util, SniffImageMime) {
    struct Case {
        std::string bytes, want;
    } cases[] = {
        {"\x89PNG\r\n\x1a\n"s, "image/png"},
        {"\x89PNG\r\n\x1a"s, "image/png"},  // too short for the PNG rule: falls through to the default
        {"\xFF\xD8\xFF"s, "image/jpeg"},
        {"\xFF\xD8"s, "image/png"},
        {"GIF89a"s, "image/gif"},
        {"RIFF\x01\x02\x03\x04WEBP"s, "image/webp"},
        {"RIFF\x01\x02\x03\x04WEB"s, "image/png"},  // 11 bytes: not webp
        {"RIFF\x01\x02\x03\x04WAVE"s, "image/png"},
        {"BMxx"s, "image/bmp"},
        {"\x00\x00\x01\x00\x01"s, "image/x-icon"},
        {"\x00\x00\x02\x00"s, "image/png"},
        {"hello, watermark"s, "image/png"},
        {""s, "image/png"},
    };
    for (auto& c : cases) EXPECT_EQ(sniffImageMime(c.bytes), c.want) << quote(c.bytes);
}

// The content type is matched without regard to case and without its parameters: "IMAGE/PNG;
// charset=binary" gives png, while the png in "text/html; x=png" counts for nothing. Whatever is
// not recognised here becomes jpg.
TEST(Util, ExtFromContentTypeAndBaseName) {
    struct ExtCase {
        std::string ct, want;
    } exts[] = {{"IMAGE/PNG; charset=binary", "png"}, {"image/webp", "webp"}, {"image/jpeg", "jpg"},
                {"", "jpg"},                           {"text/html; x=png", "jpg"}, {"application/octet-stream", "jpg"}};
    for (auto& c : exts) EXPECT_EQ(extFromContentType(c.ct), c.want) << c.ct;

    // Both slash kinds separate folders, even mixed in one path, and just the last extension goes:
    // photo.final.xlsx gives photo.final. A name that is all extension gives an empty string.
    struct NameCase {
        std::string path, want;
    } names[] = {
        {"C:\\Users\\me\\Desktop\\商品媒体批量更新.xlsx", "商品媒体批量更新"},
        {"/home/me/photo.final.xlsx", "photo.final"},
        {".xlsx", ""},
        {"C:\\dir.v2\\workbook", "workbook"},  // the only dot is in a folder name
        {"mixed/sep\\file.xlsx", "file"},
        {"plain", "plain"},
        {"", ""},
    };
    for (auto& c : names) EXPECT_EQ(baseName(c.path), c.want) << c.path;
}

TEST(Util, NewUUIDIsVersion4) {
    // The fixed 4 is the UUID version; the [89ab] digit carries the variant, whose top two bits
    // are 10.
    std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 2000; i++) {
        auto u = newUUID();
        ASSERT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    // The set drops repeats, so a size below 2000 means that two generated ids were equal.
    EXPECT_EQ(seen.size(), 2000u);
}

namespace {

// Answers dialogs through NIMBRA_DIALOG_COMMAND and records what was asked.
class DialogTest : public testing::Test {
protected:
    // Must stay the first member: members are initialised in declaration order, and the three
    // paths below are built from its root.
    test::TempHome home;
    fs::path script = home.root() / "dialog.sh";
    fs::path argsFile = home.root() / "args.txt";
    fs::path answerFile = home.root() / "answer.txt";

    void SetUp() override {
        // printf puts each argument on its own line, and > truncates, so the file describes the
        // latest dialog alone. cat comes last, so its exit status is the script's: with no answer
        // file the script prints nothing and exits non-zero, which is how a cancelled dialog
        // looks.
        ASSERT_TRUE(writeFileAtomic(script,
                                    "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile.string() + "'\ncat '" +
                                        answerFile.string() + "' 2>/dev/null\n", FileAccess::Executable)
                        .ok());
        ::setenv("NIMBRA_DIALOG_COMMAND", script.c_str(), 1);
    }
    // The variable belongs to the whole process, so without this later tests would still be
    // pointed at this fixture's script.
    void TearDown() override { ::unsetenv("NIMBRA_DIALOG_COMMAND"); }
    // The added newline imitates a program printing a line; the dialog code has to strip it, as
    // the tests compare against the bare path.
    void answer(const std::string& path) { ASSERT_TRUE(writeFileAtomic(answerFile, path + "\n").ok()); }
    std::vector<std::string> asked() {
        auto t = readFile(argsFile);
        EXPECT_TRUE(t.ok());
        auto lines = split(t.valueOr(""), "\n");
        // The text ends in a newline, so split yields one extra empty item. Just that one is
        // dropped, because empty arguments count: folder, title, "", "" must come back as four
        // entries.
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }
};

}  // namespace

TEST_F(DialogTest, TitlesFiltersAndStartFolder) {
    auto homeDir = home.root() / "home";
    // The start folder is worked out anew on each call: it is the home folder until Desktop
    // exists, then Desktop.
    EXPECT_EQ(defaultDialogDir(), homeDir.string());
    fs::create_directories(homeDir / "Desktop");
    auto desk = (homeDir / "Desktop").string();
    EXPECT_EQ(defaultDialogDir(), desk);

    answer("/tmp/in.xlsx");
    EXPECT_EQ(*openFileDialog(), "/tmp/in.xlsx");
    EXPECT_EQ(asked(), (std::vector<std::string>{"open", "选择商品媒体批量更新 xlsx", desk, "",
                                                 "Excel 文件 (*.xlsx)|*.xlsx", "所有文件 (*.*)|*.*"}));
    answer("/tmp/out.xlsx");
    EXPECT_EQ(*saveFileDialog("导出.xlsx"), "/tmp/out.xlsx");
    EXPECT_EQ(asked(),
              (std::vector<std::string>{"save", "导出修改后的 xlsx", desk, "导出.xlsx", "Excel 文件 (*.xlsx)|*.xlsx"}));
    answer("/tmp/gen");
    EXPECT_EQ(*PickGeneratedDir(), "/tmp/gen");
    // The folder picker passes an empty start folder, an empty name and no filters.
    EXPECT_EQ(asked(), (std::vector<std::string>{"folder", "选择生成图保存目录", "", ""}));

    fs::remove(answerFile);  // cancelled: no output
    EXPECT_EQ(*openImageDialog(), "");
    EXPECT_EQ(asked(), (std::vector<std::string>{"open", "选择店铺水印图片（透明底 PNG 效果最佳）", desk, "",
                                                 "图片文件 (*.png;*.jpg;*.jpeg;*.webp)|*.png;*.jpg;*.jpeg;*.webp",
                                                 "所有文件 (*.*)|*.*"}));
}

TEST_F(DialogTest, OpenFileDialogLogsBothEnds) {
    fs::create_directories(dbgLogPath().parent_path());
    // A backslash and quotes in the path show that the log writes it quoted and escaped, on a
    // single line.
    answer("C:\\a \"b\".xlsx");
    ASSERT_TRUE(openFileDialog().ok());
    auto log = readFile(dbgLogPath());
    ASSERT_TRUE(log.ok());
    EXPECT_NE(log->find("  [dialog] openFileDialog 进入（"), std::string::npos) << *log;
    EXPECT_NE(log->find("  [dialog] OpenFileDialog 返回 path=\"C:\\\\a \\\"b\\\".xlsx\" err=<nil>\n"), std::string::npos)
        << *log;
}

// The type comes from the bytes, not from the name, which ends in .bin throughout. The size limit
// is inclusive: 3 marker bytes plus kWatermarkMaxBytes - 3 fill bytes pass, one byte over the
// limit fails.
TEST_F(DialogTest, WatermarkImage) {
    auto file = home.root() / "wm.bin";
    struct Case {
        std::string what;
        std::string bytes;
        std::string want;  // data URL prefix, or the error
        bool ok;
    } cases[] = {
        {"png", "\x89PNG\r\n\x1a\nrest"s, "data:image/png;base64,", true},
        {"text picked through *.*", "just text", "data:image/png;base64,anVzdCB0ZXh0", true},
        {"exactly 8 MiB", "\xFF\xD8\xFF"s + std::string(kWatermarkMaxBytes - 3, 'j'), "data:image/jpeg;base64,", true},
        {"one byte more", std::string(kWatermarkMaxBytes + 1, '\xFF'), "水印图片过大（超过 8MB）", false},
        {"far larger", std::string(3 * kWatermarkMaxBytes, 'G'), "水印图片过大（超过 8MB）", false},
    };
    // One answer serves all the cases, since the loop rewrites the file behind the same path.
    answer(file.string());
    for (auto& c : cases) {
        ASSERT_TRUE(writeFileAtomic(file, c.bytes).ok());
        auto r = OpenWatermarkImage();
        ASSERT_EQ(r.ok(), c.ok) << c.what << (r.ok() ? "" : r.errorText());
        if (c.ok) {
            EXPECT_TRUE(hasPrefix(*r, c.want)) << c.what;
            std::string back;
            // Decoding what follows the first comma shows that the whole file is in the URL, not
            // just the right prefix.
            ASSERT_TRUE(base64Decode(r->substr(r->find(',') + 1), back));
            EXPECT_EQ(back, c.bytes) << c.what;
        } else {
            EXPECT_EQ(r.errorText(), c.want) << c.what;
        }
    }

    answer((home.root() / "missing.png").string());
    auto r = OpenWatermarkImage();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(hasPrefix(r.errorText(), "读取水印图片失败：")) << r.errorText();

    fs::remove(answerFile);
    r = OpenWatermarkImage();
    // Cancelling is a success with an empty string, so callers must tell it apart from an image by
    // the value.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "");

    // A dialog that cannot run is the dialog's error, unchanged.
    ::setenv("NIMBRA_DIALOG_COMMAND", (home.root() / "no-such-program").c_str(), 1);
    r = OpenWatermarkImage();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(hasPrefix(r.errorText(), "start ")) << r.errorText();
}
