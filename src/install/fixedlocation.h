// The program's fixed per-user copy ("app" in the data folder), the desktop
// entry that starts it, and removal of files left by the former name.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/desktop_entry.h"

namespace nimbra {

namespace fs = std::filesystem;

fs::path fixedAppDir();
fs::path fixedAppExe();
// Empty when no home folder is known.
fs::path desktopDir();
fs::path desktopShortcutPath();  // empty when desktopDir() is
// True when the path exists and is not a folder.
bool fileExists(const fs::path& p);
// Same file: absolute, cleaned and compared ignoring letter case (Unicode
// case folding), or one file under two names.
bool sameFilePath(const fs::path& a, const fs::path& b);

// Start-up step: run from the fixed copy. Returns false when this process
// must end now, with its exit status in `exitCode` (the fixed copy was
// started, or it is running and the user was told so).
bool ensureFixedLocation(const std::vector<std::string>& args, int& exitCode);
void notifyAlreadyRunning();
void cleanupOldNameArtifacts();

// Background job at every start: writes the desktop entry for the fixed copy.
void createDesktopShortcut();

// The Desktop Entry text of the shortcut for an executable started in
// `workDir` (quoting: platform/desktop_entry.h).
std::string desktopEntryText(const fs::path& exe, const fs::path& workDir);

}  // namespace nimbra
