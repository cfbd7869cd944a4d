/*
 * Runs an HTTP service on the loopback address that keeps accounts, tokens and point charges in
 * SQLite, and its settings, failure script and request log in memory. A request goes through
 * Impl::dispatch: it is logged, then offered to the programmed failures, then to handlers added
 * with route(), then to the built-in endpoints and packages, and ends in a 404 when none takes it.
 * Two mutexes split the state: dbMu guards the database connection and mu the in-memory state, and
 * no method here takes one while holding the other. stop() also wakes answers that are being held
 * back.
 */
#include "fake_cloud.h"

#include <sodium.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_httpserver.h"
#include "common/settings.h"

namespace nimbra::fakes {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char can hold for
               // bytes above 127, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A prepared statement that finalises itself. Values are always bound,
// never spliced into the SQL text.
class Stmt {
public:
    // A failed prepare leaves s_ null; step() and run() then return false, and finalising a null
    // statement does nothing.
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so callers may pass temporaries
        // such as h.substr(7) or a fresh passwordHash().
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, double v) {
        sqlite3_bind_double(s_, i, v);
        return *this;
    }
    // Callers cast int and bool to int64_t for this overload, since a plain int converts equally
    // well to double and the call would be ambiguous.
    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& bindBlob(int i, const std::string& v) {
        sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    bool step() { return s_ && sqlite3_step(s_) == SQLITE_ROW; }
    // For statements whose rows don't matter. True means the statement executed, not that a row
    // changed: an UPDATE that matches nothing also returns true, which is why points() asks
    // sqlite3_changes().
    bool run() {
        if (!s_) return false;
        int rc = sqlite3_step(s_);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
    double real(int c) { return sqlite3_column_double(s_, c); }
    int64_t integer(int c) { return sqlite3_column_int64(s_, c); }
    std::string text(int c) {
        // The pointer is null for SQL NULL, which becomes an empty string. The byte count is read
        // after the text call because that call may convert the value and change its length.
        auto* p = sqlite3_column_text(s_, c);
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s_, c)) : std::string();
    }
    std::string blob(int c) {
        auto* p = sqlite3_column_blob(s_, c);
        return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(s_, c)) : std::string();
    }

private:
    sqlite3_stmt* s_ = nullptr;
};

std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex also writes a terminating zero, so the buffer needs one byte more than two
    // per input byte; pop_back() drops it again. 24 bytes give 48 characters.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    hex.pop_back();
    return hex;
}

// Keyless BLAKE2b over the salt followed by the password, returned as raw bytes. login()
// recomputes it from the stored salt, so a change of order or length here makes the hashes in an
// existing database stop matching.
std::string passwordHash(const std::string& salt, const std::string& password) {
    std::string out(crypto_generichash_BYTES, '\0');
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, out.size());
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
    crypto_generichash_final(&st, reinterpret_cast<unsigned char*>(out.data()), out.size());
    return out;
}

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}
void replyError(httplib::Response& res, int status, const std::string& text) {
    reply(res, status, json{{"error", text}});
}

}  // namespace

std::string FakeCloud::Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

FakeCloud::Failure FakeCloud::Failure::error(int status, std::string text) {
    Failure f;
    f.kind = Kind::Status;
    f.status = status;
    f.contentType = "application/json; charset=utf-8";
    f.body = json{{"error", std::move(text)}}.dump();
    return f;
}
FakeCloud::Failure FakeCloud::Failure::html500() {
    return raw(500, "text/html; charset=utf-8",
               "<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>\n"
               "<body><h1>Internal Server Error</h1><p>upstream failed</p></body></html>\n");
}
FakeCloud::Failure FakeCloud::Failure::empty503() { return raw(503, "", ""); }
// Body and content type go out as given, so an answer that is not JSON can be scripted. When both
// are empty, applyFailures() sets the status alone.
FakeCloud::Failure FakeCloud::Failure::raw(int status, std::string contentType, std::string body) {
    Failure f;
    f.kind = Kind::Raw;
    f.status = status;
    f.contentType = std::move(contentType);
    f.body = std::move(body);
    return f;
}
// Only the size is stored; applyFailures() generates the bytes while sending, so a very large
// answer takes no matching memory.
FakeCloud::Failure FakeCloud::Failure::huge(size_t bytes, int status) {
    Failure f;
    f.kind = Kind::Huge;
    f.status = status;
    f.size = bytes;
    return f;
}
// Does not answer by itself: applyFailures() waits and then looks for the next matching entry, so
// a delay can be queued in front of an error or of the normal answer.
FakeCloud::Failure FakeCloud::Failure::slow(std::chrono::milliseconds delay) {
    Failure f;
    f.kind = Kind::Delay;
    f.delay = delay;
    return f;
}

