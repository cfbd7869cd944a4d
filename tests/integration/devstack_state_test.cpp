// devstack with a state folder goes on where its last run stopped: the demo
// account's password, points and logins, the seller centre's logins and the
// images uploaded to it. Runs the real devstack program.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <thread>

#include "../support/process_testutil.h"
#include "../support/testutil.h"
#include "common/json.h"
#include "fake_images.h"
#include "browser/shopee.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// KEY='value' lines as devstack writes them for sh.
std::map<std::string, std::string> readEnvFile(const fs::path& p) {
    std::map<std::string, std::string> out;
    std::istringstream in(test::slurp(p));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v;
        bool quoted = false;
        for (size_t i = eq + 1; i < line.size(); i++) {
            char c = line[i];
            // A quote switches quoting on or off and is not copied itself. The shell form
            // 'it'\''s' thus reads as it's: quoting ends after "it", the backslash outside quotes
            // takes the next quote literally, and quoting starts again for the "s".
            if (c == '\'') {
                quoted = !quoted;
            } else if (!quoted && c == '\\' && i + 1 < line.size()) {
                v += line[++i];
            } else {
                v += c;
            }
        }
        // A key that comes twice keeps its last value, as it would when sh reads the file.
        out[line.substr(0, eq)] = v;
    }
    return out;
}

