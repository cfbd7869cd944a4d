// The DevTools client's pipe transport against a stand-in for the browser's
// end: message framing, the size cap, and what a closed pipe does to callers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "../support/testutil.h"
#include "browser/cdp.h"
#include "devtools_pipe.h"
#include "platform/platform.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<cdp::Connection> openOn(fakes::DevtoolsPipePeer& peer, size_t cap = cdp::kMaxMessage) {
    auto c = cdp::Connection::openPipe(peer.takeClientWriteFd(), peer.takeClientReadFd(), cap);
    EXPECT_TRUE(c.ok()) << c.errorText();
    return c.ok() ? *c : nullptr;
}

// Bounded: a reply the client lost (a dropped message tail) fails the call
// in seconds instead of leaving the test waiting on it for good.
constexpr auto kCallBound = 10s;

std::future<Result<json>> callAsync(const std::shared_ptr<cdp::Connection>& c, std::string method,
                                    std::string session = "") {
    return std::async(std::launch::async, [c, method, session] {
        return c->call(method, {{"k", "v"}}, session, kCallBound);
    });
}

// The id of the next command, after checking its framing.
int64_t nextCommandId(fakes::DevtoolsPipePeer& peer, const std::string& wantMethod, const std::string& wantSession = "") {
    auto text = peer.readCommand();
    EXPECT_TRUE(text.has_value()) << "no command for " << wantMethod;
    if (!text) return -1;
    auto j = json::parse(*text, nullptr, false);
    EXPECT_TRUE(j.is_object()) << *text;
    EXPECT_EQ(j.value("method", ""), wantMethod);
    EXPECT_EQ(j["params"], json({{"k", "v"}}));
    EXPECT_EQ(j.value("sessionId", ""), wantSession);
    return j.value("id", int64_t(-1));
}

std::string reply(int64_t id, const json& result) {
    return json({{"id", id}, {"result", result}}).dump() + std::string(1, '\0');
}

TEST(CdpPipe, MessagesSplitOverReadsAndSharedReads) {
    std::mutex mu;  // outlives the connection, whose listener uses it
    std::vector<std::string> events;
    fakes::DevtoolsPipePeer peer;
    auto c = openOn(peer);
    ASSERT_NE(c, nullptr);
    c->listen([&](const cdp::Event& e) {
        std::lock_guard lk(mu);
        events.push_back(e.sessionId + "/" + e.method);
    });

    // One reply in three pieces: the call waits for the NUL.
    auto first = callAsync(c, "A.one", "S1");
    auto id1 = nextCommandId(peer, "A.one", "S1");
    auto whole = reply(id1, {{"n", 1}, {"text", std::string(100000, 'x')}});
    peer.write(whole.substr(0, 10));
    EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
    peer.write(whole.substr(10, 70000));
    EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
    peer.write(whole.substr(70010));
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    auto r1 = first.get();
    ASSERT_TRUE(r1.ok()) << r1.errorText();
    EXPECT_EQ((*r1)["n"], 1);
    EXPECT_EQ((*r1)["text"].get<std::string>().size(), 100000u);

    // Two replies, an event, an error reply and a line that is no JSON, in
    // one write and in an order other than the calls'.
    auto second = callAsync(c, "B.two");
    auto id2 = nextCommandId(peer, "B.two");
    auto third = callAsync(c, "C.three");
    auto id3 = nextCommandId(peer, "C.three");
    auto fourth = callAsync(c, "D.four");
    auto id4 = nextCommandId(peer, "D.four");
    peer.write(reply(id3, {{"n", 3}}) + std::string("not json") + '\0' +
               json({{"method", "Page.loadEventFired"}, {"sessionId", "S1"}, {"params", json::object()}}).dump() +
               '\0' + json({{"id", id4}, {"error", {{"message", "No such method"}}}}).dump() + '\0' +
               reply(id2, {{"n", 2}}) + "{\"id\":");  // and the start of the next one
    auto r2 = second.get(), r3 = third.get(), r4 = fourth.get();
    ASSERT_TRUE(r2.ok()) << r2.errorText();
    ASSERT_TRUE(r3.ok()) << r3.errorText();
    EXPECT_EQ((*r2)["n"], 2);
    EXPECT_EQ((*r3)["n"], 3);
    ASSERT_FALSE(r4.ok());
    EXPECT_EQ(r4.errorText(), "DevTools D.four 失败：No such method");
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(events, std::vector<std::string>{"S1/Page.loadEventFired"});
    }
    auto fifth = callAsync(c, "E.five");
    auto id5 = nextCommandId(peer, "E.five");
    peer.write(std::to_string(id5) + ",\"result\":{\"n\":5}}" + '\0');
    auto r5 = fifth.get();
    ASSERT_TRUE(r5.ok()) << r5.errorText();
    EXPECT_EQ((*r5)["n"], 5);
    EXPECT_FALSE(c->closed());
}

