// The keyword site (知虾) in the managed browser's tab: its login window, a
// summary of the page shown, and the hot-search-word table read from the
// page. The site's origin is a build-time setting (NIMBRA_ZHIXIA_ORIGIN).
#pragma once
#include <chrono>
#include <string>

#include "browser/browser.h"
#include "common/result.h"

namespace nimbra {

// Waits of the site operations. Tests shorten them.
struct ZhixiaTimings {
    std::chrono::milliseconds settle{2000};  // after opening the workbench
    std::chrono::milliseconds poll{1000};    // between reads of the table
    int polls = 12;
};
ZhixiaTimings& zhixiaTimings();

// The configured origin without trailing "/".
std::string zhixiaOrigin();
std::string zhixiaWorkbenchURL(const std::string& origin);
// "&name=" + the query-escaped text only when the trimmed text is not empty.
std::string zhixiaHotWordsURL(const std::string& origin, const std::string& name);

std::string zhixiaDomJS();
std::string zhixiaHotWordsJS();

// Bound operations.
Status OpenZhixiaLogin(ManagedBrowser& browser);
Result<std::string> DumpZhixiaDOM(ManagedBrowser& browser);
Result<std::string> FetchZhixiaKeywords(ManagedBrowser& browser, const std::string& name);

}  // namespace nimbra
