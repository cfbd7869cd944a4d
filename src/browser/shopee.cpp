/*
 * Uploads an image to the seller centre by direct HTTP request and works out the public address of
 * the result. The data URL is decoded and, where possible, re-encoded as JPEG, wrapped in a
 * multipart body and sent with the login cookie and the configured headers. The answer's image id
 * is then turned into a URL on the image host. URL helpers built on parseURLHost() serve these
 * steps and also check addresses and page origins. Text from a failed send or a refused upload has
 * the session's secrets masked before it is returned.
 */
#include "browser/shopee.h"

#include <png.h>
#include <sodium.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "common/json.h"
#include "common/json_read.h"
#include "common/strings.h"
#include "store/config.h"
#include "common/settings.h"
#include "common/util.h"

namespace nimbra {

namespace {
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// An empty text passes, so parseURLHost() accepts a host followed by a colon without a port.
bool allDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
}  // namespace

URLHost parseURLHost(const std::string& url) {
    URLHost r;
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return r;
    // Scheme: a letter, then letters, digits, "+", "-", ".", then ":".
    size_t colon = url.find(':');
    bool hasScheme = colon != std::string::npos && colon > 0;
    if (hasScheme) {
        for (size_t i = 0; i < colon; i++) {
            char c = url[i];
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (i == 0 ? !letter : !(letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
                hasScheme = false;
                break;
            }
        }
    }
    if (colon == 0) return r;  // ":..." has no scheme
    std::string rest = hasScheme ? url.substr(colon + 1) : url;
    if (!hasPrefix(rest, "//")) {
        r.ok = true;  // no authority: no host
        return r;
    }
    std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) == std::string::npos
                                               ? std::string::npos
                                               : rest.find_first_of("/?#", 2) - 2);
    // The last "@" ends the user part, so an earlier one cannot be taken for the start of the
    // host.
    auto at = authority.rfind('@');
    std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
    for (size_t i = 0; i < host.size(); i++) {
        char c = host[i];
        if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' || c == '`' || c == '{' ||
            c == '|' || c == '}')
            return r;
        if (c == '%' && (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2]))) return r;
    }
    std::string hostname = host;
    if (hasPrefix(host, "[")) {
        auto close = host.find(']');
        if (close == std::string::npos) return r;
        std::string after = host.substr(close + 1);
        if (!after.empty() && (after[0] != ':' || !allDigits(after.substr(1)))) return r;
        hostname = host.substr(1, close - 1);
    } else if (auto c = host.rfind(':'); c != std::string::npos) {
        if (!allDigits(host.substr(c + 1))) return r;
        hostname = host.substr(0, c);
    }
    r.ok = true;
    r.host = host;
    r.hostname = hostname;
    return r;
}

std::string normalizeShopeeURL(const std::string& origin, const std::string& rid) {
    if (hasPrefix(rid, "http://") || hasPrefix(rid, "https://")) return rid;
    std::string id = hasPrefix(rid, "/") ? rid.substr(1) : rid;
    // A stand-in serves its files itself, over its own scheme and port.
    if (auto img = settings::shopeeImageOrigin(); !img.empty()) return trimSlashes(img) + "/file/" + id;
    auto u = parseURLHost(origin);
    if (!u.ok) return id;
    std::string host = hasPrefix(u.host, "seller.") ? u.host.substr(7) : u.host;
    if (host.empty()) return id;
    return "https://cf." + host + "/file/" + id;
}

// Keeps an id to a single plain path segment: no inner slash, query or escape can occur, and the
// ban on a leading dot rules out "." and "..". The limit of 200 applies after one leading slash is
// dropped.
bool isResourceID(std::string_view rid) {
    if (hasPrefix(rid, "/")) rid.remove_prefix(1);
    if (rid.empty() || rid.size() > 200 || rid[0] == '.') return false;
    for (char c : rid)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return true;
}

namespace {

// The image host of the public URL rule ("cf.shopee.tw"), empty when the
// origin gives none.
std::string imageHostOf(const std::string& origin) {
    // The same "seller." to "cf." rule as in normalizeShopeeURL(). The two must change together,
    // or full addresses on the derived image host would be refused.
    auto u = parseURLHost(origin);
    if (!u.ok) return "";
    std::string host = hasPrefix(u.host, "seller.") ? u.host.substr(7) : u.host;
    return host.empty() ? "" : "cf." + host;
}

// Characters a URL written into a workbook cell may hold.
bool plainURLText(std::string_view s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

}  // namespace

// Stricter than normalizeShopeeURL(): a bare text must be a resource id, and a full address must
// be https with exactly the expected host and port. For "cf.shopee.tw", an address on
// "cf.shopee.tw.example" is refused because the whole authority is compared, not a prefix.
Result<std::string> uploadedImageURL(const std::string& origin, const std::string& rid) {
    auto refused = [&] { return err("上传返回的图片地址不可信，未采用：{}", quote(shownText(rid, 120))); };
    if (!hasPrefix(rid, "http://") && !hasPrefix(rid, "https://")) {
        if (!isResourceID(rid)) return refused();
        return normalizeShopeeURL(origin, rid);
    }
    auto want = imageHostOf(origin);
    if (want.empty() || !hasPrefix(rid, "https://") || !plainURLText(rid)) return refused();
    std::string_view rest = std::string_view(rid).substr(8);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos || toLowerASCII(authority) != toLowerASCII(want)) return refused();
    return rid;
}

std::string pageOriginOf(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos) return "";
    auto scheme = toLowerASCII(url.substr(0, colon));
    if (scheme != "http" && scheme != "https") return "";
    auto u = parseURLHost(url);
    if (!u.ok || u.hostname.empty()) return "";
    std::string host = toLowerASCII(u.host);
    // hostname lacks the brackets of an IPv6 host, hence the extra 2: for "[::1]:80" the port text
    // starts at 3 + 2 and is ":80".
    std::string_view port = std::string_view(host).substr(u.hostname.size() + (hasPrefix(u.host, "[") ? 2 : 0));
    if ((scheme == "http" && port == ":80") || (scheme == "https" && port == ":443"))
        host.resize(host.size() - port.size());
    return scheme + "://" + host;
}

// Form-style escaping, byte by byte: "a b&c" becomes "a+b%26c". The bytes must be unsigned, or
// those from 0x80 up would give a negative index into the digits.
std::string queryEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The result has no trailing slash, so callers can append a path that starts with one. A blank
// setting falls back to the default origin.
std::string shopeeOriginOf(const std::string& configured) {
    auto s = trimSlashes(trimSpace(configured));
    if (s.empty()) s = trimSlashes(trimSpace(settings::sellerOrigin()));
    return s;
}

// ------------------------------------------------------------ image to JPEG

namespace {

enum class ImageKind { PNG, JPEG, Other, None };

// Judges by the leading bytes, whatever type the data URL declares. In a WebP file "WEBP" stands
// at offset 8, after "RIFF" and a four-byte size. Input shorter than a signature does not match
// it.
ImageKind imageKind(std::string_view b) {
    auto starts = [&](std::string_view p, size_t at = 0) { return b.size() >= at + p.size() && b.substr(at, p.size()) == p; };
    if (starts("\x89PNG\r\n\x1a\n")) return ImageKind::PNG;
    if (starts("\xFF\xD8\xFF")) return ImageKind::JPEG;
    if (starts("GIF87a") || starts("GIF89a") || (starts("RIFF") && starts("WEBP", 8)) || starts("BM"))
        return ImageKind::Other;
    return ImageKind::None;
}

// The message counts in 万, units of ten thousand, hence the division: a cap of 40000000 would read
// 4000.
Error tooLarge(uint64_t w, uint64_t h) {
    return err("图片尺寸过大（{}×{}，超过 {} 万像素上限）", w, h, kMaxUploadPixels / 10000);
}

// Frees the codec on every way out. It must not be copied, as both copies would destroy the same
// handle.
struct TjHandle {
    tjhandle h;
    explicit TjHandle(tjhandle x) : h(x) {}
    ~TjHandle() {
        if (h) tjDestroy(h);
    }
};

// RGB pixels at quality 90; empty when the encoder fails.
std::string encodeJPEG(const unsigned char* rgb, int w, int h) {
    TjHandle c(tjInitCompress());
    if (!c.h) return {};
    // Starting from null lets the library allocate the output, which therefore has to be released
    // with tjFree(), also after a failure.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(c.h, rgb, w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0) != 0) {
        if (out) tjFree(out);
        return {};
    }
    std::string r(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    return r;
}

// Each re-encoder answers an empty text when the picture does not decode.
Result<std::string> pngToJPEG(const std::string& bytes) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::string();
    // Checked from the header, before the pixel buffer is allocated. The 64-bit product matters:
    // 65536×65536 would wrap to 0 in 32 bits and pass.
    if (uint64_t(img.width) * img.height > kMaxUploadPixels) {
        png_image_free(&img);
        return tooLarge(img.width, img.height);
    }
    // Has to be set before PNG_IMAGE_SIZE, which computes the buffer size from the format.
    img.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(img));
    png_color white{255, 255, 255};  // transparent areas become white, not black
    if (!png_image_finish_read(&img, &white, rgb.data(), 0, nullptr)) {
        png_image_free(&img);
        return std::string();
    }
    return encodeJPEG(rgb.data(), static_cast<int>(img.width), static_cast<int>(img.height));
}

Result<std::string> jpegToJPEG(const std::string& bytes) {
    TjHandle d(tjInitDecompress());
    if (!d.h) return std::string();
    auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    int w = 0, h = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(d.h, src, bytes.size(), &w, &h, &sub, &cs) != 0 || w <= 0 || h <= 0) return std::string();
    if (uint64_t(w) * uint64_t(h) > kMaxUploadPixels) return tooLarge(uint64_t(w), uint64_t(h));
    // Each factor is widened first, so the product is not limited to the range of int.
    std::vector<unsigned char> rgb(size_t(w) * size_t(h) * 3);
    // A warning (a cut file) counts as a failure too: such bytes go as they are.
    if (tjDecompress2(d.h, src, bytes.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0) return std::string();
    return encodeJPEG(rgb.data(), w, h);
}

}  // namespace

// Without a comma the whole text is taken as base64. GIF, WebP and BMP bytes are returned
// untouched, PNG and JPEG are re-encoded. An error from a re-encoder means too many pixels and
// stops the upload, while an empty text means that it could not convert and the original bytes are
// used.
Result<std::string> dataURLToJPEG(const std::string& dataURL) {
    auto comma = dataURL.find(',');
    std::string_view b64 = comma == std::string::npos ? std::string_view(dataURL) : std::string_view(dataURL).substr(comma + 1);
    std::string bytes;
    if (!base64Decode(b64, bytes)) return Error("生成图 base64 解码失败：不是有效的 base64 数据");
    Result<std::string> jpeg = std::string();
    switch (imageKind(bytes)) {
        case ImageKind::None: return Error("图片格式无法识别（不是 PNG/JPEG/GIF/WebP 图片）");
        case ImageKind::Other: return bytes;
        case ImageKind::PNG: jpeg = pngToJPEG(bytes); break;
        case ImageKind::JPEG: jpeg = jpegToJPEG(bytes); break;
    }
    if (!jpeg.ok()) return jpeg.error();
    if (jpeg->empty()) return bytes;  // does not decode: sent as it is
    return jpeg;
}

// ------------------------------------------------------------ direct upload

namespace {

constexpr size_t kUploadAnswerMaxBytes = 8u << 20;

// Accepts only characters of an HTTP token, so a configured name cannot contain a colon, a space
// or a line break.
bool validHeaderName(std::string_view n) {
    if (n.empty()) return false;
    for (unsigned char c : n)
        if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}
// Refusing CR and LF keeps a value from starting another header line. Tabs, bytes from 0x80 up and
// the empty value pass.
bool validHeaderValue(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// The text has two digits per byte: 30 bytes give a boundary of 60 characters, within the 70 that
// multipart allows.
std::string randomHex(size_t bytes) {
    std::vector<unsigned char> b(bytes);
    randombytes_buf(b.data(), b.size());
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX sequences decoded, everything else as it is.
std::string percentDecoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // An incomplete or invalid escape stays as text: "a%3Db" becomes "a=b", but "100%" is
        // unchanged.
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Where a spelling of `secret` that starts at text[at] ends, or 0 when none
// does. Each byte of the secret may stand as it is or as %XX in either case
// (a space also as "+"), so every URL encoding of it is found.
size_t spellingEnd(std::string_view text, size_t at, std::string_view secret) {
    // Holds every position the text may have reached after the bytes matched so far. One byte can
    // match in two ways: a secret "%" against "%25" gives the ends 1 and 3. For "a b" against
    // "a%20b" the ends go 1, 4, 5.
    std::vector<size_t> ends{at}, next;
    for (char b : secret) {
        next.clear();
        for (size_t q : ends) {
            if (q >= text.size()) continue;
            if (text[q] == b || (b == ' ' && text[q] == '+')) next.push_back(q + 1);
            if (text[q] == '%' && q + 2 < text.size() && hexValue(text[q + 1]) >= 0 && hexValue(text[q + 2]) >= 0 &&
                static_cast<char>(hexValue(text[q + 1]) * 16 + hexValue(text[q + 2])) == b)
                next.push_back(q + 3);
        }
        // Sorted so that back() is the longest match; duplicates are dropped to keep the set from
        // growing with each byte.
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        if (next.empty()) return 0;
        ends.swap(next);
    }
    return ends.back();
}

// The text with every spelling of each secret, and of its %-decoded form,
// replaced by "***".
std::string redactSecrets(std::string text, const std::vector<std::string>& secrets) {
    std::vector<std::string> forms;
    for (auto& s : secrets) {
        // An empty secret would match without advancing, and the loop below would never end.
        if (s.empty()) continue;
        forms.push_back(s);
        // For the secret "a%3Db" the raw form finds "a%253Db" and the decoded form finds "a=b".
        if (auto d = percentDecoded(s); d != s && !d.empty()) forms.push_back(std::move(d));
    }
    for (auto& f : forms) {
        std::string out;
        for (size_t i = 0; i < text.size();) {
            if (size_t end = spellingEnd(text, i, f)) {
                out += "***";
                i = end;
            } else {
                out += text[i++];
            }
        }
        text = std::move(out);
    }
    return text;
}

// The secrets of a request: the login cookie, the values of a configured
// Cookie header, and every configured header value long enough to be a token.
std::vector<std::string> sessionSecrets(const AppConfig& cfg) {
    // Parts of a Cookie header shorter than 4 bytes are left out, as masking a value such as "1"
    // would blank out ordinary text. From "a=1; t=abcdef" only "abcdef" is taken, and a header
    // value of 16 or more bytes is also added whole.
    std::vector<std::string> out{cfg.ShopeeCookie};
    for (auto& [name, value] : cfg.ShopeeMeta) {
        if (toLowerASCII(name) == "cookie") {
            for (auto& part : split(value, ";")) {
                auto eq = part.find('=');
                auto v = trimSpace(eq == std::string::npos ? part : part.substr(eq + 1));
                if (v.size() >= 4) out.push_back(v);
            }
        }
        if (trimSpace(value).size() >= 16) out.push_back(value);
    }
    return out;
}

std::string textAt(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Fails before anything is sent if the image or a header is invalid. The cookie travels twice,
// escaped in the query and as stored in the Cookie header; without one the query is just
// "ratio=1".
Result<std::string> UploadToShopee(const AppConfig& cfg, const http::Client& client, const std::string& dataURL) {
    auto origin = shopeeOriginOf(cfg.ShopeeBase);
    NIMBRA_TRY(jpeg, dataURLToJPEG(dataURL));

    const std::string& cookie = cfg.ShopeeCookie;  // used as stored
    std::string query;
    if (!cookie.empty()) query = "SPC_CDS=" + queryEscape(cookie) + "&SPC_CDS_VER=2&";
    query += "ratio=1";
    std::string url = origin + "/api/v3/general/upload_image/?" + query;

    auto boundary = randomHex(30);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    http::Request req;
    req.method = "POST";
    req.url = url;
    // Three pieces, so the image is moved into the body rather than copied between the delimiters.
    // The file name and content type are the same whatever format dataURLToJPEG() returned.
    req.body = {std::make_shared<const std::string>("--" + boundary +
                                                    "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cover-" +
                                                    std::to_string(ns) +
                                                    ".jpg\"\r\nContent-Type: application/octet-stream\r\n\r\n"),
                std::make_shared<const std::string>(std::move(jpeg)),
                std::make_shared<const std::string>("\r\n--" + boundary + "--\r\n")};

    // Later entries replace earlier ones of the same name (any case).
    auto set = [&](const std::string& name, const std::string& value) -> Status {
        if (!validHeaderName(name)) return err("无效的请求头名称：{}", quote(name));
        if (!validHeaderValue(value)) return err("请求头 {} 的值无效", quote(name));
        auto lower = toLowerASCII(name);
        // Names are compared without case, so a configured "cookie" or "referer" replaces the
        // default set before it instead of being sent beside it. That is why the configured
        // headers come last.
        std::erase_if(req.headers, [&](const auto& kv) { return toLowerASCII(kv.first) == lower; });
        req.headers.emplace_back(name, value);
        return okStatus();
    };
    NIMBRA_CHECK(set("Content-Type", "multipart/form-data; boundary=" + boundary));
    NIMBRA_CHECK(set("Accept", "application/json, text/plain, */*"));
    NIMBRA_CHECK(set("Referer", origin + "/"));
    NIMBRA_CHECK(set("Locale", "zh-Hant"));
    NIMBRA_CHECK(set("upload-session-ID", newUUID()));
    if (!cookie.empty()) NIMBRA_CHECK(set("Cookie", "SPC_CDS=" + cookie));
    for (auto& [name, value] : cfg.ShopeeMeta) {
        // An empty configured value leaves the default in place.
        if (value.empty()) continue;
        NIMBRA_CHECK(set(name, value));
        // Every seller-session header is a credential: none follows a
        // redirect to another origin (the cookie never does).
        req.credentialHeaders.push_back(name);
    }

    auto secrets = sessionSecrets(cfg);
    auto redact = [&](std::string text) { return redactSecrets(std::move(text), secrets); };
    auto sent = client.send(req, kUploadAnswerMaxBytes);
    req.body.clear();
    // The error names the URL, whose query carries the login cookie.
    if (!sent.ok()) return err("上传虾皮媒体库失败：{}", redact(sent.errorText()));
    auto& resp = *sent;

    auto doc = parseAnswer(resp.body);
    // Anything but an object is treated as empty, so the lookups below need no further type checks
    // on doc.
    if (!doc.is_object()) doc = json::object();
    json data = doc.contains("data") && doc["data"].is_object() ? doc["data"] : json::object();
    // A missing or non-integer "error" counts as 0. HTTP 200 with "error" 5 is therefore a
    // failure, while an answer with neither error nor data gets past the next check and ends at
    // the missing id.
    int64_t code = doc.contains("error") && doc["error"].is_number_integer() ? doc["error"].get<int64_t>() : 0;
    if (resp.status < 200 || resp.status > 299 || code != 0) {
        auto msg = textAt(doc, "message");
        msg = shownText(msg.empty() ? resp.body : msg);
        return err("虾皮上传失败（HTTP {}）：{}", resp.status, redact(msg));
    }
    std::string rid;
    // The id may stand under any of these keys; the first text that is not empty is taken.
    for (const char* key : {"resource_id", "resourceId", "image"}) {
        rid = textAt(data, key);
        if (!rid.empty()) break;
    }
    rid = trimSpace(rid);
    if (rid.empty()) return Error("虾皮未返回图片编号");
    return normalizeShopeeURL(origin, rid);
}

}  // namespace nimbra
