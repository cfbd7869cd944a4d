// The upload of images into the seller's media library from inside the
// managed browser's seller-centre tab.
#pragma once
#include <string>
#include <vector>

#include "browser/browser.h"
#include "common/json.h"
#include "common/result.h"

namespace nimbra {

// One result per input image, in input order.
struct UploadResult {
    std::string URL;    // "url": the public URL, empty on failure
    std::string Error;  // "error": the failure text, empty on success
    ErrorKind Kind = ErrorKind::internal;  // "kind": what the failure was (only with a failure)
    bool operator==(const UploadResult&) const = default;
};
void to_json(json& j, const UploadResult& r);
void from_json(const json& j, UploadResult& r);

// ---- in-page upload ----

// `origin` is the configured seller-centre origin: a script run in a page of
// any other origin answers "off-origin" before it reads or sends anything.
std::string uploadJS(const std::string& dataURL, const std::string& origin);
std::string uploadBatchJS(const std::vector<std::string>& dataURLs, int conc, const std::string& origin);
// Never fails as a whole: failures are per entry. The tab must show `origin`;
// only resource ids and URLs on its image host are taken from the script.
std::vector<UploadResult> uploadChunk(BrowserSession& s, const std::string& origin,
                                      const std::vector<std::string>& dataURLs, int conc);

Result<std::string> UploadViaBrowser(ManagedBrowser& browser, const std::string& dataURL);
Result<std::vector<UploadResult>> UploadViaBrowserBatch(ManagedBrowser& browser, const std::vector<std::string>& dataURLs);
Result<std::vector<UploadResult>> ReplaceImagesChunk(ManagedBrowser& browser, const std::vector<std::string>& ids);
Result<std::vector<UploadResult>> ReplaceImagesBatch(ManagedBrowser& browser, const std::vector<std::string>& ids);
Result<std::vector<UploadResult>> UploadWatermarkedChunk(ManagedBrowser& browser, const std::vector<std::string>& dataURLs);

}  // namespace nimbra
