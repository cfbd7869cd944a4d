#include "fake_relay.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "common/strings.h"
#include "fake_httpserver.h"
#include "fake_imagehost.h"
#include "fake_images.h"

namespace nimbra::fakes {

std::vector<std::pair<std::string, std::string>> RelayRequest::fields() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& p : parts)
        if (p.filename.empty()) out.emplace_back(p.name, p.content);
    return out;
}

std::string RelayRequest::field(const std::string& name) const {
    for (auto& p : parts)
        if (p.filename.empty() && p.name == name) return p.content;
    return {};
}

bool RelayRequest::hasField(const std::string& name) const {
    for (auto& p : parts)
        if (p.name == name) return true;
    return false;
}

std::vector<const RelayPart*> RelayRequest::files() const {
    std::vector<const RelayPart*> out;
    for (auto& p : parts)
        if (!p.filename.empty()) out.push_back(&p);
    return out;
}

namespace {

struct Rule {
    std::string match;
    RelayAnswer answer;
    int times = -1;
};

RelayAnswer answerFromJson(const json& j) {
    RelayAnswer a;
    std::string kind = j.value("kind", "");
    int status = j.value("status", 0);
    if (kind.empty()) kind = status >= 300 ? "error" : "b64";
    if (kind == "url") a.kind = RelayAnswer::Kind::Url;
    else if (kind == "error") a.kind = RelayAnswer::Kind::Error;
    else if (kind == "html") a.kind = RelayAnswer::Kind::Html;
    else if (kind == "empty") a.kind = RelayAnswer::Kind::Empty;
    else if (kind == "nonjson") a.kind = RelayAnswer::Kind::NonJson;
    else if (kind == "raw") a.kind = RelayAnswer::Kind::Raw;
    else a.kind = RelayAnswer::Kind::B64;
    a.status = status ? status : (a.kind == RelayAnswer::Kind::Error ? 400 : a.kind == RelayAnswer::Kind::Html ? 502 : 200);
    a.message = j.value("message", "");
    a.delayMs = std::min(j.value("delayMs", 0), 120000);
    a.imageURL = j.value("url", "");
    a.body = j.value("body", "");
    a.contentType = j.value("contentType", "text/plain");
    return a;
}

}  // namespace

struct FakeRelay::Impl {
    LoopbackServer srv;
    FakeImageHost* host = nullptr;
    mutable std::mutex mu;
    std::vector<Rule> rules;
    std::deque<RelayAnswer> queue;
    RelayAnswer def = RelayAnswer::b64();
    std::string fixedB64;  // base64 of setResultBytes
    std::string fixedBytes;
    bool keepBytes = true;
    std::vector<RelayRequest> records;
    std::map<std::string, std::string> served;  // own /_fake/img/<n>
    std::atomic<int> inFlight{0}, maxInFlight{0};
    std::atomic<uint32_t> seq{0};

    RelayAnswer choose(const RelayRequest& r, const std::vector<std::string>& contents) {
        std::lock_guard<std::mutex> lk(mu);
        for (auto it = rules.begin(); it != rules.end(); ++it) {
            bool hit = false;
            for (auto& c : contents)
                if (c.find(it->match) != std::string::npos) {
                    hit = true;
                    break;
                }
            if (!hit && r.field("prompt").find(it->match) != std::string::npos) hit = true;
            if (!hit) continue;
            RelayAnswer a = it->answer;
            if (it->times > 0 && --it->times == 0) rules.erase(it);
            return a;
        }
        if (!queue.empty()) {
            RelayAnswer a = queue.front();
            queue.pop_front();
            return a;
        }
        return def;
    }

