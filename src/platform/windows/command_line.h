// Command lines the way CommandLineToArgvW and the C runtime read them:
// arguments split at unquoted spaces and tabs; backslashes are literal
// unless they come before a quote, where 2n backslashes and a quote are n
// backslashes and a quote that opens or closes, and 2n+1 backslashes and a
// quote are n backslashes and a literal quote.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::platform::win {

// One argument, quoted when it must be so that it reads back unchanged.
std::wstring quoteArgument(std::wstring_view arg);
// The program (argument 0, always quoted: it is read without backslash
// rules) and the arguments (UTF-8) as one command line.
std::wstring joinCommandLine(std::wstring_view program, const std::vector<std::string>& args);
// A command line split into its arguments (argument 0 first), in UTF-8.
std::vector<std::string> splitCommandLine(std::wstring_view line);

}  // namespace nimbra::platform::win
