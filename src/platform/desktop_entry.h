// The Desktop Entry format of the Linux shortcut, as plain text functions
// (built on every side, so its tests run everywhere).
#pragma once
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace nimbra {

// Desktop Entry quoting. An argument of Exec: double-quoted with '"', '`',
// '$' and '\' escaped and '%' doubled. A string value: '\', newline, tab and
// carriage return escaped, a leading space as "\s".
std::string desktopExecArg(std::string_view arg);
std::string desktopEntryValue(std::string_view value);
// The whole entry of a shortcut, and back.
std::string desktopEntryText(const platform::Shortcut& s);
Result<platform::Shortcut> parseDesktopEntry(std::string_view text);

}  // namespace nimbra
