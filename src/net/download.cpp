#include "net/download.h"

#include "common/strings.h"

namespace nimbra {

Result<Downloaded> download(const std::string& url, const http::Client& client) {
    NIMBRA_TRY(resp, client.get(url, kDownloadMaxBytes));
    if (resp.status < 200 || resp.status > 299) return err(http::kindOfAnswer(resp.status), "HTTP {}", resp.status);
    Downloaded out;
    out.body = std::move(resp.body);
    if (out.body.size() > kDownloadMaxBytes) out.body.resize(kDownloadMaxBytes);
    out.contentType = resp.header("Content-Type");
    return out;
}

std::string extFromContentType(std::string_view contentType) {
    auto t = toLowerASCII(contentType.substr(0, contentType.find(';')));
    if (t.find("png") != std::string::npos) return "png";
    if (t.find("webp") != std::string::npos) return "webp";
    return "jpg";
}

}  // namespace nimbra
