/*
 * Sends reference images and a prompt to an image relay as a multipart form and returns the
 * picture as a data URL; a second entry point turns a list of image URLs into data URLs. The
 * generation path picks a relay, downloads the references one by one, hands their bytes to the
 * form builder as shared pieces, posts the form, then reads the answer with a small streaming JSON
 * reader. Large buffers are released as soon as the next stage no longer needs them, so the order
 * of moves and clears matters. The list download runs on several threads that share a byte budget
 * and a result vector under one mutex.
 */
#include "ai/imggen.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <thread>

#include "account/cloud.h"
#include "common/json.h"
#include "common/strings.h"
#include "log/debuglog.h"
#include "common/settings.h"
#include "common/util.h"
#include "net/download.h"

namespace nimbra {

namespace {

using Piece = http::BodyPiece;

bool isHttpURL(std::string_view u) {
    std::string head = toLowerASCII(u.substr(0, 8));
    return hasPrefix(head, "http://") || hasPrefix(head, "https://");
}

// A fetched reference: its form file name and its bytes, shared with the
// request body so they are held exactly once.
struct Ref {
    std::string name;
    Piece data;
};

// Each random byte becomes two hex digits, high half first (0xA7 gives "a7"), so the result is 22
// fixed characters plus 30 digits. That is 52, within the 70 that multipart allows. The form's
// contents are not searched for the boundary; its randomness is what keeps the two from colliding.
std::string newBoundary() {
    unsigned char rnd[15];
    randombytes_buf(rnd, sizeof rnd);
    static const char hex[] = "0123456789abcdef";
    std::string b = "----NimbraFormBoundary";
    for (unsigned char c : rnd) {
        b += hex[c >> 4];
        b += hex[c & 15];
    }
    return b;
}

// Form field and file names here are our own fixed texts; quotes and line
// breaks are escaped the way browsers do all the same.
std::string dispositionName(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

// Collects a multipart/form-data body as a list of pieces. Text fields and part headers gather in
// `head_`, while file bytes become pieces of their own, so they are shared and not copied. Parts
// go out in the order they were added, and `finish` comes last, once, because it moves the pieces
// away.
class MultipartBody {
public:
    explicit MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}
    void field(std::string_view name, std::string_view value) {
        open();
        head_ += "Content-Disposition: form-data; name=\"" + dispositionName(name) + "\"\r\n\r\n";
        head_ += value;
    }
    void file(std::string_view name, std::string_view filename, Piece data) {
        open();
        head_ += "Content-Disposition: form-data; name=\"" + dispositionName(name) + "\"; filename=\"" +
                 dispositionName(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        // The headers gathered so far must become a piece before the file's bytes do, or they
        // would end up after the data they describe.
        flush();
        pieces_.push_back(std::move(data));
    }
    std::vector<Piece> finish() {
        // The closing delimiter has two extra dashes after the boundary; without them a server
        // sees a truncated form.
        head_ += "\r\n--" + boundary_ + "--\r\n";
        flush();
        return std::move(pieces_);
    }
    const std::string& boundary() const { return boundary_; }

private:
    void open() {
        // The line break before a delimiter belongs to the delimiter and not to the part's
        // content, so it is written when the next part opens. The first delimiter has nothing
        // before it and gets none.
        if (started_) head_ += "\r\n";
        started_ = true;
        head_ += "--" + boundary_ + "\r\n";
    }
    void flush() {
        // An empty `head_` adds no piece. The text is moved into the shared string, and the clear
        // below puts `head_` back into a known state for the next part.
        if (!head_.empty()) pieces_.push_back(std::make_shared<const std::string>(std::move(head_)));
        head_.clear();
    }
    std::string boundary_;
    std::string head_;
    std::vector<Piece> pieces_;
    bool started_ = false;
};

constexpr std::string_view kPNGPrefix = "data:image/png;base64,";

using RelayDoc = RelayAnswerFields;

// A strict JSON reader that keeps only data[0].b64_json, data[0].url and
// error.message (the last of duplicate keys wins). The image text, megabytes
// of base64, is copied once straight into the result; nothing else is kept.
// Containers are skipped without recursion, so deep nesting cannot exhaust
// the stack.
class AnswerReader {
public:
    explicit AnswerReader(std::string_view s) : p_(s.data()), e_(s.data() + s.size()) {}

    // False when the text is not one valid JSON value.
    bool read(RelayDoc& d) {
        // Skips a UTF-8 byte order mark, which is not JSON whitespace and would otherwise fail the
        // first value.
        if (e_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
        ws();
        if (at('{')) {
            ++p_;
            bool ok = object([&](std::string_view key) {
                if (key == "data") {
                    // Resetting here makes a repeated "data" replace the earlier one whole: after
                    // {"data":[{"url":"a"}],"data":null} the URL is empty, not "a".
                    d.image.clear();
                    d.hasImage = false;
                    d.url.clear();
                    return data(d);
                }
                if (key == "error") {
                    d.message.clear();
                    return error(d);
                }
                return skipValue();
            });
            if (!ok) return false;
        } else if (!skipValue()) {
            return false;
        }
        ws();
        // Anything but whitespace after the value makes the whole text invalid.
        return p_ == e_;
    }

private:
    bool at(char c) const { return p_ < e_ && *p_ == c; }
    void ws() {
        while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // After '{': members until '}'; `member` reads the value of each key.
    template <class F>
    bool object(F&& member) {
        // Every value method here starts at the first character of its value and leaves `p_` just
        // past the end, so `member` must consume exactly one value. After a comma the loop demands
        // another quoted key, which rejects {"a":1,}.
        ws();
        if (at('}')) {
            ++p_;
            return true;
        }
        std::string key;
        for (;;) {
            ws();
            key.clear();
            if (!at('"') || !string(&key)) return false;
            ws();
            if (!at(':')) return false;
            ++p_;
            ws();
            if (!member(std::string_view(key))) return false;
            ws();
            if (at(',')) {
                ++p_;
                continue;
            }
            if (at('}')) {
                ++p_;
                return true;
            }
            return false;
        }
    }

    // Takes fields from the first array element only. Later elements are skipped but still
    // checked, so a syntax error in them fails the read. A "data" that is not an array is skipped
    // like any unknown value.
    bool data(RelayDoc& d) {
        if (!at('[')) return skipValue();
        ++p_;
        ws();
        if (at(']')) {
            ++p_;
            return true;
        }
        // `object` expects to stand after the brace, so the comma expression steps over it first.
        bool ok = at('{') ? (++p_, object([&](std::string_view key) {
            if (key == "b64_json") {
                d.image.clear();
                d.hasImage = false;
                if (!at('"')) return skipValue();
                // The prefix goes in before the text, and `string` appends to it, so the finished
                // data URL is built in place. `hasImage` is therefore also true for an empty
                // "b64_json", and the caller has to compare the length with the prefix.
                d.image.assign(kPNGPrefix);
                d.hasImage = true;
                return string(&d.image);
            }
            if (key == "url") {
                d.url.clear();
                return at('"') ? string(&d.url) : skipValue();
            }
            return skipValue();
        }))
                          : skipValue();
        if (!ok) return false;
        for (;;) {
            ws();
            if (at(']')) {
                ++p_;
                return true;
            }
            if (!at(',')) return false;
            ++p_;
            if (!skipValue()) return false;
        }
    }

    // An "error" that is a plain string or null leaves the message empty, and the caller then
    // falls back to the raw body.
    bool error(RelayDoc& d) {
        if (!at('{')) return skipValue();
        ++p_;
        return object([&](std::string_view key) {
            if (key != "message") return skipValue();
            d.message.clear();
            return at('"') ? string(&d.message) : skipValue();
        });
    }

    bool key() {
        ws();
        if (!at('"') || !string(nullptr)) return false;
        ws();
        if (!at(':')) return false;
        ++p_;
        return true;
    }

    // Checks and steps over one value of any kind, with `open` holding one byte per unclosed
    // container in place of a call frame. For [1,{"a":2}] it pushes '[', reads 1, sees the comma,
    // pushes '{' and reads the key, reads 2, then pops both containers and returns with `open`
    // empty.
    bool skipValue() {
        std::vector<char> open;  // '{' or '['
        for (;;) {
            ws();
            if (p_ >= e_) return false;
            char c = *p_;
            if (c == '{' || c == '[') {
                ++p_;
                ws();
                char close = c == '{' ? '}' : ']';
                if (at(close)) {
                    ++p_;
                } else {
                    open.push_back(c);
                    // In an object the key and colon have to be consumed here, so that the outer
                    // loop always stands before a value. An empty container never gets this far:
                    // it counts as a value that has already ended.
                    if (c == '{' && !key()) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!string(nullptr)) return false;
            } else if (c == 't') {
                if (!literal("true")) return false;
            } else if (c == 'f') {
                if (!literal("false")) return false;
            } else if (c == 'n') {
                if (!literal("null")) return false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!number()) return false;
            } else {
                return false;
            }
            // A value ended: close finished containers, or move to the next member.
            for (;;) {
                if (open.empty()) return true;
                ws();
                if (p_ >= e_) return false;
                char top = open.back();
                if (*p_ == ',') {
                    ++p_;
                    if (top == '{' && !key()) return false;
                    // Leaves only the inner loop; the outer one then reads the value after the
                    // comma. A closing bracket there starts no value, so [1,] is refused.
                    break;
                }
                if (*p_ == (top == '{' ? '}' : ']')) {
                    ++p_;
                    open.pop_back();
                    continue;
                }
                return false;
            }
        }
    }

    bool literal(std::string_view word) {
        if (size_t(e_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    bool digits() {
        if (p_ >= e_ || *p_ < '0' || *p_ > '9') return false;
        while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return true;
    }

    bool number() {
        if (at('-')) ++p_;
        // A leading zero must stand alone. For 012 this stops after the 0, and the caller rejects
        // the 1 because it expects a comma, a closing bracket or the end.
        if (at('0')) {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        if (at('.')) {
            ++p_;
            if (!digits()) return false;
        }
        if (at('e') || at('E')) {
            ++p_;
            if (at('+') || at('-')) ++p_;
            if (!digits()) return false;
        }
        return true;
    }

    // Returns the value of four hex digits, or -1 when fewer remain or one is not hex. `p_` moves
    // only on success.
    int hex4() {
        if (e_ - p_ < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = p_[i];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        p_ += 4;
        return v;
    }

    // At '"'. Appends the decoded text to `out` when given.
    bool string(std::string* out) {
        ++p_;
        for (;;) {
            // Plain ASCII is gathered as a run and appended in one go, which keeps long base64
            // text cheap. Only quotes, escapes, control characters and non-ASCII bytes end a run.
            // On failure `out` keeps what was appended so far, so callers must discard it.
            const char* run = p_;
            while (p_ < e_) {
                unsigned char c = static_cast<unsigned char>(*p_);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
                ++p_;
            }
            if (out) out->append(run, p_);
            if (p_ >= e_) return false;
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++p_ >= e_) return false;
                char esc = *p_++;
                char32_t cp;
                switch (esc) {
                    case '"': cp = '"'; break;
                    case '\\': cp = '\\'; break;
                    case '/': cp = '/'; break;
                    case 'b': cp = '\b'; break;
                    case 'f': cp = '\f'; break;
                    case 'n': cp = '\n'; break;
                    case 'r': cp = '\r'; break;
                    case 't': cp = '\t'; break;
                    case 'u': {
                        int u = hex4();
                        if (u < 0) return false;
                        // A low surrogate can't come first, and a high one must be followed at
                        // once by an escaped low one; a lone half is no character and has no valid
                        // UTF-8 form.
                        if (u >= 0xDC00 && u <= 0xDFFF) return false;
                        if (u >= 0xD800 && u <= 0xDBFF) {
                            if (e_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                            p_ += 2;
                            int lo = hex4();
                            if (lo < 0xDC00 || lo > 0xDFFF) return false;
                            cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(lo) - 0xDC00);
                        } else {
                            cp = char32_t(u);
                        }
                        break;
                    }
                    default: return false;
                }
                if (out) *out += utf8Encode(cp);
                continue;
            }
            // A multi-byte UTF-8 sequence, checked like any strict JSON reader.
            int n;
            // `n` counts the bytes after the lead byte; `lo` and `hi` limit just the first of
            // them. The narrowed ranges exclude overlong forms (after E0 and F0), surrogates
            // (after ED, so ED A0 80 fails) and values above U+10FFFF (after F4).
            unsigned char lo = 0x80, hi = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) n = 1;
            else if (c == 0xE0) n = 2, lo = 0xA0;
            else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = 2;
            else if (c == 0xED) n = 2, hi = 0x9F;
            else if (c == 0xF0) n = 3, lo = 0x90;
            else if (c >= 0xF1 && c <= 0xF3) n = 3;
            else if (c == 0xF4) n = 3, hi = 0x8F;
            else return false;
            if (e_ - p_ <= n) return false;
            for (int i = 1; i <= n; ++i) {
                unsigned char b = static_cast<unsigned char>(p_[i]);
                if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return false;
            }
            if (out) out->append(p_, n + 1);
            p_ += n + 1;
        }
    }

    const char* p_;
    const char* e_;
};

}  // namespace

// On failure the fields are reset a second time, because the reader may have filled some before it
// met the bad byte. Callers see either a complete reading or empty fields.
bool readRelayAnswer(std::string_view body, RelayAnswerFields& out) {
    out = RelayAnswerFields();
    if (AnswerReader(body).read(out)) return true;
    out = RelayAnswerFields();  // not JSON: an empty document
    return false;
}

// The first relay with a non-blank key is used, with no fallback to the next one if the request
// fails. `refClient` fetches the references; `genClient` sends the request and also fetches the
// result when the relay answers with a URL.
Result<std::string> generateImageWith(const CloudAIConfig& cfg, const std::vector<std::string>& refs,
                                      const std::string& prompt, const http::Client& refClient,
                                      const http::Client& genClient) {
    const CloudRelayConfig* relay = nullptr;
    for (const auto& r : cfg.Relays) {
        if (!isBlank(r.APIKey)) {
            relay = &r;
            break;
        }
    }
    if (!relay) return Error("管理员尚未配置生图中转站 Key");

    std::string base = trimSlashes(trimSpace(relay->BaseURL));
    if (base.empty()) base = trimSlashes(settings::openAIBaseURL());
    const std::string url = base + "/images/edits";

    std::string model = trimSpace(cfg.Model);
    if (model.empty()) model = "gpt-image-2";
    const bool gemini = model.find("gemini") != std::string::npos && model.find("image") != std::string::npos;

    // References one after another, in list order; a failed one keeps its
    // position number so the names can skip.
    std::vector<Ref> fetched;
    size_t total = 0;
    for (size_t i = 0; i < refs.size(); ++i) {
        if (!isHttpURL(refs[i])) continue;
        auto d = download(refs[i], refClient);
        // `total` never exceeds the limit, so the unsigned subtraction can't wrap. Comparing with
        // what is left also avoids overflow in a sum. A reference that is too big is passed over,
        // and a later, smaller one may still fit.
        if (!d.ok() || d->body.size() > kRefsMaxTotalBytes - total) continue;
        total += d->body.size();
        // Names count from 1 by position in `refs`: if the second of three fails, the form holds
        // ref1 and ref3.
        std::string name = fmt::format("ref{}.{}", i + 1, extFromContentType(d->contentType));
        fetched.push_back({std::move(name), std::make_shared<const std::string>(std::move(d->body))});
    }
    if (fetched.empty()) return Error(ErrorKind::network, "参考图全部下载失败，请检查网络或图片 URL");

    MultipartBody form(newBoundary());
    form.field("model", model);
    form.field("prompt", prompt);
    if (gemini) {
        std::string size = trimSpace(cfg.Size);
        // The two model families write sizes differently. This branch turns the pixel default into
        // "1K", and the other one turns "1K", "2K" and "4K" in either case into "1024x1024", so a
        // size saved for one family still works with the other.
        if (size.empty() || size == "1024x1024") size = "1K";
        std::string ratio = trimSpace(cfg.Ratio);
        if (ratio.empty()) ratio = "1:1";
        form.field("image_size", size);
        form.field("ratio", ratio);
        form.field("response_format", "b64_json");
    } else {
        std::string size = trimSpace(cfg.Size);
        if (size.empty()) size = "1024x1024";
        // The uppercase copy serves the comparison alone; any other size is sent as it was
        // configured, apart from trimming.
        std::string up = size;
        for (auto& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (up == "1K" || up == "2K" || up == "4K") size = "1024x1024";
        std::string quality = trimSpace(cfg.Quality);
        if (quality.empty()) quality = "auto";
        form.field("size", size);
        form.field("quality", quality);
    }
    for (auto& r : fetched) form.file("image[]", r.name, r.data);

    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + trimSpace(relay->APIKey)},
                   {"Content-Type", "multipart/form-data; boundary=" + form.boundary()}};
    req.body = form.finish();
    // Without this the downloaded bytes would stay alive through `fetched`, and clearing the
    // request body after the send would free nothing.
    fetched.clear();  // the body holds the only references now

    auto sent = genClient.send(req, kGenResponseMaxBytes);
    req.body.clear();  // release the reference bytes before parsing the answer
    if (!sent.ok()) return sent.error();
    http::Response resp = std::move(sent).value();

    RelayDoc doc;
    // The return value isn't needed: an answer that is not JSON leaves the fields empty, which
    // leads to the "no image" error on success statuses and to the body excerpt on others.
    readRelayAnswer(resp.body, doc);

    if (resp.status >= 200 && resp.status <= 299) {
        // The fields own their text, so the raw body can go before the image is returned or
        // another download starts.
        resp.body = std::string();
        // Inline image data wins over a URL when the answer has both. A length equal to the prefix
        // means the base64 text was empty.
        if (doc.hasImage && doc.image.size() > kPNGPrefix.size()) return std::move(doc.image);
        if (!doc.url.empty()) {
            std::string imageURL = std::move(doc.url);
            doc = RelayDoc();
            if (!isHttpURL(imageURL)) return err("{} 未返回图片", model);
            auto d = download(imageURL, genClient);
            if (!d.ok()) return d.error();
            return dataURL("image/png", d->body);
        }
        return err("{} 未返回图片", model);
    }

    std::string msg = doc.message;
    // With no readable message, the error shows the start of the raw body, for example a gateway's
    // HTML page.
    if (msg.empty()) msg = utf8Excerpt(resp.body, 300);
    return err(http::kindOfAnswer(resp.status, msg), "{} HTTP {}：{}", model, resp.status, msg);
}

Result<std::string> GenerateImage(Cloud& cloud, const std::vector<std::string>& refs, const std::string& prompt) {
    auto cfg = currentAIConfig(cloud);
    if (!cfg.ok()) return cfg.error();
    auto refClient = http::plainClient(kRefTimeout);
    auto genClient = cloud.proxies.genClient(kGenTimeout);
    return generateImageWith(*cfg, refs, prompt, refClient, genClient);
}

// The result has one entry per URL in the same order, and a failed one stays an empty string. The
// call as a whole fails only when no image succeeded, which includes an empty list.
Result<std::vector<std::string>> DownloadImagesAsDataURL(const std::vector<std::string>& urls) {
    auto client = http::plainClient(kProductImageTimeout);
    std::vector<std::string> out(urls.size());
    std::mutex mu;
    size_t okCount = 0, total = 0;
    std::atomic<size_t> next{0};
    // A bounded set of workers: a page may pass hundreds of URLs at once.
    auto worker = [&] {
        // The atomic increment gives each index to exactly one worker, so no URL is fetched twice
        // and a slow one holds up only its own thread.
        for (size_t i; (i = next++) < urls.size();) {
            const std::string& u = urls[i];
            Result<Downloaded> d = isHttpURL(u) ? download(u, client) : Result<Downloaded>(Error(ErrorKind::invalid, "不支持的图片地址"));
            if (!d.ok()) {
                dbgLog("[wm] 下载商品图失败 {}：{}", redactURL(u), d.errorText());
                continue;
            }
            {
                // Check and addition must happen under one lock, or two workers could both claim
                // the same remaining bytes. It also keeps `total` within the limit, so the
                // subtraction can't wrap.
                std::lock_guard<std::mutex> lk(mu);
                if (d->body.size() > kDownloadsMaxTotalBytes - total) {
                    dbgLog("[wm] 下载商品图失败 {}：图片总大小超过 {} MiB", redactURL(u), kDownloadsMaxTotalBytes >> 20);
                    continue;
                }
                total += d->body.size();
            }
            // Encoding runs between the two locked sections, so workers don't wait for each other
            // while they build large strings.
            auto url = dataURL(sniffImageMime(d->body), d->body);
            std::lock_guard<std::mutex> lk(mu);
            out[i] = std::move(url);
            ++okCount;
        }
    };
    std::vector<std::thread> tasks;
    size_t n = std::min<size_t>(urls.size(), kDownloadWorkers);
    tasks.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        try {
            tasks.emplace_back(worker);
        } catch (const std::system_error&) {
            // The exception must not leave the function here: destroying the vector with threads
            // still joinable would end the process.
            break;  // the workers already started take every URL
        }
    }
    // When no thread could be started, the calling thread does all the work itself. For an empty
    // list this returns at once.
    if (tasks.empty()) worker();
    // The workers use local variables by reference, so all of them must finish before `okCount` is
    // read and the function returns.
    for (auto& t : tasks) t.join();
    if (okCount == 0) return Error(ErrorKind::network, "图片全部下载失败，请检查网络或图片 URL");
    return out;
}

}  // namespace nimbra
