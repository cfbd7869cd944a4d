#include "fake_zhixia.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <set>

#include "common/json.h"
#include "fake_httpserver.h"

namespace nimbra::fakes {

namespace {

std::string cookieValue(const httplib::Request& req, const std::string& name) {
    auto header = req.get_header_value("Cookie");
    size_t pos = 0;
    while (pos < header.size()) {
        auto end = header.find(';', pos);
        auto part = header.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        auto s = part.find_first_not_of(' ');
        if (s != std::string::npos) part = part.substr(s);
        if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return "";
}

const char* kLoginPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>知虾登录</title></head><body>
<form id="f" method="post" action="/login"><input name="phone" placeholder="手机号" value="13800000000">
<input name="password" type="password" placeholder="密码" value="demo"><button id="go">登录</button></form>
</body></html>)";

const char* kWorkbench = R"(<!doctype html><html><head><meta charset="utf-8"><title>知虾工作台</title></head><body>
<h1>工作台</h1>
<div class="search-bar"><input class="el-input__inner" type="text" placeholder="输入关键词，查看虾皮热搜词与搜索指数趋势（支持繁体与简体），数据每日更新，覆盖台湾站全部类目与子类目的热门搜索词">
<input type="checkbox" class="el-checkbox__original"><button class="el-button el-button--primary">搜索</button>
<button class="el-button">导出</button><button class="el-button">这是一个文字非常非常长的按钮它的文字足足超过了三十个字符长度</button>
<button class="el-button"> </button></div>
<table class="summary"><tr><th>今日热搜</th><th>新词</th></tr><tr><td>128</td><td>17</td></tr></table>
<a id="hot" href="/workbench/search/search?type=5">热搜词</a>
<script>
fetch('/api/v1/user/info').then(function (r) { return r.json(); }).then(function (u) {
  document.getElementById('user').textContent = u.data.name;
});
var x = new XMLHttpRequest();
x.open('post', '/api/v1/workbench/overview');
x.setRequestHeader('Content-Type', 'application/json');
x.send(JSON.stringify({ range: '7d' }));
fetch('/static/app-config.json');
</script>
<p>用户：<span id="user"></span></p>
</body></html>)";

const char* kHotWords = R"(<!doctype html><html><head><meta charset="utf-8"><title>热搜词</title></head><body>
<h1 id="q"></h1>
<div class="el-table">
 <div class="el-table__header-wrapper"><table class="el-table__header"><thead><tr>
  <th>热搜词</th><th>类目</th><th>商品数</th><th>点击率</th><th>转化率</th><th>均价</th><th>搜索指数</th></tr></thead></table></div>
 <div class="el-table__body-wrapper"><table class="el-table__body"><tbody id="rows"></tbody></table></div>
 <div class="el-table__fixed"><div class="el-table__fixed-body-wrapper"><table class="el-table__body"><tbody id="fixed"></tbody></table></div></div>
</div>
<script>
var params = new URLSearchParams(location.search);
document.getElementById('q').textContent = params.get('name') || '';
function cell(a, b) {
  var td = document.createElement('td');
  var div = document.createElement('div');
  div.className = 'cell';
  div.appendChild(document.createTextNode(a || ''));
  if (b) { div.appendChild(document.createElement('br')); div.appendChild(document.createTextNode(b)); }
  td.appendChild(div);
  return td;
}
function render(rows) {
  var body = document.getElementById('rows'), fixed = document.getElementById('fixed');
  rows.forEach(function (r) {
    var tr = document.createElement('tr');
    tr.className = 'el-table__row';
    var first = document.createElement('td');
    first.innerHTML = '<div class="cell"><div class="hot-word-name"></div><span class="tag">新</span></div>';
    first.querySelector('.hot-word-name').textContent = r.word;
    tr.appendChild(first);
    tr.appendChild(cell(r.cat, r.catSub));
    tr.appendChild(cell(r.itemCount, r.itemNote));
    if (!r.short) {
      tr.appendChild(cell('3.2%'));
      tr.appendChild(cell('1.1%'));
      tr.appendChild(cell('NT$199'));
      tr.appendChild(cell(r.searchIdx, r.avgSearch));
    }
    body.appendChild(tr);
    // The fixed first column repeats every row.
    var copy = document.createElement('tr');
    var c = first.cloneNode(true);
    copy.appendChild(c);
    for (var i = 1; i < 7; i++) copy.appendChild(cell(''));
    fixed.appendChild(copy);
  });
}
fetch('/api/v1/search/hotwords?' + params.toString()).then(function (r) { return r.json(); }).then(function (j) {
  setTimeout(function () { render(j.rows); }, j.delayMs);
});
</script>
</body></html>)";

}  // namespace

struct FakeZhixia::Impl {
    LoopbackServer server;
    mutable std::mutex mu;
    std::set<std::string> tokens;
    std::vector<HotWord> rows = sampleHotWords();
    std::chrono::milliseconds delay{600};
    std::vector<std::string> queries;
    int logins = 0;

    bool loggedIn(const httplib::Request& req) {
        auto t = cookieValue(req, "zx_session");
        std::lock_guard lk(mu);
        return !t.empty() && tokens.count(t) > 0;
    }
};

std::vector<FakeZhixia::HotWord> FakeZhixia::sampleHotWords() {
    return {
        {"收纳盒", "居家生活", "收纳整理", "12,345", "竞争度 高", "1.2万", "日均 400"},
        {"保温杯 316", "厨房用品", "杯壶", "3,210", "竞争度 中", "8,765", "日均 292"},
        {"熱銷 手機殼", "手机配件", "", "45,678", "", "23,456", "日均 781"},
        {"", "无名", "", "1", "", "1", ""},  // a row without a word
        {"短行词", "类目甲", "子类", "99", "", "", "", true},
        {"宠物 牵引绳", "宠物用品", "出行", "876", "竞争度 低", "612", "日均 20"},
    };
}

