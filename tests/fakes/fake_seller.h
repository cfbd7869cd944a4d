// A seller-centre simulator on 127.0.0.1 for the browser tests and the demo.
//
// Its origin is http://seller.shopee.localhost:PORT: Chromium resolves every
// *.localhost name to loopback and treats it as a secure context, so cookie
// domains, secure cookies and public URLs have the same shape as on the real
// site.
//   GET  /          home page with the meta values the upload scripts read;
//                   an unknown "SPC_CDS" cookie is cleared (as a logged-out site does)
//   GET  /login     a login form; POST /login sets a fresh "SPC_CDS" and goes home;
//                   the cookie is persistent (Max-Age, Expires) like the real
//                   site's, so the browser keeps the login across its restarts
//   POST /api/v3/general/upload_image/?ratio=1&SPC_CDS=..&SPC_CDS_VER=2
//                   checks cookie and query, stores the JPEG, answers a resource id.
//                   Two request shapes pass: the in-page one ("tarn-*.jpg",
//                   image/jpeg, the query above) and the direct one
//                   ("cover-*.jpg", application/octet-stream, the query with
//                   sorted keys SPC_CDS, SPC_CDS_VER, ratio); headers set with
//                   setRequiredHeaders must be present with their values
//   GET  /file/ID   serves a stored image
// Control endpoints for page tests and the demo (JSON):
//   POST /_fake/refuse  {"times":1,"message":"..."}  refuses the next `times`
//                       well-formed uploads with 500 {"message"} (one-off failures)
//   POST /_fake/mode    {"mode":"ok|message|noid|ratelimit","message":"...","delayMs":0}
//   POST /_fake/logout  forgets every login (each browser's cookie is then stale)
//   GET  /_fake/counts  {"uploads":n,"accepted":n,"rejected":n,"logins":n,"maxInFlight":n}
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::fakes {

class FakeSeller {
public:
    // How the upload endpoint answers.
    enum class Mode {
        Ok,         // 200 {"data":{"resource_id":...}}
        Message,    // 500 {"message": failMessage}
        NoId,       // 200 {"code":0,"message": failMessage} without any id
        RateLimit,  // 429 with a plain-text body
    };

    struct Upload {
        std::string fileName;
        std::string contentType;
        std::string bytes;
        std::string query;  // raw query string
        std::map<std::string, std::string> headers;  // lower-case names
        std::string rid;    // empty when refused
    };

    struct Counts {
        int home = 0;
        int loginPage = 0;
        int logins = 0;
        int uploads = 0;   // requests that reached the endpoint
        int accepted = 0;
        int rejected = 0;
    };

    // Lifetime of a login cookie (180 days).
    static constexpr int kLoginMaxAgeSeconds = 180 * 24 * 3600;

    FakeSeller();
    // stateDir keeps the logins and the stored images across restarts of
    // the simulator ("sessions.json", "files/"); preferredPort is tried
    // first (an earlier run's), so the public addresses it handed out keep
    // working. An empty stateDir keeps everything in memory.
    explicit FakeSeller(std::filesystem::path stateDir, int preferredPort = 0);
    ~FakeSeller();
    FakeSeller(const FakeSeller&) = delete;
    FakeSeller& operator=(const FakeSeller&) = delete;

    int port() const;
    // "http://seller.shopee.localhost:PORT"
    std::string origin() const;

    // A valid login cookie value, as a login would hand out.
    std::string issueToken();

    void setMode(Mode m, std::string failMessage = "图片上传失败");
    void setDelay(std::chrono::milliseconds d);
    // Refuses the next `times` uploads that would otherwise be accepted.
    void refuseNext(int times, std::string message = "图片上传失败");
    // Per-upload failure: return a message to refuse that upload with HTTP 500.
    void setFailWhen(std::function<std::optional<std::string>(const Upload&)> f);
    // Headers every upload must carry (lower-case name -> value); a missing
    // or different one is refused with 403 {"message":"missing header NAME"}.
    void setRequiredHeaders(std::map<std::string, std::string> headers);
    // Answers every upload that passes the checks with this status and body
    // instead of storing it (status 0 switches back).
    void setRawAnswer(int status, std::string body, std::string contentType = "application/json");
    // The meta values of the home page (name -> content); an empty content
    // still writes the element.
    void setMeta(std::map<std::string, std::string> meta);

    Counts counts() const;
    std::vector<Upload> uploads() const;  // every upload that reached the endpoint, in arrival order
    int maxConcurrentUploads() const;
    void reset();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra::fakes
