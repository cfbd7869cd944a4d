// Bad input across the bridge: every bound operation, taken from the
// operation table at run time, gets wrong types, nulls, missing and extra
// arguments, huge texts, deep nesting and extreme numbers through the real
// program in serve mode. Every call answers; an error is a readable text
// (never a library's exception text); an error leaves every state file as
// it was; the program is still there at the end.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>

#include "../support/serve_testutil.h"
#include "../support/testutil.h"
#include "app/app.h"
#include "bridge/core.h"
#include "bridge/registry.h"
#include "common/json.h"
#include "common/strings.h"
#include "fake_cloud.h"
#include "app/operations.h"

extern char** environ;

using namespace nimbra;
using test::Served;
using test::startServe;
using fakes::FakeCloud;

namespace {

// Operations not called, with the reason. The sweep needs the program alive,
// and its folders touched only by the calls it makes.
const std::map<std::string, std::string> kNotCalled = {
    {"ApplyUpdate", "starts the update helper and quits the program"},
    // Each call would start a copy of the program that copies itself into
    // the swept folders; its name check is tested through the page.
    {"LaunchNewInstance", "starts another copy of the program under a new profile"},
};

// The bound names, read from the operation table itself, so an operation
// added later is swept without touching this file.
std::vector<std::string> boundOperations() {
    test::TempHome scratch;
    App app("default");
    bridge::Registry reg;
    bindOperations(reg, app);
    return reg.names();
}

// Every file under `root` (the per-user folders) with its bytes, except the
// diagnostic log, which may grow with any call.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2) || it->path().filename() == "debug.log") continue;
        auto data = readFile(it->path());
        out[it->path().lexically_relative(root).string()] = data.ok() ? *data : "<unreadable>";
    }
    return out;
}

std::string changes(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    std::string out;
    for (auto& [k, v] : a)
        if (!b.count(k))
            out += " removed " + k;
        else if (b.at(k) != v)
            out += " changed " + k;
    for (auto& [k, v] : b)
        if (!a.count(k)) out += " added " + k;
    return out;
}

// Texts of a library or of the language runtime that no user should see.
bool rawExceptionText(const std::string& e) {
    for (const char* s : {"json.exception", "type must be", "std::", "basic_string", "stoi", "stol", "vector::",
                          "bad_alloc", "out_of_range", "invalid_argument", "internal error"})
        if (e.find(s) != std::string::npos) return true;
    return false;
}

json nested(int depth) {
    std::string s(depth, '[');
    s.append(depth, ']');
    return json::parse(s);
}

}  // namespace

