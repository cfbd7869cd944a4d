// The page tests' dialog answerer for the Windows program (NIMBRA_DIALOG_COMMAND),
// doing what the harness's shell script does on Linux: records the call in
// dialog.log, then prints the first queued answer of dialog-queue (an empty
// answer or an empty queue = cancel, exit 1). The folder is NIMBRA_DIALOG_DIR.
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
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