    void handleEdit(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        int now = ++inFlight;
        int prev = maxInFlight.load();
        while (now > prev && !maxInFlight.compare_exchange_weak(prev, now)) {
        }
        RelayRequest rec;
        rec.path = req.path;
        rec.authorization = req.get_header_value("Authorization");
        rec.contentType = req.get_header_value("Content-Type");
        std::vector<std::string> contents;  // every part's bytes, for matching and deriving
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& f) {
                    rec.parts.push_back({f.name, f.filename, f.content_type, "", 0});
                    contents.emplace_back();
                    return true;
                },
                [&](const char* data, size_t n) {
                    contents.back().append(data, n);
                    return true;
                });
        } else {
            reader([&](const char*, size_t) { return true; });
        }
        std::string firstFile;
        for (size_t i = 0; i < rec.parts.size(); ++i) {
            auto& p = rec.parts[i];
            p.size = contents[i].size();
            if (p.filename.empty() || keepBytes) p.content = contents[i];
            if (!p.filename.empty() && firstFile.empty()) firstFile = contents[i];
        }
        RelayAnswer a = choose(rec, contents);
        contents.clear();
        if (a.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));

        std::string model = rec.field("model");
        switch (a.kind) {
            case RelayAnswer::Kind::B64:
            case RelayAnswer::Kind::Url: {
                std::string b64, bytes;
                {
                    std::lock_guard<std::mutex> lk(mu);
                    if (!fixedBytes.empty()) {
                        b64 = fixedB64;
                        bytes = a.kind == RelayAnswer::Kind::Url ? fixedBytes : "";
                    }
                }
                if (a.kind == RelayAnswer::Kind::Url && !a.imageURL.empty()) {
                    res.set_content(json{{"data", json::array({json{{"url", a.imageURL}}})}}.dump(), "application/json");
                    res.status = 200;
                    break;
                }
                if (b64.empty()) {
                    bytes = derivedPNG(firstFile, seq.fetch_add(1) + 1);
                    if (a.kind == RelayAnswer::Kind::B64) b64 = base64Encode(bytes);
                }
                if (a.kind == RelayAnswer::Kind::B64) {
                    std::string body;
                    body.reserve(b64.size() + 64);
                    body += R"({"created":1700000000,"data":[{"b64_json":")";
                    body += b64;
                    body += "\"}]}";
                    res.set_content(body, "application/json");
                } else {
                    std::string path = "/relay-out/" + std::to_string(seq.fetch_add(1) + 1) + ".png";
                    std::string u;
                    if (host) {
                        host->put(path, bytes, "image/png");
                        u = host->url(path);
                    } else {
                        std::lock_guard<std::mutex> lk(mu);
                        served["/_fake/img" + path] = bytes;
                        u = srv.origin() + "/_fake/img" + path;
                    }
                    res.set_content(json{{"data", json::array({json{{"url", u}}})}}.dump(), "application/json");
                }
                res.status = 200;
                break;
            }
            case RelayAnswer::Kind::Error:
                res.status = a.status;
                res.set_content(json{{"error", {{"message", a.message}, {"type", "invalid_request_error"}}}}.dump(),
                                "application/json");
                break;
            case RelayAnswer::Kind::Html: {
                std::string page = "<html><head><title>" + std::to_string(a.status) +
                                   " Bad Gateway</title></head><body><center><h1>" + std::to_string(a.status) +
                                   " Bad Gateway</h1></center><hr><center>nginx</center>";
                while (page.size() < 600) page += "<!-- a padding comment to make the page longer -->";
                page += "</body></html>";
                res.status = a.status;
                res.set_content(page, "text/html");
                break;
            }
            case RelayAnswer::Kind::Empty:
                res.status = 200;
                res.set_content(R"({"created":1700000000,"data":[]})", "application/json");
                break;
            case RelayAnswer::Kind::Raw:
                res.status = a.status;
                res.set_content(a.body, a.contentType.c_str());
                break;
            case RelayAnswer::Kind::NonJson:
                res.status = 200;
                res.set_content("upstream said: ok", "text/plain");
                break;
        }
        (void)model;
        rec.answeredStatus = res.status;
        {
            std::lock_guard<std::mutex> lk(mu);
            records.push_back(std::move(rec));
        }
        --inFlight;
    }
};