TEST(BadInputSweep, EveryOperationAnswersClearlyAndKeepsItsFiles) {
    auto ops = boundOperations();
    ASSERT_GT(ops.size(), 40u);

    test::TempHome home;
    FakeCloud cloud;
    ASSERT_TRUE(cloud.start());
    cloud.addAccount({.username = "sweeper", .password = "pw-sweep", .points = 1000});
    std::string closed = FakeCloud::closedPortURL();
    cloud.setRelays({{"r", closed + "/v1", "sk-sweep"}});

    // Dialogs are cancelled and counted; no browser and no window can start
    // (no display, no browser found); every other service is a closed port.
    test::TempHome scratch;  // the dialog script lives outside the swept folders
    fs::path dialogDir = scratch.root() / "dialog";
    fs::create_directories(dialogDir);
    fs::path dialog = dialogDir / "cancel.sh";
    ASSERT_TRUE(writeFileAtomic(dialog, "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/calls\"\nexit 1\n", FileAccess::Executable).ok());
    ::setenv("AppData", (home.root() / "roaming").c_str(), 1);
    ::setenv("LocalAppData", (home.root() / "local").c_str(), 1);
    ::setenv("USERPROFILE", (home.root() / "home").c_str(), 1);
    ::setenv("HOME", (home.root() / "home").c_str(), 1);

    Served s;
    startServe(s, {}, {{"NIMBRA_CLOUD_URL", cloud.url()},
                   {"NIMBRA_OPENAI_BASE", closed + "/v1"},
                   {"NIMBRA_SELLER_ORIGIN", closed},
                   {"NIMBRA_ZHIXIA_ORIGIN", closed},
                   {"NIMBRA_CONNECTIVITY_URL", closed},
                   {"NIMBRA_DIALOG_COMMAND", dialog.string()},
                   {"NIMBRA_BROWSER", ""},
                   {"NIMBRA_BROWSER_CANDIDATES", (scratch.root() / "no-browser").string()},
                   {"DISPLAY", ""},
                   {"WAYLAND_DISPLAY", ""},
                   {"http_proxy", ""},
                   {"https_proxy", ""},
                   {"HTTP_PROXY", ""},
                   {"HTTPS_PROXY", ""},
                   {"ALL_PROXY", ""}});
    ASSERT_GT(s.port, 0);

    httplib::Client cli("127.0.0.1", s.port);
    cli.set_read_timeout(60, 0);  // a call still unanswered then is hung
    cli.set_write_timeout(60, 0);
    auto post = [&](const std::string& op, const std::string& body) {
        return cli.Post(("/call/" + op).c_str(), httplib::Headers{{"X-Bridge-Token", s.token}}, body,
                        "application/json");
    };
    auto login = [&] {
        auto r = post("Session", "[]");
        if (r && r->body.find("\"result\"") != std::string::npos) return;
        r = post("Login", json::array({"sweeper", "pw-sweep"}).dump());
        ASSERT_TRUE(r && r->body.find("\"result\"") != std::string::npos) << (r ? r->body : "no answer");
    };
    // Logged in, so the account operations get past "请先登录" to the service.
    login();

    const std::string huge(1u << 20, 'x');
    const json deep = nested(bridge::kMaxArgsDepth - 2), tooDeep = nested(10000);
    const json badProduct = {{"id", 5},       {"rowIndex", "x"}, {"images", "y"}, {"newImages", 7},
                             {"coverUrl", {}}, {"imageCols", -1}, {"replaced", "no"}};
    const json badConfig = {{"shopeeMeta", 5}, {"genConcurrency", "x"}, {"proxy", 7}, {"titleKey", json::array()}};
    struct Case {
        const char* name;
        json args;
        const char* refused = nullptr;  // the host's own answer (400) when set
    };
    std::vector<Case> cases = {
        {"missing", json::array()},
        {"null", json::array({nullptr})},
        {"objects", json::array({json::object(), json::object(), json::object(), json::object()})},
        {"arrays", json::array({{1}, {1}, {1}, {1}})},
        {"booleans", json::array({true, true, true, true})},
        {"fractions", json::array({1.5, 1.5, 1.5, 1.5})},
        {"texts", json::array({"abc", "abc", "abc", "abc"})},
        {"empty texts", json::array({"", "", "", ""})},
        {"paths", json::array({"../../../../etc/passwd", "/etc/passwd", "a/../../b", "C:\\Windows"})},
        {"control characters", json::array({std::string("1\0\n\r\t2", 6), std::string("\x7f\x01", 2), "1", "1"})},
        {"negative", json::array({-1, -1, -1, -1})},
        {"below int", json::array({INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN})},
        {"above int", json::array({UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX})},
        {"enormous", json::array({1e308, -1e308, 1e308, -1e308})},
        {"huge texts", json::array({huge, "1"})},
        {"huge second text", json::array({"1", huge})},
        {"huge list", json::array({json::array({huge})})},
        {"many items", json::array({json(std::vector<std::string>(50000, "1"))})},
        {"deep arrays", json::array({deep, deep})},
        {"too deep", json::array({tooDeep}), "参数嵌套过深（超过 512 层）"},
        {"records of wrong types", json::array({json::array({badProduct}), badConfig, json::array({badProduct})})},
        {"config of wrong types", json::array({badConfig})},
        {"extra", json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})},
    };

    std::vector<std::string> bodies;
    for (const auto& c : cases) bodies.push_back(c.args.dump());
    auto before = snapshot(home.root());
    for (const auto& op : ops) {
        if (kNotCalled.count(op)) continue;
        for (size_t k = 0; k < cases.size(); k++) {
            const auto& c = cases[k];
            SCOPED_TRACE(op + " with " + c.name);
            login();
            before = snapshot(home.root());
            auto r = post(op, bodies[k]);
            ASSERT_TRUE(r) << "no answer (hung or the program ended): " << httplib::to_string(r.error());
            if (c.refused) {
                EXPECT_EQ(r->status, 400);
                EXPECT_EQ(r->body, c.refused);
                EXPECT_EQ(changes(before, snapshot(home.root())), "");
                continue;
            }
            ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
            json a = json::parse(r->body, nullptr, false);
            ASSERT_TRUE(a.is_object() && (a.contains("result") || a.contains("error"))) << r->body.substr(0, 300);
            auto after = snapshot(home.root());
            if (!a.contains("error")) continue;  // taken as valid input: it may change state
            ASSERT_TRUE(a["error"].is_object() && a["error"]["message"].is_string() && a["error"]["kind"].is_string())
                << r->body.substr(0, 300);
            std::string e = a["error"]["message"];
            EXPECT_FALSE(isBlank(e));
            EXPECT_FALSE(rawExceptionText(e)) << e;
            EXPECT_FALSE(hasPrefix(e, op + ": ")) << "an exception escaped: " << e;
            EXPECT_LT(e.size(), 2000u) << "the error repeats the input: " << e.substr(0, 200);
            EXPECT_EQ(changes(before, after), "") << "a refused call changed state files; error: " << e;
        }
        ASSERT_TRUE(s.alive()) << op;
    }

    // A body that is not an array is refused before any operation runs.
    for (const char* body : {"{}", "\"x\"", "[", ""}) {
        auto r = post("SaveConfig", body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << body;
    }
    EXPECT_TRUE(s.alive());
    auto r = post("ProfileName", "[]");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body), json::parse(R"({"result":"default"})"));
}
