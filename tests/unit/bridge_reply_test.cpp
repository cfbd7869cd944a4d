#include <gtest/gtest.h>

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
        SCOPED_TRACE(json(s).dump(-1, ' ', true, json::error_handler_t::replace));
        std::string out = "x";
        appendJsonString(out, s);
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
    ASSERT_TRUE(std::holds_alternative<RawJson>(*raw));
    EXPECT_EQ(bridge::answerText(raw), R"({"result":[1,{"a":"漢"}]})");
    EXPECT_EQ(bridge::answerText(raw, 7), R"({"id":7,"result":[1,{"a":"漢"}]})");
    EXPECT_EQ(bridge::answerText(reg.invoke("MaybeRaw", json::array({true})), 8), R"({"id":8,"error":"失败"})");
    EXPECT_EQ(bridge::answerText(reg.invoke("Value", json::array())), R"({"result":{"k":"vvv"}})");
    EXPECT_EQ(bridge::answerText(reg.invoke("Text", json::array())), R"({"result":"t\"x"})");
    EXPECT_EQ(bridge::answerText(reg.invoke("Nope", json::array())), R"({"error":"unknown operation Nope"})");
}
