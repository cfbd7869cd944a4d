// The cloud account service: the one call path to its API, the login session
// shared by every profile ("session.json" in the data folder), the cached AI
// relay configuration and the points operations.
//
// The bearer token and the relay configuration never leave the backend: the
// records handed to the page carry an empty token, and CloudAIConfig has no
// JSON encoder at all.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "net/http_client.h"
#include "net/proxydetect.h"

namespace nimbra {

struct LoginSession;
struct CloudAIConfig;

// The cloud unit's state: the held login session and the cached AI relay
// configuration, each behind its lock (refreshMu is taken before aiCfgMu).
struct Cloud {
    explicit Cloud(const ProxyResolver& p) : proxies(p) {}
    Cloud(const Cloud&) = delete;
    Cloud& operator=(const Cloud&) = delete;

    const ProxyResolver& proxies;  // the cloud API goes through the AI client

    std::mutex sessMu;
    std::shared_ptr<const LoginSession> session;  // sessMu

    std::mutex refreshMu;
    std::mutex aiCfgMu;
    std::shared_ptr<const CloudAIConfig> aiCfg;  // aiCfgMu
    int64_t aiCfgAt = 0;                         // ns since the Unix epoch; aiCfgMu
};

struct LoginSession {
    std::string Username;
    bool IsAdmin = false;
    std::string Token;
    int MaxConc = 0;    // stored, unused
    int ConcLimit = 0;  // <= 0: not set
    bool operator==(const LoginSession&) const = default;
};
// For the page: the "token" key is always empty, whatever the record holds.
void to_json(json& j, const LoginSession& s);

struct CloudRelayConfig {
    std::string Name;
    std::string BaseURL;
    std::string APIKey;
    bool operator==(const CloudRelayConfig&) const = default;
};

struct CloudAIConfig {
    std::vector<CloudRelayConfig> Relays;  // in the service's order
    std::string Model;                     // each may be empty
    std::string Size;
    std::string Quality;
    std::string Ratio;
    bool operator==(const CloudAIConfig&) const = default;
};

struct BalanceInfo {
    bool OK = false;
    bool IsLedger = false;
    double Points = 0;
    int PointsPerImage = 0;
    int TotalSpent = 0;
    int TotalImages = 0;
    double Balance = 0;
    std::string Unit;
    std::string PlanName;
    bool operator==(const BalanceInfo&) const = default;
};
void to_json(json& j, const BalanceInfo& b);

// Decoders of the service's answers. Absent or null keys keep the record's
// values; a key of the wrong type is an error naming the key.
Status decodeCloud(const json& j, LoginSession& out);
Status decodeCloud(const json& j, CloudAIConfig& out);
Status decodeCloud(const json& j, BalanceInfo& out);
// Why an answer body is refused before parsing (too deep, too many values),
// or nothing.
std::optional<Error> cloudAnswerShapeError(std::string_view body);

constexpr size_t kCloudBodyCap = 8u << 20;  // 8 MiB of any answer is read
constexpr http::Duration kCloudTimeout = std::chrono::seconds(30);

// Receives the decoded answer of a 2xx with a non-empty body.
using CloudDecoder = std::function<Status(const json&)>;
template <class T>
CloudDecoder decodeInto(T& out) {
    return [&out](const json& j) { return decodeCloud(j, out); };
}

// One call to the cloud API at settings::cloudBaseURL() + path, through the
// AI client. token empty = no Authorization header; body nullopt = no body;
// out empty = the answer is not decoded. Errors: "无法连接云服务器：…" for
// transport failures, else the service's "error" text, its body, or
// "云服务器返回 HTTP <status>".
Status cloudCall(Cloud& cloud, std::string_view method, std::string_view path, const std::string& token,
                 const std::optional<json>& body, const CloudDecoder& out = {},
                 http::Duration timeout = kCloudTimeout);

// Session file.
std::filesystem::path sessionPath();
std::optional<LoginSession> loadSessionFromDisk();  // only with a non-empty token
Status saveSessionToDisk(const LoginSession& s);

// Login session. Login/Session return the record with an empty token.
Result<LoginSession> Login(Cloud& cloud, const std::string& username, const std::string& password);
void Logout(Cloud& cloud);
Result<LoginSession> Session(Cloud& cloud);
int EffectiveConcurrency(Cloud& cloud);
int effectiveConcurrency(const LoginSession& s);  // concLimit when > 0, else 500
// The held session (token included), read from "session.json" when none is
// held; error "未登录".
Result<LoginSession> currentSession(Cloud& cloud);
// The held session's token, or empty; never reads the file.
std::string currentToken(Cloud& cloud);

// AI relay configuration, cached 60 s; a failed refresh keeps serving the
// last good configuration. currentAIConfig errors: "请先登录",
// "管理员尚未配置生图中转站，请稍后重试".
Status refreshAIConfig(Cloud& cloud);
Result<CloudAIConfig> currentAIConfig(Cloud& cloud);

// Points, bound to the page.
Status CheckPoints(Cloud& cloud, int count);
Status DeductPoints(Cloud& cloud, int count);
Result<BalanceInfo> Balance(Cloud& cloud);

}  // namespace nimbra
