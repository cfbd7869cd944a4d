// What the program takes from outside answers: the image URLs an upload in
// the browser tab may give, page origins, the bounded JSON parse and the
// texts shown to the page.
#include <gtest/gtest.h>

#include "common/json_read.h"
#include "browser/shopee.h"

namespace nimbra {
namespace {

TEST(UploadedImageURL, OnlyResourceIdsAndTheImageHost) {
    const std::string tw = "https://seller.shopee.tw";
    const std::string local = "http://seller.shopee.localhost:8123";
    struct Case {
        std::string origin, rid, want;  // want empty: refused
    } cases[] = {
        {tw, "tw-11134207-7r98o-lsq0z7xm3ef0a9", "https://cf.shopee.tw/file/tw-11134207-7r98o-lsq0z7xm3ef0a9"},
        {tw, "/tw-1", "https://cf.shopee.tw/file/tw-1"},
        {tw, "a_b.c", "https://cf.shopee.tw/file/a_b.c"},
        {local, "tw-1", "https://cf.shopee.localhost:8123/file/tw-1"},
        {tw, "https://cf.shopee.tw/file/x", "https://cf.shopee.tw/file/x"},
        {tw, "https://CF.Shopee.TW/file/x?y=1", "https://CF.Shopee.TW/file/x?y=1"},
        {local, "https://cf.shopee.localhost:8123/file/x", "https://cf.shopee.localhost:8123/file/x"},
        // other hosts, schemes and shapes
        {tw, "https://attacker.example/x.jpg", ""},
        {tw, "http://cf.shopee.tw/file/x", ""},
        {tw, "https://cf.shopee.tw.attacker.example/file/x", ""},
        {tw, "https://cf.shopee.tw@attacker.example/file/x", ""},
        {tw, "https://attacker.example@cf.shopee.tw/file/x", ""},
        {tw, "https://cf.shopee.tw:444/file/x", ""},
        {local, "https://cf.shopee.localhost/file/x", ""},
        {tw, "https://cf.shopee.tw/file/x\"><script>", ""},
        {tw, "https://cf.shopee.tw/file/a b", ""},
        {tw, "HTTPS://attacker.example/x", ""},
        {tw, "//attacker.example/x", ""},
        {tw, "javascript:alert(1)", ""},
        {tw, "../../x", ""},
        {tw, ".hidden", ""},
        {tw, "a/b", ""},
        {tw, "a b", ""},
        {tw, "tw-1\n", ""},
        {tw, "/", ""},
        {tw, std::string(201, 'a'), ""},
        {"", "https://cf.shopee.tw/file/x", ""},  // no image host: no URL is taken
    };
    for (auto& c : cases) {
        auto r = uploadedImageURL(c.origin, c.rid);
        if (c.want.empty()) {
            ASSERT_FALSE(r.ok()) << c.rid << " -> " << *r;
            EXPECT_EQ(r.errorText().rfind("上传返回的图片地址不可信，未采用：", 0), 0u) << r.errorText();
        } else {
            ASSERT_TRUE(r.ok()) << c.rid << ": " << r.errorText();
            EXPECT_EQ(*r, c.want);
        }
    }
    EXPECT_TRUE(isResourceID(std::string(200, 'a')));
}

TEST(PageOrigin, AsLocationOriginWritesIt) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"https://seller.shopee.tw", "https://seller.shopee.tw"},
        {"HTTPS://Seller.Shopee.TW:443/portal?x", "https://seller.shopee.tw"},
        {"http://seller.shopee.localhost:8123/", "http://seller.shopee.localhost:8123"},
        {"http://a.test:80", "http://a.test"},
        {"https://a.test:80", "https://a.test:80"},
        {"http://[::1]:8080/x", "http://[::1]:8080"},
        {"http://user:pw@a.test/", "http://a.test"},
        {"ftp://a.test", ""},
        {"seller.shopee.tw", ""},
        {"https://", ""},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(pageOriginOf(c.url), c.want) << c.url;
}

TEST(AnswerJson, DepthAndCountAreBoundedBeforeParsing) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_EQ(answerShape(nested(64)), AnswerShape::Ok);
    EXPECT_EQ(answerShape(nested(65)), AnswerShape::TooDeep);
    EXPECT_EQ(answerShape(std::string(8u << 20, '[')), AnswerShape::TooDeep);
    EXPECT_EQ(answerShape("\"" + std::string(100, '[') + "\""), AnswerShape::Ok);  // inside a string
    EXPECT_EQ(answerShape(R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])"), AnswerShape::Ok);
    std::string many = "[";
    for (int i = 0; i < 100000; i++) many += "0,";
    many += "0]";
    EXPECT_EQ(answerShape(many), AnswerShape::TooMany);
    EXPECT_TRUE(parseAnswer(many).is_discarded());
    EXPECT_TRUE(parseAnswer(nested(65)).is_discarded());
    EXPECT_TRUE(parseAnswer("{").is_discarded());
    EXPECT_EQ(parseAnswer(R"({"a":[1,{"b":"c"}]})"), json::parse(R"({"a":[1,{"b":"c"}]})"));
    EXPECT_EQ(parseAnswer(nested(64)).size(), 1u);
}

TEST(ShownText, CutOnACharacterWithAnEllipsis) {
    struct Case {
        std::string in, want;
        size_t max = 300;
    } cases[] = {
        {"short", "short"},
        {std::string(300, 'x'), std::string(300, 'x')},
        {std::string(301, 'x'), std::string(300, 'x') + "…"},
        {std::string(299, 'x') + "錯誤", std::string(299, 'x') + "…"},  // byte 300 inside a character
        {std::string(297, 'x') + "錯誤", std::string(297, 'x') + "錯…"},  // ends on the character
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},  // invalid bytes replaced
        {std::string(7u << 20, 'm'), std::string(300, 'm') + "…"},
        {"abcdef", "abc…", 3},
    };
    for (auto& c : cases) EXPECT_EQ(shownText(c.in, c.max), c.want) << c.in.substr(0, 40);
}

}  // namespace
}  // namespace nimbra