struct FakeCloud::Impl {
    std::string dbPath;
    LoopbackServer server;
    bool started = false;

    // Held for a whole statement or group of statements on the shared connection. It is not
    // recursive, so a method must release it before calling account() or authorise(), which lock
    // it themselves.
    mutable std::mutex dbMu;
    sqlite3* db = nullptr;

    mutable std::mutex mu;  // everything below
    // Waited on together with mu by delayed answers; stop() signals it after setting stopping,
    // which is never cleared again, so later delays end at once.
    std::condition_variable stopCv;
    bool stopping = false;
    std::vector<Request> reqs;
    struct Queued {
        std::string path;
        Failure f;
        // Uses left; takeFailure() counts a positive value down and erases the entry when it
        // reaches 0.
        int times;  // < 0: always
    };
    std::deque<Queued> failures;
    std::vector<Relay> relays;
    std::string model = "gpt-image-2", size = "1024x1024", quality = "auto", ratio;
    double relayBalance = 12.5;
    std::string unit = "USD", planName = "标准套餐";
    int pointsPerImage = 10;
    std::map<std::pair<std::string, std::string>, Handler> extra;
    // Unset until a test supplies a document; versionDocument() then reports the application's own
    // version, with empty note and url.
    std::optional<std::string> versionDoc;
    // Shared and immutable, so a transfer in progress keeps its package alive even when
    // servePackage() replaces the entry under the same path.
    std::map<std::string, std::shared_ptr<const Package>> packages;

    bool openDb() {
        std::lock_guard lk(dbMu);
        if (db) return true;
        if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            // SQLite usually hands out a handle even when opening fails, and it must be closed.
            // Setting db back to null is what makes start() refuse to run.
            sqlite3_close(db);
            db = nullptr;
            return false;
        }
        const char* schema =
            "CREATE TABLE IF NOT EXISTS accounts(username TEXT PRIMARY KEY, salt BLOB, pwhash BLOB,"
            " points REAL NOT NULL, is_admin INTEGER NOT NULL, conc_limit INTEGER NOT NULL,"
            " max_conc INTEGER NOT NULL, total_spent INTEGER NOT NULL DEFAULT 0,"
            " total_images INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE IF NOT EXISTS tokens(token TEXT PRIMARY KEY, username TEXT NOT NULL,"
            " revoked INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE IF NOT EXISTS ledger(id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL,"
            " kind TEXT NOT NULL, count INTEGER NOT NULL, points REAL NOT NULL);";
        return sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    struct Account {
        std::string username;
        double points = 0;
        bool isAdmin = false;
        int concLimit = 0, maxConc = 0, totalSpent = 0, totalImages = 0;
    };

    // Reads a snapshot of one row, or nullopt for an unknown user. The column numbers below follow
    // the order of the SELECT list, so both must change together.
    std::optional<Account> account(const std::string& user) const {
        std::lock_guard lk(dbMu);
        Stmt s(db,
               "SELECT username, points, is_admin, conc_limit, max_conc, total_spent, total_images"
               " FROM accounts WHERE username = ?");
        s.bind(1, user);
        if (!s.step()) return std::nullopt;
        Account a;
        a.username = s.text(0);
        a.points = s.real(1);
        a.isAdmin = s.integer(2) != 0;
        a.concLimit = static_cast<int>(s.integer(3));
        a.maxConc = static_cast<int>(s.integer(4));
        a.totalSpent = static_cast<int>(s.integer(5));
        a.totalImages = static_cast<int>(s.integer(6));
        return a;
    }

    // The account a bearer token belongs to.
    std::optional<Account> authorise(const httplib::Request& req) const {
        auto h = req.get_header_value("Authorization");
        // The prefix must match exactly, including case and the space; its 7 characters are cut
        // off below to leave the token.
        if (h.rfind("Bearer ", 0) != 0) return std::nullopt;
        std::string user;
        {
            // The inner block releases dbMu before account() locks it again; without it the
            // request would deadlock on itself.
            std::lock_guard lk(dbMu);
            Stmt s(db, "SELECT username FROM tokens WHERE token = ? AND revoked = 0");
            s.bind(1, h.substr(7));
            if (!s.step()) return std::nullopt;
            user = s.text(0);
        }
        return account(user);
    }

