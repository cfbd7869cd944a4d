#include "keywords/keyword_capture.h"

#include "common/embedded.h"
#include "common/json.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace nimbra {

fs::path captureFilePath() { return platform::dataDir() / "keyword_capture.json"; }

std::string captureHookJS() { return embedded::resourceText("capture_hook.js"); }
std::string captureReadJS() { return embedded::resourceText("capture_read.js"); }

Status installCaptureHook(BrowserSession& s) {
    if (!s.tab) return Error("DevTools 会话已结束");
    return s.tab->addScriptOnNewDocument(captureHookJS(), browserTimings().command);
}

Status StartKeywordCapture(ManagedBrowser& browser) {
    NIMBRA_TRY(s, prepareShopeeUpload(browser));
    if (auto st = installCaptureHook(*s); !st) return wrap("安装持久抓包拦截器失败", st.error());
    return okStatus();
}

Result<std::string> DumpKeywordCapture(ManagedBrowser& browser) {
    auto s = liveBrowserSession(browser);
    if (!s) return Error("浏览器未就绪，请先点「开始抓取关键词接口」");
    auto v = evaluateAsync(*s, captureReadJS(), browserTimings().command);
    if (!v) return wrap("读取抓包结果失败", v.error());
    auto text = jsonText(*v);
    if (text.empty()) text = "[]";
    auto path = captureFilePath();
    if (auto st = makePrivateDirs(path.parent_path()); !st) return wrap("写入抓包文件失败", st.error());
    if (auto st = writeFileAtomic(path, text); !st) return wrap("写入抓包文件失败", st.error());
    return text;
}

}  // namespace nimbra
