/*
 * Exercises the result store: image files named after product ids, and one JSON progress file with
 * a record per product. Most tests use the StoreTest fixture, write through the store or the
 * bridge operations, then read back both through the store and from the raw files, so that the
 * format on disk is checked as well as the result. Later tests damage the progress file, replace
 * it while it is being read, and write from many threads, to pin down that updates are neither
 * lost nor half visible.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <thread>

#include "../support/testutil.h"
#include "common/paths.h"
#include "app/app.h"
#include "app/operations.h"
#include "common/strings.h"
#include "store/persist.h"

using namespace nimbra;

namespace {

// The leading bytes are the format's signature and the rest is plain text. The tests compare these
// bytes and do not decode them as pictures.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-body";
const std::string kWEBP = "RIFF\x10\0\0\0WEBPVP8 webp-body";

std::string url(std::string_view mime, std::string_view bytes) { return dataURL(mime, bytes); }

// Members are built in the order they are declared, and each needs the one before: the home comes
// first, the app is made inside it, the store takes the app's settings, and the folder comes from
// the store. GoogleTest makes a new fixture for each test, so nothing stored carries over.
class StoreTest : public testing::Test {
protected:
    test::TempHome home;
    App app{"default"};
    ResultStore store = resultStore(app.settings);
    fs::path gen = store.generatedDir();

    // Writes a file straight to disk, past the store, making its parent folders and replacing what
    // is there. The ASSERT leaves only this helper, not the calling test.
    void touch(const fs::path& p, std::string_view data = "x") {
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(writeFileAtomic(p, data, FileAccess::Readable).ok());
    }
    // With the error_code form an absent folder gives an empty list and no exception. Folders are
    // listed along with files. Directory order is unspecified, hence the sort; it goes by bytes,
    // so 1234_0.png comes before 123_0.jpg because '4' sorts before '_'.
    std::vector<std::string> files() {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(gen, ec)) out.push_back(pathToUtf8(e.path().filename()));
        std::sort(out.begin(), out.end());
        return out;
    }
    // Reads the raw file and not the store's view of it. If the read fails, the check is recorded
    // and the text "null" is parsed, so the test goes on with a null value.
    json progressFile() {
        auto text = readFile(store.statePath());
        EXPECT_TRUE(text.ok());
        return json::parse(text.valueOr("null"));
    }
    // Keyed by the ID member of each record, so a record without a usable id lands under the empty
    // string. Asking the map for an id it lacks inserts a default record, so tests check the size
    // before they look ids up.
    std::map<std::string, ProductProgress> progressByID() {
        std::map<std::string, ProductProgress> m;
        for (auto& p : store.loadProgress()) m[p.ID] = p;
        return m;
    }
    // Success becomes an empty string, which lets one table hold both failing calls and calls that
    // quietly do nothing.
    static std::string errorOf(const Status& s) { return s.ok() ? "" : s.errorText(); }
    template <class T>
    static std::string errorOf(const Result<T>& r) {
        return r.ok() ? "" : r.errorText();
    }
};

}  // namespace

TEST(StorePaths, FoldersAndIDs) {
    test::TempHome home;
    auto prof = profileDir("店铺2");
    ResultStore def(prof, "");
    EXPECT_EQ(def.generatedDir(), prof / "generated");
    EXPECT_EQ(def.statePath(), prof / "replstate.json");
    EXPECT_EQ(def.legacyStatePath(), prof / "generated" / "state.json");
    // The blanks and the tab around a custom folder are trimmed before it is used.
    ResultStore custom(prof, "  /data/imgs \t");
    EXPECT_EQ(custom.generatedDir(), fs::path("/data/imgs"));
    EXPECT_EQ(custom.statePath(), prof / "replstate.json");  // never in the custom folder
    EXPECT_EQ(custom.legacyStatePath(), fs::path("/data/imgs/state.json"));

    // Only ASCII letters and digits are kept, so "../../etc" becomes "etc" and cannot lead out of
    // the folder. When nothing is left, as with "---", the stem is "_".
    struct Case {
        std::string id, stem;
    } cases[] = {{"1234567890", "1234567890"}, {" 12-34 ", "1234"}, {"../../etc", "etc"}, {"AbC9", "AbC9"},
                 {"---", "_"},                 {"", "_"},             {"商品", "_"},           {"12\\34/5", "12345"}};
    for (auto& c : cases) EXPECT_EQ(sanitizeID(c.id), c.stem) << c.id;
}

TEST(StoreData, DataURLDecoding) {
    // An empty err means the decoding must succeed. An image type that is not recognised, or no
    // header at all, gives the extension png.
    struct Case {
        std::string url, ext, err;
    } cases[] = {
        {"data:image/jpeg;base64," + base64Encode("abc"), "jpg", ""},
        {"data:image/jpg;base64," + base64Encode("abc"), "jpg", ""},
        {"data:image/JPEG;base64," + base64Encode("abc"), "jpg", ""},
        {"data:image/webp;base64," + base64Encode("abc"), "webp", ""},
        {"data:image/gif;base64," + base64Encode("abc"), "png", ""},
        {base64Encode("abc"), "png", ""},  // no header at all
        {"data:image/png;base64,YWJj!!", "", "生成图 base64 解码失败：illegal base64 data at input byte 4"},
        {"data:image/png;base64,YWJ", "", "生成图 base64 解码失败："},
    };
    for (auto& c : cases) {
        auto r = dataURLToBytes(c.url);
        if (c.err.empty()) {
            ASSERT_TRUE(r.ok()) << c.url << r.errorText();
            EXPECT_EQ(r->bytes, "abc");
            EXPECT_EQ(r->ext, c.ext) << c.url;
        } else {
            ASSERT_FALSE(r.ok()) << c.url;
            // Compared as a prefix, so a row may leave out the decoder's own detail. In "YWJj!!"
            // four characters are good and the first bad one is at offset 4, counted from 0; "YWJ"
            // lacks its padding.
            EXPECT_TRUE(hasPrefix(r.errorText(), c.err)) << r.errorText();
        }
    }
}

TEST_F(StoreTest, CoverReplacesOlderExtensionsAndLoadsBack) {
    touch(gen / "123_0.png");  // set files of the product stay
    ASSERT_TRUE(store.saveGeneratedImage("123", url("image/png", kPNG)).ok());
    EXPECT_EQ(*store.loadGeneratedImage("123"), url("image/png", kPNG));

    ASSERT_TRUE(store.saveGeneratedImage("123", url("image/jpeg", kJPEG)).ok());
    // The new extension takes the place of 123.png, so a product has one cover. 123_0.png has a
    // slot number, belongs to the set, and is left alone.
    EXPECT_EQ(files(), (std::vector<std::string>{"123.jpg", "123_0.png"}));
    EXPECT_EQ(*store.loadGeneratedImage("123"), "data:image/jpeg;base64," + base64Encode(kJPEG));
    EXPECT_FALSE(fs::exists(store.statePath()));  // covers do not touch progress

    // A ".jpeg" file (written by older versions) is read, typed jpeg.
    touch(gen / "77.jpeg", kJPEG);
    EXPECT_EQ(*store.loadGeneratedImage("77"), "data:image/jpeg;base64," + base64Encode(kJPEG));
    touch(gen / "78.webp", kWEBP);
    EXPECT_EQ(*store.loadGeneratedImage("78"), "data:image/webp;base64," + base64Encode(kWEBP));

    // Ids without letters or digits share the stem "_".
    ASSERT_TRUE(store.saveGeneratedImage("--", url("image/png", kPNG)).ok());
    EXPECT_TRUE(fs::exists(gen / "_.png"));
    EXPECT_EQ(*store.loadGeneratedImage("#"), url("image/png", kPNG));

#ifndef _WIN32  // Windows: files take the folder's inherited access, no modes
    struct stat st {};
    ASSERT_EQ(::stat((gen / "123.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
}

TEST_F(StoreTest, FailedCoverWriteKeepsTheOldImage) {
    ASSERT_TRUE(store.saveGeneratedImage("123", url("image/png", kPNG)).ok());
    // A folder with the target's name makes the write fail. The old cover can survive this only if
    // it is removed after the new file is in place, not before.
    fs::create_directories(gen / "123.jpg");  // the new name cannot be written
    EXPECT_FALSE(store.saveGeneratedImage("123", url("image/jpeg", kJPEG)).ok());
    EXPECT_EQ(*store.loadGeneratedImage("123"), url("image/png", kPNG));

    // Undecodable or empty images touch nothing either.
    EXPECT_FALSE(store.saveGeneratedImage("123", "data:image/jpeg;base64,@@@@").ok());
    // The header is valid but no bytes follow, which is refused as an empty image.
    EXPECT_FALSE(store.saveGeneratedImage("123", "data:image/jpeg;base64,").ok());
    EXPECT_EQ(*store.loadGeneratedImage("123"), url("image/png", kPNG));
}

TEST_F(StoreTest, SetsWithEmptySlotsAndSmallerLaterSets) {
    touch(gen / "123.png");
    ASSERT_TRUE(store.saveGeneratedImageSet(
        "123", {url("image/png", kPNG), url("image/jpeg", kJPEG), "", url("image/webp", kWEBP)}).ok());
    // The number in the name is the slot, not a running count: the blank slot 2 leaves no file and
    // the fourth image is still 123_3. The earlier cover 123.png is gone, as a set replaces it.
    EXPECT_EQ(files(), (std::vector<std::string>{"123_0.png", "123_1.jpg", "123_3.webp"}));
    // Counts slots, blank ones included: 4 here for three files.
    EXPECT_EQ(progressFile()["123"]["generatedCount"], 4);

    auto set = store.loadGeneratedImageSet("123", 4);
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(*set, (std::vector<std::string>{url("image/png", kPNG), "data:image/jpeg;base64," + base64Encode(kJPEG),
                                             "", url("image/webp", kWEBP)}));
    // Asking for more than stored gives empty tails.
    EXPECT_EQ(store.loadGeneratedImageSet("123", 6)->size(), 6u);

    // A later set of 2 (one slot undecodable) replaces everything of the product.
    touch(gen / "123.webp");
    // A slot number far beyond either set: the old files must be found by their names, not by
    // counting up to the last known size.
    touch(gen / "123_40.png");
    touch(gen / "1234_0.png");  // another product
    ASSERT_TRUE(store.saveGeneratedImageSet("123", {url("image/jpeg", kJPEG), "data:image/png;base64,%%"}).ok());
    // An undecodable slot is treated like a blank one, unlike a cover, where it is an error.
    // 1234_0.png survives because the id has to match in full, not just as a prefix of the name.
    EXPECT_EQ(files(), (std::vector<std::string>{"1234_0.png", "123_0.jpg"}));
    EXPECT_EQ(progressFile()["123"]["generatedCount"], 2);
    EXPECT_EQ(progressFile()["123"]["id"], "123");
}

TEST_F(StoreTest, ErrorsOfTheStore) {
    // The calls run while the table is being built, from top to bottom, and against an empty
    // store. The "missing" rows depend on no earlier row having saved anything. Ids made of blanks
    // count as empty.
    struct Case {
        std::string what, got, want;
    } cases[] = {
        {"cover blank id", errorOf(store.saveGeneratedImage(" \t", url("image/png", kPNG))), "商品 ID 或图片为空"},
        {"cover no image", errorOf(store.saveGeneratedImage("1", "")), "商品 ID 或图片为空"},
        {"set blank id", errorOf(store.saveGeneratedImageSet("", {"x"})), "商品 ID 或图片为空"},
        {"set empty list", errorOf(store.saveGeneratedImageSet("1", {})), "商品 ID 或图片为空"},
        {"load blank id", errorOf(store.loadGeneratedImage(" ")), "商品 ID 为空"},
        {"load missing", errorOf(store.loadGeneratedImage("1")), "未找到该商品的生成图"},
        {"set load blank id", errorOf(store.loadGeneratedImageSet("", 2)), "商品 ID 为空"},
        {"set load zero", errorOf(store.loadGeneratedImageSet("1", 0)), "套图张数无效"},
        {"set load negative", errorOf(store.loadGeneratedImageSet("1", -3)), "套图张数无效"},
        {"set load missing", errorOf(store.loadGeneratedImageSet("1", 3)), "未找到该商品的套图生成图"},
        {"replace blank id", errorOf(store.saveReplaceState("  ", "u", true, "o")), ""},
        {"replace none", errorOf(store.saveReplaceStates({})), ""},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_FALSE(fs::exists(store.statePath()));  // the no-op saves wrote nothing
}

TEST_F(StoreTest, ProgressFileFormat) {
    // Three different calls build up the records. The count set for 123 must survive the
    // replacement state saved after it, as each call changes its own members and keeps the rest.
    ASSERT_TRUE(store.saveReplaceState("456", "https://c/\"new\"", true, "https://c/old").ok());
    ASSERT_TRUE(store.setGeneratedCount("123", 3).ok());
    ASSERT_TRUE(store.saveReplaceStates({{"123", "", false, "", std::vector<std::string>{"a", "", "c"}}}).ok());
    auto text = readFile(store.statePath());
    ASSERT_TRUE(text.ok());
    // Compared byte for byte. Records are ordered by id, so 123 comes first although 456 was saved
    // earlier. A zero generatedCount and an empty newImages are left out, as in 456, while blank
    // strings and false values are written.
    EXPECT_EQ(*text, R"({
  "123": {
    "id": "123",
    "resultUrl": "",
    "coverUrl": "",
    "replaced": false,
    "origCover": "",
    "generated": false,
    "generatedCount": 3,
    "newImages": [
      "a",
      "",
      "c"
    ]
  },
  "456": {
    "id": "456",
    "resultUrl": "",
    "coverUrl": "https://c/\"new\"",
    "replaced": true,
    "origCover": "https://c/old",
    "generated": false
  }
})");
#ifndef _WIN32  // Windows: files take the folder's inherited access, no modes
    struct stat st {};
    ASSERT_EQ(::stat(store.statePath().c_str(), &st), 0);
    // The progress file is readable by its owner alone, unlike the cover images, which have mode
    // 0644.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(gen.c_str(), &st), 0);  // SaveReplaceState creates the image folder too
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#else
    EXPECT_TRUE(fs::is_directory(gen));  // SaveReplaceState creates the image folder too
#endif

    // Unusual text survives a round trip; invalid UTF-8 never makes the file unreadable.
    ASSERT_TRUE(store.saveReplaceState("9", "tab\there\x01 \xE5\x95\x86 bad\xff", true, "").ok());
    auto m = progressByID();
    // The byte FF cannot occur in UTF-8 and comes back as the replacement character, EF BF BD. The
    // control character 01 and the valid three-byte character return unchanged.
    EXPECT_EQ(m["9"].CoverURL, "tab\there\x01 \xE5\x95\x86 bad\xEF\xBF\xBD");
    EXPECT_EQ(m["123"].GeneratedCount, 3);
}

TEST_F(StoreTest, ReplaceStatesKeepOrClearNewImagesThroughTheBridge) {
    bridge::Registry reg;
    bindOperations(reg, app);
    auto call = [&](const char* op, const char* args) {
        auto r = reg.call(op, json::parse(args));
        EXPECT_TRUE(r.ok()) << op << " " << (r.ok() ? "" : r.errorText());
        return r.ok() ? *r : json();
    };
    // The outer array is the argument list and the inner one is the single argument, a list of
    // states.
    call("SaveReplaceStates", R"([[{"id":"1","coverUrl":"c1","replaced":true,"origCover":"o1","newImages":["x","y"]}]])");
    call("SaveReplaceStates", R"([[{"id":"1","coverUrl":"c2","replaced":true,"origCover":"o1"}]])");
    // The second save had no newImages, so the stored list stays while coverUrl changes to c2.
    EXPECT_EQ(progressFile()["1"]["newImages"], json::parse(R"(["x","y"])"));
    EXPECT_EQ(progressFile()["1"]["coverUrl"], "c2");
    call("SaveReplaceStates", R"([[{"id":"1","coverUrl":"","replaced":false,"origCover":"o1","newImages":null}]])");
    EXPECT_TRUE(progressFile()["1"].contains("newImages"));  // null counts as absent
    call("SaveReplaceStates", R"([[{"id":"1","coverUrl":"","replaced":false,"origCover":"o1","newImages":[]}]])");
    // An empty list is an order to clear, unlike an absent or null one, and the member then
    // disappears from the file.
    EXPECT_FALSE(progressFile()["1"].contains("newImages"));
    EXPECT_EQ(progressFile()["1"]["replaced"], false);

    // SaveReplaceState keeps the stored count and list; the id is kept as given.
    call("SaveGeneratedImageSet", (R"(["1", [")" + url("image/png", kPNG) + R"(", null]])").c_str());
    call("SaveReplaceState", R"(["1", "c3", true, "o3"])");
    // The null in the set is a blank slot, so the two entries count as 2 although one file was
    // written.
    EXPECT_EQ(progressFile()["1"]["generatedCount"], 2);
    EXPECT_EQ(progressFile()["1"]["coverUrl"], "c3");

    auto list = call("LoadProgress", "[]");
    ASSERT_EQ(list.size(), 1u);
    // The record itself holds no such mark; it is set on loading because an image file of the
    // product exists.
    EXPECT_EQ(list[0]["generated"], true);
    EXPECT_EQ(list[0]["generatedCount"], 2);
    EXPECT_FALSE(list[0].contains("newImages"));
    EXPECT_EQ(call("LoadGeneratedImageSet", R"(["1", 2])"), json::parse("[\"" + url("image/png", kPNG) + "\", \"\"]"));

    auto bad = reg.call("SaveReplaceStates", json::parse(R"([[{"id":"1","newImages":"x"}]])"));
    EXPECT_FALSE(bad.ok());
    // One image file, 1_0.png, and the progress file.
    EXPECT_EQ(call("ClearGeneratedCache", "[]"), 2);
}

TEST_F(StoreTest, ReviewDecisionsAndSetOriginalsRoundTrip) {
    // A file written before decisions existed, with a member this build does not know.
    const std::string old = R"({
  "7": {
    "id": "7",
    "resultUrl": "",
    "coverUrl": "https://c/new7",
    "replaced": true,
    "origCover": "https://c/old7",
    "generated": false,
    "futureField": {"x": [1, 2]}
  },
  "8": {
    "id": "8",
    "resultUrl": "",
    "coverUrl": "",
    "replaced": false,
    "origCover": "",
    "generated": false,
    "generatedCount": 2
  }
})";
    touch(store.statePath(), old);
    // The unknown member must not stop the file from loading, and members absent from old records
    // must come out empty.
    auto before = progressByID();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before["7"].Review, "");
    EXPECT_TRUE(before["7"].SlotReview.empty());
    EXPECT_TRUE(before["7"].OrigImages.empty());
    EXPECT_EQ(before["7"].OrigCover, "https://c/old7");
    EXPECT_EQ(before["8"].GeneratedCount, 2);

    // A write of an unrelated record leaves old records in the old shape.
    ASSERT_TRUE(store.saveReviewDecisions({{"9", std::string("accepted"), std::nullopt}}).ok());
    auto text = readFile(store.statePath());
    ASSERT_TRUE(text.ok());
    // Looks for the old record's exact text, so an added empty member or a changed order would
    // show, which a comparison of parsed values could miss.
    EXPECT_NE(text->find(R"("8": {
    "id": "8",
    "resultUrl": "",
    "coverUrl": "",
    "replaced": false,
    "origCover": "",
    "generated": false,
    "generatedCount": 2
  })"), std::string::npos) << *text;
    EXPECT_EQ(json::parse(*text)["9"]["review"], "accepted");
    EXPECT_FALSE(json::parse(*text)["8"].contains("review"));

    bridge::Registry reg;
    bindOperations(reg, app);
    auto call = [&](const char* op, const char* args) {
        auto r = reg.call(op, json::parse(args));
        EXPECT_TRUE(r.ok()) << op << " " << (r.ok() ? "" : r.errorText());
    };
    // An unknown decision such as "bogus" becomes blank but keeps its place, so later slots do not
    // shift. Blank entries at the end are dropped: the four given here are stored as accepted,
    // blank, rejected.
    call("SaveReviewDecisions", R"([[{"id":"7","review":"rejected"},{"id":"8","slotReview":["accepted","bogus","rejected",""]}]])");
    // A later decision on the slots only keeps the cover's.
    call("SaveReviewDecisions", R"([[{"id":"7","slotReview":["","rejected"]}]])");
    call("SaveReplaceStates", R"([[{"id":"8","coverUrl":"","replaced":true,"origCover":"","newImages":["n0","n1"],"origImages":["o0","o1"]}]])");
    // A replacement state without origImages keeps the recorded originals.
    call("SaveReplaceStates", R"([[{"id":"8","coverUrl":"","replaced":true,"origCover":""}]])");
    auto m = progressByID();
    // Set by the first call and kept by the second, which had no review member.
    EXPECT_EQ(m["7"].Review, "rejected");
    EXPECT_EQ(m["7"].SlotReview, (std::vector<std::string>{"", "rejected"}));
    EXPECT_EQ(m["7"].CoverURL, "https://c/new7");
    EXPECT_EQ(m["8"].Review, "");
    EXPECT_EQ(m["8"].SlotReview, (std::vector<std::string>{"accepted", "", "rejected"}));
    EXPECT_EQ(m["8"].OrigImages, (std::vector<std::string>{"o0", "o1"}));
    EXPECT_EQ(m["8"].NewImages, (std::vector<std::string>{"n0", "n1"}));
    EXPECT_EQ(m["8"].GeneratedCount, 2);
    // Both readers agree on the new members.
    auto tree = progressFile()["8"].get<ProductProgress>();
    EXPECT_EQ(tree.SlotReview, m["8"].SlotReview);
    EXPECT_EQ(tree.OrigImages, m["8"].OrigImages);
    EXPECT_FALSE(reg.call("SaveReviewDecisions", json::parse(R"([[{"id":"7","review":3}]])")).ok());
}

TEST_F(StoreTest, LoadProgressMergesFilesRecordsAndLegacy) {
    touch(gen / "123.png");
    touch(gen / "456_0.webp");
    // The extension is matched without regard to case, and both slots lead to the one id 456.
    touch(gen / "456_1.WEBP");
    touch(gen / "ABC.PNG");
    touch(gen / "notes.txt");
    touch(gen / ".789.png.tmp-0a1b2c3d");  // left over by an interrupted write
    // A folder named like an image must not be taken for one.
    fs::create_directories(gen / "999.png");
    auto m = progressByID();
    ASSERT_EQ(m.size(), 3u);
    for (auto id : {"123", "456", "ABC"}) {
        EXPECT_TRUE(m[id].Generated) << id;
        // The count comes from the progress record and is not worked out from the files: 456 has
        // two set files and still shows 0.
        EXPECT_EQ(m[id].GeneratedCount, 0) << id;
    }

    touch(store.legacyStatePath(), R"({
      "789": {"id": "789", "coverUrl": "legacy", "replaced": true, "generatedCount": 9},
      "555": {"id": "555", "coverUrl": "only-legacy", "replaced": true, "origCover": "o", "newImages": ["n"]}
    })");
    ASSERT_TRUE(store.saveReplaceState("789", "current", false, "").ok());
    m = progressByID();
    EXPECT_EQ(m["789"].CoverURL, "current");
    // A current record replaces the legacy one as a whole. The members are not merged, or the
    // legacy count of 9 would show here.
    EXPECT_EQ(m["789"].GeneratedCount, 0);
    // Only the legacy file knows this id, so its record is used as it stands.
    EXPECT_EQ(m["555"], (ProductProgress{"555", "", "only-legacy", true, "o", false, 0, {"n"}}));
    // Reading never copies legacy records into the progress file.
    EXPECT_FALSE(progressFile().contains("555"));
    ASSERT_TRUE(fs::exists(store.legacyStatePath()));
}

TEST_F(StoreTest, DamagedProgressFileCountsAsEmptyAndIsRewritten) {
    for (int i = 0; i < 20; i++) ASSERT_TRUE(store.saveReplaceState(std::to_string(1000 + i), "c", true, "o").ok());
    auto full = *readFile(store.statePath());
    // Half the text ends in the middle of the JSON, like a write that was broken off.
    auto cut = full.substr(0, full.size() / 2);
    touch(store.statePath(), cut);

    EXPECT_TRUE(store.loadProgress().empty());
    ASSERT_TRUE(store.saveReplaceState("42", "c", true, "o").ok());
    auto j = progressFile();
    ASSERT_TRUE(j.is_object());
    // The save started from an empty set of records, so just the new one is in the file.
    EXPECT_EQ(j.size(), 1u);
    EXPECT_EQ(j["42"]["coverUrl"], "c");
    // The damaged bytes are kept aside for manual recovery.
    EXPECT_EQ(*readFile(fs::path(pathToUtf8(store.statePath()) + ".corrupt")), cut);

    // Wrong-typed members cost only themselves, not the whole file.
    touch(store.statePath(), R"({"1": {"id": "1", "replaced": "yes", "coverUrl": 5, "generatedCount": 2}, "2": 7})");
    auto m = progressByID();
    // Record "2" is a number and is dropped. Record "1" stays: its two wrong-typed members fall
    // back to their defaults and the good count is kept.
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m["1"].GeneratedCount, 2);
    EXPECT_FALSE(m["1"].Replaced);
}

TEST_F(StoreTest, ProgressFileParsing) {
    // Separates damage to the file as a whole, which loses the records and is marked corrupt, from
    // odd members or records, which cost only themselves. Empty text and null count as no records,
    // not as damage. A lone surrogate becomes the replacement character, and 5000 nested arrays
    // are refused as unreadable.
    struct Case {
        std::string what, text;
        size_t records;  // 0 with corrupt: unreadable as a whole
        bool corrupt;
        ProductProgress want;  // of id "1" when records > 0
    } cases[] = {
        {"empty object", " {} ", 0, false, {}},
        {"null", "null", 0, false, {}},
        {"empty file", "", 0, false, {}},
        {"escapes and surrogates",
         R"({"1":{"id":"1","coverUrl":"a\"b\\c\/d\n\u00e9\ud83d\ude00\u5546","origCover":"\ud800x"}})", 1, false,
         {"1", "", "a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80\xE5\x95\x86", false, "\xEF\xBF\xBDx", false, 0, {}}},
        {"unknown members of every kind",
         R"({"1":{"x":{"a":[1,-2.5e+3,true,null,{"b":"}"}]},"id":"1","replaced":true,"y":[],"generatedCount":7}})",
         1, false, {"1", "", "", true, "", false, 7, {}}},
        {"wrong-typed members", R"({"1":{"id":1,"replaced":"yes","generatedCount":2.5,"newImages":[null,"b",3]}})", 1,
         false, {"", "", "", false, "", false, 0, {"", "b", ""}}},
        {"non-object records skipped", R"({"2":[],"3":null,"1":{"id":"1"}})", 1, false, {"1"}},
        {"duplicate ids: last wins", R"({"1":{"id":"a"},"1":{"id":"1","generated":true}})", 1, false,
         {"1", "", "", false, "", true, 0, {}}},
        {"array at the top", "[]", 0, true, {}},
        {"trailing garbage", "{} x", 0, true, {}},
        {"truncated", R"({"1":{"id":"1","coverUrl":"abc)", 0, true, {}},
        {"raw control character", "{\"1\":{\"id\":\"a\tb\"}}", 0, true, {}},
        {"bad escape", R"({"1":{"id":"\q"}})", 0, true, {}},
        {"leading zero", R"({"1":{"generatedCount":01}})", 0, true, {}},
        {"missing comma", R"({"1":{"id":"1" "coverUrl":""}})", 0, true, {}},
        {"deep nesting", "{\"1\":" + std::string(5000, '[') + std::string(5000, ']') + "}", 0, true, {}},
    };
    for (auto& c : cases) {
        touch(store.statePath(), c.text);
        // Clears what an earlier row set aside, so the check at the end of the loop speaks for
        // this row alone.
        fs::remove(pathToUtf8(store.statePath()) + ".corrupt");
        auto m = progressByID();
        EXPECT_EQ(m.size(), c.records) << c.what;
        if (c.records) {
            // Taken from the front of the map and not looked up as "1", since the row with
            // wrong-typed members loses its id and is keyed by the empty string.
            EXPECT_EQ(m.begin()->second, c.want) << c.what;
        }
        // A save keeps what parsed and sets a corrupt file aside.
        ASSERT_TRUE(store.saveReplaceState("zz", "", false, "").ok()) << c.what;
        // The records that parsed plus the new "zz". A record whose members are all blank is still
        // stored.
        EXPECT_EQ(progressFile().size(), c.records + 1) << c.what;
        EXPECT_EQ(fs::exists(pathToUtf8(store.statePath()) + ".corrupt"), c.corrupt) << c.what;
    }
}

TEST_F(StoreTest, UnreadableProgressFileIsNotOverwritten) {
    // A read that fails is not the same as a damaged file: the records may still be there, so the
    // save has to give up and not start from empty.
    fs::create_directories(store.statePath());  // exists, cannot be read as a file
    EXPECT_FALSE(store.saveReplaceState("1", "c", true, "o").ok());
    EXPECT_TRUE(fs::is_directory(store.statePath()));
}

TEST_F(StoreTest, ProgressFileIsReplacedWholeNeverRewrittenInPlace) {
    // Makes 2000 records whose text depends on the round: the filler letter moves on and replaced
    // flips, so two rounds in a row differ throughout. The size makes each write long enough for a
    // reader to run into it.
    auto bigStates = [](int round) {
        std::vector<ReplaceStateEntry> v;
        for (int i = 0; i < 2000; i++) {
            auto id = std::to_string(i);
            v.push_back({id, "https://cf.example/file/" + std::string(100, 'a' + round % 26) + id, round % 2 == 0,
                         "o" + id, std::vector<std::string>{"n" + id}});
        }
        return v;
    };
    ASSERT_TRUE(store.saveReplaceStates(bigStates(0)).ok());
    auto before = readFile(store.statePath());
    ASSERT_TRUE(before.ok());

#ifndef _WIN32  // inode numbers and pread: POSIX only
    // A reader that opened the old file keeps reading the old bytes: the new
    // content arrives as another file renamed over it.
    int fd = ::open(store.statePath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat oldSt {};
    ASSERT_EQ(::fstat(fd, &oldSt), 0);
    ASSERT_TRUE(store.saveReplaceStates(bigStates(1)).ok());
    struct stat newSt {};
    ASSERT_EQ(::stat(store.statePath().c_str(), &newSt), 0);
    // The old file is still held open, so its inode number cannot have been reused; a different
    // number means a different file.
    EXPECT_NE(newSt.st_ino, oldSt.st_ino);
    // One byte more than the old content, so that a file that had grown would be noticed as well.
    std::string seen(before->size() + 1, '\0');
    ssize_t n = ::pread(fd, seen.data(), seen.size(), 0);
    ::close(fd);
    ASSERT_GE(n, 0);
    seen.resize(static_cast<size_t>(n));
    EXPECT_TRUE(seen == *before) << "the old file was rewritten in place";
#endif

    // Readers by name never see a partly written file.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, partial{0};
    std::thread reader([&] {
        while (!stop) {
            auto t = readFile(store.statePath());
            reads++;
            // With exceptions turned off, parse returns a discarded value for broken JSON, so a
            // half-written file is counted and does not end the thread.
            if (!t.ok() || json::parse(*t, nullptr, false).is_discarded()) partial++;
        }
    });
    for (int round = 2; round < 40; round++) ASSERT_TRUE(store.saveReplaceStates(bigStates(round)).ok());
    stop = true;
    // The join comes before the counters are read, so they are final. The check that some reads
    // took place keeps the zero below from being empty proof.
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
}

TEST_F(StoreTest, ConcurrentWritersLoseNoUpdate) {
    constexpr int kThreads = 64;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([this, t] {
            // Each thread has two ids of its own, for example 30 and 31 for thread 3, so the
            // threads share the file but no record. Every save reads, changes and rewrites the
            // whole file; if two of them overlapped, one would drop the other's records.
            auto a = std::to_string(t * 10), b = std::to_string(t * 10 + 1);
            EXPECT_TRUE(store.saveReplaceStates({{a, "c" + a, true, "o" + a, std::vector<std::string>{a}},
                                                 {b, "c" + b, false, "", std::nullopt}})
                            .ok());
            EXPECT_TRUE(store.setGeneratedCount(a, t + 1).ok());
            EXPECT_TRUE(store.saveReplaceState(b, "d" + b, true, "o" + b).ok());
        });
    for (auto& th : threads) th.join();
    auto j = progressFile();
    // Two records from each of 64 threads, 128 in all.
    EXPECT_EQ(j.size(), static_cast<size_t>(2 * kThreads));
    for (int t = 0; t < kThreads; t++) {
        auto a = std::to_string(t * 10), b = std::to_string(t * 10 + 1);
        ASSERT_TRUE(j.contains(a) && j.contains(b)) << t;
        EXPECT_EQ(j[a]["coverUrl"], "c" + a);
        EXPECT_EQ(j[a]["newImages"], json::array({a}));
        EXPECT_EQ(j[a]["generatedCount"], t + 1);
        // Calls within a thread keep their order, so the later "d" value must have replaced the
        // "c" value.
        EXPECT_EQ(j[b]["coverUrl"], "d" + b);
        EXPECT_EQ(j[b]["origCover"], "o" + b);
    }
}

TEST_F(StoreTest, ConcurrentCoverSavesLeaveExactlyOneImage) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++)
        threads.emplace_back([this, t] {
            for (int r = 0; r < 4; r++)
                EXPECT_TRUE(store.saveGeneratedImage("5", (t + r) % 2 ? url("image/png", kPNG) : url("image/jpeg", kJPEG)).ok());
        });
    for (auto& th : threads) th.join();
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(store.loadGeneratedImage("5").ok());
}

TEST_F(StoreTest, ClearGeneratedCacheRemovesOnlyItsOwnFiles) {
    EXPECT_EQ(*store.clearGeneratedCache(), 0);  // no folder, no progress file

    for (auto n : {"123.png", "123_0.jpg", "state.json", "notes.txt", "abc.png", "2024.xlsx", "77.JPEG"}) touch(gen / n);
    fs::create_directories(gen / "456");
    touch(gen / "456" / "1.png");
    ASSERT_TRUE(store.saveReplaceState("1", "c", true, "o").ok());
    // Four files in the folder, 123.png, 123_0.jpg, state.json and 77.JPEG, plus the progress
    // file. An image must have a name made of digits to be removed, so abc.png stays, and
    // 2024.xlsx stays because it is no image.
    EXPECT_EQ(*store.clearGeneratedCache(), 5);
    EXPECT_EQ(files(), (std::vector<std::string>{"2024.xlsx", "456", "abc.png", "notes.txt"}));
    // Subfolders are not entered, even when they hold names that would match.
    EXPECT_TRUE(fs::exists(gen / "456" / "1.png"));
    EXPECT_FALSE(fs::exists(store.statePath()));
    EXPECT_TRUE(store.loadProgress().size() == 1);  // abc.png is still a generated image
}
