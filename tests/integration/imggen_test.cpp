// GenerateImage against the fake relay and image host: the exact form the
// relay receives, the reference naming, the relay choice and every error text.
#include <gtest/gtest.h>

#include "account/cloud.h"
#include "common/strings.h"
#include "log/debuglog.h"
#include "fake_imagehost.h"
#include "fake_images.h"
#include "fake_relay.h"
#include "ai/imggen.h"
#include "../support/testutil.h"

using namespace nimbra;
using namespace nimbra::fakes;

namespace {

// Calls the image generation with local fakes on both ends: references come from the image host,
// the form goes to the relay, and tests compare what was recorded with what came back. The fixture
// is built anew for each test, so queues, counters and recorded requests start empty. Its helpers
// fill in a one-relay configuration, make the call and name a generated picture. Later tests cover
// the batch download with its log lines, and check the relay answer reader against a full JSON
// parser.
class ImgGen : public testing::Test {
protected:
    FakeImageHost host;
    // Members are built in this order, so the host exists when the relay takes its address and is
    // destroyed after it.
    FakeRelay relay{&host};
    http::Client client = http::plainClient(std::chrono::seconds(20));

    // Arguments left empty reach the generator as empty strings, which is how the tests see its
    // own defaults, such as model gpt-image-2.
    CloudAIConfig config(std::string model = "", std::string size = "", std::string quality = "",
                         std::string ratio = "") {
        CloudAIConfig c;
        c.Relays = {{"main", relay.baseURL(), "sk-main"}};
        c.Model = std::move(model);
        c.Size = std::move(size);
        c.Quality = std::move(quality);
        c.Ratio = std::move(ratio);
        return c;
    }
    // One client with a 20 second limit fills both client parameters.
    Result<std::string> gen(const CloudAIConfig& c, std::vector<std::string> refs, std::string prompt = "p") {
        return generateImageWith(c, refs, prompt, client, client);
    }
    std::string png(const std::string& name) { return host.url("/gen/" + name + ".png"); }
};

// A wrong prefix is reported but does not stop the test, and the rest is still decoded. The string
// must be at least as long as the prefix, or the second substr throws.
std::string decodedPayload(const std::string& dataUrl) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_EQ(dataUrl.substr(0, prefix.size()), prefix);
    std::string bytes;
    EXPECT_TRUE(base64Decode(dataUrl.substr(prefix.size()), bytes));
    return bytes;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST_F(ImgGen, SendsTheFormInOrderAndReturnsTheImage) {
    // These paths have no extension, so the names ref2.jpg and ref3.webp cannot come from the URL.
    // The odd case and the extra parameter in this content type must not get in the way.
    host.put("/shots/side", FakeImageHost::generated("side", "jpg"), "image/JPEG; charset=binary");
    host.put("/shots/top", tinyWebP(), "image/webp");
    std::string prompt = "把背景换成白色\n保留商品细节";
    // An empty model becomes gpt-image-2. For that model " 2k " is not passed on and the form says
    // 1024x1024; the empty quality becomes "auto".
    auto r = gen(config("", " 2k ", ""), {png("front"), host.url("/shots/side"), host.url("/shots/top")}, prompt);
    ASSERT_TRUE(r.ok()) << r.errorText();

    auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& q = reqs[0];
    EXPECT_EQ(q.path, "/v1/images/edits");
    EXPECT_EQ(q.authorization, "Bearer sk-main");
    EXPECT_EQ(q.contentType.rfind("multipart/form-data; boundary=", 0), 0u);
    // Fields is a vector of pairs, so the order of the fields is compared along with their values.
    EXPECT_EQ(q.fields(), (Fields{{"model", "gpt-image-2"}, {"prompt", prompt}, {"size", "1024x1024"},
                                  {"quality", "auto"}}));
    auto files = q.files();
    ASSERT_EQ(files.size(), 3u);
    std::vector<std::string> want = {"ref1.png", "ref2.jpg", "ref3.webp"};
    std::vector<std::string> bytes = {FakeImageHost::generated("front", "png"),
                                      FakeImageHost::generated("side", "jpg"), tinyWebP()};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(files[i]->name, "image[]");
        EXPECT_EQ(files[i]->filename, want[i]);
        EXPECT_EQ(files[i]->contentType, "application/octet-stream");
        // Compared inside EXPECT_TRUE so that a mismatch does not print whole images into the test
        // output.
        EXPECT_TRUE(files[i]->content == bytes[i]) << i;
    }
    // Only file parts follow the text fields.
    EXPECT_EQ(q.parts.size(), 7u);

