// The direct media-library upload against the seller-centre simulator, direct
// and through the forward proxy, and the JPEG normalisation before it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <png.h>
#include <turbojpeg.h>

#include <regex>
#include <thread>

#include "../support/testutil.h"
#include "app/app.h"
#include "bridge/serve_host.h"
#include "common/strings.h"
#include "store/config.h"
#include "fake_images.h"
#include "fake_seller.h"
#include "forward_proxy.h"
#include "app/operations.h"
#include "net/proxydetect.h"
#include "browser/shopee.h"
#include "sockets.h"

using namespace nimbra;

namespace {

// RGBA: the left half fully transparent, the right half opaque red.
std::string halfTransparentPNG(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * h * 4, 0);
    for (int y = 0; y < h; y++)
        for (int x = w / 2; x < w; x++) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            p[0] = 220, p[1] = 20, p[2] = 20, p[3] = 255;
        }
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) return {};
    out.resize(size);
    return out;
}

// A real grey JPEG of w×h pixels (uniform, so the file stays small).
std::string grayJPEG(int w, int h) {
    std::vector<unsigned char> px(size_t(w) * h, 128);
    tjhandle c = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(c, px.data(), w, 0, h, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 50, 0);
    std::string r(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(c);
    return r;
}

const std::string kGIF = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                                     "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                                     43);

class DirectUpload : public ::testing::Test {
protected:
    void SetUp() override {
        cfg = AppConfig::defaults();
        cfg.ShopeeBase = " " + seller.origin() + "// ";
        cfg.ShopeeCookie = seller.issueToken();
    }
    Result<std::string> upload(const std::string& dataURL) {
        return UploadToShopee(cfg, proxies.shopeeClient(), dataURL);
    }

    test::TempHome home;
    fakes::FakeSeller seller;
    std::string proxySetting;
    ProxyResolver proxies{[this] { return proxySetting; }};
    AppConfig cfg;
};

}  // namespace

