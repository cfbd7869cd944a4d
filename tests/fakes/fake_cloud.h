// A local stand-in for the cloud account service: login with bearer tokens,
// the AI relay configuration, the points ledger (SQLite) and the balance.
// Listens on 127.0.0.1 with an OS-chosen port; every request is recorded and
// failures can be switched on per path.
//
//   fakes::FakeCloud cloud;
//   cloud.start();
//   cloud.addAccount({.username = "shop1", .password = "pw", .points = 100});
//   cloud.setRelays({{"relay-a", relay.url() + "/v1", "sk-test"}});
//   setenv("NIMBRA_CLOUD_URL", cloud.url().c_str(), 1);
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace nimbra::fakes {

class FakeCloud {
public:
    struct Account {
        std::string username;
        std::string password;
        double points = 0;
        bool isAdmin = false;  // administrators see the relay balance, are not charged
        int concLimit = 0;     // 0 = not set
        int maxConc = 0;
    };

    struct Relay {
        std::string name;
        std::string baseUrl;
        std::string apiKey;
    };

    struct Request {
        std::string method;
        std::string path;   // without the query
        std::string query;  // raw, without "?"
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // Case-insensitive; empty when absent.
        std::string header(const std::string& name) const;
    };

    // One programmed answer, used instead of (or, for delay, before) the normal one.
    struct Failure {
        enum class Kind { Status, Raw, Huge, Delay };
        Kind kind = Kind::Status;
        int status = 500;
        std::string contentType;
        std::string body;
        size_t size = 0;  // Huge: body length, streamed without being held in memory
        std::chrono::milliseconds delay{0};

        // {"error": text} with the status.
        static Failure error(int status, std::string text);
        // 500 with an HTML error page.
        static Failure html500();
        // 503 with an empty body.
        static Failure empty503();
        // Any status, content type and body (e.g. a login answer that is not JSON).
        static Failure raw(int status, std::string contentType, std::string body);
        // A body of `bytes` bytes of filler ('x'), streamed.
        static Failure huge(size_t bytes, int status = 200);
        // Waits, then answers normally (or with the next failure queued).
        static Failure slow(std::chrono::milliseconds delay);
    };

    // The ledger lives in SQLite: ":memory:" or a file path (kept across
    // restarts of the fake when a file is used).
    explicit FakeCloud(std::string dbPath = ":memory:");
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // Binds 127.0.0.1 on a free port and serves on a thread of its own.
    // Returns false when the database or the socket cannot be opened.
    // Starts once: after stop() the object stays closed.
    bool start();
    // Closes the port (later connections are refused) and releases slow
    // answers; idempotent.
    void stop();
    int port() const;
    std::string url() const;  // "http://127.0.0.1:PORT", no trailing slash

    // Accounts and the ledger. addAccount replaces an account of that name.
    void addAccount(const Account& a);
    void addAccount(const std::string& user, const std::string& pass, double points, bool isAdmin = false,
                    int concLimit = 0, int maxConc = 0);
    double points(const std::string& user) const;  // -1 for an unknown account
    // Change one field of an existing account, keeping its ledger.
    void setPassword(const std::string& user, const std::string& pass);
    void setConcLimit(const std::string& user, int concLimit);
    int concLimit(const std::string& user) const;  // 0 for an unknown account
    void setPoints(const std::string& user, double points);
    int totalImages(const std::string& user) const;
    int totalSpent(const std::string& user) const;
    void setPointsPerImage(int n);  // default 10
    // Tokens issued so far for the user (newest last).
    std::vector<std::string> tokensOf(const std::string& user) const;
    // Makes every token of the user unacceptable (401).
    void revokeTokens(const std::string& user);

    // The relay configuration handed out at GET /api/v1/worker/ai-config.
    void setRelays(std::vector<Relay> relays);
    void setImageOptions(std::string model, std::string size, std::string quality, std::string ratio);
    // The administrator view of the relay balance.
    void setRelayBalance(double balance, std::string unit, std::string planName);

    // Requests received so far, in arrival order.
    std::vector<Request> requests() const;
    std::vector<Request> requests(const std::string& path) const;
    size_t count(const std::string& path) const;
    void clearRequests();

    // Queues failures: the next `times` requests to `path` (any path when
    // empty) get `f`. failAlways keeps answering with it until clearFailures.
    void failNext(Failure f, const std::string& path = "", int times = 1);
    void failAlways(Failure f, const std::string& path = "");
    void clearFailures();

    // Self-update. GET /ai-assistant-version.json answers the document set
    // here; until one is set it names the build's own version (no update).
    void setVersionDocument(std::string version, std::string note = "", std::string url = "");
    // Any body for the document (not JSON, wrong types).
    void setVersionDocumentRaw(std::string body);
    // A package for download at `path` (the default package address unless
    // given). Without a declared length the body goes out chunked; pieces
    // can be paced so that progress is visible.
    struct Package {
        std::string bytes;
        bool declareLength = true;
        size_t pieceBytes = 64 * 1024;
        std::chrono::milliseconds pieceDelay{0};
    };
    void servePackage(Package p, const std::string& path = "/晴岚换图助手.exe");

    // Extra routes for other services on the same origin (version document,
    // update package). The handler runs after recording.
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    void route(const std::string& method, const std::string& path, Handler h);

    // A loopback URL on which nothing listens (the port was bound, then closed).
    static std::string closedPortURL();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra::fakes
