// What the store's state files (the progress file, the title work) share:
// read whole up to a size cap, never written back when they could not be
// read, and their bytes kept aside when damaged.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace nimbra {

namespace fs = std::filesystem;

enum class FileState { Missing, Read, Unreadable, Corrupt };

struct FileRead {
    FileState state = FileState::Missing;
    std::string raw;    // the bytes, when corrupt
    std::string error;  // when unreadable
};

// A state file's records as read.
template <class Records>
struct LoadedFile : FileRead {
    Records records;
};

// The bytes of a state file, with state Read. Otherwise nothing, and the
// state Missing (no file) or Unreadable with the reason: it exists but cannot
// be read, or is larger than maxBytes (`name` opens that message).
std::string readStateFile(const fs::path& path, size_t maxBytes, std::string_view name, FileRead& out);

// Before a state file is written back from what was read of it: one that
// exists but was not read is refused, as writing the changed records alone
// would drop every other; a corrupt one's bytes are kept beside it as
// "<file>.corrupt" for manual recovery.
Status keepAsideForRewrite(const fs::path& path, const FileRead& read);

}  // namespace nimbra
