// Clash-family configuration files: the proxy port they name. On short
// lines the reader must agree with the regular expression it replaced.
#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "common/strings.h"
#include "fuzz_common.h"
#include "net/proxydetect.h"

using namespace nimbra;

namespace {
std::string byRegex(std::string_view text) {
    static const std::regex line_re(R"re(^(mixed-port|port|socks-port)\s*:\s*"?([0-9]+)"?\s*$)re");
    std::map<std::string, std::string> first;
    for (const auto& line : split(std::string(text), "\n")) {
        std::string t = trimSpace(line);
        if (t.empty() || t[0] == '#') continue;
        std::smatch m;
        if (std::regex_match(t, m, line_re)) first.try_emplace(m[1].str(), m[2].str());
    }
    for (const char* key : {"mixed-port", "port", "socks-port"})
        if (auto it = first.find(key); it != first.end()) return it->second;
    return {};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::bytes(data, size);
    std::istringstream in{std::string(text)};
    auto port = parseClashPort(in);
    for (char c : port) FUZZ_CHECK(c >= '0' && c <= '9');
    // The regex itself recurses per character: only short lines are compared.
    size_t longest = 0, run = 0;
    for (char c : text) {
        run = c == '\n' ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    if (longest < 200) FUZZ_CHECK(port == byRegex(text));
    return 0;
}
