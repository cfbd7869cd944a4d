/*
 * Simulates a seller site over HTTP: it hands out login cookies, shows a home page whose markup
 * depends on the login, checks image uploads strictly and serves the accepted images back. The
 * constructor loads any saved state, registers the routes on the loopback server and starts it
 * last. Handlers run on server threads while a test calls the setters and getters, so both sides
 * meet in one Impl whose plain fields are guarded by a mutex. An upload copies the settings it
 * needs, runs its checks in a fixed order and leaves a record whether it was accepted or refused.
 */
#include "fake_seller.h"

#include "fake_httpserver.h"

#include "platform/files.h"
#include "common/json.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace nimbra::fakes {

namespace {

// Each character carries 4 random bits. The engine is thread_local, so handlers on different
// threads can call this without a lock.
std::string randomHex(size_t n) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) s += digits[rng() % 16];
    return s;
}

// Splits the header at semicolons and skips the spaces before each pair. The name is compared
// together with its "=", so looking for SPC_CDS does not stop at "SPC_CDS_VER=2". A missing header
// or cookie gives an empty string, which callers treat as logged out.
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

// Cookie domain the real site uses: the host without "seller.".
std::string cookieDomain(const httplib::Request& req) {
    // Cuts the port, then the 7 characters of "seller.": "seller.shop.localhost:8080" becomes
    // "shop.localhost". Without a colon rfind gives npos and substr keeps the whole host.
    auto host = req.get_header_value("Host");
    host = host.substr(0, host.rfind(':'));
    if (host.rfind("seller.", 0) == 0) host = host.substr(7);
    return host;
}

// "Wed, 21 Oct 2026 07:28:00 GMT", as cookie Expires dates are written.
std::string httpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// The id becomes part of a file path, so slashes and dots are refused and the length must be 1 to
// 127.
bool safeRid(const std::string& rid) {
    return !rid.empty() && rid.size() < 128 &&
           std::all_of(rid.begin(), rid.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

// The double quote is escaped as well because the results are placed inside double-quoted
// attributes.
std::string htmlEscape(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            default: o += c;
        }
    }
    return o;
}

}  // namespace

// State shared by the handlers and the public methods. mu guards the plain fields; it is not
// recursive, so a method that locks it must not be called with it held. stateDir is set before the
// server starts and only read afterwards, which is why it is read without the lock. server must
// stay declared before svr, which is a reference initialised from it.
struct FakeSeller::Impl {
    LoopbackServer server;
    httplib::Server& svr = server.http();

    mutable std::mutex mu;
    std::set<std::string> tokens;
    Mode mode = Mode::Ok;
    std::string failMessage = "图片上传失败";
    std::chrono::milliseconds delay{0};
    std::function<std::optional<std::string>(const Upload&)> failWhen;
    int refuseLeft = 0;
    std::string refuseMessage;
    std::map<std::string, std::string> meta = {{"sc-fe-session", "fe-session-7f3a"},
                                               {"sc-fe-ver", "2.31.0"},
                                               {"sc-listing-sign", "sign-5d1c"},
                                               {"sc-listing-sign-t", "1765700000"},
                                               {"af-ac-enc-sz-token", ""}};
    std::map<std::string, std::string> requiredHeaders;
    // 0 means no raw answer is set, and the normal answers apply.
    int rawStatus = 0;
    std::string rawBody, rawType;
    Counts counts;
    std::vector<Upload> uploads;
    // Holds the images accepted in this run; those of earlier runs stay on disk and are read when
    // requested.
    std::map<std::string, std::string> files;  // rid -> bytes
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::filesystem::path stateDir;  // empty: memory only

    std::filesystem::path sessionsFile() const { return stateDir / "sessions.json"; }
    std::filesystem::path storedFile(const std::string& rid) const { return stateDir / "files" / (rid + ".jpg"); }

    // Runs in the constructor before the server starts, so it takes no lock. A file that is
    // absent, is not valid JSON or has no "tokens" array simply leaves no logins: the parse is
    // told not to throw and returns a value that is not an object.
    void loadState() {
        auto text = readFile(sessionsFile(), 16u << 20);
        if (!text.ok()) return;
        auto j = json::parse(*text, nullptr, false);
        if (!j.is_object() || !j["tokens"].is_array()) return;
        for (auto& t : j["tokens"])
            if (t.is_string()) tokens.insert(t.get<std::string>());
    }

