// Proxy addresses from the settings, the system (registry form) and Clash:
// normalising, the registry rule and the URL check.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_common.h"
#include "net/http_client.h"
#include "net/proxydetect.h"
#include "platform/platform.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    long enable = fdp.ConsumeIntegralInRange<long>(0, 2);
    std::string text = fdp.ConsumeRemainingBytesAsString();

    auto sys = platform::proxyFromRegistryValues(enable, text);
    if (enable == 0) FUZZ_CHECK(sys.empty());
    auto norm = normalizeProxy(sys.empty() ? text : sys);
    FUZZ_CHECK(normalizeProxy(norm) == norm);

    for (const auto& t : {text, norm}) {
        auto p = http::parseProxyURL(t);
        if (!p.ok()) continue;
        // What is accepted is what libcurl will be handed as a C string.
        FUZZ_CHECK(*p == t && p->find('\0') == std::string::npos);
        FUZZ_CHECK(http::parseProxyURL(*p).ok());
    }
    return 0;
}