TEST(CdpPipe, MessageOverTheCapEndsTheConnection) {
    std::atomic<bool> closedSeen{false};
    fakes::DevtoolsPipePeer peer;
    constexpr size_t cap = 4096;
    auto c = openOn(peer, cap);
    ASSERT_NE(c, nullptr);

    // Exactly at the cap still passes, also when it arrives in pieces.
    auto atCap = callAsync(c, "A.fits");
    auto id = nextCommandId(peer, "A.fits");
    std::string head = "{\"id\":" + std::to_string(id) + ",\"result\":{\"s\":\"";
    std::string msg = head + std::string(cap - head.size() - 3, 'y') + "\"}}";
    ASSERT_EQ(msg.size(), cap);
    peer.write(msg.substr(0, 1000));
    peer.write(msg.substr(1000) + '\0');
    auto fits = atCap.get();
    ASSERT_TRUE(fits.ok()) << fits.errorText();

    // One byte more, and no NUL ever comes: the waiting call fails at once
    // with the reason, and so does every later one.
    c->listen([&](const cdp::Event& e) {
        if (e.method == "__closed") closedSeen = true;
    });
    auto over = callAsync(c, "B.big");
    nextCommandId(peer, "B.big");
    peer.write(std::string(cap - 1, 'z'));
    EXPECT_EQ(over.wait_for(200ms), std::future_status::timeout);
    peer.write("zz");
    ASSERT_EQ(over.wait_for(5s), std::future_status::ready);
    auto r = over.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "DevTools 连接已断开：DevTools 消息超过上限（4096 字节）");
    EXPECT_TRUE(c->closed());
    // Listeners hear of it right after the callers.
    for (int i = 0; i < 500 && !closedSeen; i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closedSeen);
    auto later = c->call("C.later", json::object(), "", 1s);
    EXPECT_EQ(later.errorText(), r.errorText());
    // Our end of the commands closes too, which makes a browser quit.
    EXPECT_TRUE(peer.commandsEnded());
}

