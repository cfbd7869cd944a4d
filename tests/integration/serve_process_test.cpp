// The real program in serve mode, as automation and the page tests use it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>

#include "../support/serve_testutil.h"
#include "../support/testutil.h"
#include "common/json.h"
#include "common/strings.h"
#include "store/config.h"
#include "platform/platform.h"

using namespace nimbra;
using test::Served;
using test::startServe;

namespace {

// Sends one call on a fresh connection and returns the whole answer, with its "result" or "error"
// key. A lost connection becomes an error object too, so a comparison fails with something
// readable instead of reading an empty response.
json call(const Served& s, const std::string& op, const json& args) {
    httplib::Client c("127.0.0.1", s.port);
    auto r = c.Post(("/call/" + op).c_str(), httplib::Headers{{"X-Bridge-Token", s.token}}, args.dump(),
                    "application/json");
    if (!r) return json{{"error", "no answer"}};
    return json::parse(r->body);
}

}  // namespace

TEST(ServeProcess, SettingsThroughTheBridge) {
    // Declared before the served process and so destroyed after it, which keeps the home directory
    // in place while the program runs.
    test::TempHome home;
    Served s;
    startServe(s, {"--profile=店铺2"});
    auto cfg = call(s, "LoadConfig", json::array());
    ASSERT_TRUE(cfg.contains("result")) << cfg.dump();
    EXPECT_EQ(cfg["result"]["model"], "gpt-image-2");
    EXPECT_EQ(cfg["result"]["genConcurrency"], 25);
    EXPECT_EQ(call(s, "ProfileName", json::array())["result"], "店铺2");

    auto sent = cfg["result"];
    // A concurrency of 0 is not taken over; 25 comes back below.
    sent["genConcurrency"] = 0;
    // The blanks around the address and the slashes at its end are dropped on saving, both in what
    // is loaded back and in the file.
    sent["titleBaseUrl"] = " https://relay.example/v1// ";
    sent["openaiKey"] = "sk-through-bridge";
    sent.erase("model");  // a missing key keeps the held value
    EXPECT_EQ(call(s, "SaveConfig", json::array({sent})), json::parse(R"({"result":null})"));
    auto back = call(s, "LoadConfig", json::array())["result"];
    EXPECT_EQ(back["genConcurrency"], 25);
    EXPECT_EQ(back["titleBaseUrl"], "https://relay.example/v1");
    EXPECT_EQ(back["model"], "gpt-image-2");
    // A key can be written through the bridge but is not read back; the page learns only that one
    // is held.
    EXPECT_FALSE(back.contains("openaiKey"));
    EXPECT_EQ(back["hasOpenaiKey"], true);
    auto raw = readFile(platform::dataDir() / "店铺2" / "config.json");
    ASSERT_TRUE(raw.ok());
    // The key must not stand in the file as plain text, while ordinary settings are readable
    // there.
    EXPECT_EQ(raw->find("sk-through-bridge"), std::string::npos);
    EXPECT_NE(raw->find("\"titleBaseUrl\": \"https://relay.example/v1\""), std::string::npos);
}

// A save changes only the fields it carries: the page's run-time save (the
// proxy alone) keeps the keys, switches, cookie, extra headers and image
// folder the seller set elsewhere, in memory and in the file.
TEST(ServeProcess, SaveConfigKeepsTheFieldsNotSent) {
    test::TempHome home;
    // This is the expected state as well as the first save: every accepted change is copied into
    // it, so later checks compare with the latest values.
    json set = {{"openaiKey", "sk-openai"},
                {"titleKey", "sk-title"},
                {"titleBaseUrl", "https://relay.example/v1"},
                {"titleModel", "gpt-4.1-mini"},
                {"titleVocabEnabled", false},
                {"titleTraditionalEnabled", false},
                {"forbiddenEnabled", false},
                {"titleVocab", "充电宝 | 行動電源"},
                {"forbiddenWords", "正品"},
                {"shopeeCookie", "SPC_EC=abc"},
                {"shopeeMeta", {{"x-csrftoken", "t1"}}},
                {"shopeeBase", "https://seller.example"},
                {"generatedDir", "/tmp/my-images"},
                {"titleConcurrency", 7},
                {"proxy", "http://127.0.0.1:1"}};
    // The page's view has no secrets, only whether each is kept; the secrets
    // are checked in the file, which every save writes.
    auto loadConfig = [](const Served& s) {
        json page = call(s, "LoadConfig", json::array())["result"];
        // Read by the test process itself, from the same temporary home. The qualified name is
        // needed because the lambda has the same name as the function.
        json file = nimbra::loadConfig(configPathForProfile("default"));
        for (auto [k, flag] : {std::pair{"openaiKey", "hasOpenaiKey"}, std::pair{"titleKey", "hasTitleKey"},
                               std::pair{"shopeeCookie", "hasShopeeCookie"}, std::pair{"shopeeMeta", ""}}) {
            EXPECT_FALSE(page.contains(k)) << k;
            // shopeeMeta has no flag of its own, marked by the empty name, so only its absence
            // from the page's view is checked.
            if (*flag) {
                EXPECT_EQ(page[flag], !file[k].get<std::string>().empty()) << flag;
            }
            // Adds the secrets from the file to the page's view, so that one record can be
            // compared with the whole expected set.
            page[k] = file[k];
        }
        return page;
    };
    // Checks every expected field but the named ones, which the caller compares separately.
    auto expectKept = [&](const json& cfg, const std::vector<std::string>& except) {
        for (auto& [k, v] : set.items()) {
            if (std::find(except.begin(), except.end(), k) == except.end()) {
                EXPECT_EQ(cfg[k], v) << k;
            }
        }
    };
    {
        Served s;
        startServe(s);
        ASSERT_EQ(call(s, "SaveConfig", json::array({set})), json::parse(R"({"result":null})"));

        struct Case {
            json sent;
            std::vector<std::string> changed;
        } cases[] = {
            {{{"proxy", "http://127.0.0.1:7890"}}, {"proxy"}},  // what the page saves before a run
            {json::object(), {}},
            {{{"titleModel", "gpt-4o"}, {"titleConcurrency", 12}}, {"titleModel", "titleConcurrency"}},
        };
        for (auto& c : cases) {
            SCOPED_TRACE(c.sent.dump());
            ASSERT_EQ(call(s, "SaveConfig", json::array({c.sent})), json::parse(R"({"result":null})"));
            auto back = loadConfig(s);
            expectKept(back, c.changed);
            for (auto& k : c.changed) EXPECT_EQ(back[k], c.sent[k]) << k;
            // Without this the next case would compare with old values. The empty save, for
            // instance, must still find the proxy at port 7890 from the case before it.
            for (auto& k : c.changed) set[k] = c.sent[k];
        }

        // A field sent empty is saved empty; the others stay.
        ASSERT_EQ(call(s, "SaveConfig", json::array({json{{"shopeeCookie", ""}, {"shopeeMeta", json::object()},
                                                          {"generatedDir", ""}}})),
                  json::parse(R"({"result":null})"));
        // Empty and missing are different things here: a missing field keeps its value, a field
        // sent empty clears it.
        auto back = loadConfig(s);
        EXPECT_EQ(back["shopeeCookie"], "");
        EXPECT_EQ(back["shopeeMeta"], json::object());
        EXPECT_EQ(back["generatedDir"], "");
        expectKept(back, {"shopeeCookie", "shopeeMeta", "generatedDir"});
    }
    // The merged record is what the file holds.
    Served s;
    // The first process went with its scope, so what this one answers must come from the disk.
    startServe(s);
    auto back = loadConfig(s);
    expectKept(back, {"shopeeCookie", "shopeeMeta", "generatedDir"});
    EXPECT_EQ(back["shopeeCookie"], "");
}