// One run of the program, tied to a scope: the constructor starts it and waits for its env file,
// the destructor ends it. The test puts each run in its own block, so a run has been stopped
// before the next one opens the same state folder.
class Devstack {
public:
    Devstack(const fs::path& dir, const std::string& name, std::vector<std::string> extra) {
        envFile_ = dir / (name + ".env");
        std::vector<std::string> argv = {NIMBRA_BINARY_DIR "/devstack", "--env-file", envFile_.string(),
                                         "--products", "2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child_ = test::spawnChild(argv, false);
        // A non-empty env file is the sign that the program is up. The wait is at most about 15 s
        // (300 polls of 50 ms); after that env stays empty, and the test's check for
        // NIMBRA_DEMO_PASS reports the failed start.
        for (int i = 0; i < 300 && test::slurp(envFile_).empty(); i++) std::this_thread::sleep_for(50ms);
        env = readEnvFile(envFile_);
    }
    ~Devstack() { stop(); }
    void stop() {
        // kill with pid 0 or a negative pid would signal a whole process group, the test itself
        // perhaps among it.
        if (child_.pid <= 0) return;
        ::kill(child_.pid, SIGTERM);
        // The run must end by itself with status 0 after SIGTERM. EXPECT is needed here, since
        // ASSERT returns from the function and cannot be used in the destructor's own body.
        auto f = test::waitChild(child_, 20s);
        EXPECT_TRUE(f.exited && f.status == 0) << "signal " << f.signal;
    }
    std::map<std::string, std::string> env;

private:
    fs::path envFile_;
    test::Child child_;
};

// The defaults tell failures apart: status 0 means that no HTTP answer came, concLimit -1 that the
// answer did not carry the field.
struct Login {
    int status = 0;
    std::string token;
    int concLimit = -1;
};

Login login(const std::string& cloud, const std::string& user, const std::string& pass) {
    httplib::Client c("127.0.0.1", portOf(cloud));
    auto r = c.Post("/api/v1/auth/login", json{{"username", user}, {"password", pass}}.dump(), "application/json");
    Login l;
    if (!r) return l;
    l.status = r->status;
    // With exceptions switched off, a body that is not JSON gives a discarded value, which is not
    // an object, so token and concLimit keep their defaults while the status is still reported.
    auto j = json::parse(r->body, nullptr, false);
    if (j.is_object()) {
        l.token = j.value("token", "");
        l.concLimit = j.value("concLimit", -1);
    }
    return l;
}

// Points of the token's account; -1 when the token is refused.
double points(const std::string& cloud, const std::string& token) {
    httplib::Client c("127.0.0.1", portOf(cloud));
    auto r = c.Get("/api/v1/ai/balance", {{"Authorization", "Bearer " + token}});
    if (!r || r->status != 200) return -1;
    // A 200 answer without the field gives -2, which keeps it apart from the -1 of a refusal or a
    // failed request.
    return json::parse(r->body).value("points", -2.0);
}

std::string sellerHome(const std::string& origin, const std::string& cookie) {
    httplib::Client c("127.0.0.1", portOf(origin));
    auto r = c.Get("/", {{"Host", origin.substr(7)}, {"Cookie", "SPC_CDS=" + cookie}});
    if (!r) return "";
    return r->body.find(">logged-in<") != std::string::npos ? "logged-in" : "logged-out";
}

std::string sellerLogin(const std::string& origin) {
    httplib::Client c("127.0.0.1", portOf(origin));
    auto r = c.Post("/login", {{"Host", origin.substr(7)}}, "user=seller&password=demo",
                    "application/x-www-form-urlencoded");
    if (!r) return "";
    auto h = r->get_header_value("Set-Cookie");
    auto end = h.find(';');
    // "SPC_CDS=" is 8 characters long, so "SPC_CDS=abc; Path=/" has its semicolon at 11 and yields
    // the 3 characters "abc". Without a semicolon the length is huge and substr stops at the end
    // of the header. Another cookie or none gives "", which the test takes as a failed login.
    return h.rfind("SPC_CDS=", 0) == 0 ? h.substr(8, end - 8) : "";
}

// The public address of an uploaded image, as the program makes it in the
// environment devstack hands out.
std::string publicURL(const std::map<std::string, std::string>& env, const std::string& rid) {
    ::setenv("NIMBRA_SHOPEE_IMAGE_ORIGIN", env.at("NIMBRA_SHOPEE_IMAGE_ORIGIN").c_str(), 1);
    // The variable is set in the test's own process just for this call, because each run hands out
    // its own origin and a leftover value would point at an earlier run.
    auto url = normalizeShopeeURL(env.at("NIMBRA_SELLER_ORIGIN"), rid);
    ::unsetenv("NIMBRA_SHOPEE_IMAGE_ORIGIN");
    return url;
}

int fetchStatus(const std::string& url) {
    // Any other address gives 0 without a request, so a wrongly built URL fails the check instead
    // of reaching out to a real host. The prefix is 17 characters long, hence the substr below; -1
    // stands for no answer.
    if (url.rfind("http://127.0.0.1:", 0) != 0) return 0;
    auto rest = url.substr(17);
    auto slash = rest.find('/');
    httplib::Client c("127.0.0.1", std::stoi(rest.substr(0, slash)));
    auto r = c.Get(rest.substr(slash));
    return r ? r->status : -1;
}

TEST(Devstack, StateFolderKeepsAccountLoginsAndImagesAcrossStarts) {
    test::TempHome home;
    auto state = home.root() / "state";
    // Taken from the first run and tried against the later ones.
    std::string pass, token, cookie, rid;
    {
        Devstack ds(home.root(), "first", {"--state-dir", state.string(), "--conc-limit", "3"});
        ASSERT_TRUE(ds.env.count("NIMBRA_DEMO_PASS")) << "devstack did not start";
        pass = ds.env["NIMBRA_DEMO_PASS"];
        auto cloud = ds.env["NIMBRA_CLOUD_URL"];
        auto l = login(cloud, "demo", pass);
        ASSERT_EQ(l.status, 200);
        EXPECT_EQ(l.concLimit, 3);
        token = l.token;
        httplib::Client c("127.0.0.1", portOf(cloud));
        auto d = c.Post("/api/v1/gen/points/deduct", {{"Authorization", "Bearer " + token}}, R"({"count":3})",
                        "application/json");
        ASSERT_TRUE(d && d->status == 200);
        // The account starts with 2000 points, as the fresh run at the end shows, and a deduction
        // with count 3 takes 30.
        EXPECT_EQ(points(cloud, token), 1970);

        // The seller centre: a login and an upload (the direct request shape).
        auto seller = ds.env["NIMBRA_SELLER_ORIGIN"];
        cookie = sellerLogin(seller);
        ASSERT_FALSE(cookie.empty());
        httplib::Client sc("127.0.0.1", portOf(seller));
        httplib::MultipartFormDataItems items = {
            {"file", fakes::encodeJPEG(fakes::productPicture(32, 32, 3), 85, "kept"), "cover-1.jpg",
             "application/octet-stream"}};
        auto up = sc.Post("/api/v3/general/upload_image/?SPC_CDS=" + cookie + "&SPC_CDS_VER=2&ratio=1",
                          {{"Cookie", "SPC_CDS=" + cookie}}, items);
        ASSERT_TRUE(up && up->status == 200);
        rid = json::parse(up->body)["data"].value("resource_id", "");
        ASSERT_FALSE(rid.empty());
        // Its public address is plain http on the simulator's port, and it answers.
        auto url = publicURL(ds.env, rid);
        EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(portOf(seller)) + "/file/" + rid);
        EXPECT_EQ(fetchStatus(url), 200);
    }
    struct stat st;
    // The modes are read after the first run has ended. Masking with 0777 drops the file type
    // bits; what is left must give access to the owner alone, as the folder holds secrets.
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((state / "secrets.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    {
        Devstack ds(home.root(), "second", {"--state-dir", state.string(), "--conc-limit", "3"});
        ASSERT_TRUE(ds.env.count("NIMBRA_DEMO_PASS")) << "devstack did not start again";
        EXPECT_EQ(ds.env["NIMBRA_DEMO_PASS"], pass);
        auto cloud = ds.env["NIMBRA_CLOUD_URL"];
        EXPECT_EQ(points(cloud, token), 1970);  // the held login still works, the points went on
        EXPECT_EQ(login(cloud, "demo", pass).status, 200);
        EXPECT_EQ(sellerHome(ds.env["NIMBRA_SELLER_ORIGIN"], cookie), "logged-in");
        // The address is built anew from this run's env, as the port may differ; the resource id
        // is what has to survive.
        EXPECT_EQ(fetchStatus(publicURL(ds.env, rid)), 200);
    }
    {
        // A new concurrency ends the logins that carry the old one.
        Devstack ds(home.root(), "third", {"--state-dir", state.string(), "--conc-limit", "5"});
        ASSERT_TRUE(ds.env.count("NIMBRA_DEMO_PASS"));
        auto cloud = ds.env["NIMBRA_CLOUD_URL"];
        // The token was issued under limit 3. The login that follows shows that the server does
        // answer, so -1 here means a refusal.
        EXPECT_EQ(points(cloud, token), -1);
        auto l = login(cloud, "demo", pass);
        ASSERT_EQ(l.status, 200);
        EXPECT_EQ(l.concLimit, 5);
        // The points belong to the account, not to the login, so they outlast the ended token.
        EXPECT_EQ(points(cloud, l.token), 1970);
    }
    {
        // Without a state folder every start is fresh.
        Devstack ds(home.root(), "fresh", {});
        ASSERT_TRUE(ds.env.count("NIMBRA_DEMO_PASS"));
        EXPECT_NE(ds.env["NIMBRA_DEMO_PASS"], pass);
        EXPECT_EQ(points(ds.env["NIMBRA_CLOUD_URL"], token), -1);
        EXPECT_EQ(sellerHome(ds.env["NIMBRA_SELLER_ORIGIN"], cookie), "logged-out");
        auto l = login(ds.env["NIMBRA_CLOUD_URL"], "demo", ds.env["NIMBRA_DEMO_PASS"]);
        // The full 2000 show that the earlier deduction did not leak into a run without the
        // folder.
        EXPECT_EQ(points(ds.env["NIMBRA_CLOUD_URL"], l.token), 2000);
    }
}

}  // namespace
}  // namespace nimbra