    void record(const httplib::Request& req) {
        Request r;
        r.method = req.method;
        r.path = req.path;
        auto q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) {
            // httplib adds these entries itself to describe the connection; they were not sent by
            // the client, so the log leaves them out.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
            r.headers.emplace_back(k, v);
        }
        r.body = req.body;
        std::lock_guard lk(mu);
        reqs.push_back(std::move(r));
    }

    // Takes the first entry, in queue order, whose path equals the request's or is empty, which
    // matches every path. With times = 2 the first call leaves 1 and the second erases the entry;
    // a negative count is left alone, so that entry stays and hides later ones for the same path.
    std::optional<Failure> takeFailure(const std::string& path) {
        std::lock_guard lk(mu);
        for (auto it = failures.begin(); it != failures.end(); ++it) {
            if (!it->path.empty() && it->path != path) continue;
            // Copied before the erase below, which invalidates the iterator.
            Failure f = it->f;
            if (it->times > 0 && --it->times == 0) failures.erase(it);
            return f;
        }
        return std::nullopt;
    }

    // Answers with a programmed failure; false when the request goes on normally.
    bool applyFailures(const std::string& path, httplib::Response& res) {
        // Several delays may precede the final answer, so the queue is asked again after each one.
        // A permanent delay would match for ever; the bound ends that after 64 waits and lets the
        // request go on normally.
        for (int guard = 0; guard < 64; guard++) {
            auto f = takeFailure(path);
            if (!f) return false;
            switch (f->kind) {
                case Failure::Kind::Delay: {
                    std::unique_lock lk(mu);
                    // wait_for gives up mu while it sleeps, so other requests proceed. It returns
                    // true only when stopping is set, and the request then ends with 503 instead
                    // of holding up the shutdown.
                    if (stopCv.wait_for(lk, f->delay, [this] { return stopping; })) {
                        res.status = 503;
                        return true;
                    }
                    continue;
                }
                case Failure::Kind::Status:
                case Failure::Kind::Raw:
                    res.status = f->status;
                    if (!f->body.empty() || !f->contentType.empty())
                        res.set_content(f->body, f->contentType.empty() ? "text/plain" : f->contentType);
                    return true;
                case Failure::Kind::Huge: {
                    res.status = f->status;
                    size_t total = f->size;
                    res.set_content_provider(total, "application/json",
                                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                                                 (void)offset;
                                                 static const std::string chunk(64 * 1024, 'x');
                                                 // Called repeatedly with the bytes still to send,
                                                 // and writes at most one shared 64 KiB block each
                                                 // time. A size of 100000 goes out as 65536 and then
                                                 // 34464 bytes.
                                                 size_t n = std::min(length, chunk.size());
                                                 return sink.write(chunk.data(), n);
                                             });
                    return true;
                }
            }
        }
        return false;
    }

    void dispatch(const httplib::Request& req, httplib::Response& res) {
        // Logged before anything else, so requests that meet a programmed failure or end in 404
        // are counted too.
        record(req);
        if (applyFailures(req.path, res)) return;
        Handler h;
        {
            // The handler is copied and mu released before it runs, so it may call methods of
            // FakeCloud that lock mu. Being looked up first, it can also replace a built-in
            // endpoint of the same method and path.
            std::lock_guard lk(mu);
            auto it = extra.find({req.method, req.path});
            if (it != extra.end()) h = it->second;
        }
        if (h) return h(req, res);
        if (req.method == "POST" && req.path == "/api/v1/auth/login") return login(req, res);
        if (req.method == "GET" && req.path == "/api/v1/worker/ai-config") return aiConfig(req, res);
        if (req.method == "POST" && req.path == "/api/v1/gen/points/check") return points(req, res, false);
        if (req.method == "POST" && req.path == "/api/v1/gen/points/deduct") return points(req, res, true);
        if (req.method == "GET" && req.path == "/api/v1/ai/balance") return balance(req, res);
        if (req.method == "GET" && req.path == "/ai-assistant-version.json") return versionDocument(res);
        if (req.method == "GET" && servePackage(req.path, res)) return;
        replyError(res, 404, "接口不存在");
    }

    void versionDocument(httplib::Response& res) {
        std::string body;
        {
            std::lock_guard lk(mu);
            body = versionDoc ? *versionDoc : json{{"version", settings::appVersion()}, {"note", ""}, {"url", ""}}.dump();
        }
        res.status = 200;
        res.set_content(body, "application/json; charset=utf-8");
    }

    bool servePackage(const std::string& path, httplib::Response& res) {
        std::shared_ptr<const Package> p;
        {
            std::lock_guard lk(mu);
            auto it = packages.find(path);
            if (it == packages.end()) return false;
            p = it->second;
        }
        res.status = 200;
        if (p->bytes.empty()) {
            res.set_content("", "application/octet-stream");
            return true;
        }
        // Runs after servePackage() has returned, once per piece, so it holds its own reference to
        // the package. With 10 bytes and pieceBytes = 4 it sends 4, 4 and 2; a pieceBytes of 0
        // counts as 1, since otherwise the offset would not advance.
        auto piece = [this, p](size_t offset, httplib::DataSink& sink) {
            if (offset >= p->bytes.size()) {
                // Marks the end of a chunked body, whose length the client was not told.
                sink.done();
                return true;
            }
            if (p->pieceDelay.count() > 0) {
                std::unique_lock lk(mu);
                // Waits before each piece, the first included. Returning false when the service
                // stops breaks off the transfer, so the client receives a truncated package.
                if (stopCv.wait_for(lk, p->pieceDelay, [this] { return stopping; })) return false;
            }
            size_t n = std::min(std::max<size_t>(p->pieceBytes, 1), p->bytes.size() - offset);
            return sink.write(p->bytes.data() + offset, n);
        };
        // With a declared length the client gets a Content-Length and can notice a short body;
        // otherwise the package goes out in chunked encoding.
        if (p->declareLength) {
            res.set_content_provider(p->bytes.size(), "application/octet-stream",
                                     [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink); });
        } else {
            res.set_chunked_content_provider("application/octet-stream",
                                             [piece](size_t offset, httplib::DataSink& sink) { return piece(offset, sink); });
        }
        return true;
    }

    void login(const httplib::Request& req, httplib::Response& res) {
        // With exceptions switched off, malformed JSON yields a discarded value that is not an
        // object, so it gets the same 400 as a missing or non-string field.
        json in = json::parse(req.body, nullptr, false);
        if (!in.is_object() || !in.contains("username") || !in["username"].is_string() || !in.contains("password") ||
            !in["password"].is_string())
            return replyError(res, 400, "请求格式错误");
        std::string user = in["username"], pass = in["password"];
        std::string salt, hash;
        {
            std::lock_guard lk(dbMu);
            Stmt s(db, "SELECT salt, pwhash FROM accounts WHERE username = ?");
            s.bind(1, user);
            if (s.step()) {
                salt = s.blob(0);
                hash = s.blob(1);
            }
        }
        auto given = passwordHash(salt, pass);
        // For an unknown user the hash is still empty, so the size check fails and the answer is
        // the same 401 as for a wrong password. The size check must come first, because
        // sodium_memcmp reads the same number of bytes from both.
        if (hash.size() != given.size() || sodium_memcmp(hash.data(), given.data(), hash.size()) != 0)
            return replyError(res, 401, "用户名或密码错误");
        auto a = account(user);
        if (!a) return replyError(res, 401, "用户名或密码错误");
        // Each login adds a token row and leaves earlier ones valid, so one user can hold several
        // tokens until revokeTokens() is called.
        std::string token = randomHex(24);
        {
            std::lock_guard lk(dbMu);
            Stmt s(db, "INSERT INTO tokens(token, username) VALUES(?, ?)");
            s.bind(1, token).bind(2, user).run();
        }
        ojson out;
        out["username"] = a->username;
        out["isAdmin"] = a->isAdmin;
        out["token"] = token;
        out["maxConc"] = a->maxConc;
        out["concLimit"] = a->concLimit;
        res.status = 200;
        res.set_content(out.dump(), "application/json; charset=utf-8");
    }

    void aiConfig(const httplib::Request& req, httplib::Response& res) {
        if (!authorise(req)) return replyError(res, 401, "登录已失效，请重新登录");
        ojson out;
        std::lock_guard lk(mu);
        out["relays"] = ojson::array();
        for (const auto& r : relays) out["relays"].push_back({{"name", r.name}, {"baseUrl", r.baseUrl}, {"apiKey", r.apiKey}});
        out["model"] = model;
        out["size"] = size;
        out["quality"] = quality;
        out["ratio"] = ratio;
        res.status = 200;
        res.set_content(out.dump(), "application/json; charset=utf-8");
    }

    // Serves both the check and the deduct endpoint. The check only compares the balance and
    // reserves nothing, so a later deduct can still be refused.
    void points(const httplib::Request& req, httplib::Response& res, bool deduct) {
        auto a = authorise(req);
        if (!a) return replyError(res, 401, "登录已失效，请重新登录");
        json in = json::parse(req.body, nullptr, false);
        // Only JSON integers pass: 3 is accepted, while 3.0 or "3" gets a 400. Zero is valid and
        // costs nothing.
        if (!in.is_object() || !in.contains("count") || !in["count"].is_number_integer())
            return replyError(res, 400, "请求格式错误");
        int64_t count = in["count"].get<int64_t>();
        if (count < 0 || count > 1000000) return replyError(res, 400, "数量无效");
        int ppi;
        {
            std::lock_guard lk(mu);
            ppi = pointsPerImage;
        }
        // With 3 images at 10 points each this is 30: a balance of 30 is enough and drops to 0,
        // while 25 is refused with 402.
        double need = static_cast<double>(count) * ppi;
        if (a->isAdmin) return reply(res, 200, json{{"ok", true}});  // the relay bills administrators itself
        // Held to the end of the method, because sqlite3_changes() reports on the latest change
        // made through the connection, and another thread's write in between would falsify it.
        std::lock_guard lk(dbMu);
        if (!deduct) {
            Stmt s(db, "SELECT points FROM accounts WHERE username = ?");
            s.bind(1, a->username);
            double have = s.step() ? s.real(0) : 0;
            if (have < need) return replyError(res, 402, fmt::format("积分不足：剩余 {} 分，需要 {} 分", have, need));
            return reply(res, 200, json{{"ok", true}});
        }
        // One statement decides and charges, so concurrent deductions never overdraw.
        Stmt s(db,
               "UPDATE accounts SET points = points - ?1, total_spent = total_spent + ?1,"
               " total_images = total_images + ?2 WHERE username = ?3 AND points >= ?1");
        s.bind(1, need).bind(2, count).bind(3, a->username).run();
        // No row changed means the balance was too low or the account has gone. The balance is
        // read again only for the message, and counts as 0 without a row.
        if (sqlite3_changes(db) == 0) {
            Stmt q(db, "SELECT points FROM accounts WHERE username = ?");
            q.bind(1, a->username);
            double have = q.step() ? q.real(0) : 0;
            return replyError(res, 402, fmt::format("积分不足：剩余 {} 分，需要 {} 分", have, need));
        }
        // Written only after a successful charge, with the amount negative: a charge of 30 is
        // entered as -30.
        Stmt l(db, "INSERT INTO ledger(username, kind, count, points) VALUES(?, 'deduct', ?, ?)");
        l.bind(1, a->username).bind(2, count).bind(3, -need).run();
        reply(res, 200, json{{"ok", true}});
    }

    void balance(const httplib::Request& req, httplib::Response& res) {
        // Authorised before mu is taken, because authorise() locks dbMu. The figures for an
        // ordinary account come from this snapshot; administrators get the configured relay
        // balance instead.
        auto a = authorise(req);
        if (!a) return replyError(res, 401, "登录已失效，请重新登录");
        std::lock_guard lk(mu);
        ojson out;
        out["ok"] = true;
        out["isLedger"] = !a->isAdmin;
        if (a->isAdmin) {
            out["balance"] = relayBalance;
            out["unit"] = unit;
            out["planName"] = planName;
            out["pointsPerImage"] = pointsPerImage;
        } else {
            out["points"] = a->points;
            out["pointsPerImage"] = pointsPerImage;
            out["totalSpent"] = a->totalSpent;
            out["totalImages"] = a->totalImages;
        }
        res.status = 200;
        res.set_content(out.dump(), "application/json; charset=utf-8");
    }
};

