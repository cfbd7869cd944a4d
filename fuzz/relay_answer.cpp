// The image relay's answer body, read by a direct reader. Where the body is
// valid JSON the reader must agree with a full JSON parser.
#include "common/json.h"
#include "fuzz_common.h"
#include "ai/imggen.h"

using namespace nimbra;

namespace {
const std::string kPrefix = "data:image/png;base64,";

std::string textAt(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body = fuzz::bytes(data, size);
    RelayAnswerFields f;
    bool ok = readRelayAnswer(body, f);
    if (!ok) FUZZ_CHECK(f.image.empty() && !f.hasImage && f.url.empty() && f.message.empty());

    // Both skip one leading byte-order mark. The JSON library takes a NUL
    // byte for the end of its input.
    if (body.find('\0') != std::string_view::npos) return 0;
    auto j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return 0;
    FUZZ_CHECK(ok);
    RelayAnswerFields want;
    if (j.is_object()) {
        auto d = j.find("data");
        if (d != j.end() && d->is_array() && !d->empty() && (*d)[0].is_object()) {
            const json& first = (*d)[0];
            auto b = first.find("b64_json");
            if (b != first.end() && b->is_string()) {
                want.hasImage = true;
                want.image = kPrefix + b->get<std::string>();
            }
            want.url = textAt(first, "url");
        }
        auto e = j.find("error");
        if (e != j.end() && e->is_object()) want.message = textAt(*e, "message");
    }
    FUZZ_CHECK(f.hasImage == want.hasImage);
    FUZZ_CHECK(f.image == want.image);
    FUZZ_CHECK(f.url == want.url);
    FUZZ_CHECK(f.message == want.message);
    return 0;
}
