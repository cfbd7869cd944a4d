#include "common/embedded.h"

namespace nimbra::embedded {

std::string resourceText(std::string_view name) {
    auto f = resourceFile(name);
    return f ? std::string(f->data) : std::string();
}

std::string_view mimeFor(std::string_view name) {
    auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.substr(name.size() - s.size()) == s; };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".json")) return "application/json";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace nimbra::embedded