FakeCloud::FakeCloud(std::string dbPath) : impl_(std::make_unique<Impl>()) {
    impl_->dbPath = std::move(dbPath);
    // A negative result alone means failure; 1 says the library was already initialised. Returning
    // early leaves db null, so start() reports false.
    if (sodium_init() < 0) return;
    impl_->openDb();
    auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->dispatch(req, res); };
    auto& svr = impl_->server.http();
    // Catch-all patterns leave the routing to dispatch(), so unknown paths are logged and can be
    // made to fail as well.
    svr.Get(".*", h);
    svr.Post(".*", h);
    svr.Put(".*", h);
    svr.Delete(".*", h);
    svr.Patch(".*", h);
}

FakeCloud::~FakeCloud() {
    // The server must stop before the database closes, since running handlers still use the
    // connection.
    stop();
    std::lock_guard lk(impl_->dbMu);
    if (impl_->db) sqlite3_close(impl_->db);
}

bool FakeCloud::start() {
    if (!impl_->db) return false;
    // A repeated call does not start the server again, not even after stop(); it only reports
    // whether there is a port.
    if (impl_->started) return port() > 0;
    impl_->started = true;
    impl_->server.start();
    return port() > 0;
}

void FakeCloud::stop() {
    {
        // The flag is set under mu so that a waiting answer cannot miss it between testing the
        // flag and going to sleep. The wake-up comes before the server is stopped, so delayed
        // answers don't hold that up.
        std::lock_guard lk(impl_->mu);
        impl_->stopping = true;
    }
    impl_->stopCv.notify_all();
    impl_->server.stop();
}

