#include "platform/windows/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/text.h"

namespace nimbra::platform::win {

std::wstring quoteArgument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // Before the closing quote they are doubled too.
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

std::wstring joinCommandLine(std::wstring_view program, const std::vector<std::string>& args) {
    std::wstring line = L"\"" + std::wstring(program) + L"\"";
    for (const auto& a : args) {
        line += L' ';
        line += quoteArgument(widen(a));
    }
    return line;
}

std::vector<std::string> splitCommandLine(std::wstring_view line) {
    std::vector<std::string> out;
    // CommandLineToArgvW reads an empty line as this program's path.
    if (line.find_first_not_of(L" \t") == std::wstring_view::npos) return out;
    std::wstring z(line);
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(z.c_str(), &n);
    if (!argv) return out;
    for (int i = 0; i < n; i++) out.push_back(narrow(argv[i]));
    LocalFree(argv);
    return out;
}

}  // namespace nimbra::platform::win
