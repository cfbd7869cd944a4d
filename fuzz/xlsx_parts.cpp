// The XML parts of a workbook, packed by this target into a valid zip, so
// mutations reach the XML readers instead of failing the archive checks.
// Input: the parts' texts in the order of kParts, separated by "\n@@@@\n".
#include <zip.h>

#include "xlsx_read_all.h"

using namespace nimbra;

namespace {
const char* const kParts[] = {
    "_rels/.rels",  "xl/workbook.xml",        "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml",
    "xl/sharedStrings.xml", "xl/styles.xml", "xl/worksheets/sheet2.xml",
};
constexpr std::string_view kSep = "\n@@@@\n";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = fuzz::bytes(data, size);
    auto path = fuzz::home() / "parts.xlsx";
    std::error_code ec;
    std::filesystem::remove(path, ec);
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) return 0;
    std::vector<std::string> texts;
    texts.reserve(std::size(kParts));  // libzip keeps pointers into them until zip_close
    for (const char* name : kParts) {
        auto cut = in.find(kSep);
        std::string_view part = in.substr(0, cut);
        in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + kSep.size());
        if (part.empty()) continue;
        texts.emplace_back(part);
        zip_source_t* src = zip_source_buffer(za, texts.back().data(), texts.back().size(), 0);
        zip_int64_t idx = src ? zip_file_add(za, name, src, ZIP_FL_OVERWRITE) : -1;
        if (idx < 0) {
            if (src) zip_source_free(src);
            continue;
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    // The buffers are read when the archive is written.
    if (zip_close(za) != 0) {
        zip_discard(za);
        return 0;
    }
    fuzz::readAllSheets(path);
    return 0;
}
