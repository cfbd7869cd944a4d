// Answers of the cloud service (login, AI configuration, balance) and the
// "session.json" file: the shape check, then each decoder.
#include "account/cloud.h"
#include "platform/files.h"
#include "fuzz_common.h"

using namespace nimbra;

namespace {
// Nesting depth, stopping once past `limit`.
int depthOf(const json& j, int limit) {
    if (limit < 0 || !j.is_structured()) return 0;
    int d = 0;
    for (const auto& v : j) d = std::max(d, depthOf(v, limit - 1));
    return d + 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body = fuzz::bytes(data, size);
    if (!cloudAnswerShapeError(body)) {
        auto j = json::parse(body, nullptr, false);
        if (!j.is_discarded()) {
            FUZZ_CHECK(depthOf(j, 70) <= 64);
            LoginSession s;
            (void)decodeCloud(j, s);
            CloudAIConfig c;
            (void)decodeCloud(j, c);
            BalanceInfo b;
            if (decodeCloud(j, b).ok()) {
                json page = b;  // the page's copy must encode
                (void)page.dump();
            }
        }
    }

    fuzz::home();
    (void)makePrivateDirs(sessionPath().parent_path());
    fuzz::writeFile(sessionPath(), body);
    if (auto s = loadSessionFromDisk()) {
        FUZZ_CHECK(!s->Token.empty());
        json page = *s;
        FUZZ_CHECK(page.value("token", std::string("x")).empty());
    }
    return 0;
}
