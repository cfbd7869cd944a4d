#include "platform/desktop_entry.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace nimbra::platform {

std::string shortcutFileName(const std::string& name) { return name + ".desktop"; }

Status writeShortcut(const fs::path& file, const Shortcut& s) {
    // Launchers only start entries that are executable.
    return writeFileAtomic(file, desktopEntryText(s), FileAccess::Executable);
}

Result<Shortcut> readShortcut(const fs::path& file) {
    NIMBRA_TRY(text, readFile(file, 1u << 20));
    auto s = parseDesktopEntry(text);
    if (!s) return err("{}: {}", file.string(), s.errorText());
    return s;
}

}  // namespace nimbra::platform