void FakeCloud::setVersionDocument(std::string version, std::string note, std::string url) {
    ojson doc;
    doc["version"] = std::move(version);
    doc["note"] = std::move(note);
    doc["url"] = std::move(url);
    setVersionDocumentRaw(doc.dump());
}

// The text is neither parsed nor checked, so a malformed document can be served; it still goes out
// with status 200 and a JSON content type.
void FakeCloud::setVersionDocumentRaw(std::string body) {
    std::lock_guard lk(impl_->mu);
    impl_->versionDoc = std::move(body);
}

void FakeCloud::servePackage(Package p, const std::string& path) {
    std::lock_guard lk(impl_->mu);
    impl_->packages[path] = std::make_shared<const Package>(std::move(p));
}

int FakeCloud::port() const { return impl_->server.port(); }
std::string FakeCloud::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Replacing an existing user gives a new salt and resets total_spent and total_images to 0, as the
// statement doesn't list them. Rows in tokens are untouched, so tokens issued earlier keep
// working.
void FakeCloud::addAccount(const Account& a) {
    std::string salt(16, '\0');
    randombytes_buf(salt.data(), salt.size());
    std::lock_guard lk(impl_->dbMu);
    Stmt s(impl_->db,
           "INSERT OR REPLACE INTO accounts(username, salt, pwhash, points, is_admin, conc_limit, max_conc)"
           " VALUES(?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, a.username)
        .bindBlob(2, salt)
        .bindBlob(3, passwordHash(salt, a.password))
        .bind(4, a.points)
        .bind(5, static_cast<int64_t>(a.isAdmin))
        .bind(6, static_cast<int64_t>(a.concLimit))
        .bind(7, static_cast<int64_t>(a.maxConc))
        .run();
}

void FakeCloud::addAccount(const std::string& user, const std::string& pass, double points, bool isAdmin,
                           int concLimit, int maxConc) {
    addAccount(Account{user, pass, points, isAdmin, concLimit, maxConc});
}

double FakeCloud::points(const std::string& user) const {
    auto a = impl_->account(user);
    // -1 stands for an unknown user, which tells it apart from an account with 0 points.
    return a ? a->points : -1;
}

// Replaces salt and hash together, as one is useless without the other. Issued tokens stay valid,
// and an unknown user is silently ignored.
void FakeCloud::setPassword(const std::string& user, const std::string& pass) {
    std::string salt(16, '\0');
    randombytes_buf(salt.data(), salt.size());
    std::lock_guard lk(impl_->dbMu);
    Stmt s(impl_->db, "UPDATE accounts SET salt = ?, pwhash = ? WHERE username = ?");
    s.bindBlob(1, salt).bindBlob(2, passwordHash(salt, pass)).bind(3, user).run();
}

void FakeCloud::setConcLimit(const std::string& user, int concLimit) {
    std::lock_guard lk(impl_->dbMu);
    Stmt s(impl_->db, "UPDATE accounts SET conc_limit = ? WHERE username = ?");
    s.bind(1, static_cast<int64_t>(concLimit)).bind(2, user).run();
}

int FakeCloud::concLimit(const std::string& user) const {
    auto a = impl_->account(user);
    return a ? a->concLimit : 0;
}

void FakeCloud::setPoints(const std::string& user, double points) {
    std::lock_guard lk(impl_->dbMu);
    Stmt s(impl_->db, "UPDATE accounts SET points = ? WHERE username = ?");
    s.bind(1, points).bind(2, user).run();
}

int FakeCloud::totalImages(const std::string& user) const {
    auto a = impl_->account(user);
    return a ? a->totalImages : 0;
}
int FakeCloud::totalSpent(const std::string& user) const {
    auto a = impl_->account(user);
    return a ? a->totalSpent : 0;
}

void FakeCloud::setPointsPerImage(int n) {
    std::lock_guard lk(impl_->mu);
    impl_->pointsPerImage = n;
}

// Lists tokens in the order they were issued, revoked ones included.
std::vector<std::string> FakeCloud::tokensOf(const std::string& user) const {
    std::vector<std::string> out;
    std::lock_guard lk(impl_->dbMu);
    Stmt s(impl_->db, "SELECT token FROM tokens WHERE username = ? ORDER BY rowid");
    s.bind(1, user);
    while (s.step()) out.push_back(s.text(0));
    return out;
}

void FakeCloud::revokeTokens(const std::string& user) {
    std::lock_guard lk(impl_->dbMu);
    Stmt s(impl_->db, "UPDATE tokens SET revoked = 1 WHERE username = ?");
    s.bind(1, user).run();
}

void FakeCloud::setRelays(std::vector<FakeCloud::Relay> relays) {
    std::lock_guard lk(impl_->mu);
    impl_->relays = std::move(relays);
}

void FakeCloud::setImageOptions(std::string model, std::string size, std::string quality, std::string ratio) {
    std::lock_guard lk(impl_->mu);
    impl_->model = std::move(model);
    impl_->size = std::move(size);
    impl_->quality = std::move(quality);
    impl_->ratio = std::move(ratio);
}

void FakeCloud::setRelayBalance(double balance, std::string unit, std::string planName) {
    std::lock_guard lk(impl_->mu);
    impl_->relayBalance = balance;
    impl_->unit = std::move(unit);
    impl_->planName = std::move(planName);
}

// Returns a copy, so the caller can inspect it while further requests are being logged.
std::vector<FakeCloud::Request> FakeCloud::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->reqs;
}

