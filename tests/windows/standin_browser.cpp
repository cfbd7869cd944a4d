// A stand-in for Edge/Chrome in the app-window check under Wine
// (tests/windows/app_window_check.sh): it speaks the DevTools pipe the way
// the browser does, NUL-framed JSON, commands read from its C runtime
// descriptor 3 and replies written to 4, and answers what the app-window
// host asks with plausible results. What it was given goes to a JSON file:
//   NIMBRA_STANDIN_RECORD  the file (rewritten whole on every change):
//       args, app (the --app= address), startTitle (the start page's title),
//       windowSize (--window-size), title (from the page script), url (the
//       address navigated to), bounds (the last size set), methods, closed
//   NIMBRA_STANDIN_CLOSE   a file whose appearance closes the "window": the
//       stand-in ends, and with it the pipe, as when the seller closes it.
// It also ends on Browser.close and when its command pipe ends.
#include <windows.h>
#include <io.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;

namespace {

// The first call only measures and the second fills. Since the byte count is passed, no terminator
// ends up in the result. A zero length would make the call fail, hence the early return.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& s) {
    if (s.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring env(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    // Asked for the size, the call counts the terminator; when it fills the buffer, it returns the
    // length without it. For the value "abc", n is 4 and the resize leaves 3 characters.
    std::wstring v(n, L'\0');
    v.resize(GetEnvironmentVariableW(name, v.data(), n));
    return v;
}

std::mutex mu;
json record = json::object();  // mu
std::wstring recordPath;

// Replaced whole, so a reader never sees half of it.
void saveLocked() {
    if (recordPath.empty()) return;
    std::wstring tmp = recordPath + L".tmp";
    {
        std::ofstream f(tmp.c_str(), std::ios::binary | std::ios::trunc);
        f << record.dump(2);
    }
    // The stream's scope has ended by now, so the temporary file is flushed and closed before it
    // takes the record's name.
    MoveFileExW(tmp.c_str(), recordPath.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Changes the record and saves it under one hold of mu, so two threads can't mix their changes or
// their writes to the file. f must not call update or finish: the mutex isn't recursive.
template <class F>
void update(F f) {
    std::lock_guard lk(mu);
    f(record);
    saveLocked();
}

// Doesn't return: ExitProcess ends the other thread too, even one blocked in ReadFile. Callers
// have no exit of their own after it and would otherwise run on with a dead pipe.
void finish(const std::string& why) {
    update([&](json& r) { r["closed"] = why; });
    std::fflush(stdout);
    ExitProcess(0);
}

HANDLE replies = INVALID_HANDLE_VALUE;
std::mutex writeMu;

void send(const json& msg) {
    // JSON text escapes control characters, so the NUL added below is the only one in the frame
    // and marks its end.
    std::string bytes = msg.dump();
    bytes.push_back('\0');
    std::lock_guard lk(writeMu);
    size_t off = 0;
    // A write may take fewer bytes than offered, so the loop goes on from where the last one
    // stopped. A failed write drops the rest.
    while (off < bytes.size()) {
        DWORD put = 0;
        if (!WriteFile(replies, bytes.data() + off, static_cast<DWORD>(bytes.size() - off), &put, nullptr)) return;
        off += put;
    }
}

// A "%" with two characters after it becomes one byte, so "a%20b" gives "a b"; nearer the end it
// stays as it is. The bytes remain UTF-8, which widen then turns into a path.
std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The <title> of the start page the --app= address names.
std::string startPageTitle(const std::string& url) {
    const std::string prefix = "file:///";
    if (url.rfind(prefix, 0) != 0) return "";
    std::ifstream f(widen(percentDecode(url.substr(prefix.size()))).c_str(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string page = ss.str();
    auto a = page.find("<title>"), b = page.find("</title>");
    if (a == std::string::npos || b == std::string::npos || b < a) return "";
    // 7 is the length of "<title>". In "<title>Shop</title>" a is 0 and b is 11, so 4 characters
    // from position 7 are taken.
    return page.substr(a + 7, b - a - 7);
}

// The title script ends in (…)("TITLE"); its argument is what the page shows.
std::string scriptTitle(const std::string& source) {
    // Works backwards from the last ");". In (f)("Shop"); end is 10 and start is 2, so the six
    // characters from position 4 are "Shop" with its quotes. Parsing them as JSON undoes escapes;
    // an argument that isn't a string gives an empty title.
    auto end = source.rfind(");");
    auto start = source.rfind(")(", end);
    if (end == std::string::npos || start == std::string::npos) return "";
    auto arg = json::parse(source.substr(start + 2, end - start - 2), nullptr, false);
    return arg.is_string() ? arg.get<std::string>() : "";
}

int width = 800, height = 600;
std::string title;

// Gives the "result" part of a reply. A size or title set by one command comes back in later
// answers. loaded tells the caller to send the load event, which has to follow the reply.
json answer(const std::string& method, const json& params, const std::string& sessionId, bool& loaded) {
    if (method == "Browser.getVersion")
        return {{"protocolVersion", "1.3"}, {"product", "StandIn/1.0"}, {"userAgent", "StandIn"}, {"jsVersion", "0"}};
    if (method == "Target.getTargets")
        return {{"targetInfos", json::array({{{"targetId", "PAGE1"}, {"type", "page"}, {"title", title},
                                              {"url", "about:blank"}, {"attached", false}}})}};
    if (method == "Target.attachToTarget") return {{"sessionId", "SESSION1"}};
    if (method == "Browser.getWindowForTarget")
        return {{"windowId", 7}, {"bounds", {{"left", 0}, {"top", 0}, {"width", width}, {"height", height},
                                             {"windowState", "normal"}}}};
    if (method == "Browser.setWindowBounds") {
        // A field left out keeps its value: bounds with just a width of 500 turn 800 by 600 into
        // 500 by 600.
        auto b = params.value("bounds", json::object());
        width = b.value("width", width);
        height = b.value("height", height);
        update([&](json& r) { r["bounds"] = {{"width", width}, {"height", height}}; });
        return json::object();
    }
    if (method == "Browser.getWindowBounds")
        return {{"bounds", {{"left", 0}, {"top", 0}, {"width", width}, {"height", height}, {"windowState", "normal"}}}};
    if (method == "Page.addScriptToEvaluateOnNewDocument") {
        auto t = scriptTitle(params.value("source", ""));
        if (!t.empty()) {
            title = t;
            update([&](json& r) { r["title"] = title; });
        }
        return {{"identifier", "1"}};
    }
    if (method == "Runtime.evaluate") {
        if (params.value("expression", "") == "document.title") return {{"result", {{"type", "string"}, {"value", title}}}};
        return {{"result", {{"type", "undefined"}}}};
    }
    if (method == "Page.navigate") {
        auto url = params.value("url", "");
        update([&](json& r) { r["url"] = url; });
        // The load event carries a session id, so a navigate sent without one gets its reply
        // alone.
        loaded = !sessionId.empty();
        return {{"frameId", "FRAME1"}, {"loaderId", "LOADER1"}};
    }
    // Other methods, Browser.close among them, get an empty success result and not an error.
    return json::object();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    recordPath = env(L"NIMBRA_STANDIN_RECORD");
    std::wstring closePath = env(L"NIMBRA_STANDIN_CLOSE");
    json args = json::array();
    for (int i = 1; i < argc; i++) {
        std::string a = narrow(argv[i]);
        args.push_back(a);
        if (a.rfind("--app=", 0) == 0) {
            std::string app = a.substr(6);
            update([&](json& r) {
                r["app"] = app;
                r["startTitle"] = startPageTitle(app);
            });
        }
        if (a.rfind("--window-size=", 0) == 0 && std::sscanf(a.c_str() + 14, "%d,%d", &width, &height) == 2)
            update([&](json& r) { r["windowSize"] = {{"width", width}, {"height", height}}; });
    }
    update([&](json& r) { r["args"] = args; });

    HANDLE commands = reinterpret_cast<HANDLE>(_get_osfhandle(3));
    replies = reinterpret_cast<HANDLE>(_get_osfhandle(4));
    if (commands == INVALID_HANDLE_VALUE || replies == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "standin: no DevTools pipe on descriptors 3 and 4\n");
        finish("no pipe");
    }
    if (!closePath.empty()) {
        // Polled every 50 ms on its own thread, since the main one blocks in ReadFile. A file that
        // is already there ends the run at once.
        std::thread([closePath] {
            while (GetFileAttributesW(closePath.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(50);
            finish("window");
        }).detach();
    }

    // Bytes not yet cut into messages. One read can bring half a command or several, so what
    // follows the last NUL waits here for the next read.
    std::string pending;
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(commands, buf, sizeof buf, &got, nullptr) || got == 0) finish("pipe");
        pending.append(buf, got);
        size_t nul;
        while ((nul = pending.find('\0')) != std::string::npos) {
            auto msg = json::parse(pending.substr(0, nul), nullptr, false);
            // Erased before the check below, so a frame that isn't a JSON object is skipped
            // without a reply and not met again.
            pending.erase(0, nul + 1);
            if (!msg.is_object()) continue;
            std::string method = msg.value("method", "");
            std::string sessionId = msg.value("sessionId", "");
            update([&](json& r) { r["methods"].push_back(method); });
            bool loaded = false;
            json reply = {{"id", msg.value("id", 0)},
                          {"result", answer(method, msg.value("params", json::object()), sessionId, loaded)}};
            if (!sessionId.empty()) reply["sessionId"] = sessionId;
            send(reply);
            if (loaded)
                send({{"method", "Page.loadEventFired"}, {"sessionId", sessionId}, {"params", {{"timestamp", 1.0}}}});
            // Comes after send, because finish ends the process and the host would miss its reply.
            if (method == "Browser.close") finish("Browser.close");
        }
    }
}
