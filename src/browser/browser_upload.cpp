/*
 * Uploads images through the seller's own browser tab by running a script in it and reading back
 * its JSON answer. An upload first gets a session, then checks the tab's origin, composes the
 * script from embedded templates, evaluates it and decodes the answer into image addresses or
 * errors. The batch functions return their results in the order of their inputs. There, failing to
 * get a session fails the whole call, while a failed upload is recorded in the entry of its image.
 */
#include "browser/browser_upload.h"

#include "common/embedded.h"
#include "common/json_read.h"
#include "common/strings.h"
#include "store/config.h"
#include "store/persist.h"
#include "browser/shopee.h"

namespace nimbra {

// The kind goes out only beside an error, so a successful result has no "kind" key.
void to_json(json& j, const UploadResult& r) {
    j = json{{"url", r.URL}, {"error", r.Error}};
    if (!r.Error.empty()) j["kind"] = kindName(r.Kind);
}
// A field that is missing or of the wrong type falls back to its default instead of throwing. A
// success therefore reads back with kind internal, which means nothing while the error is empty.
void from_json(const json& j, UploadResult& r) {
    r.URL = j.contains("url") && j["url"].is_string() ? j["url"].get<std::string>() : "";
    r.Error = j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
    r.Kind = j.contains("kind") && j["kind"].is_string() ? kindNamed(j["kind"].get<std::string>()) : ErrorKind::internal;
}

// ------------------------------------------------------------ in-page upload

namespace {

// Gives a quoted literal that can stand in a script. The replace handler matters because dump
// would otherwise throw on invalid UTF-8.
std::string jsonString(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// A session that is still live is used as it is; the full preparation runs only when there is
// none.
Result<std::shared_ptr<BrowserSession>> liveOrPrepared(ManagedBrowser& browser) {
    if (auto s = liveBrowserSession(browser)) return s;
    return prepareShopeeUpload(browser);
}

// Runs the upload over consecutive slices and puts each answer back at its item's index. With 20
// items and size 8 the slices are 0-7, 8-15 and 16-19. The size must not be zero, or the loop
// would not advance.
template <class F>
std::vector<UploadResult> inChunks(const std::vector<std::string>& items, size_t size, F upload) {
    std::vector<UploadResult> out(items.size());
    for (size_t start = 0; start < items.size(); start += size) {
        size_t end = std::min(items.size(), start + size);
        std::vector<std::string> chunk(items.begin() + static_cast<std::ptrdiff_t>(start),
                                       items.begin() + static_cast<std::ptrdiff_t>(end));
        auto res = upload(chunk);
        // Both bounds are needed: the first guards against a short answer, the second keeps a long
        // one out of the next slice's entries.
        for (size_t i = 0; i < res.size() && start + i < end; i++) out[start + i] = std::move(res[i]);
    }
    return out;
}

// Reads one page result; false when a field has the wrong type.
struct PageResult {
    bool ok = false;
    std::string rid;
    std::string error;
};
bool decodePageResult(const json& j, PageResult& r) {
    // A null element counts as readable and leaves the defaults, so the caller sees it as a failed
    // upload and not as a broken answer.
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    auto take = [&](const char* key, auto& out) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return true;
        using T = std::decay_t<decltype(out)>;
        // The type check follows the type of the target field, so the get below cannot throw.
        if constexpr (std::is_same_v<T, bool>) {
            if (!it->is_boolean()) return false;
        } else {
            if (!it->is_string()) return false;
        }
        out = it->template get<T>();
        return true;
    };
    return take("ok", r.ok) && take("rid", r.rid) && take("error", r.error);
}

}  // namespace

namespace {

// The template with each placeholder, found in template order, replaced by
// its text; the texts put in are never searched. The template as it is when
// one is missing.
std::string compose(const std::string& tpl, const std::vector<std::pair<std::string_view, std::string>>& parts) {
    std::string out;
    // Moves only forward through the template, so the parts must be listed in the order their
    // marks appear there. With "X-Y", X replaced by "Y" and Y by "2", the result is "Y-2": the
    // inserted Y is already behind the search.
    size_t at = 0;
    for (auto& [mark, text] : parts) {
        auto pos = tpl.find(mark, at);
        if (pos == std::string::npos) return tpl;
        out.append(tpl, at, pos - at);
        out += text;
        at = pos + mark.size();
    }
    out.append(tpl, at, std::string::npos);
    return out;
}

// What the scripts answer, before anything else, in a page of another origin.
constexpr std::string_view kOffOrigin = "off-origin";
constexpr const char* kOffOriginText = "浏览器标签页已离开虾皮卖家中心，为安全起见未上传；请重新打开卖家中心后重试";

// The tab may have been taken elsewhere (a link, the keyword site, a page
// that redirects): its origin is read over DevTools, which the page cannot
// answer for, right before a script runs. The script checks it again itself.
Status checkTabOrigin(BrowserSession& s, const std::string& origin) {
    auto want = pageOriginOf(origin);
    // This evaluation is bounded by the command time-out, unlike the upload scripts, which run
    // without one.
    auto v = evaluateAsync(s, "location.origin", browserTimings().command);
    if (!v) return wrap("浏览器执行上传失败", v.error());
    std::string have = v->is_string() ? v->get<std::string>() : "";
    // An empty wanted origin must be refused on its own, since it would otherwise equal the empty
    // text kept for an answer that is not a string.
    if (want.empty() || have != want)
        return err("浏览器标签页已离开虾皮卖家中心（当前为 {}），为安全起见未上传；请重新打开卖家中心后重试",
                   shownText(have.empty() ? jsonText(*v) : have, 120));
    return okStatus();
}

}  // namespace

// The uploader goes in as raw code, while the origin and the image go in as JSON literals so that
// their quotes are escaped.
std::string uploadJS(const std::string& dataURL, const std::string& origin) {
    return compose(embedded::resourceText("shopee_upload.js"),
                   {{"__ORIGIN__", jsonString(pageOriginOf(origin))},
                    {"__UPLOADER__", embedded::resourceText("shopee_uploader.js")},
                    {"__DATAURL__", jsonString(dataURL)}});
}

// The images come before the origin here, unlike in the single upload, because the parts must
// follow this template's own order.
std::string uploadBatchJS(const std::vector<std::string>& dataURLs, int conc, const std::string& origin) {
    return compose(embedded::resourceText("shopee_upload_batch.js"),
                   {{"__URLS__", json(dataURLs).dump(-1, ' ', false, json::error_handler_t::replace)},
                    {"__ORIGIN__", jsonString(pageOriginOf(origin))},
                    {"__UPLOADER__", embedded::resourceText("shopee_uploader.js")},
                    {"__CONC__", std::to_string(conc)}});
}

// Returns one entry per image and reports every failure inside the entries, so callers can index
// the result by input position.
std::vector<UploadResult> uploadChunk(BrowserSession& s, const std::string& origin,
                                      const std::vector<std::string>& dataURLs, int conc) {
    std::vector<UploadResult> out(dataURLs.size());
    // Gives all entries the same error and kind; used only before any image has its own result.
    auto failAll = [&](const Error& why) {
        for (auto& e : out) {
            e.Error = why.message;
            e.Kind = why.kind;
        }
        return out;
    };
    if (auto st = checkTabOrigin(s, origin); !st) return failAll(st.error());
    auto v = evaluateAsync(s, uploadBatchJS(dataURLs, conc, origin));
    if (!v) return failAll(wrap("浏览器执行上传失败", v.error()));
    auto text = jsonText(*v);
    // Must be tested before parsing, as this answer is a plain word and not the expected array.
    if (text == kOffOrigin) return failAll(Error(kOffOriginText));
    auto arr = parseAnswer(text);
    std::vector<PageResult> results;
    bool decoded = arr.is_array();
    if (decoded) {
        for (auto& el : arr) {
            PageResult r;
            // One unreadable element rejects the whole answer, and every image of the chunk gets
            // the parse error.
            if (!decodePageResult(el, r)) {
                decoded = false;
                break;
            }
            results.push_back(std::move(r));
        }
    }
    if (!decoded) return failAll(Error("浏览器返回无法解析：" + shownText(text)));
    for (size_t i = 0; i < results.size() && i < out.size(); i++) {
        auto& r = results[i];
        // An ok without an rid is treated as a failure, since the address is built from the rid.
        if (r.ok && !r.rid.empty()) {
            auto url = uploadedImageURL(origin, r.rid);
            if (url)
                out[i].URL = *url;
            else
                out[i].Error = url.errorText(), out[i].Kind = url.error().kind;
        } else {
            out[i].Error = r.error.empty() ? "上传失败" : shownText(r.error);
        }
    }
    return out;
}

Result<std::string> UploadViaBrowser(ManagedBrowser& browser, const std::string& dataURL) {
    NIMBRA_TRY(s, prepareShopeeUpload(browser));
    auto origin = shopeeBaseURL(browser);
    NIMBRA_CHECK(checkTabOrigin(*s, origin));
    auto v = evaluateAsync(*s, uploadJS(dataURL, origin));
    if (!v) return wrap("浏览器执行上传失败", v.error());
    auto text = jsonText(*v);
    if (text == kOffOrigin) return Error(kOffOriginText);
    auto j = parseAnswer(text);
    PageResult r;
    // The status is only checked for its type; its value plays no part in the outcome.
    bool statusOk = !j.is_object() || !j.contains("status") || j["status"].is_null() || j["status"].is_number();
    if (!j.is_object() || !statusOk || !decodePageResult(j, r)) return err("浏览器返回无法解析：{}", shownText(text));
    if (r.ok && !r.rid.empty()) return uploadedImageURL(origin, r.rid);
    // When the page names no error, its whole answer is shown instead.
    return err("上传失败：{}", shownText(r.error.empty() ? text : r.error));
}

Result<std::vector<UploadResult>> UploadViaBrowserBatch(ManagedBrowser& browser, const std::vector<std::string>& dataURLs) {
    // Tested before the session is prepared, so an empty list does not touch the browser.
    if (dataURLs.empty()) return std::vector<UploadResult>{};
    NIMBRA_TRY(s, prepareShopeeUpload(browser));
    auto origin = shopeeBaseURL(browser);
    // Each chunk of up to 8 images is a separate script run with its own origin check, and 3 is
    // passed to the script as its concurrency.
    return inChunks(dataURLs, 8, [&](const std::vector<std::string>& c) { return uploadChunk(*s, origin, c, 3); });
}

// Reuses a live session instead of preparing one on each call, and sends up to 16 images per
// script with a concurrency of 8.
Result<std::vector<UploadResult>> UploadWatermarkedChunk(ManagedBrowser& browser, const std::vector<std::string>& dataURLs) {
    if (dataURLs.empty()) return std::vector<UploadResult>{};
    NIMBRA_TRY(s, liveOrPrepared(browser));
    auto origin = shopeeBaseURL(browser);
    return inChunks(dataURLs, 16, [&](const std::vector<std::string>& c) { return uploadChunk(*s, origin, c, 8); });
}

// Sends all found images in a single script without splitting, so the caller decides the chunk
// size.
Result<std::vector<UploadResult>> ReplaceImagesChunk(ManagedBrowser& browser, const std::vector<std::string>& ids) {
    if (ids.empty()) return std::vector<UploadResult>{};
    NIMBRA_TRY(s, liveOrPrepared(browser));
    std::vector<UploadResult> out(ids.size());
    // Maps each sent image back to its id. If the second of three ids has no image, positions
    // holds 0 and 2, and the second upload result goes to entry 2.
    std::vector<size_t> positions;
    std::vector<std::string> urls;
    for (size_t i = 0; i < ids.size(); i++) {
        auto cover = resultStore(browser.settings).loadGeneratedImage(ids[i]);
        if (!cover) {
            out[i].Error = "未找到该商品生成图";
            continue;
        }
        positions.push_back(i);
        urls.push_back(std::move(*cover));
    }
    if (!urls.empty()) {
        auto res = uploadChunk(*s, shopeeBaseURL(browser), urls, 3);
        // Indexing res by k holds because uploadChunk returns as many entries as it was given
        // images.
        for (size_t k = 0; k < positions.size(); k++) out[positions[k]] = std::move(res[k]);
    }
    return out;
}

Result<std::vector<UploadResult>> ReplaceImagesBatch(ManagedBrowser& browser, const std::vector<std::string>& ids) {
    if (ids.empty()) return std::vector<UploadResult>{};
    // Prepares the session once up front; the chunks below then pick it up while it is live, or
    // prepare a new one if it has ended.
    NIMBRA_TRY(s, prepareShopeeUpload(browser));
    (void)s;
    std::vector<UploadResult> out(ids.size());
    for (size_t start = 0; start < ids.size(); start += 8) {
        size_t end = std::min(ids.size(), start + 8);
        std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                       ids.begin() + static_cast<std::ptrdiff_t>(end));
        auto res = ReplaceImagesChunk(browser, chunk);
        // An error here means that no session could be had, since failed uploads and missing
        // images come back as entries.
        if (!res) return res.error();
        for (size_t i = 0; i < res->size(); i++) out[start + i] = std::move((*res)[i]);
    }
    return out;
}

}  // namespace nimbra
