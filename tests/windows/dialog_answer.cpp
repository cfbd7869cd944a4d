// The dialog answerer for the Windows program (NIMBRA_DIALOG_COMMAND), doing
// what the Linux tests' shell scripts do, in one of two ways:
// - the page tests' (NIMBRA_DIALOG_DIR): records the call in dialog.log, then
//   prints the first queued answer of dialog-queue (an empty answer or an
//   empty queue = cancel, exit 1);
// - the suites' DialogScript (NIMBRA_DIALOG_SCRIPT_DIR): appends the call's
//   arguments, each followed by "|", as a line to calls, then prints
//   answer-<kind> when there is one.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

int scriptAnswer(const std::filesystem::path& dir, int argc, wchar_t** argv) {
    {
        std::ofstream calls(dir / L"calls", std::ios::binary | std::ios::app);
        for (int i = 1; i < argc; i++) calls << utf8(argv[i]) << '|';
        calls << '\n';
    }
    if (argc < 2) return 0;
    std::ifstream answer(dir / (L"answer-" + std::wstring(argv[1])), std::ios::binary);
    if (answer) {
        std::stringstream all;
        all << answer.rdbuf();
        std::cout << all.str() << std::flush;
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (const wchar_t* script = _wgetenv(L"NIMBRA_DIALOG_SCRIPT_DIR"); script && *script)
        return scriptAnswer(script, argc, argv);
    const wchar_t* dirVar = _wgetenv(L"NIMBRA_DIALOG_DIR");
    if (!dirVar || !*dirVar) return 2;
    const std::wstring dir = dirVar;
    {
        std::ofstream log(std::filesystem::path(dir + L"\\dialog.log"), std::ios::binary | std::ios::app);
        for (int i = 1; i < argc; i++) log << utf8(argv[i]) << '\t';
        log << '\n';
    }
    const std::wstring queue = dir + L"\\dialog-queue";
    std::ifstream in(std::filesystem::path(queue), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    in.close();
    std::string text = all.str(), first, rest;
    if (text.empty()) return 1;
    auto nl = text.find('\n');
    first = text.substr(0, nl);
    rest = nl == std::string::npos ? "" : text.substr(nl + 1);
    {
        std::ofstream out(std::filesystem::path(queue + L".tmp"), std::ios::binary | std::ios::trunc);
        out << rest;
    }
    MoveFileExW((queue + L".tmp").c_str(), queue.c_str(), MOVEFILE_REPLACE_EXISTING);
    if (first.empty()) return 1;
    std::cout << first << '\n';
    return 0;
}
