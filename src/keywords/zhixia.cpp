#include "keywords/zhixia.h"

#include <thread>

#include "common/embedded.h"
#include "common/strings.h"
#include "keywords/keyword_capture.h"
#include "common/settings.h"
#include "browser/shopee.h"

namespace nimbra {

namespace {

constexpr const char* kNoSession = "浏览器未就绪，请先点「打开知虾登录」";

std::string resourceText(std::string_view name) {
    auto f = embedded::resourceFile(name);
    return f ? std::string(f->data) : std::string();
}

std::string valueText(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

ZhixiaTimings& zhixiaTimings() {
    static ZhixiaTimings t;
    return t;
}

std::string zhixiaOrigin() {
    auto s = trimSpace(settings::zhixiaOrigin());
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string zhixiaWorkbenchURL(const std::string& origin) { return origin + "/workbench"; }

std::string zhixiaHotWordsURL(const std::string& origin, const std::string& name) {
    auto url = origin + "/workbench/search/search?type=5";
    auto n = trimSpace(name);
    if (!n.empty()) url += "&name=" + queryEscape(n);
    return url;
}

std::string zhixiaDomJS() { return resourceText("zhixia_dom.js"); }
std::string zhixiaHotWordsJS() { return resourceText("zhixia_hotwords.js"); }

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
    return valueText(v);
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
        text = valueText(v);
        if (!text.empty() && text != "[]") break;
    }
    return text.empty() ? std::string("[]") : text;
}

}  // namespace nimbra
