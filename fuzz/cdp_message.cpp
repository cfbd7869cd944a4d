// Messages from the browser's DevTools endpoint.
#include "browser/cdp.h"
#include "fuzz_common.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto in = cdp::parseIncoming(fuzz::bytes(data, size));
    switch (in.kind) {
        case cdp::Incoming::Kind::Reply:
            if (!in.failed) (void)in.result.dump(-1, ' ', false, json::error_handler_t::replace);
            break;
        case cdp::Incoming::Kind::Event:
            FUZZ_CHECK(!in.event.method.empty());
            break;
        case cdp::Incoming::Kind::Ignored: break;
    }
    return 0;
}
