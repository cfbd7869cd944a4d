// The fakes other tests and the demo rely on: the relay must record the
// multipart body faithfully and answer as scripted, the image host must serve
// real images.
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/json.h"
#include "common/strings.h"
#include "fake_imagehost.h"
#include "fake_images.h"
#include "fake_relay.h"

using namespace nimbra;
using namespace nimbra::fakes;

namespace {

// Posts hand-built multipart forms to the fake relay and compares what it recorded and answered,
// then checks the image host directly. This helper sends two text fields and one image as the
// edits endpoint expects them; the image part carries a file name, which sets it apart from the
// text. The relay is given the image host so that it can answer with a link to an image served
// there. Requests, rules and queued answers add up within a test, so later counts depend on the
// earlier posts.
httplib::Result postEdit(const FakeRelay& relay, const std::string& prompt, const std::string& image) {
    httplib::Client c(relay.origin());
    httplib::MultipartFormDataItems items = {
        {"model", "m1", "", ""},
        {"prompt", prompt, "", ""},
        {"image[]", image, "ref1.png", "application/octet-stream"},
    };
    return c.Post("/v1/images/edits", {{"Authorization", "Bearer k"}}, items);
}

}  // namespace

TEST(FakeRelay, RecordsPartsAndAnswersAsScripted) {
    FakeImageHost host;
    FakeRelay relay(&host);
    std::string png = FakeImageHost::generated("prod-7", "png");

    // Default: an image derived from the reference, visibly different.
    auto r = postEdit(relay, "make a cover", png);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto j = json::parse(r->body);
    std::string bytes;
    ASSERT_TRUE(base64Decode(j["data"][0]["b64_json"].get<std::string>(), bytes));
    Rgb in, out;
    ASSERT_TRUE(decodeImage(png, in));
    ASSERT_TRUE(decodeImage(bytes, out));
    EXPECT_EQ(out.w, in.w);
    // Same width but other pixels: the answer was derived from the reference and is not an echo of
    // it.
    EXPECT_NE(out.px, in.px);

    auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].authorization, "Bearer k");
    ASSERT_EQ(reqs[0].parts.size(), 3u);
    EXPECT_EQ(reqs[0].parts[0].name, "model");
    EXPECT_EQ(reqs[0].field("prompt"), "make a cover");
    // Three parts were sent, but only the one with a file name counts as a file.
    ASSERT_EQ(reqs[0].files().size(), 1u);
    EXPECT_EQ(reqs[0].files()[0]->filename, "ref1.png");
    EXPECT_EQ(reqs[0].files()[0]->content, png);

    // Rules match the tag inside the image bytes or the prompt; queue next.
    relay.addRule("prod-7", RelayAnswer::error(403, "blocked by policy"), 1);
    // The rule is good for one use and goes ahead of the queue, so the next three posts get 403,
    // then 502, then the URL.
    relay.push(RelayAnswer::html(502));
    relay.push(RelayAnswer::url());
    r = postEdit(relay, "x", png);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(json::parse(r->body)["error"]["message"], "blocked by policy");
    r = postEdit(relay, "x", png);
    EXPECT_EQ(r->status, 502);
    EXPECT_NE(r->body.find("<html>"), std::string::npos);
    r = postEdit(relay, "x", png);
    std::string u = json::parse(r->body)["data"][0]["url"];
    // rfind with position 0 is a prefix test: the link has to point at the image host given to the
    // relay.
    ASSERT_EQ(u.rfind(host.origin(), 0), 0u);
    httplib::Client hc(host.origin());
    auto img = hc.Get(u.substr(host.origin().size()).c_str());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->get_header_value("Content-Type"), "image/png");

    // Scripting over HTTP, as the browser tests do.
    httplib::Client c(relay.origin());
    // The rules are matched by substring: "odd" is found in "an odd prompt", while "slow one" is
    // not.
    ASSERT_EQ(c.Post("/_fake/rules", R"([{"match":"slow one","delayMs":50},{"match":"odd","kind":"nonjson"}])",
                     "application/json")->status, 200);
    r = postEdit(relay, "an odd prompt", png);
    EXPECT_EQ(r->body, "upstream said: ok");
    auto stats = json::parse(c.Get("/_fake/stats")->body);
    // Five posts so far: the default answer, the rule, the two queued answers and the odd prompt.
    // Calls under /_fake/ are not counted, so index 4 below is the latest post.
    EXPECT_EQ(stats["requests"], 5);
    auto list = json::parse(c.Get("/_fake/requests")->body);
    EXPECT_EQ(list[4]["files"][0][1], "ref1.png");
}

TEST(FakeImageHost, ServesImagesRedirectsAndErrors) {
    FakeImageHost host;
    host.put("/a.webp", tinyWebP(), "image/webp");
    host.redirect("/r", "/gen/shoe.jpg");
    httplib::Client c(host.origin());
    // httplib does not follow redirects by default; without this the first check would see the
    // redirect itself and not the image.
    c.set_follow_location(true);
    auto r = c.Get("/r");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
    // Generated images are the same bytes for the same name and format, which makes an exact
    // comparison possible.
    EXPECT_EQ(r->body, FakeImageHost::generated("shoe", "jpg"));
    Rgb img;
    EXPECT_TRUE(decodeImage(r->body, img));
    // A WebP file starts with "RIFF" and a 4-byte size, so its "WEBP" mark sits at offset 8.
    EXPECT_EQ(c.Get("/a.webp")->body.substr(8, 4), "WEBP");
    EXPECT_EQ(c.Get("/missing.png")->status, 404);
    EXPECT_EQ(c.Get("/status/500")->status, 500);
    // The redirected request is counted under the path first asked for.
    EXPECT_EQ(host.hits("/r"), 1);
}