    // Called with mu held.
    void saveSessions() {
        // Writes the whole token set each time. The result is dropped, so a failed write does not
        // fail the login that caused it.
        if (stateDir.empty()) return;
        json j = {{"tokens", json::array()}};
        for (auto& t : tokens) j["tokens"].push_back(t);
        (void)writeFileAtomic(sessionsFile(), j.dump());
    }

    bool validToken(const std::string& t) {
        std::lock_guard lk(mu);
        return !t.empty() && tokens.count(t) > 0;
    }

    // Saving inside the lock keeps the file in step with the set when two logins arrive together.
    // Earlier tokens stay valid, so several browsers can be logged in at once.
    std::string newToken() {
        auto t = "cds" + randomHex(24);
        std::lock_guard lk(mu);
        tokens.insert(t);
        saveSessions();
        return t;
    }

    void home(const httplib::Request& req, httplib::Response& res) {
        std::map<std::string, std::string> m;
        {
            // This scope must close before validToken below, which locks mu itself.
            std::lock_guard lk(mu);
            counts.home++;
            m = meta;
        }
        auto token = cookieValue(req, "SPC_CDS");
        bool loggedIn = validToken(token);
        // No cookie at all just gets the logged-out page. To delete a cookie a browser needs the
        // same name, domain and path it was set with, so Domain and Path here must match those in
        // login().
        if (!token.empty() && !loggedIn) {
            // A stale or foreign login cookie is dropped, like a logged-out site does.
            res.set_header("Set-Cookie", "SPC_CDS=; Domain=" + cookieDomain(req) +
                                             "; Path=/; Max-Age=0; Secure");
        }
        std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Seller Centre</title>";
        for (auto& [name, content] : m)
            html += "<meta name=\"" + htmlEscape(name) + "\" content=\"" + htmlEscape(content) + "\">";
        html += "</head><body>";
        html += loggedIn ? "<h1 id=\"state\">logged-in</h1>"
                         : "<h1 id=\"state\">logged-out</h1><a id=\"login\" href=\"/login\">login</a>";
        html += "</body></html>";
        res.set_content(html, "text/html; charset=utf-8");
    }