FakeZhixia::FakeZhixia() : impl_(std::make_unique<Impl>()) {
    auto* d = impl_.get();
    auto& svr = d->server.http();
    auto html = [](httplib::Response& r, const char* page) { r.set_content(page, "text/html; charset=utf-8"); };
    svr.Get("/login", [html](const httplib::Request&, httplib::Response& r) { html(r, kLoginPage); });
    svr.Post("/login", [d](const httplib::Request&, httplib::Response& r) {
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        auto t = "zx" + std::to_string(rng());
        {
            std::lock_guard lk(d->mu);
            d->tokens.insert(t);
            d->logins++;
        }
        r.set_header("Set-Cookie", "zx_session=" + t + "; Path=/");
        r.set_redirect("/workbench");
    });
    svr.Get("/workbench", [d, html](const httplib::Request& q, httplib::Response& r) {
        if (!d->loggedIn(q)) return r.set_redirect("/login");
        html(r, kWorkbench);
    });
    svr.Get("/workbench/search/search", [d, html](const httplib::Request& q, httplib::Response& r) {
        {
            std::lock_guard lk(d->mu);
            auto p = q.target.find('?');
            d->queries.push_back(p == std::string::npos ? "" : q.target.substr(p + 1));
        }
        if (!d->loggedIn(q)) return r.set_redirect("/login");
        html(r, kHotWords);
    });
    svr.Get("/lab", [html](const httplib::Request&, httplib::Response& r) {
        html(r, "<!doctype html><html><head><meta charset=\"utf-8\"><title>lab</title></head><body>lab</body></html>");
    });

    auto jsonOut = [](httplib::Response& r, const json& j) { r.set_content(j.dump(), "application/json"); };
    svr.Get("/api/v1/user/info", [jsonOut](const httplib::Request&, httplib::Response& r) {
        jsonOut(r, {{"code", 0}, {"data", {{"name", "演示卖家"}, {"plan", "pro"}}}});
    });
    svr.Post("/api/v1/workbench/overview", [jsonOut](const httplib::Request& q, httplib::Response& r) {
        jsonOut(r, {{"code", 0}, {"data", {{"hot", 128}, {"new", 17}, {"got", q.body}}}});
    });
    svr.Post("/api/v1/echo", [jsonOut](const httplib::Request& q, httplib::Response& r) {
        jsonOut(r, {{"bytes", q.body.size()}});
    });
    svr.Get("/api/v1/search/hotwords", [d, jsonOut](const httplib::Request&, httplib::Response& r) {
        json rows = json::array();
        std::chrono::milliseconds delay;
        {
            std::lock_guard lk(d->mu);
            delay = d->delay;
            for (auto& h : d->rows)
                rows.push_back({{"word", h.word}, {"cat", h.cat}, {"catSub", h.catSub}, {"itemCount", h.itemCount},
                                {"itemNote", h.itemNote}, {"searchIdx", h.searchIdx}, {"avgSearch", h.avgSearch},
                                {"short", h.short_}});
        }
        jsonOut(r, {{"rows", rows}, {"delayMs", delay.count()}});
    });
    auto sizeArg = [](const httplib::Request& q) {
        size_t n = q.has_param("n") ? std::stoull(q.get_param_value("n")) : 1000;
        return std::min<size_t>(n, 64u << 20);
    };
    svr.Get("/api/v1/big", [sizeArg](const httplib::Request& q, httplib::Response& r) {
        // Characters, not bytes: "ab热" repeated and cut to n characters.
        size_t n = sizeArg(q);
        std::string s;
        s.reserve(n * 5 / 3 + 3);
        for (size_t i = 0; i < n; i++) s += (i % 3 == 0) ? "a" : (i % 3 == 1) ? "b" : "热";
        r.set_content(s, "text/plain; charset=utf-8");
    });
    svr.Get("/api/v1/binary", [sizeArg](const httplib::Request& q, httplib::Response& r) {
        size_t n = sizeArg(q);
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
        r.set_content(s, "application/octet-stream");
    });
    svr.Get("/API/V2/UPPER", [jsonOut](const httplib::Request&, httplib::Response& r) { jsonOut(r, {{"upper", true}}); });
    svr.Get("/static/app-config.json", [jsonOut](const httplib::Request&, httplib::Response& r) {
        jsonOut(r, {{"static", true}});
    });
    d->server.start();
}

FakeZhixia::~FakeZhixia() { impl_->server.stop(); }

int FakeZhixia::port() const { return impl_->server.port(); }
std::string FakeZhixia::origin() const { return "http://www.zhixia.localhost:" + std::to_string(port()); }

void FakeZhixia::setHotWords(std::vector<HotWord> rows) {
    std::lock_guard lk(impl_->mu);
    impl_->rows = std::move(rows);
}

void FakeZhixia::setTableDelay(std::chrono::milliseconds d) {
    std::lock_guard lk(impl_->mu);
    impl_->delay = d;
}

std::vector<std::string> FakeZhixia::hotWordQueries() const {
    std::lock_guard lk(impl_->mu);
    return impl_->queries;
}

int FakeZhixia::logins() const {
    std::lock_guard lk(impl_->mu);
    return impl_->logins;
}

}  // namespace nimbra::fakes