    // The answer is handed back as it came: a PNG made from the first reference.
    Rgb out;
    ASSERT_TRUE(decodeImage(decodedPayload(*r), out));
    // The relay's default answer keeps the width of the reference, so 480 is the width of the
    // generated "front" picture.
    EXPECT_EQ(out.w, 480);
}

TEST_F(ImgGen, SkippedReferencesKeepTheirNumbers) {
    host.redirect("/moved", "/gen/moved.png");
    // Of the seven entries, the second (404), the fourth (data URL), the fifth (file URL) and the
    // seventh (500) are dropped. The others keep the number of their place in this list, giving 1,
    // 3 and 6 and not 1, 2 and 3, and the failures do not fail the call.
    auto r = gen(config(), {png("a"), host.url("/missing.jpg"), host.url("/gen/b.jpg"),
                            "data:image/png;base64,iVBORw0KGgo=", "file:///etc/hostname", host.url("/moved"),
                            host.url("/status/500")});
    ASSERT_TRUE(r.ok()) << r.errorText();
    auto q = relay.requests().at(0);
    auto files = q.files();
    std::vector<std::string> names;
    for (auto* f : files) names.push_back(f->filename);
    EXPECT_EQ(names, (std::vector<std::string>{"ref1.png", "ref3.jpg", "ref6.png"}));
    // The redirect was followed: the bytes are those of the target, although "/moved" says nothing
    // about the type.
    EXPECT_TRUE(files[2]->content == FakeImageHost::generated("moved", "png"));
}

TEST_F(ImgGen, ModelSizeAndQualityFields) {
    // Two forms exist. Models of the lower-case Gemini image family get image_size, ratio and
    // response_format, and the others get size and quality. For the first form "1024x1024" turns
    // into "1K" with ratio "1:1", also the result of empty settings, while " 2K " and " 3:4 " are
    // only trimmed. For the second, "4k" falls back to 1024x1024, but "1536x1024" and "Auto" go
    // out as written.
    struct Case {
        std::string model, size, quality, ratio;
        Fields want;
    } cases[] = {
        {"gemini-2.5-flash-image", "1024x1024", "high", "",
         {{"model", "gemini-2.5-flash-image"}, {"prompt", "p"}, {"image_size", "1K"}, {"ratio", "1:1"},
          {"response_format", "b64_json"}}},
        {" gemini-3-pro-image-preview ", " 2K ", "", " 3:4 ",
         {{"model", "gemini-3-pro-image-preview"}, {"prompt", "p"}, {"image_size", "2K"}, {"ratio", "3:4"},
          {"response_format", "b64_json"}}},
        {"gemini-2.5-flash-image", "", "", "",
         {{"model", "gemini-2.5-flash-image"}, {"prompt", "p"}, {"image_size", "1K"}, {"ratio", "1:1"},
          {"response_format", "b64_json"}}},
        // Capital letters: not the Gemini-image family.
        {"Gemini-2.5-Flash-Image", "4k", "", "16:9",
         {{"model", "Gemini-2.5-Flash-Image"}, {"prompt", "p"}, {"size", "1024x1024"}, {"quality", "auto"}}},
        {"gpt-image-1", "1536x1024", " medium ", "",
         {{"model", "gpt-image-1"}, {"prompt", "p"}, {"size", "1536x1024"}, {"quality", "medium"}}},
        {"gpt-image-1", "Auto", "low", "",
         {{"model", "gpt-image-1"}, {"prompt", "p"}, {"size", "Auto"}, {"quality", "low"}}},
    };
    for (const auto& c : cases) {
        // Clears the earlier requests, so that at(0) below is the one made for this row.
        relay.reset();
        auto r = gen(config(c.model, c.size, c.quality, c.ratio), {png("x")});
        ASSERT_TRUE(r.ok()) << c.model << ": " << r.errorText();
        auto q = relay.requests().at(0);
        EXPECT_EQ(q.fields(), c.want) << c.model << " " << c.size;
        EXPECT_FALSE(q.hasField("n"));
    }
}