TEST(CdpPipe, ClosedPipesFailPendingAndLaterCalls) {
    struct Case {
        const char* what;
        std::function<void(fakes::DevtoolsPipePeer&, cdp::Connection&)> end;
        const char* want;
    } cases[] = {
        {"the browser's output ends", [](fakes::DevtoolsPipePeer& p, cdp::Connection&) { p.closeReplies(); },
         "DevTools 连接已断开：浏览器关闭了连接"},
        {"we close", [](fakes::DevtoolsPipePeer&, cdp::Connection& c) { c.close(); },
         "DevTools 连接已断开：连接已关闭"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        fakes::DevtoolsPipePeer peer;
        auto c = openOn(peer);
        ASSERT_NE(c, nullptr);
        auto pending = callAsync(c, "Runtime.evaluate");
        nextCommandId(peer, "Runtime.evaluate");
        k.end(peer, *c);
        ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
        auto r = pending.get();
        EXPECT_EQ(r.ok() ? "" : r.errorText(), k.want);
        EXPECT_TRUE(c->closed());
        auto later = c->call("Runtime.evaluate", json::object(), "", 1s);
        EXPECT_EQ(later.ok() ? "" : later.errorText(), k.want);
        EXPECT_TRUE(peer.commandsEnded());
    }
}

TEST(CdpPipe, BrowserThatStopsReadingFailsTheWriteNotTheProgram) {
    fakes::DevtoolsPipePeer peer;
    auto c = openOn(peer);
    ASSERT_NE(c, nullptr);
    peer.closeCommands();  // no reader left: the write gets EPIPE (SIGPIPE stays off)
    auto r = c->call("Browser.getVersion", json::object(), "", 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "DevTools 连接已断开：浏览器关闭了连接");
    EXPECT_TRUE(c->closed());
}

TEST(CdpPipe, TimedOutCallLeavesTheConnectionUsable) {
    fakes::DevtoolsPipePeer peer;
    auto c = openOn(peer);
    ASSERT_NE(c, nullptr);
    auto slow = c->call("A.slow", json::object(), "", 100ms);
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.errorText(), "DevTools A.slow timeout（100 ms 内无应答）");
    auto late = json::parse(*peer.readCommand()).value("id", int64_t(0));
    auto next = callAsync(c, "B.next");
    auto id = nextCommandId(peer, "B.next");
    peer.write(reply(late, {{"stale", true}}) + reply(id, {{"ok", true}}));  // the late answer goes nowhere
    auto r = next.get();
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(*r, json({{"ok", true}}));
}

TEST(CdpPipe, InvalidDescriptorsAreRefused) {
    EXPECT_FALSE(cdp::Connection::openPipe(platform::OwnedHandle(), platform::OwnedHandle()).ok());
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(cdp::Connection::openPipe(platform::OwnedHandle(p[0]), platform::OwnedHandle(p[0])).ok());
    ::close(p[1]);
}

// The browser's pipe ends reach it as descriptors 3 and 4, and nothing else
// of ours does: not even a descriptor someone left inheritable.
TEST(PipeChild, GetsExactlyThePassedDescriptors) {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
    test::TempHome home;
    int leaky = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(leaky, 0);
    // The child plays the browser: reads a command on 3, answers on 4 with
    // the descriptors it holds.
    int c[2], r[2];
    ASSERT_EQ(::pipe2(c, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(r, O_CLOEXEC), 0);
    int cmdRead = c[0], toChild = c[1], fromChild = r[0], repWrite = r[1];
    // Lists its descriptors, leaving out those the listing itself uses.
    auto script =
        "import os\n"
        "line = os.read(3, 100).decode().strip()\n"
        "def mine(n):\n"
        "    try: return os.readlink('/proc/self/fd/' + n).endswith('/fd')\n"
        "    except OSError: return True\n"
        "fds = sorted(int(n) for n in os.listdir('/proc/self/fd') if not mine(n))\n"
        "os.write(4, (line + '|' + ' '.join(map(str, fds))).encode())\n";
    platform::StartOptions opt;
    opt.stderrFile = home.root() / "err.log";
    opt.pass = {cmdRead, repWrite};
    auto st = platform::startProcess("/usr/bin/python3", {"-c", script}, opt);
    ASSERT_TRUE(st.ok()) << st.errorText();
    EXPECT_GT(st->id(), 0);
    ::close(cmdRead);
    ::close(repWrite);
    ASSERT_EQ(::write(toChild, "hello\n", 6), 6);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fromChild, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));  // EOF: the child ended
    ::close(toChild);
    ::close(fromChild);
    ::close(leaky);
    auto pipeAt = out.find('|');
    ASSERT_NE(pipeAt, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, pipeAt), "hello");
    std::vector<std::string> fds;
    std::string rest = out.substr(pipeAt + 1);
    for (size_t pos = 0; pos < rest.size();) {
        auto sp = rest.find_first_of(" \n", pos);
        auto tok = rest.substr(pos, sp - pos);
        if (!tok.empty()) fds.push_back(tok);
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3", "4"})) << out;
}

}  // namespace
}  // namespace nimbra