TEST(ServeProcess, GeneratedImagesAndProgressSurviveARestart) {
    test::TempHome home;
    // Just the signature at the front is that of a PNG and the rest is plain text; the images are
    // compared as stored, not drawn.
    const std::string png = dataURL("image/png", std::string("\x89PNG\r\n\x1a\n", 8) + "cover");
    const std::string jpeg = dataURL("image/jpeg", std::string("\xFF\xD8\xFF", 3) + "slot");
    // Indexes the records by product id, so the checks do not depend on the order of the list.
    auto byID = [](const json& list) {
        std::map<std::string, json> m;
        for (auto& r : list) m[r["id"].get<std::string>()] = r;
        return m;
    };
    {
        Served s;
        startServe(s, {"--profile=店铺3"});
        // The empty middle entry is a slot without an image. It must keep its place, so that the
        // third image does not move up to second.
        EXPECT_EQ(call(s, "SaveGeneratedImageSet", json::array({"123", {png, "", jpeg}})),
                  json::parse(R"({"result":null})"));
        EXPECT_EQ(call(s, "SaveGeneratedImage", json::array({"456", jpeg}))["result"], nullptr);
        // The outer array is the argument list and the inner one is the single argument, a list of
        // states.
        auto entries = json::parse(
            R"([[{"id":"456","coverUrl":"https://cf/new","replaced":true,"origCover":"https://cf/old"}]])");
        EXPECT_EQ(call(s, "SaveReplaceStates", entries)["result"], nullptr);
        // An id of blanks counts as empty and is refused.
        EXPECT_EQ(call(s, "SaveGeneratedImage", json::array({" ", png}))["error"]["message"], "商品 ID 或图片为空");
    }
    Served s;
    startServe(s, {"--profile=店铺3"});
    auto list = call(s, "LoadProgress", json::array());
    ASSERT_TRUE(list["result"].is_array()) << list.dump();
    auto m = byID(list["result"]);
    // Product 456 has both an image and a replacement state, saved by separate calls, and must
    // come back as one record.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m["123"]["generated"], true);
    // The count is 3 for two images, so the empty slot is included.
    EXPECT_EQ(m["123"]["generatedCount"], 3);
    EXPECT_EQ(m["456"]["generated"], true);
    EXPECT_EQ(m["456"]["replaced"], true);
    EXPECT_EQ(m["456"]["coverUrl"], "https://cf/new");
    // Asks for three slots and gets the gap back as an empty string in its old position.
    EXPECT_EQ(call(s, "LoadGeneratedImageSet", json::array({"123", 3}))["result"], json::array({png, "", jpeg}));
    EXPECT_EQ(call(s, "LoadGeneratedImage", json::array({"456"}))["result"], jpeg);
    EXPECT_EQ(call(s, "LoadGeneratedImage", json::array({"789"}))["error"]["message"], "未找到该商品的生成图");
    auto gen = platform::dataDir() / "店铺3" / "generated";
    // Images of a set carry their slot number and a single image does not; the extension follows
    // the image type, so slots 0 and 2 become 123_0.png and 123_2.jpg.
    EXPECT_TRUE(fs::exists(gen / "123_0.png") && fs::exists(gen / "123_2.jpg") && fs::exists(gen / "456.jpg"));
    EXPECT_TRUE(fs::exists(platform::dataDir() / "店铺3" / "replstate.json"));
}