TEST_F(ImgGen, FirstRelayWithAKeyIsTheOnlyOneUsed) {
    FakeRelay second, third;
    CloudAIConfig c = config();
    // A key of blanks counts as no key, so the first relay is skipped. The second is chosen with
    // spaces and slashes around its address; both must be trimmed for the path to come out as
    // exactly "/v1/images/edits".
    c.Relays = {{"blank", relay.baseURL(), " \t "},
                {"second", "  " + second.baseURL() + "///  ", "  sk-second "},
                {"third", third.baseURL(), "sk-third"}};
    // The chosen relay fails although a third one with a key stands ready, which shows that a
    // failure does not move on to the next relay.
    second.push(RelayAnswer::error(500, "upstream down"));
    auto r = gen(c, {png("x")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "gpt-image-2 HTTP 500：upstream down");
    EXPECT_EQ(relay.requestCount(), 0u);
    EXPECT_EQ(third.requestCount(), 0u);
    auto q = second.requests().at(0);
    EXPECT_EQ(q.path, "/v1/images/edits");
    EXPECT_EQ(q.authorization, "Bearer sk-second");

    // No usable key at all: nothing is fetched or sent.
    c.Relays = {{"a", relay.baseURL(), ""}, {"b", second.baseURL(), "  "}};
    // The count is taken before the call, since the earlier generation has already fetched a
    // picture. An unchanged count shows that the key is checked before any reference is
    // downloaded.
    int hitsBefore = host.totalHits();
    r = gen(c, {png("y")});
    EXPECT_EQ(r.errorText(), "管理员尚未配置生图中转站 Key");
    EXPECT_EQ(host.totalHits(), hitsBefore);
    c.Relays.clear();
    EXPECT_EQ(gen(c, {png("y")}).errorText(), "管理员尚未配置生图中转站 Key");
}

TEST_F(ImgGen, AnswersAndErrorTexts) {
    std::string jpeg = FakeImageHost::generated("photo", "jpg");
    // Longer than 300 bytes, so the error text may hold only the first 300.
    std::string html = "<html><head><title>502 Bad Gateway</title></head><body>" + std::string(400, '-') + "</body></html>";
    // 298 ASCII bytes then a 3-byte character: the cut must not split it.
    std::string utf8Body = std::string(298, 'a') + "错误信息";
    // Where the error message is empty, the raw body stands in for it. Only the first entry of
    // data is looked at, so the usable second one in "entry without image" does not help. A file
    // URL is treated as no image and never opened, while a link that gives 404 returns the
    // download's own text without the model name.
    struct Case {
        const char* name;
        RelayAnswer answer;
        std::string want;  // error text; empty = success
    } cases[] = {
        {"400 with error.message", RelayAnswer::error(400, "Your request was rejected by the safety system"),
         "m1 HTTP 400：Your request was rejected by the safety system"},
        {"403", RelayAnswer::error(403, "blocked"), "m1 HTTP 403：blocked"},
        {"502 HTML", RelayAnswer::raw(502, "text/html", html), "m1 HTTP 502：" + html.substr(0, 300)},
        {"429 without a message", RelayAnswer::raw(429, "application/json", R"({"error":{"message":""}})"),
         R"(m1 HTTP 429：{"error":{"message":""}})"},
        {"cut at a character boundary", RelayAnswer::raw(500, "text/plain", utf8Body),
         "m1 HTTP 500：" + std::string(298, 'a')},
        {"empty data", RelayAnswer::empty(), "m1 未返回图片"},
        {"not JSON", RelayAnswer::nonJson(), "m1 未返回图片"},
        {"entry without image", RelayAnswer::raw(200, "application/json", R"({"data":[{"b64_json":""},{"b64_json":"QQ=="}]})"),
         "m1 未返回图片"},
        {"url to a missing image", RelayAnswer::urlTo(host.url("/gone.png")), "HTTP 404"},
        {"url that is not http", RelayAnswer::urlTo("file:///etc/passwd"), "m1 未返回图片"},
    };
    for (const auto& c : cases) {
        relay.push(c.answer);
        auto r = gen(config("m1"), {png("x")});
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.errorText(), c.want) << c.name;
    }

    // A returned URL is fetched and labelled PNG whatever it holds; b64_json
    // text is passed on exactly as received.
    relay.setResultBytes(jpeg);
    // The relay now links to JPEG bytes, and the check below still expects the PNG prefix in front
    // of exactly those bytes.
    relay.push(RelayAnswer::url());
    auto r = gen(config("m1"), {png("x")});
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_TRUE(decodedPayload(*r) == jpeg);
    relay.push(RelayAnswer::raw(200, "application/json", R"({"data":[{"b64_json":"not-really-base64"}]})"));
    EXPECT_EQ(*gen(config("m1"), {png("x")}), "data:image/png;base64,not-really-base64");
}

