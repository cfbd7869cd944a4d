// The progress file ("replstate.json", "state.json") as found on disk.
// Whatever the direct parser reads must survive the encoder: written and read
// back, the records stay the same. Valid JSON must never be refused.
#include "common/json.h"
#include "fuzz_common.h"
#include "store/progress_file.h"

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(fuzz::bytes(data, size));
    auto loaded = parseProgressFile<ProgressMap>(text);
    auto hashed = parseProgressFile<ProgressHashMap>(text);
    FUZZ_CHECK(loaded.state == hashed.state && loaded.records.size() == hashed.records.size());

    // Nesting beyond the parser's depth bound is refused on purpose; the JSON
    // library takes a NUL byte for the end of its input.
    size_t opens = 0;
    for (char c : text) opens += c == '[' || c == '{';
    if (opens < 200 && text.find('\0') == std::string::npos) {
        auto j = json::parse(text, nullptr, false);
        if (j.is_object() || j.is_null()) FUZZ_CHECK(loaded.state == FileState::Read);
    }
    if (loaded.state != FileState::Read) return 0;

    // The encoder replaces invalid UTF-8, so compare from the first encoding on.
    auto once = encodeProgressMap(loaded.records);
    FUZZ_CHECK(json::accept(once));
    auto reread = parseProgressFile<ProgressMap>(once);
    FUZZ_CHECK(reread.state == FileState::Read);
    FUZZ_CHECK(reread.records.size() == loaded.records.size());
    auto twice = encodeProgressMap(reread.records);
    FUZZ_CHECK(twice == once);
    return 0;
}
