// Clash-family configuration files: the proxy port they name.
#include <sstream>

#include "fuzz_common.h"
#include "proxydetect.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in{std::string(fuzz::bytes(data, size))};
    auto port = parseClashPort(in);
    for (char c : port) FUZZ_CHECK(c >= '0' && c <= '9');
    return 0;
}