TEST_F(ImgGen, NoReferenceMeansNoRequest) {
    // An empty list and a list in which nothing can be loaded end with the same text.
    EXPECT_EQ(gen(config(), {}).errorText(), "参考图全部下载失败，请检查网络或图片 URL");
    EXPECT_EQ(gen(config(), {host.url("/nope.png"), "data:image/png;base64,AAAA", "not a url"}).errorText(),
              "参考图全部下载失败，请检查网络或图片 URL");
    // Both calls stopped before contacting the relay, as a form without images is not sent.
    EXPECT_EQ(relay.requestCount(), 0u);
}

TEST_F(ImgGen, TransportFailuresComeBackUnchanged) {
    CloudAIConfig c = config();
    // No listener is expected on port 1 of the loopback address, so the connection is refused at
    // once. The transport's own wording has to survive, which is why "refused" is looked for.
    c.Relays = {{"down", "http://127.0.0.1:1/v1", "sk"}};
    auto r = gen(c, {png("x")});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.errorText().find("refused"), std::string::npos) << r.errorText();
    // The IPv6 bracket is never closed, so the address cannot be parsed. That must come back as a
    // failed result, not as an exception.
    c.Relays = {{"bad", "http://[::1", "sk"}};
    EXPECT_FALSE(gen(c, {png("x")}).ok());
}

TEST(DownloadImages, DataURLsInPlaceAndOneLogLinePerFailure) {
    test::TempHome home;
    // The log path is fixed per process: use whatever it is, with its folder.
    fs::create_directories(dbgLogPath().parent_path());
    // The log may already hold lines from other tests in this process. Remembering its size lets
    // the test look only at what is added from here on.
    size_t before = readFile(dbgLogPath()).valueOr("").size();
    FakeImageHost host;
    // Served under a general binary type, yet the data URL below has to say image/webp.
    host.put("/w.webp", tinyWebP(), "application/octet-stream");
    auto r = DownloadImagesAsDataURL({host.url("/gen/a.jpg"), host.url("/missing.png"), host.url("/w.webp")});
    ASSERT_TRUE(r.ok()) << r.errorText();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0], dataURL("image/jpeg", FakeImageHost::generated("a", "jpg")));
    // A failed download leaves an empty string in its place, so result positions still match the
    // input positions.
    EXPECT_EQ((*r)[1], "");
    EXPECT_EQ((*r)[2].rfind("data:image/webp;base64,", 0), 0u);
    std::string log = readFile(dbgLogPath()).valueOr("").substr(before);
    std::string line = "[wm] 下载商品图失败 " + host.url("/missing.png") + "：HTTP 404\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // One line break in the added text means that the two successful downloads logged nothing.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

    // One success is enough for the call to succeed, as above; an empty list or a list of failures
    // only is an error.
    EXPECT_EQ(DownloadImagesAsDataURL({}).errorText(), "图片全部下载失败，请检查网络或图片 URL");
    EXPECT_EQ(DownloadImagesAsDataURL({host.url("/x"), "file:///etc/hostname"}).errorText(),
              "图片全部下载失败，请检查网络或图片 URL");
}

