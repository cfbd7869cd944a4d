// Capture of a page's API traffic in the managed browser's tab: a hook
// installed for every document of the tab records fetch and XHR calls whose
// URL holds "/api/", and the dump writes them to "keyword_capture.json".
#pragma once
#include <filesystem>
#include <string>

#include "browser/browser.h"
#include "common/result.h"

namespace nimbra {

// "keyword_capture.json" in the data folder (shared by every profile).
std::filesystem::path captureFilePath();

// The hook's page script and the expression that reads its list back.
std::string captureHookJS();
std::string captureReadJS();
// Registers the hook for every new document of the tab and runs it in the
// current one. The error is the DevTools client's.
Status installCaptureHook(BrowserSession& s);

// Bound operations.
// Prepares the logged-in seller-centre session, then installs the hook.
Status StartKeywordCapture(ManagedBrowser& browser);
// Reads the current page's list, writes it to the capture file, answers it.
Result<std::string> DumpKeywordCapture(ManagedBrowser& browser);

}  // namespace nimbra
