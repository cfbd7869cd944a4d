#include "keywords/zhixia.h"

#include <thread>

#include "common/embedded.h"
#include "common/json.h"
#include "common/strings.h"
#include "keywords/keyword_capture.h"
#include "common/settings.h"
#include "browser/shopee.h"

namespace nimbra {

namespace {

constexpr const char* kNoSession = "浏览器未就绪，请先点「打开知虾登录」";

}  // namespace

ZhixiaTimings& zhixiaTimings() {
    static ZhixiaTimings t;
    return t;
}

std::string zhixiaOrigin() {
    return trimSlashes(trimSpace(settings::zhixiaOrigin()));
}

std::string zhixiaWorkbenchURL(const std::string& origin) { return origin + "/workbench"; }

std::string zhixiaHotWordsURL(const std::string& origin, const std::string& name) {
    auto url = origin + "/workbench/search/search?type=5";
    auto n = trimSpace(name);
    if (!n.empty()) url += "&name=" + queryEscape(n);
    return url;
}

std::string zhixiaDomJS() { return embedded::resourceText("zhixia_dom.js"); }
std::string zhixiaHotWordsJS() { return embedded::resourceText("zhixia_hotwords.js"); }

Status OpenZhixiaLogin(ManagedBrowser& browser) {
    NIMBRA_TRY(s, ensureShopeeBrowser(browser));
    if (auto st = installCaptureHook(*s); !st) return wrap("安装抓包拦截器失败", st.error());
    if (auto st = s->tab->navigate(zhixiaWorkbenchURL(zhixiaOrigin()), browserTimings().navigate); !st)
        return wrap("打开知虾失败", st.error());
    std::this_thread::sleep_for(zhixiaTimings().settle);
    return s->tab->bringToFront(browserTimings().command);
}

Result<std::string> DumpZhixiaDOM(ManagedBrowser& browser) {
    auto s = liveBrowserSession(browser);
    if (!s) return Error(kNoSession);
    NIMBRA_TRY(v, evaluateAsync(*s, zhixiaDomJS(), browserTimings().command));
    return jsonText(v);
}

Result<std::string> FetchZhixiaKeywords(ManagedBrowser& browser, const std::string& name) {
    auto s = liveBrowserSession(browser);
    if (!s) return Error(kNoSession);
    if (auto st = s->tab->navigate(zhixiaHotWordsURL(zhixiaOrigin(), name), browserTimings().navigate); !st)
        return wrap("打开热搜词页失败", st.error());
    auto& t = zhixiaTimings();
    std::string text;
    for (int i = 0; i < t.polls; i++) {
        std::this_thread::sleep_for(t.poll);
        NIMBRA_TRY(v, evaluateAsync(*s, zhixiaHotWordsJS(), browserTimings().command));
        text = jsonText(v);
        if (!text.empty() && text != "[]") break;
    }
    return text.empty() ? std::string("[]") : text;
}

}  // namespace nimbra
