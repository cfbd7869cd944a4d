#include "account/cloud.h"

#include <chrono>
#include <cmath>

#include "account/cloud.h"
#include "platform/files.h"
#include "common/json_read.h"
#include "common/strings.h"
#include "log/debuglog.h"
#include "platform/platform.h"
#include "common/settings.h"

namespace nimbra {

namespace {

constexpr auto kFreshFor = std::chrono::seconds(60);
// An error built from a body is shown in the page's log; an HTML error page
// is kept whole, a runaway body is not.
constexpr size_t kMaxMessageBytes = 64u << 10;
constexpr int kDefaultConcurrency = 500;

// nlohmann prefixes its messages with "[json.exception.kind.id] ".
std::string jsonDetail(const std::exception& e) {
    std::string_view s = e.what();
    if (hasPrefix(s, "[json.exception.")) {
        auto close = s.find("] ");
        if (close != std::string_view::npos) s.remove_prefix(close + 2);
    }
    return std::string(s);
}

// Valid UTF-8 (invalid bytes become U+FFFD), at most about kMaxMessageBytes.
std::string messageText(std::string_view s) {
    if (s.size() <= kMaxMessageBytes) return utf8Encode(utf8Decode(s));
    size_t cut = kMaxMessageBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
    return utf8Encode(utf8Decode(s.substr(0, cut))) + "…";
}

Error typeError(const std::string& key, std::string_view want) {
    return err("云服务器返回的数据格式错误：\"{}\" 应为{}", key, want);
}

// Field readers (common/json_read.h); a wrong type refuses the answer.
Status cloudShape(Status st) {
    if (st.ok()) return st;
    return Error("云服务器返回的数据格式错误：" + st.errorText());
}
const json* field(const json& o, const char* key) { return jsonread::member(o, key); }
Status readText(const json& o, const char* key, std::string& out, const std::string& path) {
    return cloudShape(jsonread::text(o, key, out, path));
}
Status readBool(const json& o, const char* key, bool& out, const std::string& path) {
    return cloudShape(jsonread::boolean(o, key, out, path));
}
Status readInt(const json& o, const char* key, int& out, const std::string& path) {
    return cloudShape(jsonread::integer(o, key, out, path));
}
Status readNumber(const json& o, const char* key, double& out, const std::string& path) {
    return cloudShape(jsonread::number(o, key, out, path));
}

Status needObject(const json& j) {
    if (!j.is_object()) return Error("云服务器返回的数据格式错误：应为 JSON 对象");
    return okStatus();
}

}  // namespace

// The service's answers are small records: beyond the shared answer shape
// they are refused before parsing.
std::optional<Error> cloudAnswerShapeError(std::string_view s) {
    switch (answerShape(s)) {
    case AnswerShape::TooDeep: return Error("云服务器返回的数据格式错误：嵌套层数过多");
    case AnswerShape::TooMany: return Error("云服务器返回的数据格式错误：条目过多");
    case AnswerShape::Ok: break;
    }
    return std::nullopt;
}

namespace {

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Fresh while cached and younger than a minute. A wall clock that went
// backwards makes the age negative: treated as stale, so one refresh resets it.
bool aiConfigFresh(Cloud& cloud) {
    std::lock_guard lk(cloud.aiCfgMu);
    if (!cloud.aiCfg) return false;
    int64_t age = nowNs() - cloud.aiCfgAt;
    return age >= 0 && age < std::chrono::duration_cast<std::chrono::nanoseconds>(kFreshFor).count();
}

LoginSession withoutToken(LoginSession s) {
    s.Token.clear();
    return s;
}

}  // namespace

// --- records ---

void to_json(json& j, const LoginSession& s) {
    j = json{{"username", s.Username},
             {"isAdmin", s.IsAdmin},
             {"token", ""},
             {"maxConc", s.MaxConc},
             {"concLimit", s.ConcLimit}};
}

void to_json(json& j, const BalanceInfo& b) {
    j = json{{"ok", b.OK},
             {"isLedger", b.IsLedger},
             {"points", b.Points},
             {"pointsPerImage", b.PointsPerImage},
             {"totalSpent", b.TotalSpent},
             {"totalImages", b.TotalImages},
             {"balance", b.Balance},
             {"unit", b.Unit},
             {"planName", b.PlanName}};
}

Status decodeCloud(const json& j, LoginSession& out) {
    NIMBRA_CHECK(needObject(j));
    LoginSession s = out;
    NIMBRA_CHECK(readText(j, "username", s.Username, ""));
    NIMBRA_CHECK(readBool(j, "isAdmin", s.IsAdmin, ""));
    NIMBRA_CHECK(readText(j, "token", s.Token, ""));
    NIMBRA_CHECK(readInt(j, "maxConc", s.MaxConc, ""));
    NIMBRA_CHECK(readInt(j, "concLimit", s.ConcLimit, ""));
    out = std::move(s);
    return okStatus();
}

Status decodeCloud(const json& j, CloudAIConfig& out) {
    NIMBRA_CHECK(needObject(j));
    CloudAIConfig c = out;
    if (const json* rs = field(j, "relays")) {
        if (!rs->is_array()) return typeError("relays", "列表");
        c.Relays.clear();
        for (size_t i = 0; i < rs->size(); i++) {
            const json& r = (*rs)[i];
            std::string path = fmt::format("relays[{}].", i);
            if (r.is_null()) {
                c.Relays.emplace_back();
                continue;
            }
            if (!r.is_object()) return typeError(fmt::format("relays[{}]", i), "对象");
            CloudRelayConfig rc;
            NIMBRA_CHECK(readText(r, "name", rc.Name, path));
            NIMBRA_CHECK(readText(r, "baseUrl", rc.BaseURL, path));
            NIMBRA_CHECK(readText(r, "apiKey", rc.APIKey, path));
            c.Relays.push_back(std::move(rc));
        }
    }
    NIMBRA_CHECK(readText(j, "model", c.Model, ""));
    NIMBRA_CHECK(readText(j, "size", c.Size, ""));
    NIMBRA_CHECK(readText(j, "quality", c.Quality, ""));
    NIMBRA_CHECK(readText(j, "ratio", c.Ratio, ""));
    out = std::move(c);
    return okStatus();
}

Status decodeCloud(const json& j, BalanceInfo& out) {
    NIMBRA_CHECK(needObject(j));
    BalanceInfo b = out;
    NIMBRA_CHECK(readBool(j, "ok", b.OK, ""));
    NIMBRA_CHECK(readBool(j, "isLedger", b.IsLedger, ""));
    NIMBRA_CHECK(readNumber(j, "points", b.Points, ""));
    NIMBRA_CHECK(readInt(j, "pointsPerImage", b.PointsPerImage, ""));
    NIMBRA_CHECK(readInt(j, "totalSpent", b.TotalSpent, ""));
    NIMBRA_CHECK(readInt(j, "totalImages", b.TotalImages, ""));
    NIMBRA_CHECK(readNumber(j, "balance", b.Balance, ""));
    NIMBRA_CHECK(readText(j, "unit", b.Unit, ""));
    NIMBRA_CHECK(readText(j, "planName", b.PlanName, ""));
    out = std::move(b);
    return okStatus();
}

// --- the call path ---

namespace {
// The service no longer accepts this token: the login is over, here and for
// the next start (the session file is shared by every profile, so it goes
// only when it still holds this token).
void dropRefusedSession(Cloud& cloud, const std::string& token) {
    {
        std::lock_guard lk(cloud.sessMu);
        if (!cloud.session || cloud.session->Token != token) return;
        cloud.session.reset();
    }
    {
        std::lock_guard lk(cloud.aiCfgMu);
        cloud.aiCfg.reset();
        cloud.aiCfgAt = 0;
    }
    if (auto disk = loadSessionFromDisk(); disk && disk->Token == token) {
        std::error_code ec;
        std::filesystem::remove(sessionPath(), ec);
    }
    dbgLog("[cloud] 云服务拒绝了登录凭据（HTTP 401），已清除登录状态");
}

// The kind of the service's refusal: its 401 refuses the login (a wrong
// password, a session it ended), 402 means the points are exhausted.
ErrorKind cloudKind(int status) {
    switch (status) {
    case 400: return ErrorKind::invalid;
    case 401: return ErrorKind::login;
    case 402: return ErrorKind::balance;
    case 403: return ErrorKind::blocked;
    case 404: return ErrorKind::notFound;
    case 429: return ErrorKind::rateLimit;
    default: return status >= 500 && status <= 599 ? ErrorKind::busy : ErrorKind::internal;
    }
}
}  // namespace

Status cloudCall(Cloud& cloud, std::string_view method, std::string_view path, const std::string& token,
                 const std::optional<json>& body, const CloudDecoder& out, http::Duration timeout) {
    http::Request req;
    req.method = std::string(method);
    req.url = settings::cloudBaseURL() + std::string(path);
    if (body) {
        std::string encoded;
        try {
            encoded = body->dump();
        } catch (const std::exception& e) {
            return Error(jsonDetail(e));
        }
        req.setBody(std::move(encoded));
        req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

    auto res = cloud.proxies.genClient(timeout).send(req, kCloudBodyCap);
    // Whatever kept the answer away, the service could not be reached.
    if (!res.ok())
        return err(res.error().kind == ErrorKind::timeout ? ErrorKind::timeout : ErrorKind::network, "无法连接云服务器：{}",
                   res.errorText());
    const http::Response& r = *res;

    if (r.status >= 200 && r.status <= 299) {
        if (!out || r.body.empty()) return okStatus();
        if (auto bad = cloudAnswerShapeError(r.body)) return *bad;
        json j;
        try {
            j = json::parse(r.body);
        } catch (const std::exception& e) {
            if (r.truncated) return Error("云服务器返回的数据超过 8 MiB，无法解析");
            return Error("云服务器返回的数据无法解析：" + jsonDetail(e));
        }
        if (j.is_null()) return okStatus();
        return out(j);
    }

    if (r.status == 401 && !token.empty()) dropRefusedSession(cloud, token);
    std::string msg;
    json j = cloudAnswerShapeError(r.body) ? json() : json::parse(r.body, nullptr, false);
    if (j.is_object()) {
        auto it = j.find("error");
        if (it != j.end() && it->is_string()) msg = trimSpace(it->get<std::string>());
    }
    if (msg.empty()) msg = trimSpace(r.body);
    auto kind = cloudKind(r.status);
    if (msg.empty()) return err(kind, "云服务器返回 HTTP {}", r.status);
    return Error(kind, messageText(msg));
}

// --- session ---

std::filesystem::path sessionPath() { return platform::dataDir() / "session.json"; }

std::optional<LoginSession> loadSessionFromDisk() {
    auto data = readFile(sessionPath(), 1u << 20);
    if (!data.ok()) return std::nullopt;
    json j = json::parse(*data, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    LoginSession s;
    if (!decodeCloud(j, s).ok() || s.Token.empty()) return std::nullopt;
    // Files written before protection hold the plain token.
    if (auto plain = platform::unprotect(s.Token); plain.ok()) s.Token = *plain;
    if (s.Token.empty()) return std::nullopt;
    return s;
}

Status saveSessionToDisk(const LoginSession& s) {
    NIMBRA_CHECK(makePrivateDirs(platform::dataDir()));
    std::string stored;
    if (!s.Token.empty()) {
        NIMBRA_TRY(p, platform::protect(s.Token));
        stored = std::move(p);
    }
    ojson o;
    o["username"] = s.Username;
    o["isAdmin"] = s.IsAdmin;
    o["token"] = stored;
    o["maxConc"] = s.MaxConc;
    o["concLimit"] = s.ConcLimit;
    return writeFileAtomic(sessionPath(), o.dump(2, ' ', false, json::error_handler_t::replace));
}

Result<LoginSession> Login(Cloud& cloud, const std::string& username, const std::string& password) {
    LoginSession s;
    NIMBRA_CHECK(cloudCall(cloud, "POST", "/api/v1/auth/login", "",
                           json{{"password", password}, {"username", username}}, decodeInto(s)));
    if (s.Token.empty()) return Error("登录失败：未返回 token");
    {
        std::lock_guard lk(cloud.sessMu);
        cloud.session = std::make_shared<const LoginSession>(s);
    }
    (void)saveSessionToDisk(s);
    Status refreshed;
    {
        std::lock_guard lk(cloud.refreshMu);  // one configuration request in flight at a time
        refreshed = refreshAIConfig(cloud);
    }
    if (!refreshed.ok()) dbgLog("[cloud] 登录成功但拉取 AI 配置失败（生图时会再试）：{}", refreshed.errorText());
    return withoutToken(std::move(s));
}

void Logout(Cloud& cloud) {
    {
        std::lock_guard lk(cloud.sessMu);
        cloud.session.reset();
    }
    {
        std::lock_guard lk(cloud.aiCfgMu);
        cloud.aiCfg.reset();
        cloud.aiCfgAt = 0;
    }
    std::error_code ec;
    std::filesystem::remove(sessionPath(), ec);
}

Result<LoginSession> currentSession(Cloud& cloud) {
    {
        std::lock_guard lk(cloud.sessMu);
        if (cloud.session && !cloud.session->Token.empty()) return *cloud.session;
    }
    auto disk = loadSessionFromDisk();
    if (!disk) return Error(ErrorKind::login, "未登录");
    std::lock_guard lk(cloud.sessMu);
    cloud.session = std::make_shared<const LoginSession>(*disk);
    return *disk;
}

std::string currentToken(Cloud& cloud) {
    std::lock_guard lk(cloud.sessMu);
    return cloud.session ? cloud.session->Token : std::string();
}

Result<LoginSession> Session(Cloud& cloud) {
    NIMBRA_TRY(s, currentSession(cloud));
    return withoutToken(std::move(s));
}

int effectiveConcurrency(const LoginSession& s) { return s.ConcLimit > 0 ? s.ConcLimit : kDefaultConcurrency; }

int EffectiveConcurrency(Cloud& cloud) {
    auto s = currentSession(cloud);
    return s.ok() ? effectiveConcurrency(*s) : kDefaultConcurrency;
}

// --- AI configuration ---

Status refreshAIConfig(Cloud& cloud) {
    std::string token = currentToken(cloud);
    if (token.empty()) return Error(ErrorKind::login, "未登录");
    CloudAIConfig c;
    NIMBRA_CHECK(cloudCall(cloud, "GET", "/api/v1/worker/ai-config", token, std::nullopt, decodeInto(c)));
    if (c.Relays.empty()) return Error("管理员尚未配置生图中转站");
    // A logout (or another login) while the request ran: this answer belongs
    // to a session that is gone and must not be cached for the next one.
    if (currentToken(cloud) != token) return Error(ErrorKind::login, "未登录");
    std::lock_guard lk(cloud.aiCfgMu);
    cloud.aiCfg = std::make_shared<const CloudAIConfig>(std::move(c));
    cloud.aiCfgAt = nowNs();
    return okStatus();
}

Result<CloudAIConfig> currentAIConfig(Cloud& cloud) {
    if (currentToken(cloud).empty()) return Error(ErrorKind::login, "请先登录");
    if (!aiConfigFresh(cloud)) {
        std::lock_guard lk(cloud.refreshMu);
        if (!aiConfigFresh(cloud)) {
            auto st = refreshAIConfig(cloud);
            if (!st.ok()) {
                dbgLog("[cloud] 刷新 AI 配置失败（回退缓存）：{}", st.errorText());
                // A refused login is the service's word, not a missing relay.
                if (currentToken(cloud).empty()) return st.error();
            }
        }
    }
    std::lock_guard lk(cloud.aiCfgMu);
    if (cloud.aiCfg) return *cloud.aiCfg;
    return Error("管理员尚未配置生图中转站，请稍后重试");
}

// --- points ---

namespace {
Status pointsCall(Cloud& cloud, const char* path, int count) {
    std::string token = currentToken(cloud);
    if (token.empty()) return Error(ErrorKind::login, "请先登录");
    return cloudCall(cloud, "POST", path, token, json{{"count", count}});
}
}  // namespace

Status CheckPoints(Cloud& cloud, int count) { return pointsCall(cloud, "/api/v1/gen/points/check", count); }
Status DeductPoints(Cloud& cloud, int count) { return pointsCall(cloud, "/api/v1/gen/points/deduct", count); }

Result<BalanceInfo> Balance(Cloud& cloud) {
    std::string token = currentToken(cloud);
    if (token.empty()) return Error(ErrorKind::login, "请先登录");
    BalanceInfo b;
    NIMBRA_CHECK(cloudCall(cloud, "GET", "/api/v1/ai/balance", token, std::nullopt, decodeInto(b)));
    return b;
}

}  // namespace nimbra
