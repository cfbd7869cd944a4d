// File helpers. Every state file is written atomically: temp file in the same
// folder, flush, rename, folder flush; a crash leaves the old or the new file.
// Each side implements them (linux/files.cpp, windows/files.cpp).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace nimbra {

namespace fs = std::filesystem;

// Who may use a file this program writes.
enum class FileAccess {
    // Only this user reads and writes it. Linux: 0600. Windows: the folder's
    // inherited access (the per-user folders are already private).
    Private,
    // Others may read it (images handed to other programs). Linux: 0644.
    // Windows: inherited access.
    Readable,
    // It is a program or a launcher. Linux: 0755; replacing an existing file
    // keeps that file's mode with the owner's read, write and run added.
    // Windows: inherited access (running is decided by the name).
    Executable,
};

// Replaces `path` atomically with `data`: a temp file ".<name>.<tempTag>-<random>"
// in the same folder, flushed, renamed over the old file, the folder flushed.
// Linux: open O_EXCL, fsync, rename, fsync of the folder. Windows:
// CreateFileW CREATE_NEW, FlushFileBuffers, MoveFileExW
// (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
Status writeFileAtomic(const fs::path& path, std::string_view data, FileAccess access = FileAccess::Private,
                       std::string_view tempTag = "tmp");
Result<std::string> readFile(const fs::path& path, size_t maxBytes = SIZE_MAX);
// Appends `data` to the file in one write (created private when missing), so
// lines of concurrent writers never interleave. Linux: O_APPEND. Windows:
// FILE_APPEND_DATA.
Status appendToFile(const fs::path& path, std::string_view data);
// Creates the folder and its missing parents with owner-only access.
// Linux: mkdir 0700. Windows: CreateDirectoryW (the per-user folders are
// private already).
Status makePrivateDirs(const fs::path& dir);
// Lets the file be run (as FileAccess::Executable). Windows: nothing.
Status setExecutable(const fs::path& path);

// The reason an executable cannot be replaced because a program runs from
// it, empty when it can be. Linux: opening it for writing fails with
// ETXTBSY. Windows: opening it for writing without sharing fails with a
// sharing violation.
std::string executableBusyReason(const fs::path& exe);

// One entry of a folder.
struct FolderEntry {
    enum class Kind { File, Folder, Other };
    std::string name;  // UTF-8
    Kind kind = Kind::Other;  // of what a link points to
};
// The folder's entries ("." and ".." left out), in no particular order;
// empty when it cannot be read. Linux: readdir, with a stat only where the
// entry type is not known or is a link. Windows: FindFirstFileExW.
std::vector<FolderEntry> listFolder(const fs::path& dir);

}  // namespace nimbra
