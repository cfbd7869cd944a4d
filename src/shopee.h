// Seller-centre helpers shared by the in-page and the direct upload: the
// public image URL rule and origin parsing.
#pragma once
#include <string>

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
// host gives the bare id.
std::string normalizeShopeeURL(const std::string& origin, const std::string& rid);

}  // namespace nimbra
