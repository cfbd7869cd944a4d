/*
 * Tests the HTTP host that offers a registry of named operations to a page, over real loopback
 * sockets. Most tests share a fixture that binds a free port, runs the host on its own thread, and
 * stops and joins it at the end. A call goes through /call/<op> and is answered in the same
 * request, or through /submit, after which /poll hands out the results by channel and id. Other
 * tests drive the call executor directly, check that the host goes before the registry its calls
 * use, and speak raw HTTP to see refusals made from the headers, the connection limit and failing
 * accepts.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif
#include <filesystem>
#include <functional>

#include "bridge/serve_host.h"
#include "../support/raw_connection.h"

using namespace nimbra;

namespace {

// The member defaults matter: the macro after the struct falls back to them for keys the JSON
// lacks.
struct Rec {
    std::string name;
    int count = 0;
    std::vector<std::string> tags;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Rec, name, count, tags)

#ifdef _WIN32
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
#else
// Without ntdll there is nothing to ask, so the tests that skip under Wine run here.
bool underWine() { return false; }
#endif

// SetUp returns once the host has answered a request, so a test can post at once. Tests may bind
// further operations to reg, as long as they do so before sending a call that uses them.
class ServeHostTest : public testing::Test {
protected:
    void SetUp() override {
        reg.bind<std::string, int>("Echo", [](std::string s, int n) { return s + ":" + std::to_string(n); });
        reg.bind<Rec>("Record", [](Rec r) { return r; });
        reg.bind<>("Fail", [] { return Status(Error(ErrorKind::login, "请先登录")); });
        reg.bind<>("Nothing", [] {});
        host = std::make_unique<bridge::ServeHost>(reg, "secret-token");
        // Port 0 lets the system choose a free one. It must be known before the thread starts,
        // because cli() and the Host header cases are built from it.
        port = *host->bind(0);
        // run() keeps its thread until stop(), so readiness is seen from outside, by asking for
        // the script until an answer comes.
        th = std::thread([this] { host->run(); });
        while (!cli().Get("/nimbra-bridge.js")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void TearDown() override {
        // stop() makes run() return; joining first would wait without end.
        host->stop();
        th.join();
    }
    // Each call makes a new client with its own connection, so test threads can use this side by
    // side without sharing one.
    httplib::Client cli() { return httplib::Client("127.0.0.1", port); }
    httplib::Result post(const std::string& op, const std::string& body, const std::string& token = "secret-token",
                         const std::string& hostHeader = "") {
        // The token header goes out even when the token is empty, so the "no token" case sends an
        // empty value, not a missing header.
        httplib::Headers h{{"X-Bridge-Token", token}};
        if (!hostHeader.empty()) h.emplace("Host", hostHeader);
        return cli().Post(("/call/" + op).c_str(), h, body, "application/json");
    }

    // Declared before host and so destroyed after it: the host is built on a reference to this
    // registry.
    bridge::Registry reg;
    std::unique_ptr<bridge::ServeHost> host;
    std::thread th;
    int port = 0;
};

}  // namespace

TEST_F(ServeHostTest, CallsResolveAndReject) {
    auto r = post("Echo", R"(["a", 3])");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body), json::parse(R"({"result":"a:3"})"));

    // Every argument is required: a missing or null one is named.
    for (auto [args, want] : {std::pair{"[]", "参数 1 缺失"}, std::pair{R"(["a"])", "参数 2 缺失"},
                              std::pair{R"(["a", null])", "参数 2 缺失"}, std::pair{R"([null, 1])", "参数 1 缺失"}}) {
        r = post("Echo", args);
        // JSON objects compare by content, so the order of the keys in the answer does not matter.
        EXPECT_EQ(json::parse(r->body), (json{{"error", {{"message", want}, {"kind", "invalid"}}}})) << args;
    }

    r = post("Record", R"([{"name":"x"}])");  // missing record keys are zero
    EXPECT_EQ(json::parse(r->body)["result"], json::parse(R"({"name":"x","count":0,"tags":[]})"));

    r = post("Fail", "[]");
    // An operation that fails still answers 200, with the failure in the body. Other statuses mean
    // the request itself was refused.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body), json::parse(R"({"error":{"message":"请先登录","kind":"login"}})"));

    // A handler returning void still yields a "result" key, set to null, so the caller can tell
    // success from an error.
    r = post("Nothing", "[]");
    EXPECT_EQ(json::parse(r->body), json::parse(R"({"result":null})"));

    r = post("Echo", R"([1, "x"])");  // wrong types are an invalid-input error, not a crash
    EXPECT_EQ(json::parse(r->body)["error"], json::parse(R"({"message":"参数 1 类型错误：应为文本","kind":"invalid"})"));
    r = post("Record", R"([{"count":"many"}])");
    // The wrong field lies inside the record, but the message names the argument that holds it.
    EXPECT_EQ(json::parse(r->body)["error"], json::parse(R"({"message":"参数 1 类型错误：应为对象","kind":"invalid"})"));
    // Integers are whole and in range, never wrapped.
    for (auto [args, want] : {std::pair{R"(["a", 1e308])", R"({"error":{"message":"参数 2 超出范围","kind":"invalid"}})"},
                              std::pair{R"(["a", 4294967296])", R"({"error":{"message":"参数 2 超出范围","kind":"invalid"}})"},
                              std::pair{R"(["a", -2147483649])", R"({"error":{"message":"参数 2 超出范围","kind":"invalid"}})"},
                              std::pair{R"(["a", 1.5])", R"({"error":{"message":"参数 2 应为整数","kind":"invalid"}})"},
                              std::pair{R"(["a", "3"])", R"({"error":{"message":"参数 2 类型错误：应为整数","kind":"invalid"}})"},
                              std::pair{R"(["a", 3.0])", R"({"result":"a:3"})"},
                              std::pair{R"(["a", -2147483648])", R"({"result":"a:-2147483648"})"}}) {
        // 4294967296 is 2^32 and would wrap to 0 in 32 bits; -2147483649 is one below the smallest
        // int, while -2147483648 just fits. 3.0 passes because its value is whole, and 1.5 does
        // not. The string "3" is a wrong type, not a number to convert.
        r = post("Echo", args);
        EXPECT_EQ(json::parse(r->body), json::parse(want)) << args;
    }
}

// The near-miss tokens differ in the last character, stop early or run on, so comparing a prefix
// or just the length would let one through.
TEST_F(ServeHostTest, Refusals) {
    struct Case {
        const char* what;
        std::string op, body, token, host;
        // The 200 case also sends an empty argument list, so Echo's answer is a missing-argument
        // error. The status alone shows that the request was let in.
        int status;
    } cases[] = {
        {"no token", "Echo", "[]", "", "", 401},
        {"wrong token", "Echo", "[]", "secret-tokem", "", 401},
        {"short token", "Echo", "[]", "secret", "", 401},
        {"token plus a suffix", "Echo", "[]", "secret-token-x", "", 401},
        {"foreign host", "Echo", "[]", "secret-token", "evil.example:" + std::to_string(port), 403},
        {"right host, wrong port", "Echo", "[]", "secret-token", "127.0.0.1:1", 403},
        {"localhost ok", "Echo", "[]", "secret-token", "localhost:" + std::to_string(port), 200},
        {"unknown operation", "Nope", "[]", "secret-token", "", 404},
        {"object body", "Echo", "{}", "secret-token", "", 400},
        {"not json", "Echo", "[1,", "secret-token", "", 400},
    };
    for (auto& c : cases) {
        auto r = post(c.op, c.body, c.token, c.host);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
    }
}

// The script is loaded by src from the same origin, which is what script-src 'self' permits; an
// inline script would be blocked by that policy.
TEST_F(ServeHostTest, PageHasShimAndPolicy) {
    auto r = cli().Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("<script src=\"/nimbra-bridge.js\"></script>"), std::string::npos);
    EXPECT_NE(r->body.find("晴岚换图助手"), std::string::npos);
    auto csp = r->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
    EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos);
    EXPECT_EQ(cli().Get("/app.js")->status, 200);
    EXPECT_EQ(cli().Get("/missing.js")->status, 404);
}

// Calls started from several threads at once, while earlier ones end, all
// run. The MinGW thread library's detach now and then lost such a thread
// (about one in several thousand under Wine): the call never ran, and the
// page waited for its answer for ever.
TEST(CallExecutorTest, EveryCallStartedAtOnceRuns) {
    bridge::Registry reg;
    std::atomic<int> ran{0};
    reg.bind<>("Tick", [&] { ran++; });
    // Left behind when a call never ends: its destructor would wait for it.
    auto* calls = new bridge::CallExecutor(reg);
    // 20 rounds of 8 threads with 25 starts each make 4000 calls.
    constexpr int kRounds = 20, kStarters = 8, kEach = 25;
    std::atomic<int> refused{0};
    for (int round = 0; round < kRounds; round++) {
        std::vector<std::thread> starters;
        for (int s = 0; s < kStarters; s++)
            starters.emplace_back([&] {
                for (int i = 0; i < kEach; i++)
                    if (!calls->start("Tick", json::array(), [](Result<bridge::Reply>) {})) refused++;
            });
        // This joins the threads that start calls, not the calls themselves, so the next round's
        // starts can overlap with calls still ending.
        for (auto& t : starters) t.join();
    }
    // Waits up to a minute for the started calls. The counts are read after it, since before that
    // some calls may still be on their way.
    bool allEnded = calls->shutdown(std::chrono::seconds(60));
    EXPECT_EQ(refused, 0);
    ASSERT_TRUE(allEnded) << calls->running() << " of " << kRounds * kStarters * kEach << " calls never ended";
    EXPECT_EQ(ran, kRounds * kStarters * kEach);
    // Reached only when every call has ended, because the ASSERT above returns from the test
    // otherwise.
    delete calls;
}

// Each call holds its thread for 300 ms, so the peak of calls in flight shows how many the host
// really runs side by side.
TEST_F(ServeHostTest, ManyConcurrentSlowCallsAllRunAtOnce) {
    if (underWine())
        GTEST_SKIP() << "Wine starts threads at about a hundred a second here: 100 calls of 300 ms cannot overlap by half";
    std::atomic<int> inFlight{0}, peak{0};
    reg.bind<>("Slow", [&] {
        int n = ++inFlight;
        int p = peak.load();
        // A failed exchange reloads p with the current peak, so the loop ends once the peak is at
        // least n. With n = 7 and p = 5, if another call has just stored 8, p becomes 8, 7 > 8 is
        // false, and the 8 stays.
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        --inFlight;
        return 1;
    });
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 100; i++)
        ts.emplace_back([&] {
            auto r = post("Slow", "[]");
            if (r && r->status == 200) ok++;
        });
    // The handler refers to the counters on this stack frame, so the callers must have ended
    // before the checks and before the frame goes.
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok, 100);
    // Half of the 100 is asked for, not all, because the callers start a little apart and early
    // calls may end before the last ones begin.
    EXPECT_GT(peak.load(), 50);  // not queued behind a small pool
}

TEST_F(ServeHostTest, SubmitAnswersAtOnceAndPollDeliversResults) {
    httplib::Headers h{{"X-Bridge-Token", "secret-token"}, {"X-Bridge-Channel", "chan1"}};
    auto a = cli().Post("/submit/Echo", h, R"(["a",1])", "application/json");
    auto b = cli().Post("/submit/Fail", h, "[]", "application/json");
    ASSERT_TRUE(a && b);
    auto idA = json::parse(a->body)["id"], idB = json::parse(b->body)["id"];
    std::map<uint64_t, json> got;
    // The two calls end in any order and may arrive in one poll or in two, so results are gathered
    // by id until both are there.
    while (got.size() < 2) {
        // Every poll here uses a new connection, so results must be kept by the channel header and
        // not by the connection that submitted.
        auto p = cli().Post("/poll", h, "[]", "application/json");
        ASSERT_TRUE(p);
        for (auto& item : json::parse(p->body)) got[item["id"].get<uint64_t>()] = item;
    }
    EXPECT_EQ(got[idA]["result"], "a:1");
    EXPECT_EQ(got[idB]["error"], json::parse(R"({"message":"请先登录","kind":"login"})"));
    // Other channels and callers without the token see nothing.
    EXPECT_EQ(cli().Post("/poll", httplib::Headers{{"X-Bridge-Channel", "chan1"}}, "[]", "application/json")->status, 401);
    // The token is right but the channel is missing, which makes it a bad request (400), not an
    // unauthorized one.
    EXPECT_EQ(cli().Post("/submit/Echo", httplib::Headers{{"X-Bridge-Token", "secret-token"}}, "[]", "application/json")->status, 400);
}

// A browser offers br and gzip; answers full of image data must not be
// compressed on loopback (it cost seconds of CPU per poll in a page batch).
TEST_F(ServeHostTest, AnswersAreNotCompressed) {
    // Big enough to be worth compressing, yet under the 256 KB above which a result would leave
    // the poll, so both routes carry it whole.
    std::string big(200000, 'A');
    httplib::Headers h{{"X-Bridge-Token", "secret-token"},
                       {"X-Bridge-Channel", "chan2"},
                       {"Accept-Encoding", "gzip, deflate, br"}};
    auto c = cli();
    // Keeps the client from unpacking the body itself, so the parse below works on the bytes as
    // they were sent.
    c.set_decompress(false);
    auto r = c.Post("/call/Echo", h, json::array({big, 1}).dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(json::parse(r->body)["result"], big + ":1");

    ASSERT_TRUE(c.Post("/submit/Echo", h, json::array({big, 2}).dump(), "application/json"));
    auto p = c.Post("/poll", h, "[]", "application/json");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->get_header_value("Content-Encoding"), "");
    // The earlier /call answered directly and left nothing in the channel, so the first item is
    // the submitted call.
    EXPECT_EQ(json::parse(p->body).at(0)["result"], big + ":2");
}

namespace {
// Over 256 KB: a list written one element per line, with escapes and
// characters of several bytes; an object; a long string.
std::string bigList() {
    std::string out = "[\n";
    for (int i = 0; i < 6000; i++) {
        if (i) out += ",\n";
        // A four-digit row takes about 54 bytes with its separator, so 6000 rows come to some 320
        // KB. dump() writes the newline in the text as an escape, which keeps each element on one
        // line.
        out += json({{"k", i}, {"t", "晴岚🌧 第" + std::to_string(i) + "行\n\"引\\号\""}}).dump();
    }
    return out + "\n]";
}
}  // namespace

// Results over 256 KB leave the poll: it carries a one-time reference, and
// the result is fetched once from /reply/<id> with the token. /call still
// answers whole.
TEST_F(ServeHostTest, LargeResultsAreFetchedOnceByReference) {
    const std::string list = bigList();
    // Guards the test itself: if the limit were raised above this list, the checks below would no
    // longer be about parked results.
    ASSERT_GT(list.size(), bridge::kParkAbove);
    const json object = {{"rows", json::parse(list)}};
    const std::string text = "data:image/png;base64," + std::string(400000, 'Q');
    // RawJson carries finished JSON text, which is why the fetched body can be compared with the
    // list byte for byte. The other two return values that still have to be serialized.
    reg.bind<>("BigList", [&] { return RawJson{list}; });
    reg.bind<>("BigObject", [&] { return object; });
    reg.bind<>("BigText", [&] { return text; });
    struct Case {
        const char* op;
        json want;
    } cases[] = {{"BigList", json::parse(list)}, {"BigObject", object}, {"BigText", text}};
    httplib::Headers h{{"X-Bridge-Token", "secret-token"}, {"X-Bridge-Channel", "chanL"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.op);
        // The batch form takes [operation, arguments] pairs and answers in the same order, so the
        // only entry is at(0).
        auto sub = cli().Post("/submit", h, json::array({json::array({c.op, json::array()})}).dump(), "application/json");
        ASSERT_TRUE(sub);
        auto id = json::parse(sub->body).at(0).at("id");
        json item;
        // A poll may come back before the call has ended, so polling goes on until the item with
        // this id turns up.
        while (item.is_null()) {
            auto p = cli().Post("/poll", h, "[]", "application/json");
            ASSERT_TRUE(p);
            EXPECT_LT(p->body.size(), 200u) << "the result rode in the poll";
            for (auto& i : json::parse(p->body))
                if (i["id"] == id) item = i;
        }
        ASSERT_TRUE(item.contains("large")) << item.dump();
        EXPECT_FALSE(item.contains("result"));
        auto ref = "/reply/" + item["large"].get<std::string>();
        // The two refused fetches come first on purpose: they must not use up the one-time
        // reference, since the fetch with the right token still has to succeed.
        EXPECT_EQ(cli().Post(ref, httplib::Headers{}, "[]", "application/json")->status, 401);
        EXPECT_EQ(cli().Post(ref, httplib::Headers{{"X-Bridge-Token", "wrong"}}, "[]", "application/json")->status, 401);
        auto r = cli().Post(ref, h, "[]", "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
        // Comparing parsed JSON would miss changed line breaks or escapes, so the list is also
        // checked as text. The fetched body is the bare result, without the "result" wrapper that
        // /call puts around it.
        if (std::string(c.op) == "BigList") {
            EXPECT_EQ(r->body, list) << "the list's lines were rewritten";
        }
        EXPECT_EQ(json::parse(r->body), c.want);
        EXPECT_EQ(cli().Post(ref, h, "[]", "application/json")->status, 404) << "fetched twice";

        auto whole = post(c.op, "[]");
        ASSERT_TRUE(whole);
        EXPECT_EQ(json::parse(whole->body), json({{"result", c.want}}));
    }
    // Made-up ids, whether long, short or empty, get the same 404 as a reference already used.
    for (auto path : {"/reply/" + std::string(48, '0'), std::string("/reply/xyz"), std::string("/reply/")})
        EXPECT_EQ(cli().Post(path, h, "[]", "application/json")->status, 404) << path;
    // Small results still ride in the poll.
    ASSERT_TRUE(cli().Post("/submit/Echo", h, R"(["a",1])", "application/json"));
    auto p = cli().Post("/poll", h, "[]", "application/json");
    EXPECT_EQ(json::parse(p->body).at(0)["result"], "a:1");
}

TEST_F(ServeHostTest, SubmitManyInOneRequest) {
    httplib::Headers h{{"X-Bridge-Token", "secret-token"}, {"X-Bridge-Channel", "chan3"}};
    // Each entry is judged by itself and answered at its own position. Entries 0 and 4 get ids; 1,
    // 2 and 3 get errors, and do not spoil the rest. Fail gets an id too, because its error comes
    // from running it.
    auto r = cli().Post("/submit", h, R"([["Echo",["a",1]],["Nope",[]],["Echo","x"],7,["Fail",[]]])",
                        "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto answers = json::parse(r->body);
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[1], json::parse(R"({"error":{"message":"unknown operation","kind":"invalid"}})"));
    EXPECT_EQ(answers[2], json::parse(R"({"error":{"message":"body must be a JSON array","kind":"invalid"}})"));
    EXPECT_EQ(answers[3], json::parse(R"({"error":{"message":"body must be a JSON array","kind":"invalid"}})"));
    std::map<uint64_t, json> got;
    // Refused entries were answered in the submit itself, so two results are all there is to wait
    // for.
    while (got.size() < 2) {
        auto p = cli().Post("/poll", h, "[]", "application/json");
        ASSERT_TRUE(p);
        for (auto& item : json::parse(p->body)) got[item["id"].get<uint64_t>()] = item;
    }
    EXPECT_EQ(got[answers[0]["id"].get<uint64_t>()]["result"], "a:1");
    EXPECT_EQ(got[answers[4]["id"].get<uint64_t>()]["error"], json::parse(R"({"message":"请先登录","kind":"login"})"));

    // The whole request is refused without the token, a channel or an array.
    struct Case {
        httplib::Headers headers;
        std::string body;
        int status;
    } cases[] = {
        {{{"X-Bridge-Channel", "chan3"}}, "[]", 401},
        {{{"X-Bridge-Token", "secret-token"}}, "[]", 400},
        {h, "{}", 400},
    };
    for (auto& c : cases) EXPECT_EQ(cli().Post("/submit", c.headers, c.body, "application/json")->status, c.status);
}

// Calls still running when the host stops keep everything they use: the
// host waits for them before it goes, so the registry and the units behind
// it can be freed right after. Under ASan a call touching freed memory fails.
TEST(ServeShutdown, StopWithSlowCallsInFlightFreesNothingUnderThem) {
    struct Units {
        // Held on the heap, so that a call writing to it after the units are freed is something
        // ASan can report.
        std::vector<int> data = std::vector<int>(1024, 0);
        std::atomic<int> started{0}, finished{0};
    };
    auto units = std::make_unique<Units>();
    auto reg = std::make_unique<bridge::Registry>();
    // The handler gets a plain pointer and shares no ownership; a shared pointer would keep the
    // units alive and hide a host that lets go too early.
    Units* u = units.get();
    reg->bind<int>("Slow", [u](int i) {
        u->started++;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The 60 calls pass 0 to 59, so each one writes its own element and no lock is needed.
        u->data[static_cast<size_t>(i) % u->data.size()]++;
        u->finished++;
        return i;
    });
    auto host = std::make_unique<bridge::ServeHost>(*reg, "tok");
    int port = *host->bind(0);
    std::thread th([&] { host->run(); });
    httplib::Client cli("127.0.0.1", port);
    httplib::Headers h{{"X-Bridge-Token", "tok"}, {"X-Bridge-Channel", "c1"}};
    std::string body = "[";
    // Builds [["Slow",[0]],["Slow",[1]],...], with a comma before every entry but the first.
    for (int i = 0; i < 60; i++) body += std::string(i ? "," : "") + "[\"Slow\",[" + std::to_string(i) + "]]";
    body += "]";
    auto r = cli.Post("/submit", h, body, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    // Allows 500 waits of 5 ms, about 2.5 s. The stop must come after every call has started, or
    // the count of finished calls below could not be expected to reach 60.
    for (int i = 0; i < 500 && u->started < 60; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(u->started, 60);

    host->stop();
    th.join();
    host.reset();  // waits for the running calls
    EXPECT_EQ(u->finished, 60);
    // The registry goes after the host, since running calls execute handlers stored in it, and the
    // units go last because those handlers write to them.
    reg.reset();
    units.reset();
}

TEST(ServeShutdown, NewCallsAreRefusedOnceStopping) {
    bridge::Registry reg;
    reg.bind<>("Quick", [] { return 1; });
    bridge::ServeHost host(reg, "tok");
    ASSERT_TRUE(host.bind(0).ok());
    // With no call running this succeeds at once, and from then on the host takes no new calls,
    // although it has not begun to serve yet.
    EXPECT_TRUE(host.waitForCalls(std::chrono::milliseconds(10)));
    std::thread th([&] { host.run(); });
    httplib::Client cli("127.0.0.1", host.port());
    auto r = cli.Post("/call/Quick", {{"X-Bridge-Token", "tok"}}, "[]", "application/json");
    // Repeats only while there is no answer at all, for about a second; any status ends the loop,
    // so an accepted call would show up as a failure below.
    for (int i = 0; i < 200 && !r; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        r = cli.Post("/call/Quick", {{"X-Bridge-Token", "tok"}}, "[]", "application/json");
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    host.stop();
    th.join();
}

namespace {
using Raw = test::RawConnection;
}  // namespace

// The token and the size are judged from the headers: a caller without the
// token is refused before its body is read, a body over the limit is never
// read at all.
TEST_F(ServeHostTest, RefusedBeforeTheBodyIsRead) {
    // Builds headers that announce a body which is not sent. A host that waited for the body could
    // not answer, so a status line shows the decision came from the headers.
    auto head = [&](const std::string& token, const std::string& length) {
        return "POST /submit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nX-Bridge-Token: " + token + "\r\nX-Bridge-Channel: c\r\nContent-Type: application/json\r\n"
               "Content-Length: " + length + "\r\n\r\n";
    };
    EXPECT_EQ(Raw(port).statusAfter(head("wrong", "250000000"), 10), "HTTP/1.1 401 Unauthorized");
    // The same length got 401 with the wrong token, so the token is judged before the size.
    EXPECT_EQ(Raw(port).statusAfter(head("secret-token", "250000000"), 10), "HTTP/1.1 413 Payload Too Large");
    // A length that is not a plain number is refused like one that is too large.
    EXPECT_EQ(Raw(port).statusAfter(head("secret-token", "12x"), 10), "HTTP/1.1 413 Payload Too Large");
    // The host still serves.
    EXPECT_EQ(json::parse(post("Echo", R"(["a",1])")->body)["result"], "a:1");
}

TEST_F(ServeHostTest, ConnectionsBeyondTheLimitGet503AndTheHostRecovers) {
    if (underWine())
        GTEST_SKIP() << "Wine starts threads at about a hundred a second here: the first idle connections "
                        "time out before the 300th has its thread";
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 300; i++) idle.push_back(std::make_unique<Raw>(port));
    // Gives the host time to take up the idle connections, so that the next one is over the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto r = post("Echo", R"(["a",1])");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    idle.clear();
    httplib::Result ok = post("Echo", R"(["a",2])");
    // The host needs a moment to notice the closed connections. Both a missing answer and a 503
    // are retried, for up to 100 pauses of 50 ms.
    for (int i = 0; i < 100 && (!ok || ok->status != 200); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ok = post("Echo", R"(["a",2])");
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(json::parse(ok->body)["result"], "a:2");
}

#ifndef _WIN32
// A failed accept (here: no descriptor left for the new connection) must not
// end the host's accept loop: the caller waiting meanwhile is served once
// descriptors are free again. The library's own loop gave up for good on
// errors it did not know, and on Windows on every error.
TEST_F(ServeHostTest, AcceptFailuresDoNotEndServing) {
    { Raw first(port); }  // the connections' shared context (an epoll descriptor) made now
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    size_t open = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) open++;
    rlimit low = was;
    // Only the soft limit is lowered, so the process may raise it again later. The small margin
    // above the descriptors now open keeps the filling short.
    low.rlim_cur = open + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Every descriptor taken but one, which the caller's end takes.
    std::vector<int> fillers;
    // Safe to run twice: the list is emptied after closing, so the guard's later run closes no
    // descriptor that has since been reused.
    auto release = [&] {
        for (int fd : fillers) ::close(fd);
        fillers.clear();
        (void)setrlimit(RLIMIT_NOFILE, &was);
    };
    // Restores the descriptors and the limit on every way out, including a failed ASSERT;
    // otherwise later tests in this process would run short. It is declared after what it refers
    // to, so it runs while that still exists.
    struct Guard {
        std::function<void()> f;
        ~Guard() { f(); }
    } guard{release};
    auto fill = [&] {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    };
    fill();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the host closing the first connection
    // The descriptor freed by that close would let the host accept one more connection, so it is
    // taken as well.
    fill();
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    Raw waiting(port);
    // Connecting succeeds without an accept, because the kernel completes the handshake and queues
    // the connection.
    ASSERT_TRUE(waiting.connected());
    auto get = "GET /nimbra-bridge.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    EXPECT_EQ(waiting.statusAfter(get, 1), "");  // not taken: the host meets EMFILE, again and again
    release();
    // Nothing more is sent: the request written earlier is still waiting in the socket, so the
    // answer shows the host went back to accepting.
    EXPECT_EQ(waiting.statusAfter("", 10), "HTTP/1.1 200 OK");
    EXPECT_EQ(json::parse(post("Echo", R"(["after",1])")->body)["result"], "after:1");
}
#endif