TEST_F(DirectUpload, SendsTheCookieHeadersAndAJPEG) {
    cfg.ShopeeMeta = {{"sc-fe-session", "fe-1"}, {"sc-fe-ver", "9.9"}, {"locale", "zh-TW"}, {"af-ac-enc-sz-token", ""}};
    seller.setRequiredHeaders({{"sc-fe-session", "fe-1"}, {"sc-fe-ver", "9.9"}});

    auto png = halfTransparentPNG(64, 32);
    auto url = upload(dataURL("image/png", png));
    ASSERT_TRUE(url.ok()) << url.errorText();
    auto ups = seller.uploads();
    ASSERT_EQ(ups.size(), 1u);
    auto& u = ups[0];
    EXPECT_EQ(*url, normalizeShopeeURL(seller.origin(), u.rid));
    EXPECT_EQ(url->rfind("https://cf.shopee.localhost:", 0), 0u) << *url;

    EXPECT_EQ(u.query, "SPC_CDS=" + cfg.ShopeeCookie + "&SPC_CDS_VER=2&ratio=1");
    EXPECT_EQ(u.headers["cookie"], "SPC_CDS=" + cfg.ShopeeCookie);
    EXPECT_EQ(u.headers["accept"], "application/json, text/plain, */*");
    EXPECT_EQ(u.headers["referer"], seller.origin() + "/");
    EXPECT_EQ(u.headers["locale"], "zh-TW");  // a configured header replaces the fixed one
    EXPECT_EQ(u.headers.count("af-ac-enc-sz-token"), 0u);  // empty values are not sent
    EXPECT_TRUE(std::regex_match(u.headers["upload-session-id"],
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << u.headers["upload-session-id"];
    EXPECT_TRUE(std::regex_match(u.fileName, std::regex("cover-[0-9]{16,}\\.jpg"))) << u.fileName;
    EXPECT_EQ(u.contentType, "application/octet-stream");

    // The transparent half arrives white, not black.
    fakes::Rgb img;
    ASSERT_TRUE(fakes::decodeImage(u.bytes, img));
    ASSERT_EQ(img.w, 64);
    ASSERT_EQ(img.h, 32);
    auto at = [&](int x, int y, int c) { return int(img.px[(size_t(y) * img.w + x) * 3 + c]); };
    EXPECT_GT(at(4, 16, 0), 240);
    EXPECT_GT(at(4, 16, 1), 240);
    EXPECT_GT(at(4, 16, 2), 240);
    EXPECT_GT(at(60, 16, 0), 180);
    EXPECT_LT(at(60, 16, 1), 60);

    // A header the simulator requires and the settings lack: its message.
    seller.setRequiredHeaders({{"sc-listing-sign", "s"}});
    auto refused = upload(dataURL("image/png", png));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.errorText(), "虾皮上传失败（HTTP 403）：missing header sc-listing-sign");
}

TEST_F(DirectUpload, ImagesAndDataURLs) {
    auto jpeg = fakes::encodeJPEG(fakes::productPicture(120, 80, 7), 85);
    auto truncated = jpeg.substr(0, jpeg.size() / 2);
    std::string png = fakes::encodePNG(fakes::productPicture(40, 30, 3));

    struct Case {
        std::string name, dataURL;
        std::string sentBytes;  // empty: a re-encoded JPEG of the given size
        int w = 0, h = 0;
        std::string error;      // the operation's error, when it fails
    } cases[] = {
        {"jpeg re-encoded", dataURL("image/jpeg", jpeg), "", 120, 80},
        {"no comma: the whole text is base64", base64Encode(png), "", 40, 30},
        {"gif as it is", dataURL("image/gif", kGIF), kGIF, 0, 0, "虾皮上传失败（HTTP 400）：not a JPEG"},
        {"webp as it is", dataURL("image/webp", fakes::tinyWebP()), fakes::tinyWebP(), 0, 0,
         "虾皮上传失败（HTTP 400）：not a JPEG"},
        {"cut jpeg as it is", dataURL("image/jpeg", truncated), truncated},
    };
    for (auto& c : cases) {
        seller.reset();
        auto r = upload(c.dataURL);
        if (c.error.empty())
            EXPECT_TRUE(r.ok()) << c.name << ": " << r.errorText();
        else
            EXPECT_EQ(r.ok() ? "" : r.errorText(), c.error) << c.name;
        auto ups = seller.uploads();
        ASSERT_EQ(ups.size(), 1u) << c.name;
        if (!c.sentBytes.empty()) {
            EXPECT_EQ(ups[0].bytes, c.sentBytes) << c.name;
        } else {
            fakes::Rgb img;
            ASSERT_TRUE(fakes::decodeImage(ups[0].bytes, img)) << c.name;
            EXPECT_EQ(img.w, c.w) << c.name;
            EXPECT_EQ(img.h, c.h) << c.name;
            EXPECT_NE(ups[0].bytes, jpeg) << c.name;
        }
    }

    // Refused before anything is sent.
    struct Bad {
        std::string name, dataURL, prefix;
    } bad[] = {
        {"not base64", "data:image/png;base64,@@@@", "生成图 base64 解码失败："},
        {"not an image", dataURL("text/plain", "hello, this is text"), "图片格式无法识别"},
        {"empty", "data:image/png;base64,", "图片格式无法识别"},
        {"40 megapixels", dataURL("image/jpeg", grayJPEG(8000, 5000)), "图片尺寸过大（8000×5000，超过 2500 万像素上限）"},
    };
    seller.reset();
    for (auto& b : bad) {
        auto r = upload(b.dataURL);
        ASSERT_FALSE(r.ok()) << b.name;
        EXPECT_EQ(r.errorText().rfind(b.prefix, 0), 0u) << b.name << ": " << r.errorText();
    }
    EXPECT_EQ(seller.counts().uploads, 0);
}

TEST_F(DirectUpload, Answers) {
    auto image = dataURL("image/png", fakes::encodePNG(fakes::productPicture(16, 16, 1)));
    std::string longText(2000, 'x');
    longText.replace(299, 3, "热");  // a character across the 300-byte cut
    struct Case {
        int status;
        std::string body, want;
        bool ok = false;
    } cases[] = {
        {200, R"({"data":{"resourceId":" /tw-abc "}})", "https://cf.shopee.localhost:" + std::to_string(seller.port()) + "/file/tw-abc", true},
        {200, R"({"data":{"image":"https://cf.example/file/x"}})", "https://cf.example/file/x", true},
        {200, R"({"error":4,"message":"图片过大","data":{"resource_id":"r"}})", "虾皮上传失败（HTTP 200）：图片过大"},
        {200, R"({"code":0,"data":{}})", "虾皮未返回图片编号"},
        {200, "<html>ok</html>", "虾皮未返回图片编号"},
        {502, longText, "虾皮上传失败（HTTP 502）：" + std::string(299, 'x') + "…"},
        {500, R"({"message":"系统繁忙"})", "虾皮上传失败（HTTP 500）：系统繁忙"},
    };
    for (auto& c : cases) {
        seller.setRawAnswer(c.status, c.body);
        auto r = upload(image);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.body << ": " << r.errorText();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r.ok()) << c.body;
            EXPECT_EQ(r.errorText(), c.want);
        }
    }

    // Without a cookie the query holds only the ratio and no cookie goes along.
    seller.reset();
    cfg.ShopeeCookie = "";
    auto r = upload(image);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "虾皮上传失败（HTTP 403）：not logged in");
    auto ups = seller.uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].query, "ratio=1");
    EXPECT_EQ(ups[0].headers.count("cookie"), 0u);

    // A header value that would split the request is refused.
    cfg.ShopeeMeta = {{"sc-fe-ver", "1\r\nX-Evil: 1"}};
    auto split = upload(image);
    ASSERT_FALSE(split.ok());
    EXPECT_EQ(split.errorText(), "请求头 \"sc-fe-ver\" 的值无效");
}

