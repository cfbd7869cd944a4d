// A keyword-site simulator on 127.0.0.1 for the capture tests and the demo.
//
// Its origin is http://www.zhixia.localhost:PORT (Chromium resolves every
// *.localhost name to loopback).
//   GET  /login            a login form; POST /login sets "zx_session" and goes to /workbench
//   GET  /workbench        the workbench (needs the login, else redirects to /login): inputs,
//                          buttons, a table, and on load a fetch GET /api/v1/user/info, an XHR
//                          POST /api/v1/workbench/overview and a fetch of /static/app-config.json
//   GET  /workbench/search/search?type=5[&name=..]
//                          the hot-search-word page (needs the login): fetches
//                          /api/v1/search/hotwords and renders the rows some time later into an
//                          Element-style table (".el-table__body tbody tr", the word in
//                          ".hot-word-name", two-line cells), with a fixed-column copy
//   GET  /lab              a blank page of the origin without calls of its own
// API endpoints for capture tests:
//   GET  /api/v1/user/info, POST /api/v1/workbench/overview, POST /api/v1/echo
//   GET  /api/v1/big?n=N       N characters of text (multi-byte characters included)
//   GET  /api/v1/binary?n=N    N bytes of binary data
//   GET  /API/V2/UPPER         an API path in capitals
//   GET  /static/app-config.json  not an API call
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::fakes {

class FakeZhixia {
public:
    // One table row; the cells hold two lines where the site shows two.
    struct HotWord {
        std::string word;
        std::string cat, catSub;              // cell 2
        std::string itemCount, itemNote;      // cell 3
        std::string searchIdx, avgSearch;     // cell 7
        bool short_ = false;                  // only the first three cells
    };

    FakeZhixia();
    ~FakeZhixia();
    FakeZhixia(const FakeZhixia&) = delete;
    FakeZhixia& operator=(const FakeZhixia&) = delete;

    int port() const;
    std::string origin() const;  // "http://www.zhixia.localhost:PORT"

    void setHotWords(std::vector<HotWord> rows);
    // Time from the page's load to the rows showing.
    void setTableDelay(std::chrono::milliseconds d);
    // Raw query strings of the hot-word page requests, in order.
    std::vector<std::string> hotWordQueries() const;
    int logins() const;

    static std::vector<HotWord> sampleHotWords();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra::fakes