    void loginPage(const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lk(mu);
            counts.loginPage++;
        }
        res.set_content(
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Login</title></head><body>"
            "<form id=\"f\" method=\"post\" action=\"/login\"><input name=\"user\" value=\"seller\">"
            "<input name=\"password\" type=\"password\" value=\"demo\"><button id=\"go\">登录</button></form>"
            "</body></html>",
            "text/html; charset=utf-8");
    }

    // The submitted user and password are not read: every POST logs in with a new token. The
    // cookie lasts 180 * 24 * 3600 = 15,552,000 seconds, given both as Max-Age and as a matching
    // Expires date.
    void login(const httplib::Request& req, httplib::Response& res) {
        auto t = newToken();
        {
            std::lock_guard lk(mu);
            counts.logins++;
        }
        res.set_header("Set-Cookie", "SPC_CDS=" + t + "; Domain=" + cookieDomain(req) + "; Path=/; Max-Age=" +
                                         std::to_string(kLoginMaxAgeSeconds) +
                                         "; Expires=" + httpDate(std::time(nullptr) + kLoginMaxAgeSeconds) + "; Secure");
        res.set_redirect("/");
    }

    // Order of the checks: login cookie (403), required headers (403), query (400), file part
    // (400), JPEG start (400), the failWhen callback (500), the raw answer, a one-off refusal and
    // last the mode. The first one that applies decides the answer, so moving a check changes
    // which error a test sees for a request with several problems.
    void upload(const httplib::Request& req, httplib::Response& res) {
        int now = ++inFlight;
        // Raises the peak without a lock. A failed exchange reloads m: with now = 3, if another
        // thread has stored 2 the loop tries again, and if it has stored 4 the loop ends.
        for (int m = maxInFlight.load(); now > m && !maxInFlight.compare_exchange_weak(m, now);) {
        }
        // Lowers the in-flight count on every way out of the function, including the early
        // returns.
        struct Done {
            std::atomic<int>& n;
            ~Done() { n--; }
        } done{inFlight};

        Upload u;
        // Takes the query from the raw target, since the check below compares the parameter order
        // and not just the values.
        auto q = req.target.find('?');
        u.query = q == std::string::npos ? "" : req.target.substr(q + 1);
        for (auto& [k, v] : req.headers) {
            std::string lower;
            for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            u.headers[lower] = v;
        }
        // Without a "file" part the fields stay empty and the file part check refuses the request.
        if (req.has_file("file")) {
            auto f = req.get_file_value("file");
            u.fileName = f.filename;
            u.contentType = f.content_type;
            u.bytes = f.content;
        }
        Mode m;
        std::string failMsg;
        std::chrono::milliseconds d;
        std::function<std::optional<std::string>(const Upload&)> fw;
        {
            // Takes the settings in one step, so a setMode call during the delay does not change
            // this request's mode. The required headers, raw answer and refusals are read later,
            // after the delay.
            std::lock_guard lk(mu);
            counts.uploads++;
            m = mode;
            failMsg = failMessage;
            d = delay;
            fw = failWhen;
        }
        // Only an upload that passes every check uses up a one-off refusal.
        auto takeRefusal = [this]() -> std::optional<std::string> {
            // Test and decrement share one lock, so two simultaneous uploads cannot both use the
            // last refusal.
            std::lock_guard lk(mu);
            if (refuseLeft <= 0) return std::nullopt;
            refuseLeft--;
            return refuseMessage;
        };
        // Sleeps without mu, so other requests and setters go on, and before the checks, so
        // refused uploads are delayed too. The upload counts as in flight meanwhile, which lets
        // tests observe overlap.
        if (d.count() > 0) std::this_thread::sleep_for(d);

        // Stores a copy of u with its rid still empty, which marks a refused upload. It locks mu,
        // so it must be called without the lock.
        auto refuse = [&](int status, const std::string& body, const char* type) {
            res.status = status;
            res.set_content(body, type);
            std::lock_guard lk(mu);
            counts.rejected++;
            uploads.push_back(u);
        };
        auto jsonMsg = [](const std::string& msg) {
            std::string esc;
            for (char c : msg) {
                if (c == '"' || c == '\\') esc += '\\';
                esc += c;
            }
            return "{\"code\":1,\"message\":\"" + esc + "\"}";
        };

        auto cookie = cookieValue(req, "SPC_CDS");
        if (cookie.empty() || !validToken(cookie)) return refuse(403, jsonMsg("not logged in"), "application/json");
        std::map<std::string, std::string> required;
        {
            std::lock_guard lk(mu);
            required = requiredHeaders;
        }
        // The header keys in u were lower-cased above, so a required name written with capitals
        // would never match.
        for (auto& [name, value] : required) {
            auto it = u.headers.find(name);
            if (it == u.headers.end() || it->second != value)
                return refuse(403, jsonMsg("missing header " + name), "application/json");
        }
        // The file name prefix selects the request shape, and with it the exact query and content
        // type. For cookie "cdsab" a "cover-" file needs "SPC_CDS=cdsab&SPC_CDS_VER=2&ratio=1";
        // other files need "ratio=1&SPC_CDS=cdsab&SPC_CDS_VER=2".
        bool direct = u.fileName.rfind("cover-", 0) == 0;
        std::string wantQuery = direct ? "SPC_CDS=" + cookie + "&SPC_CDS_VER=2&ratio=1"
                                       : "ratio=1&SPC_CDS=" + cookie + "&SPC_CDS_VER=2";
        if (u.query != wantQuery) return refuse(400, jsonMsg("bad query: " + u.query), "application/json");
        std::string wantType = direct ? "application/octet-stream" : "image/jpeg";
        // 9 is the length of "tarn-.jpg", the bare prefix plus extension. The length test must
        // come before the substr, whose start would wrap around for names under 4 characters and
        // throw.
        if (u.bytes.empty() || u.contentType != wantType ||
            (!direct && u.fileName.rfind("tarn-", 0) != 0) || u.fileName.size() < 9 ||
            u.fileName.substr(u.fileName.size() - 4) != ".jpg")
            return refuse(400, jsonMsg("bad file part"), "application/json");
        // A JPEG starts with the bytes FF D8. The casts matter where char is signed: there 0xFF
        // reads as -1 and would not equal 255.
        if (u.bytes.size() < 3 || static_cast<unsigned char>(u.bytes[0]) != 0xFF ||
            static_cast<unsigned char>(u.bytes[1]) != 0xD8)
            return refuse(400, jsonMsg("not a JPEG"), "application/json");
        // Called without mu, so the callback may itself use the public methods. It sees the upload
        // with an empty rid, and nullopt lets the upload continue.
        if (fw) {
            if (auto why = fw(u)) return refuse(500, jsonMsg(*why), "application/json");
        }
        {
            // Comes before the mode, so a raw answer overrides all modes and leaves pending
            // refusals unused. It counts as rejected even with status 200, because nothing is
            // stored. The record is written here directly since refuse() would lock mu a second
            // time.
            std::unique_lock lk(mu);
            if (rawStatus != 0) {
                res.status = rawStatus;
                res.set_content(rawBody, rawType);
                counts.rejected++;
                uploads.push_back(u);
                return;
            }
        }
        if (m == Mode::Ok) {
            if (auto why = takeRefusal()) return refuse(500, jsonMsg(*why), "application/json");
        }
        switch (m) {
            case Mode::Message: return refuse(500, jsonMsg(failMsg), "application/json");
            case Mode::NoId: {
                res.status = 200;
                // Index 8 is the digit in {"code":1, so the body now reports success while
                // carrying no resource id.
                res.set_content(jsonMsg(failMsg).replace(8, 1, "0"), "application/json");
                std::lock_guard lk(mu);
                counts.rejected++;
                uploads.push_back(u);
                return;
            }
            case Mode::RateLimit: return refuse(429, "Too Many Requests", "text/plain");
            case Mode::Ok: break;
        }
        // 12 fixed characters plus 20 hex digits give a 32-character id that both the /file/ route
        // pattern and safeRid accept.
        u.rid = "tw-11134207-" + randomHex(20);
        res.set_content("{\"code\":0,\"message\":\"success\",\"data\":{\"resource_id\":\"" + u.rid + "\"}}",
                        "application/json");
        // The response goes out only after the handler returns, so the image can already be
        // fetched when the client learns its id. u is moved last because its rid and bytes are
        // still needed above.
        std::lock_guard lk(mu);
        counts.accepted++;
        files[u.rid] = u.bytes;
        if (!stateDir.empty()) (void)writeFileAtomic(storedFile(u.rid), u.bytes, FileAccess::Readable);
        uploads.push_back(std::move(u));
    }
};