// The proxy setting is read for every request; an unreachable origin is
// reached through the proxy only.
TEST_F(DirectUpload, ThroughTheForwardProxy) {
    fakes::ForwardProxy proxy;
    int closed = fakes::closedPort();
    proxy.mapPort(closed, seller.port());
    cfg.ShopeeBase = "http://seller.shopee.localhost:" + std::to_string(closed);
    auto image = dataURL("image/png", fakes::encodePNG(fakes::productPicture(16, 16, 2)));

    proxySetting = "127.0.0.1:" + std::to_string(proxy.port());
    auto viaProxy = upload(image);
    ASSERT_TRUE(viaProxy.ok()) << viaProxy.errorText();
    EXPECT_EQ(viaProxy->rfind("https://cf.shopee.localhost:" + std::to_string(closed) + "/file/", 0), 0u) << *viaProxy;
    auto entries = proxy.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].method, "POST");
    EXPECT_EQ(entries[0].target.rfind(cfg.ShopeeBase + "/api/v3/general/upload_image/?SPC_CDS=", 0), 0u) << entries[0].target;
    EXPECT_GT(entries[0].bytesUp, 100u);
    EXPECT_EQ(seller.counts().accepted, 1);

    proxySetting = "";
    auto direct = upload(image);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.errorText().rfind("上传虾皮媒体库失败：", 0), 0u) << direct.errorText();
    EXPECT_NE(direct.errorText().find("refused"), std::string::npos) << direct.errorText();
    EXPECT_EQ(direct.errorText().find(cfg.ShopeeCookie), std::string::npos) << "the cookie leaks: " << direct.errorText();
    EXPECT_EQ(proxy.count(), 1u);

    proxySetting = "http://[::1";
    auto unparsable = upload(image);
    ASSERT_FALSE(unparsable.ok());
    EXPECT_EQ(unparsable.errorText().rfind("上传虾皮媒体库失败：", 0), 0u) << unparsable.errorText();
    EXPECT_EQ(seller.counts().uploads, 1);
}

// The bound operation reads the profile's settings at each call.
TEST(DirectUploadBridge, BoundOperation) {
    test::TempHome home;
    fakes::FakeSeller seller;
    App app("default");
    auto c = app.settings.LoadConfig();
    c.ShopeeBase = seller.origin();
    c.ShopeeCookie = seller.issueToken();
    c.Proxy = "";
    ASSERT_TRUE(app.settings.replace(c).ok());
    bridge::Registry reg;
    bindOperations(reg, app);
    auto r = reg.call("UploadToShopee", json::array({dataURL("image/png", fakes::encodePNG(fakes::productPicture(8, 8, 4)))}));
    ASSERT_TRUE(r.ok()) << r.errorText();
    auto ups = seller.uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(*r, normalizeShopeeURL(seller.origin(), ups[0].rid));
    for (auto op : {"ImportKeywordLibrary", "LoadKeywordLibrary", "StartKeywordCapture", "DumpKeywordCapture",
                    "OpenZhixiaLogin", "DumpZhixiaDOM", "FetchZhixiaKeywords"})
        EXPECT_TRUE(reg.has(op)) << op;
}
