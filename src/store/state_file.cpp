#include "store/state_file.h"

#include <fmt/format.h>

#include "common/paths.h"
#include "platform/files.h"

namespace nimbra {

std::string readStateFile(const fs::path& path, size_t maxBytes, std::string_view name, FileRead& out) {
    std::error_code sec;
    if (auto size = fs::file_size(path, sec); !sec && size > maxBytes) {
        out.state = FileState::Unreadable;
        out.error = fmt::format("{}过大（超过 {} MiB），未读取也未改动：{}", name, maxBytes >> 20, pathToUtf8(path));
        return {};
    }
    auto data = readFile(path, maxBytes);
    if (!data.ok()) {
        std::error_code ec;
        if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
            out.state = FileState::Unreadable;
            out.error = data.errorText();
        }
        return {};
    }
    out.state = FileState::Read;
    return std::move(*data);
}

Status keepAsideForRewrite(const fs::path& path, const FileRead& read) {
    if (read.state == FileState::Unreadable) return Error(read.error);
    if (read.state == FileState::Corrupt) {
        auto backup = path;
        backup += ".corrupt";
        (void)writeFileAtomic(backup, read.raw);
    }
    return okStatus();
}

}  // namespace nimbra