FakeRelay::FakeRelay(FakeImageHost* host) : impl_(std::make_unique<Impl>()) {
    auto* d = impl_.get();
    d->host = host;
    auto& s = d->srv.http();
    s.Post(R"(/.*/images/edits)", [d](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) { d->handleEdit(req, res, reader); });
    auto parse = [](const httplib::Request& req, json& out, httplib::Response& res) {
        out = json::parse(req.body, nullptr, false);
        if (out.is_discarded()) {
            res.status = 400;
            return false;
        }
        return true;
    };
    s.Post("/_fake/rules", [d, parse](const httplib::Request& req, httplib::Response& res) {
        json j;
        if (!parse(req, j, res) || !j.is_array()) return;
        std::lock_guard<std::mutex> lk(d->mu);
        for (auto& r : j) d->rules.push_back({r.value("match", ""), answerFromJson(r), r.value("times", -1)});
        res.set_content("{}", "application/json");
    });
    s.Post("/_fake/queue", [d, parse](const httplib::Request& req, httplib::Response& res) {
        json j;
        if (!parse(req, j, res) || !j.is_array()) return;
        std::lock_guard<std::mutex> lk(d->mu);
        for (auto& r : j) d->queue.push_back(answerFromJson(r));
        res.set_content("{}", "application/json");
    });
    s.Post("/_fake/default", [d, parse](const httplib::Request& req, httplib::Response& res) {
        json j;
        if (!parse(req, j, res) || !j.is_object()) return;
        std::lock_guard<std::mutex> lk(d->mu);
        d->def = answerFromJson(j);
        res.set_content("{}", "application/json");
    });
    s.Post("/_fake/reset", [this](const httplib::Request&, httplib::Response& res) {
        reset();
        res.set_content("{}", "application/json");
    });
    s.Get("/_fake/requests", [d](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        std::lock_guard<std::mutex> lk(d->mu);
        for (auto& r : d->records) {
            json fields = json::array(), files = json::array();
            for (auto& p : r.parts) {
                if (p.filename.empty()) fields.push_back({p.name, p.content});
                else files.push_back({p.name, p.filename, p.size});
            }
            out.push_back({{"path", r.path}, {"auth", r.authorization}, {"fields", fields}, {"files", files},
                           {"status", r.answeredStatus}});
        }
        res.set_content(out.dump(), "application/json");
    });
    s.Get("/_fake/stats", [d](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lk(d->mu);
        res.set_content(json{{"requests", d->records.size()},
                             {"inFlight", d->inFlight.load()},
                             {"maxInFlight", d->maxInFlight.load()}}
                            .dump(),
                        "application/json");
    });
    s.Get(R"(/_fake/img/.*)", [d](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lk(d->mu);
        auto it = d->served.find(req.path);
        if (it == d->served.end()) {
            res.status = 404;
            return;
        }
        res.set_content(it->second, "image/png");
    });
    d->srv.start();
}

FakeRelay::~FakeRelay() { impl_->srv.stop(); }

std::string FakeRelay::origin() const { return impl_->srv.origin(); }

void FakeRelay::addRule(std::string match, RelayAnswer a, int times) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->rules.push_back({std::move(match), a, times});
}

void FakeRelay::push(RelayAnswer a) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->queue.push_back(std::move(a));
}

void FakeRelay::setDefault(RelayAnswer a) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->def = std::move(a);
}

void FakeRelay::setResultBytes(std::string bytes) {
    std::string b64 = base64Encode(bytes);
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->fixedBytes = std::move(bytes);
    impl_->fixedB64 = std::move(b64);
}

void FakeRelay::keepFileBytes(bool keep) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->keepBytes = keep;
}

void FakeRelay::reset() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->rules.clear();
    impl_->queue.clear();
    impl_->def = RelayAnswer::b64();
    impl_->records.clear();
    impl_->maxInFlight = impl_->inFlight.load();
}

std::vector<RelayRequest> FakeRelay::requests() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->records;
}

size_t FakeRelay::requestCount() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->records.size();
}

int FakeRelay::maxInFlight() const { return impl_->maxInFlight.load(); }

}  // namespace nimbra::fakes