std::vector<FakeCloud::Request> FakeCloud::requests(const std::string& path) const {
    std::vector<Request> out;
    std::lock_guard lk(impl_->mu);
    for (const auto& r : impl_->reqs)
        if (r.path == path) out.push_back(r);
    return out;
}

size_t FakeCloud::count(const std::string& path) const {
    std::lock_guard lk(impl_->mu);
    return static_cast<size_t>(
        std::count_if(impl_->reqs.begin(), impl_->reqs.end(), [&](const Request& r) { return r.path == path; }));
}

void FakeCloud::clearRequests() {
    std::lock_guard lk(impl_->mu);
    impl_->reqs.clear();
}

void FakeCloud::failNext(Failure f, const std::string& path, int times) {
    // A negative count would mean "always" to takeFailure(), and 0 would never be counted down, so
    // both are dropped here.
    if (times <= 0) return;
    std::lock_guard lk(impl_->mu);
    impl_->failures.push_back({path, std::move(f), times});
}

void FakeCloud::failAlways(Failure f, const std::string& path) {
    std::lock_guard lk(impl_->mu);
    impl_->failures.push_back({path, std::move(f), -1});
}

void FakeCloud::clearFailures() {
    std::lock_guard lk(impl_->mu);
    impl_->failures.clear();
}

void FakeCloud::route(const std::string& method, const std::string& path, Handler h) {
    std::lock_guard lk(impl_->mu);
    impl_->extra[{method, path}] = std::move(h);
}

std::string FakeCloud::closedPortURL() {
    // A port the system just handed out and that is closed again.
    int port = 0;
    boost::system::error_code ec;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io);
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), 0);
    // Port 0 lets the system choose a free one, read back after the bind. The acceptor never
    // listens and closes when the function returns. If opening or binding fails, port stays 0 and
    // the URL ends in ":0".
    if (!a.open(ep.protocol(), ec) && !a.bind(ep, ec)) port = a.local_endpoint(ec).port();
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace nimbra::fakes
