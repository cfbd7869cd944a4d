// Seller-centre helpers shared by the in-page and the direct upload: the
// public image URL rule and origin parsing; and the direct upload into the
// media library over the program's own Shopee client.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/http_client.h"

namespace nimbra {

// Host of a URL as written (a port included) and without the port. ok is false
// when the text does not parse as a URL; host is empty when it has none.
struct URLHost {
    bool ok = false;
    std::string host;      // "seller.shopee.tw:8443"
    std::string hostname;  // "seller.shopee.tw"
};
URLHost parseURLHost(const std::string& url);

// Public URL of an uploaded image from its resource id:
// "https://cf." + origin host without one leading "seller." + "/file/" + id.
// An id that already is an http(s) URL stands as it is; an origin without a
// host gives the bare id. NIMBRA_SHOPEE_IMAGE_ORIGIN, when set, stands for
// "https://cf." + host (a local stand-in that serves plain http).
std::string normalizeShopeeURL(const std::string& origin, const std::string& rid);

// A resource id as the seller centre hands it out ("tw-11134207-7r98o-..."):
// letters, digits, "-", "_" and "." (not first), at most 200 bytes, after
// at most one leading "/".
bool isResourceID(std::string_view rid);

// The public URL of what an upload in the browser tab answered. The tab runs
// pages the program does not control, so only a resource id or an https URL
// on the image host of the public URL rule is taken; anything else is an
// error naming it.
Result<std::string> uploadedImageURL(const std::string& origin, const std::string& rid);

// The origin of a URL as a page's location.origin writes it: lower-case
// scheme and host, the scheme's default port left out. Empty when it has no
// http(s) scheme or host.
std::string pageOriginOf(const std::string& url);

// Form encoding of a query value: space as "+", unreserved bytes as they
// are, everything else %XX.
std::string queryEscape(std::string_view s);

// The configured seller-centre origin: trimmed, without trailing "/", the
// default origin when nothing is left.
std::string shopeeOriginOf(const std::string& configured);

// ---- direct upload ----

struct AppConfig;

// Images above this many pixels are refused before they are decoded, so a
// huge picture cannot take the memory of the program.
constexpr uint64_t kMaxUploadPixels = 25'000'000;

// The image bytes of a data URL (the text after its first comma, or all of
// it) as JPEG: PNG (transparency flattened on white) and JPEG are re-encoded
// at quality 90; other images (GIF, WebP, BMP, or a picture that does not
// decode) are passed on unchanged. Bytes that are no image at all and
// pictures above kMaxUploadPixels are refused.
Result<std::string> dataURLToJPEG(const std::string& dataURL);

// Posts the image to the media library with the configured cookie and
// headers and answers its public URL. `client` is the Shopee client.
Result<std::string> UploadToShopee(const AppConfig& cfg, const http::Client& client, const std::string& dataURL);

}  // namespace nimbra
