// Settings fixed at build time; all but the publisher key can be overridden at run time
// through the environment for development, the demo and tests.
#pragma once
#include <string>

namespace nimbra::settings {

std::string cloudBaseURL();         // NIMBRA_CLOUD_URL
std::string sellerOrigin();         // NIMBRA_SELLER_ORIGIN
std::string openAIBaseURL();        // NIMBRA_OPENAI_BASE
std::string zhixiaOrigin();         // NIMBRA_ZHIXIA_ORIGIN
std::string connectivityCheckURL(); // NIMBRA_CONNECTIVITY_URL
std::string shopeeImageOrigin();    // NIMBRA_SHOPEE_IMAGE_ORIGIN; empty: derived from the seller origin
std::string publisherKey();         // never overridable
std::string appVersion();

}  // namespace nimbra::settings
