/*
 * Checks how operation results become reply text for a host, and how large replies are held and
 * compressed. Handlers bound in a registry are reached two ways: call gives C++ callers a parsed
 * value, while invoke keeps the handler's own form, which answerText wraps into a result or error
 * object. Parked bodies are handed out by id under a byte budget and a lifetime. Gzip is kept just
 * for text that shrinks enough.
 */
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sodium.h>

#include <thread>

#include "bridge/core.h"
#include "bridge/registry.h"
#include "common/json.h"

using namespace nimbra;

TEST(BridgeReply, StringsEncodeAsJsonDumps) {
    const std::string cases[] = {"",
                                 "plain text",
                                 "quote \" and back\\slash / slash",
                                 std::string("\x01\x1f\b\f\n\r\t\0end", 13),
                                 "漢字 😀 \x7f",
                                 "bad \xff byte",
                                 "cut \xE6\xBC",
                                 "overlong \xC0\x80 and \xE0\x80\x80",
                                 "surrogate \xED\xA0\x80",
                                 "beyond \xF4\x90\x80\x80"};
    for (auto& s : cases) {
        // The trace escapes non-ASCII so that a failing case with control or broken bytes stays
        // readable; replace is needed because the default handler throws on invalid UTF-8.
        SCOPED_TRACE(json(s).dump(-1, ' ', true, json::error_handler_t::replace));
        std::string out = "x";
        appendJsonString(out, s);
        // With ASCII escaping off, 漢 stays as UTF-8, while an invalid byte such as ff turns into
        // U+FFFD.
        EXPECT_EQ(out, "x" + json(s).dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

TEST(BridgeReply, EncodedRepliesPassUnparsed) {
    bridge::Registry reg;
    reg.bind<>("Raw", [] { return RawJson{R"([1,{"a":"漢"}])"}; });
    reg.bind<bool>("MaybeRaw", [](bool fail) -> Result<RawJson> {
        if (fail) return Error("失败");
        return RawJson{"null"};
    });
    reg.bind<>("Value", [] { return json{{"k", std::string(3, 'v')}}; });
    reg.bind<>("Text", [] { return std::string("t\"x"); });

    // In-process callers get values, encoded or not.
    EXPECT_EQ(*reg.call("Raw", json::array()), json::parse(R"([1,{"a":"漢"}])"));
    EXPECT_TRUE(reg.call("MaybeRaw", json::array({false}))->is_null());
    EXPECT_EQ(reg.call("MaybeRaw", json::array({true})).errorText(), "失败");

    // Hosts get the text as the operation wrote it.
    auto raw = reg.invoke("Raw", json::array());
    ASSERT_TRUE(raw.ok());
    // The variant still holds the encoded form here, so answerText can paste it in without a parse
    // and a second dump.
    ASSERT_TRUE(std::holds_alternative<RawJson>(*raw));
    EXPECT_EQ(bridge::answerText(raw), R"({"result":[1,{"a":"漢"}]})");
    // The id is written first, and left out altogether when none is passed, as in the check above.
    EXPECT_EQ(bridge::answerText(raw, 7), R"({"id":7,"result":[1,{"a":"漢"}]})");
    // An Error made from text alone reports kind internal; the unknown operation below reports
    // invalid.
    EXPECT_EQ(bridge::answerText(reg.invoke("MaybeRaw", json::array({true})), 8), R"({"id":8,"error":{"message":"失败","kind":"internal"}})");
    EXPECT_EQ(bridge::answerText(reg.invoke("Value", json::array())), R"({"result":{"k":"vvv"}})");
    EXPECT_EQ(bridge::answerText(reg.invoke("Text", json::array())), R"({"result":"t\"x"})");
    EXPECT_EQ(bridge::answerText(reg.invoke("Nope", json::array())), R"({"error":{"message":"unknown operation Nope","kind":"invalid"}})");
}

// A parked result goes to one fetch only; unknown, taken and expired ids get
// nothing, and past the byte cap nothing more is parked.
TEST(BridgeParked, OnceWithinTimeAndCap) {
    bridge::ParkedReplies parked(1000, std::chrono::minutes(2));
    bridge::ParkedReplies::Body a{std::string(600, 'a'), true};
    auto idA = parked.park(std::move(a));
    ASSERT_TRUE(idA);
    EXPECT_EQ(idA->size(), 48u);
    bridge::ParkedReplies::Body b{std::string(500, 'b')};
    // 600 bytes held plus 500 would make 1100, past the cap of 1000. std::move is only a cast, so
    // b stays whole when park declines it, and it can be offered again further down.
    EXPECT_FALSE(parked.park(std::move(b))) << "over the cap";
    EXPECT_EQ(b.data.size(), 500u) << "a refused body stays with the caller";
    EXPECT_EQ(parked.bytes(), 600u);

    EXPECT_FALSE(parked.take(std::string(48, '0')));
    EXPECT_FALSE(parked.take(""));
    auto got = parked.take(*idA);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, std::string(600, 'a'));
    EXPECT_TRUE(got->gzip);
    EXPECT_FALSE(parked.take(*idA)) << "fetched twice";
    EXPECT_EQ(parked.bytes(), 0u);
    EXPECT_TRUE(parked.park(std::move(b))) << "room again once taken";

    bridge::ParkedReplies brief(1000, std::chrono::milliseconds(1));
    auto idC = brief.park({std::string(10, 'c')});
    ASSERT_TRUE(idC);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(brief.take(*idC)) << "expired";
    // Taking an expired id returns nothing but still gives its bytes back.
    EXPECT_EQ(brief.bytes(), 0u);

    // Freed without another park or take (a page that went away).
    ASSERT_TRUE(brief.park({std::string(10, 'd')}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Passing time alone frees nothing: the 10 bytes count until something sweeps them.
    EXPECT_EQ(brief.bytes(), 10u);
    brief.dropExpired();
    EXPECT_EQ(brief.bytes(), 0u);
}

// Compressed only when that pays: gzip that inflates back to the text, or
// nothing for data that hardly shrinks (random bytes in base64).
TEST(BridgeParked, GzipOnlyWhenWorthIt) {
    std::string list = "[\n";
    for (int i = 0; i < 5000; i++) list += R"({"id":")" + std::to_string(i) + R"(","name":"商品 晴岚"},)" "\n";
    list += "{}\n]";
    // Random bytes do not compress, and base64 carries 6 bits in an 8-bit character, so gzip gets
    // to about 75 percent, above the 70 percent limit checked below.
    std::string raw(3u << 20, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string b64(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.pop_back();
    struct Case {
        const char* what;
        std::string text;
        bool gzip;
    } cases[] = {
        {"product list", list, true},
        {"random data URL (sampled)", "\"data:image/jpeg;base64," + b64 + "\"", false},
        {"random data URL, short", "\"" + b64.substr(0, 300000) + "\"", false},
        {"one letter", std::string(3u << 20, 'A'), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto z = bridge::gzipIfWorthIt(c.text);
        ASSERT_EQ(z.has_value(), c.gzip);
        if (!z) continue;
        EXPECT_LE(z->size(), c.text.size() * 7 / 10);
        // 18 bytes is the least a gzip member needs for its 10-byte header and 8-byte trailer.
        ASSERT_GE(z->size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
        std::string back(c.text.size(), '\0');
        auto* d = libdeflate_alloc_decompressor();
        size_t n = 0;
        auto rc = libdeflate_gzip_decompress(d, z->data(), z->size(), back.data(), back.size(), &n);
        // Freed before the result is asserted, because a failing ASSERT returns from the test at
        // once.
        libdeflate_free_decompressor(d);
        ASSERT_EQ(rc, LIBDEFLATE_SUCCESS);
        back.resize(n);
        // A plain bool keeps megabytes of text out of a failure message.
        EXPECT_TRUE(back == c.text);
    }
}
