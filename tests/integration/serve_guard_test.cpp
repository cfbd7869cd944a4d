// The serve host judges each request on its head before any body is read,
// holds at most a bounded head per connection, and closes the connection
// after every refusal: a caller without the token cannot make it hold memory.
#include <gtest/gtest.h>
#include <httplib.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
#endif

#include <fstream>
#include <thread>

#include "bridge/serve_host.h"
#include "../support/raw_connection.h"

using namespace nimbra;

namespace {

// Resident memory of this process, in bytes.
size_t residentBytes() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    return GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc) ? pmc.WorkingSetSize : 0;
#else
    // The first two fields of statm are total and resident size, counted in pages; the first is
    // read just to get past it. With 4096-byte pages, 5000 resident pages give 20,480,000 bytes.
    std::ifstream f("/proc/self/statm");
    size_t pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

using Raw = test::RawConnection;

// Without a CRLF, find returns npos and substr then yields the whole text, so a cut-off answer
// still shows up in the failure output.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Runs a real ServeHost on its own thread for each test, with one bound operation, Echo, whose
// answers ("b:2") are easy to find in raw bytes.
class ServeGuardTest : public testing::Test {
protected:
    void SetUp() override {
        reg.bind<std::string, int>("Echo", [](std::string s, int n) { return s + ":" + std::to_string(n); });
        host = std::make_unique<bridge::ServeHost>(reg, "secret-token");
        // Port 0 lets the system choose a free port. The port is stored before the thread starts,
        // because head() and the wait loop below need it.
        port = *host->bind(0);
        th = std::thread([this] { host->run(); });
        // Any HTTP answer ends the wait; the result is false while there is none. Without this
        // loop a test could connect before the host is serving.
        while (!httplib::Client("127.0.0.1", port).Get("/nimbra-bridge.js"))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void TearDown() override {
        // stop() has to come before join(), which waits for run() to return. Destroying a thread
        // that is still joinable would terminate the process.
        host->stop();
        th.join();
    }
    // A request head; `extra` is added as header lines.
    std::string head(const std::string& line, const std::string& extra = "") const {
        // The last CRLF is the blank line that ends the head, so each line in `extra` must bring
        // its own CRLF, as token() and length() do.
        return line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
    }
    static std::string token() { return "X-Bridge-Token: secret-token\r\n"; }
    static std::string length(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

    bridge::Registry reg;
    std::unique_ptr<bridge::ServeHost> host;
    std::thread th;
    int port = 0;
};

}  // namespace

// Each refusal comes from the head alone (no body is sent), says it closes
// the connection, and does.
TEST_F(ServeGuardTest, RefusedOnTheHeadAndClosed) {
    const std::string chan = "X-Bridge-Channel: c1\r\n";
    // The expected statuses also pin the order of the checks. PUT without a token gets 405, not
    // 401, so the method is judged before the token; an unknown route gets 401 without the token
    // and 404 with it, so the token is judged before the route. The foreign host case is spelled
    // out by hand because head() writes the matching Host line.
    struct Case {
        const char* what;
        std::string request;
        std::string status;
    } cases[] = {
        {"poll over its 4 KiB", head("POST /poll", token() + chan + length(4097)), "413"},
        {"reply over 4 KiB", head("POST /reply/" + std::string(48, 'a'), token() + length(4097)), "413"},
        {"call over the call limit", head("POST /call/Echo", token() + length(bridge::kMaxCallBody + 1)), "413"},
        {"no token", head("POST /call/Echo", length(140u << 20)), "401"},
        {"no token, unknown route", head("POST /upload", length(140u << 20)), "401"},
        {"PUT without token", head("PUT /call/Echo", length(140u << 20)), "405"},
        {"PUT with token", head("PUT /", token() + length(140u << 20)), "405"},
        {"DELETE", head("DELETE /poll", token() + length(10)), "405"},
        {"OPTIONS", head("OPTIONS /call/Echo"), "405"},
        {"GET with a body", head("GET /", length(140u << 20)), "413"},
        {"unknown POST route", head("POST /upload", token() + length(10)), "404"},
        {"no length", head("POST /call/Echo", token()), "411"},
        {"chunked", head("POST /call/Echo", token() + "Transfer-Encoding: chunked\r\n"), "411"},
        {"two lengths", head("POST /call/Echo", token() + length(2) + length(140u << 20)), "400"},
        {"another origin", head("POST /call/Echo", token() + "Origin: http://127.0.0.1:1\r\n" + length(2)), "403"},
        {"another origin, page", head("GET /", "Origin: http://localhost:1\r\n"), "403"},
        {"opaque origin", head("POST /call/Echo", token() + "Origin: null\r\n" + length(2)), "403"},
        {"foreign host", "POST /call/Echo HTTP/1.1\r\nHost: evil.example\r\n" + token() + length(2) + "\r\n", "403"},
        {"waits for 100-continue", head("POST /call/Echo", "Expect: 100-continue\r\n" + length(140u << 20)), "401"},
        {"head too large", head("GET /", std::string("X-Pad: ") + std::string(70 * 1024, 'p') + "\r\n"), "431"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A refusal closes its connection, so each case needs a new one.
        Raw raw(port);
        ASSERT_TRUE(raw.sendAll(c.request));
        bool closed = false;
        auto answer = raw.readToEnd(closed);
        // "HTTP/1.1 " is 9 characters and the status code 3, hence 12; the reason phrase is left
        // out of the comparison.
        EXPECT_EQ(statusLine(answer).substr(0, 12), "HTTP/1.1 " + c.status) << answer.substr(0, 300);
        EXPECT_EQ(countOf(answer, "HTTP/1.1 "), 1) << "a 100 Continue or a second answer came";
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(closed) << "the connection stayed open after the refusal";
    }
    // Pages and calls are still served, the page's origin allowed.
    auto r = httplib::Client("127.0.0.1", port)
                 .Post("/call/Echo",
                       httplib::Headers{{"X-Bridge-Token", "secret-token"},
                                        {"Origin", "http://127.0.0.1:" + std::to_string(port)}},
                       R"(["a",1])", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"result":"a:1"})");
}

// A refused request's body is never read as the next request: what follows
// on the connection gets no answer.
TEST_F(ServeGuardTest, NothingIsAnsweredAfterARefusalOnTheSameConnection) {
    // The body ["b",2] is exactly 7 bytes, matching the declared length, so the next request
    // starts right behind it.
    const std::string good = head("POST /call/Echo", token() + length(7)) + R"(["b",2])";
    // In the first case the refused body is itself a complete, valid call: if the host parsed
    // those bytes as a new request, b:2 would appear in the answer.
    struct Case {
        const char* what;
        std::string first;
    } cases[] = {
        {"no token", head("POST /call/Echo", length(good.size())) + good},
        {"unknown operation", head("POST /call/Nope", token() + length(2)) + "[]"},
        {"body not JSON", head("POST /call/Echo", token() + length(2)) + "[x"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Raw raw(port);
        ASSERT_TRUE(raw.sendAll(c.first + good));
        bool closed = false;
        auto answer = raw.readToEnd(closed);
        EXPECT_EQ(countOf(answer, "HTTP/1.1 "), 1) << answer;
        EXPECT_EQ(answer.find("b:2"), std::string::npos) << "the second request was answered";
        EXPECT_TRUE(closed);
    }
    // Accepted requests keep their connection: two in a row, both answered.
    Raw raw(port);
    // Connection: close on the second call makes the host end the connection, which is what lets
    // readToEnd return.
    ASSERT_TRUE(raw.sendAll(good + head("POST /call/Echo", token() + length(7) + "Connection: close\r\n") + R"(["c",3])"));
    bool closed = false;
    auto answer = raw.readToEnd(closed);
    EXPECT_EQ(countOf(answer, "HTTP/1.1 200"), 2) << answer;
    EXPECT_NE(answer.find("b:2"), std::string::npos);
    EXPECT_NE(answer.find("c:3"), std::string::npos);
}

// A caller that goes on sending after its refusal (a request line without a
// newline, a body without the token, a PUT) is cut off after a bounded
// amount, and the host's memory barely moves.
TEST_F(ServeGuardTest, FloodsAreCutOffAndHoldNoMemory) {
    const std::string chunk(1u << 20, 'a');
    constexpr size_t kFlood = 64u << 20;
    // In the first case the flood of 'a's extends a request target that never ends; in the other
    // two it is the declared body, whose length equals kFlood.
    struct Case {
        const char* what;
        std::string head;
        std::string status;
    } cases[] = {
        {"request line without a newline", "GET /", "431"},
        {"body without the token", head("POST /submit", length(kFlood)), "401"},
        {"PUT without the token", head("PUT /", length(kFlood)), "405"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Raw raw(port);
        std::string answer;
        bool closed = false;
        // Reading alongside the sending picks up the answer while the flood still runs. Closing a
        // socket with unread input can reset the connection, and a reset may discard an answer not
        // yet read.
        std::thread reader([&] { answer = raw.readToEnd(closed); });
        // Host and test share one process, so this measures both. The chunk is already filled by
        // now and doesn't count as growth.
        const size_t before = residentBytes();
        size_t sent = 0;
        bool cutOff = !raw.sendAll(c.head);
        while (!cutOff && sent < kFlood) {
            if (raw.sendAll(chunk))
                sent += chunk.size();
            else
                cutOff = true;
        }
        const size_t after = residentBytes();
        // The sizes are unsigned: if memory shrank, a plain subtraction would wrap to a huge
        // number, so shrinking counts as 0.
        const size_t grown = after > before ? after - before : 0;
        raw.shutdownSend();
        // The reader thread writes answer and closed, so they may be read here only after the
        // join.
        reader.join();
        EXPECT_TRUE(cutOff) << "all of " << (kFlood >> 20) << " MiB went in";
        // The limit is loose, 32 of 64 MiB, because sent also counts bytes that just sit in the
        // system's socket buffers.
        EXPECT_LT(sent, kFlood / 2);
        EXPECT_LT(grown, 16u << 20) << "the host grew by " << (grown >> 20) << " MiB";
        EXPECT_EQ(statusLine(answer).substr(0, 12), "HTTP/1.1 " + c.status) << answer.substr(0, 200);
        EXPECT_TRUE(closed);
    }
}