FakeSeller::FakeSeller() : FakeSeller(std::filesystem::path()) {}

// Loading the state and adding the routes come before start(), so no request meets a half-built
// simulator. The handlers keep raw pointers to this object or its Impl, which hold until the
// destructor stops the server.
FakeSeller::FakeSeller(std::filesystem::path stateDir, int preferredPort) : impl_(std::make_unique<Impl>()) {
    auto* d = impl_.get();
    if (!stateDir.empty()) {
        d->stateDir = std::move(stateDir);
        std::error_code ec;
        // With the error code overload a directory that cannot be created does not throw; the
        // simulator then still serves from memory.
        std::filesystem::create_directories(d->stateDir / "files", ec);
        d->loadState();
    }
    d->svr.Get("/", [d](const httplib::Request& q, httplib::Response& r) { d->home(q, r); });
    d->svr.Get("/login", [d](const httplib::Request& q, httplib::Response& r) { d->loginPage(q, r); });
    d->svr.Post("/login", [d](const httplib::Request& q, httplib::Response& r) { d->login(q, r); });
    d->svr.Post("/api/v3/general/upload_image/",
                [d](const httplib::Request& q, httplib::Response& r) { d->upload(q, r); });
    d->svr.Get(R"(/file/([\w-]+))", [d](const httplib::Request& q, httplib::Response& r) {
        std::string rid = q.matches[1];
        {
            std::lock_guard lk(d->mu);
            // Memory is tried first under the lock; the disk read below happens after the lock is
            // released.
            if (auto it = d->files.find(rid); it != d->files.end()) return r.set_content(it->second, "image/jpeg");
        }
        // Stored by an earlier run.
        if (!d->stateDir.empty() && safeRid(rid)) {
            if (auto bytes = readFile(d->storedFile(rid), 64u << 20); bytes.ok())
                return r.set_content(*bytes, "image/jpeg");
        }
        r.status = 404;
    });
    // Ends every login at once, as the site does when it drops its sessions.
    d->svr.Post("/_fake/logout", [this](const httplib::Request&, httplib::Response& r) {
        {
            // Cookies already handed out become unknown: the next upload with one gets 403, and
            // the next home page visit clears it.
            std::lock_guard lk(impl_->mu);
            impl_->tokens.clear();
        }
        r.set_content("{}", "application/json");
    });
    d->svr.Post("/_fake/refuse", [this](const httplib::Request& q, httplib::Response& r) {
        auto j = json::parse(q.body, nullptr, false);
        if (!j.is_object()) {
            r.status = 400;
            return;
        }
        refuseNext(j.value("times", 1), j.value("message", std::string("图片上传失败")));
        r.set_content("{}", "application/json");
    });
    d->svr.Post("/_fake/mode", [this](const httplib::Request& q, httplib::Response& r) {
        auto j = json::parse(q.body, nullptr, false);
        static const std::map<std::string, Mode> kModes = {
            {"ok", Mode::Ok}, {"message", Mode::Message}, {"noid", Mode::NoId}, {"ratelimit", Mode::RateLimit}};
        // An unknown mode or a body that is not an object gives 400 and changes nothing. Omitted
        // keys fall back to defaults, so {} restores mode ok with no delay.
        auto it = j.is_object() ? kModes.find(j.value("mode", std::string("ok"))) : kModes.end();
        if (it == kModes.end()) {
            r.status = 400;
            return;
        }
        setMode(it->second, j.value("message", std::string("图片上传失败")));
        setDelay(std::chrono::milliseconds(std::max(0, j.value("delayMs", 0))));
        r.set_content("{}", "application/json");
    });
    d->svr.Get("/_fake/counts", [this](const httplib::Request&, httplib::Response& r) {
        auto c = counts();
        r.set_content(json{{"uploads", c.uploads},
                           {"accepted", c.accepted},
                           {"rejected", c.rejected},
                           {"logins", c.logins},
                           {"maxInFlight", maxConcurrentUploads()}}
                          .dump(),
                      "application/json");
    });
    d->server.start(preferredPort);
}

