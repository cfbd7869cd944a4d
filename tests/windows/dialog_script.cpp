// What DialogScript's shell script does on Linux, for the Windows suites
// (NIMBRA_DIALOG_COMMAND): appends the call's arguments, each followed by
// "|", as a line to calls, then prints answer-<kind> when there is one. The
// folder is NIMBRA_DIALOG_SCRIPT_DIR.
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
    const wchar_t* dirVar = _wgetenv(L"NIMBRA_DIALOG_SCRIPT_DIR");
    if (!dirVar || !*dirVar) return 2;
    const std::filesystem::path dir = dirVar;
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