// The relay answer reader against a general JSON parser: same validity, same
// fields, on a table of bodies relays really send and ones they should not.
TEST(RelayAnswer, AgreesWithAFullJSONParser) {
    // A 3 MiB value stands for the size of a real image answer.
    std::string big(3 << 20, 'A');
    // Besides ordinary answers, the table covers repeated keys, where the last one wins: the row
    // ending in "later" yields that URL and no image. It also has a byte order mark, wrong types,
    // stray commas, broken numbers and escapes, raw control characters and invalid UTF-8. The
    // 100,000 nested brackets are valid JSON, so the reader has to accept them without running out
    // of stack.
    const std::vector<std::string> bodies = {
        R"({"created":1,"data":[{"b64_json":"QUJD","revised_prompt":"x"}]})",
        R"({"data":[{"url":"http://h/a.png"}],"usage":{"total_tokens":5,"detail":[1,2.5e-3,-0,true,false,null]}})",
        R"({"data":[{"b64_json":""}, {"b64_json":"SECOND"}]})",
        R"({"data":[{"b64_json":5,"url":"u"}]})",
        R"({"data":[{"b64_json":"A","b64_json":"B"}],"data":[{"url":"later"}]})",
        R"({"data":[[1],{"b64_json":"x"}]})",
        R"({"data":{"b64_json":"x"}})",
        R"({"data":[]})",
        R"({"error":{"message":"Invalid \"size\" \u00e9\u4e2d \ud83d\ude00 \/ \n","type":"x"}})",
        R"({"error":{"message":123}})",
        R"({"error":"plain"})",
        "{\"error\":{\"message\":\"错误 ok\"}}",
        "\xEF\xBB\xBF{\"data\":[{\"b64_json\":\"Qk9N\"}]}",
        " \r\n\t{ \"data\" : [ { \"b64_json\" : \"WA==\" } ] } \n",
        R"([{"b64_json":"x"}])",
        R"("just a string")",
        "null",
        "",
        "upstream said: ok",
        "<html><body>502</body></html>",
        R"({"data":[{"b64_json":"x"}]} trailing)",
        R"({"data":[{"b64_json":"x"}],})",
        R"({"data":[{"b64_json":"x"},]})",
        R"({"data":[{"b64_json":"unterminated}])",
        R"({"data":[{"b64_json":"bad \x escape"}]})",
        R"({"error":{"message":"lone \udc00 surrogate"}})",
        R"({"error":{"message":"half \ud800 pair"}})",
        "{\"error\":{\"message\":\"ctrl \x01 char\"}}",
        "{\"error\":{\"message\":\"bad utf8 \xC0\xAF\"}}",
        "{\"error\":{\"message\":\"surrogate utf8 \xED\xA0\x80\"}}",
        "{\"error\":{\"message\":\"cut utf8 \xE4\xB8\"}}",
        R"({"n":01})",
        R"({"n":1.})",
        R"({"n":-})",
        R"({"n":.5})",
        R"({"n":1e+})",
        R"({"t":tru})",
        R"({'data':1})",
        R"({"data":[{"b64_json":"x"}]/* c */})",
        R"({"a":[[[[[[[[[[{"b":[{}]}]]]]]]]]]],"data":[{"url":"deep"}]})",
        std::string(100000, '[') + std::string(100000, ']'),
        "{\"data\":[{\"b64_json\":\"" + big + "\"}]}",
    };
    for (const auto& body : bodies) {
        // A new object for each body, so that no field can be left over from the row before.
        RelayAnswerFields got;
        bool ok = readRelayAnswer(body, got);
        // With exceptions switched off, invalid input gives a discarded value that can be tested
        // instead of a throw.
        json j = json::parse(body, nullptr, false);
        bool valid = !j.is_discarded();
        // Shortened because some bodies run to megabytes and the name is printed with each
        // failure.
        std::string name = body.substr(0, 80);
        ASSERT_EQ(ok, valid) << name;
        // Invalid text, and valid JSON that is not an object, must leave the fields empty.
        if (!valid || !j.is_object()) j = json::object();
        std::string wantImage, wantURL, wantMsg;
        bool wantHas = false;
        // Only the first element of data counts, so [[1],{"b64_json":"x"}] gives nothing even
        // though its second element has an image.
        if (auto d = j.find("data"); d != j.end() && d->is_array() && !d->empty() && (*d)[0].is_object()) {
            const json& f = (*d)[0];
            if (auto b = f.find("b64_json"); b != f.end() && b->is_string()) {
                // Set for a string of any length: an empty b64_json gives hasImage with the bare
                // prefix as image. A number, as in "b64_json":5, does not set it, and the url
                // beside it is still read.
                wantHas = true;
                wantImage = "data:image/png;base64," + b->get<std::string>();
            }
            if (auto u = f.find("url"); u != f.end() && u->is_string()) wantURL = *u;
        }
        if (auto e = j.find("error"); e != j.end() && e->is_object())
            if (auto m = e->find("message"); m != e->end() && m->is_string()) wantMsg = *m;
        EXPECT_EQ(got.hasImage, wantHas) << name;
        // As with the images above, a mismatch should not print megabytes of text.
        EXPECT_TRUE(got.image == wantImage) << name;
        EXPECT_EQ(got.url, wantURL) << name;
        EXPECT_EQ(got.message, wantMsg) << name;
    }
}