// Stopping the server first keeps handlers from using Impl while it is being destroyed.
FakeSeller::~FakeSeller() { impl_->server.stop(); }

int FakeSeller::port() const { return impl_->server.port(); }
std::string FakeSeller::origin() const { return "http://seller.shopee.localhost:" + std::to_string(port()); }
std::string FakeSeller::issueToken() { return impl_->newToken(); }

void FakeSeller::setMode(Mode m, std::string failMessage) {
    std::lock_guard lk(impl_->mu);
    impl_->mode = m;
    impl_->failMessage = std::move(failMessage);
}

void FakeSeller::setDelay(std::chrono::milliseconds d) {
    std::lock_guard lk(impl_->mu);
    impl_->delay = d;
}

// Replaces the remaining count instead of adding to it: refuseNext(3) followed by refuseNext(1)
// leaves 1. Zero or a negative number cancels pending refusals.
void FakeSeller::refuseNext(int times, std::string message) {
    std::lock_guard lk(impl_->mu);
    impl_->refuseLeft = std::max(0, times);
    impl_->refuseMessage = std::move(message);
}

void FakeSeller::setFailWhen(std::function<std::optional<std::string>(const Upload&)> f) {
    std::lock_guard lk(impl_->mu);
    impl_->failWhen = std::move(f);
}

void FakeSeller::setRequiredHeaders(std::map<std::string, std::string> headers) {
    std::lock_guard lk(impl_->mu);
    impl_->requiredHeaders = std::move(headers);
}

void FakeSeller::setRawAnswer(int status, std::string body, std::string contentType) {
    std::lock_guard lk(impl_->mu);
    impl_->rawStatus = status;
    impl_->rawBody = std::move(body);
    impl_->rawType = std::move(contentType);
}

// Replaces the whole set, so a name left out disappears from the home page.
void FakeSeller::setMeta(std::map<std::string, std::string> meta) {
    std::lock_guard lk(impl_->mu);
    impl_->meta = std::move(meta);
}

FakeSeller::Counts FakeSeller::counts() const {
    std::lock_guard lk(impl_->mu);
    return impl_->counts;
}

// Returns a copy, image bytes included, so the caller can inspect it while further uploads arrive.
std::vector<FakeSeller::Upload> FakeSeller::uploads() const {
    std::lock_guard lk(impl_->mu);
    return impl_->uploads;
}

int FakeSeller::maxConcurrentUploads() const { return impl_->maxInFlight.load(); }

// Logins, stored images and meta values are kept, so a browser stays logged in between tests.
// inFlight is left alone because running uploads will still decrement it.
void FakeSeller::reset() {
    std::lock_guard lk(impl_->mu);
    impl_->counts = {};
    impl_->uploads.clear();
    impl_->mode = Mode::Ok;
    impl_->delay = {};
    impl_->failWhen = nullptr;
    impl_->refuseLeft = 0;
    impl_->maxInFlight = 0;
    impl_->requiredHeaders.clear();
    impl_->rawStatus = 0;
}

}  // namespace nimbra::fakes
