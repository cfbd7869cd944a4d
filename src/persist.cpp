/*
 * Stores generated product images as files and product state as one JSON map keyed by product ID,
 * and offers both to the page as bridge operations. Images go from data URL to bytes to an
 * atomically written file named after the sanitized ID, under a lock chosen by that name. State
 * changes pass through updateProgress(), which reads the whole map, applies a callback and writes
 * the map back under progressMu. loadProgress() merges two state files with the image files it
 * finds. Stores are built per operation, so the locks live at file scope and not in the store.
 */
#include "persist.h"

#include <dirent.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "app.h"
#include "common/files.h"
#include "common/strings.h"

namespace nimbra {

namespace {

// The order is also the lookup order: when a product has files with several extensions, the
// loaders return the first one listed. An extension that dataURLToBytes() can produce must be
// here, or its files would be neither found nor replaced.
constexpr const char* kImageExts[] = {"png", "jpg", "jpeg", "webp"};
// Set files removed when a new set (or cover) replaces an older one.
constexpr int kMaxSetSlots = 64;
// More than any product can hold; bounds the work and the reply size.
constexpr int kMaxLoadSet = 10000;

// Every read-change-write of a progress file, and LoadProgress's read of it.
std::mutex progressMu;

// Saves of the same product's images exclude each other, so two saves with
// different extensions can never remove each other's file.
std::array<std::mutex, 64> stemLocks;
// Different products can hash to the same one of the 64 mutexes. A thread must therefore not hold
// two stem locks at once, as both may be the same mutex. The folder is part of the key, so equal
// stems in different folders usually do not wait for each other.
std::mutex& stemLock(const fs::path& dir, const std::string& stem) {
    return stemLocks[std::hash<std::string>{}(dir.native() + '/' + stem) % stemLocks.size()];
}

std::string subtypeForExt(std::string_view ext) {
    if (ext == "jpg" || ext == "jpeg") return "jpeg";
    return std::string(ext);
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<digits>_<digits>": the id part, or empty.
std::string_view setFileID(std::string_view stem) {
    // Splits at the first underscore, and the rest must be digits alone: "123_0" gives "123",
    // while "12_3_4", "_3" and "abc_1" give nothing.
    auto us = stem.find('_');
    if (us == std::string_view::npos) return {};
    if (!allDigits(stem.substr(0, us)) || !allDigits(stem.substr(us + 1))) return {};
    return stem.substr(0, us);
}

// Splits a directory entry name into stem and lower-case extension when the
// extension is one of the image extensions.
bool imageName(std::string_view name, std::string_view& stem, std::string& ext) {
    // The last dot counts, so "a.b.PNG" gives stem "a.b" and extension "png". `stem` is a view
    // into `name` and must not outlive it; on false, `stem` is untouched but `ext` may have been
    // overwritten.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    ext = toLowerASCII(name.substr(dot + 1));
    for (auto e : kImageExts)
        if (ext == e) {
            stem = name.substr(0, dot);
            return true;
        }
    return false;
}

void removeQuietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// ---- progress file -------------------------------------------------------

void appendEscaped(std::string& out, std::string_view s) {
    // Writes a complete JSON string with its quotes. The output is valid UTF-8 whatever bytes come
    // in, so a damaged title or URL cannot make the whole progress file unreadable for other JSON
    // readers.
    static const char hex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            i++;
            continue;
        }
        // Multi-byte UTF-8: copy a valid sequence, replace an invalid byte.
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        // Stray continuation bytes and the lead bytes C0 and C1 already have length 0. This line
        // also refuses leads from F5 up and a sequence cut off by the end of the text, so the loop
        // below never reads past it.
        bool valid = len > 0 && len <= 4 && c < 0xF5 && i + len <= s.size();
        for (size_t k = 1; valid && k < len; k++)
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (valid && len >= 3) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            if (c == 0xE0 && c1 < 0xA0) valid = false;  // overlong
            if (c == 0xED && c1 >= 0xA0) valid = false;  // surrogate
            if (c == 0xF0 && c1 < 0x90) valid = false;  // overlong
            if (c == 0xF4 && c1 >= 0x90) valid = false;  // beyond U+10FFFF
        }
        if (valid) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            // Moves on by one byte only, so a valid character right after the bad byte survives. A
            // three-byte character cut after two bytes yields two replacement characters.
            out += "\xEF\xBF\xBD";
            i++;
        }
    }
    out += '"';
}

// Each member written here must also be known to ProgressParser::record(): every save parses the
// file and writes it again, so a member the parser skips is gone after the next save. A zero count
// and an empty image list are left out.
void appendRecord(std::string& out, const ProductProgress& p) {
    out += "{\n    \"id\": ";
    appendEscaped(out, p.ID);
    out += ",\n    \"resultUrl\": ";
    appendEscaped(out, p.ResultURL);
    out += ",\n    \"coverUrl\": ";
    appendEscaped(out, p.CoverURL);
    out += ",\n    \"replaced\": ";
    out += p.Replaced ? "true" : "false";
    out += ",\n    \"origCover\": ";
    appendEscaped(out, p.OrigCover);
    out += ",\n    \"generated\": ";
    out += p.Generated ? "true" : "false";
    if (p.GeneratedCount != 0) {
        out += ",\n    \"generatedCount\": ";
        out += std::to_string(p.GeneratedCount);
    }
    if (!p.NewImages.empty()) {
        out += ",\n    \"newImages\": [";
        for (size_t i = 0; i < p.NewImages.size(); i++) {
            out += i ? ",\n      " : "\n      ";
            appendEscaped(out, p.NewImages[i]);
        }
        out += "\n    ]";
    }
    out += "\n  }";
}

using ProgressMap = std::map<std::string, ProductProgress>;

// The map is ordered by ID, so the same records give the same bytes. The reserve is an estimate
// that saves reallocations; a longer result just grows the string.
std::string encodeMap(const ProgressMap& m) {
    if (m.empty()) return "{}";
    std::string out;
    out.reserve(m.size() * 320);
    out += "{";
    bool first = true;
    for (const auto& [id, rec] : m) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        appendEscaped(out, id);
        out += ": ";
        appendRecord(out, rec);
    }
    out += "\n}";
    return out;
}

// The state decides what a later save may do: Missing and Read are written over normally,
// Unreadable stops the save, and Corrupt is backed up first.
enum class FileState { Missing, Read, Unreadable, Corrupt };

template <class Map>
struct LoadedMap {
    FileState state = FileState::Missing;
    Map records;
    std::string raw;    // the bytes, when corrupt
    std::string error;  // when unreadable
};

// A direct parser for progress files: one pass from text to records, without
// building a JSON tree (a shop's file holds tens of thousands of records and
// is read on every save). Accepts exactly the JSON grammar; members of the
// wrong type are skipped, like unknown ones.
class ProgressParser {
public:
    // Holds pointers into the text, which must stay alive and unchanged while parsing. After a
    // false result, `out` can still contain the records read before the error, so the caller has
    // to clear it.
    explicit ProgressParser(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

    // False when the text is not JSON or not an object (null counts as empty).
    template <class Map>
    bool parse(Map& out) {
        ws();
        if (lit("null")) {
            ws();
            return p_ == end_;
        }
        if (!eat('{')) return false;
        ws();
        if (eat('}')) {
            ws();
            return p_ == end_;
        }
        while (true) {
            std::string id;
            if (!str(id) || !colon()) return false;
            if (peek() == '{') {
                ProductProgress rec;
                if (!record(rec)) return false;
                // When an ID occurs twice, the later record replaces the earlier one as a whole;
                // their members are not merged.
                out.insert_or_assign(std::move(id), std::move(rec));
            } else if (!skip(0)) {
                return false;
            }
            ws();
            if (eat(',')) {
                // The loop then demands a string, so a trailing comma before the closing brace
                // makes the file invalid.
                ws();
                continue;
            }
            if (!eat('}')) return false;
            ws();
            return p_ == end_;
        }
    }

private:
    const char* p_;
    const char* end_;

    // Gives NUL at the end of the text, so callers can compare or switch on it without their own
    // bounds check. No JSON value starts with NUL, so the end falls through to a failure.
    char peek() const { return p_ < end_ ? *p_ : '\0'; }
    bool eat(char c) {
        if (p_ < end_ && *p_ == c) {
            p_++;
            return true;
        }
        return false;
    }
    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) p_++;
    }
    bool colon() {
        ws();
        if (!eat(':')) return false;
        ws();
        return true;
    }
    bool lit(std::string_view w) {
        if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }

    static int hexval(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool hex4(unsigned& v) {
        if (end_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; i++) {
            int h = hexval(p_[i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<unsigned>(h);
        }
        p_ += 4;
        return true;
    }

    // Appends to `out` without clearing it, so callers pass an empty string or clear it first.
    // Bytes from 0x80 up are copied unchecked; appendEscaped() repairs invalid ones when the
    // record is written again.
    bool str(std::string& out) {
        if (!eat('"')) return false;
        while (true) {
            const char* start = p_;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) p_++;
            out.append(start, p_);
            // The cast matters where char is signed: without it, each byte of a multi-byte
            // character would be negative and pass for a control character.
            if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_++ == '"') return true;
            if (p_ >= end_) return false;
            char e = *p_++;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned lo;
                        if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                            p_ += 2;
                            if (!hex4(lo)) return false;
                            if (lo >= 0xDC00 && lo <= 0xDFFF)
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            else {
                                out += utf8Encode(0xFFFD);
                                cp = lo;
                            }
                        } else {
                            cp = 0xFFFD;
                        }
                    }
                    // Catches a low half without a high one before it, and a second high half left
                    // over from the pair test above.
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                    out += utf8Encode(static_cast<char32_t>(cp));
                    break;
                }
                default: return false;
            }
        }
    }

    // With `intOut` null the number is only checked and passed over. Otherwise INT64_MIN stands
    // for "not a usable integer", which covers fractions, exponents and overflow; the caller's
    // range test then discards it without a separate flag.
    bool number(int64_t* intOut) {
        const char* start = p_;
        eat('-');
        // A leading zero must stand alone. In "01" the 1 stays unread, and the caller fails when
        // it finds neither a comma nor a closing bracket.
        if (eat('0')) {
        } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
        } else {
            return false;
        }
        bool integral = true;
        if (eat('.')) {
            integral = false;
            if (!(p_ < end_ && *p_ >= '0' && *p_ <= '9')) return false;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            p_++;
            if (!eat('+')) eat('-');
            if (!(p_ < end_ && *p_ >= '0' && *p_ <= '9')) return false;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
        }
        if (intOut && integral) {
            auto r = std::from_chars(start, p_, *intOut);
            if (r.ec != std::errc() || r.ptr != p_) *intOut = INT64_MIN;  // out of range
        } else if (intOut) {
            *intOut = INT64_MIN;
        }
        return true;
    }

    // Skips any value; depth bounds the nesting of hostile files.
    bool skip(int depth) {
        // Each level costs a stack frame. Deeper nesting makes the whole parse fail, so the file
        // is then treated as corrupt.
        if (depth > 256) return false;
        switch (peek()) {
            case '"': {
                // The text is decoded only to check its escapes and find its end, then dropped.
                std::string tmp;
                return str(tmp);
            }
            case '{': {
                p_++;
                ws();
                if (eat('}')) return true;
                while (true) {
                    std::string k;
                    if (!str(k) || !colon() || !skip(depth + 1)) return false;
                    ws();
                    if (eat('}')) return true;
                    if (!eat(',')) return false;
                    ws();
                }
            }
            case '[': {
                p_++;
                ws();
                if (eat(']')) return true;
                while (true) {
                    if (!skip(depth + 1)) return false;
                    ws();
                    if (eat(']')) return true;
                    if (!eat(',')) return false;
                    ws();
                }
            }
            case 't': return lit("true");
            case 'f': return lit("false");
            case 'n': return lit("null");
            default: return number(nullptr);
        }
    }

    // Like text() and strings(), returns false for malformed JSON alone. A well-formed value of
    // another type is skipped and `out` keeps what it had, so one odd member does not cost the
    // entire file.
    bool boolean(bool& out) {
        if (lit("true")) {
            out = true;
            return true;
        }
        if (lit("false")) {
            out = false;
            return true;
        }
        return skip(1);
    }
    bool text(std::string& out) {
        if (peek() != '"') return skip(1);
        // With a repeated key the last string wins; without the clear, str() would append it to
        // the earlier one.
        out.clear();
        return str(out);
    }
    bool strings(std::vector<std::string>& out) {
        if (peek() != '[') return skip(1);
        p_++;
        out.clear();
        ws();
        if (eat(']')) return true;
        while (true) {
            // The element is added before its type is known, so a non-string leaves an empty
            // string and later entries keep their index: ["a", null, "b"] becomes "a", "", "b".
            out.emplace_back();
            if (!text(out.back())) return false;
            ws();
            if (eat(']')) return true;
            if (!eat(',')) return false;
            ws();
        }
    }

    bool record(ProductProgress& r) {
        // The caller has already seen the brace through peek(), so it is stepped over unchecked.
        p_++;  // '{'
        ws();
        if (eat('}')) return true;
        std::string key;
        while (true) {
            key.clear();
            if (!str(key) || !colon()) return false;
            bool ok;
            if (key == "id") ok = text(r.ID);
            else if (key == "resultUrl") ok = text(r.ResultURL);
            else if (key == "coverUrl") ok = text(r.CoverURL);
            else if (key == "replaced") ok = boolean(r.Replaced);
            else if (key == "origCover") ok = text(r.OrigCover);
            else if (key == "generated") ok = boolean(r.Generated);
            else if (key == "newImages") ok = strings(r.NewImages);
            else if (key == "generatedCount") {
                // Tests for a number first, because number() would report a string or null as a
                // syntax error and fail the file. A count such as 3.0 or 5000000000 is read but
                // leaves GeneratedCount unchanged.
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    int64_t v = 0;
                    ok = number(&v);
                    if (v >= INT32_MIN && v <= INT32_MAX) r.GeneratedCount = static_cast<int>(v);
                } else {
                    ok = skip(1);
                }
            } else ok = skip(1);
            if (!ok) return false;
            ws();
            if (eat('}')) return true;
            if (!eat(',')) return false;
            ws();
        }
    }
};

// Records of a progress file. A record that is not an object is skipped; a
// member of the wrong type keeps its zero value.
template <class Map = ProgressMap>
LoadedMap<Map> readProgressFile(const fs::path& path) {
    LoadedMap<Map> out;
    auto data = readFile(path);
    if (!data.ok()) {
        std::error_code ec;
        // A read failure means "missing" only if nothing has that name. symlink_status() does not
        // follow links, so a dangling link counts as existing and, like a permission error, yields
        // Unreadable, which keeps updateProgress() from writing over it.
        if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
            out.state = FileState::Unreadable;
            out.error = data.errorText();
        }
        return out;
    }
    if (ProgressParser(*data).parse(out.records)) {
        out.state = FileState::Read;
        return out;
    }
    // Drops the records parsed before the error, so a damaged file does not pass for a shorter
    // complete one. A blank file counts as read with no records and gets no backup.
    out.records.clear();
    out.state = isBlank(*data) ? FileState::Read : FileState::Corrupt;
    if (out.state == FileState::Corrupt) out.raw = std::move(*data);
    return out;
}

std::string getString(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}
bool getBool(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}
std::vector<std::string> getStrings(const json& j) {
    std::vector<std::string> out;
    if (!j.is_array()) return out;
    out.reserve(j.size());
    // Keeps one entry per element, with an empty string for a non-string, as
    // ProgressParser::strings() does; positions in the list carry meaning.
    for (auto& e : j) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
    return out;
}

}  // namespace

// ---- records -------------------------------------------------------------

void to_json(json& j, const ProductProgress& p) {
    // Uses the same member names and the same omissions as appendRecord(), so change them
    // together.
    j = json{{"id", p.ID},
             {"resultUrl", p.ResultURL},
             {"coverUrl", p.CoverURL},
             {"replaced", p.Replaced},
             {"origCover", p.OrigCover},
             {"generated", p.Generated}};
    if (p.GeneratedCount != 0) j["generatedCount"] = p.GeneratedCount;
    if (!p.NewImages.empty()) j["newImages"] = p.NewImages;
}

void from_json(const json& j, ProductProgress& p) {
    // Starts from a fresh record, so members absent from `j` do not keep values from an earlier
    // use of `p`.
    p = ProductProgress{};
    if (!j.is_object()) return;
    p.ID = getString(j, "id");
    p.ResultURL = getString(j, "resultUrl");
    p.CoverURL = getString(j, "coverUrl");
    p.Replaced = getBool(j, "replaced");
    p.OrigCover = getString(j, "origCover");
    p.Generated = getBool(j, "generated");
    if (auto it = j.find("generatedCount"); it != j.end() && it->is_number_integer()) {
        auto v = it->get<int64_t>();
        if (v >= INT32_MIN && v <= INT32_MAX) p.GeneratedCount = static_cast<int>(v);
    }
    if (auto it = j.find("newImages"); it != j.end()) p.NewImages = getStrings(*it);
}

void to_json(json& j, const ReplaceStateEntry& e) {
    j = json{{"id", e.ID}, {"coverUrl", e.CoverURL}, {"replaced", e.Replaced}, {"origCover", e.OrigCover}};
    if (e.NewImages) j["newImages"] = *e.NewImages;
}

// Strict like the rest of the bridge's records: a wrong-typed member throws
// (the bridge reports it); null members are treated as absent.
void from_json(const json& j, ReplaceStateEntry& e) {
    e = ReplaceStateEntry{};
    auto str = [&](const char* key, std::string& dst) {
        auto it = j.find(key);
        if (it != j.end() && !it->is_null()) dst = it->get<std::string>();
    };
    str("id", e.ID);
    str("coverUrl", e.CoverURL);
    str("origCover", e.OrigCover);
    if (auto it = j.find("replaced"); it != j.end() && !it->is_null()) e.Replaced = it->get<bool>();
    // A missing or null list leaves NewImages unset, and saveReplaceStates() then keeps the stored
    // list. An empty array is a value of its own and clears that list.
    if (auto it = j.find("newImages"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) throw std::invalid_argument("newImages");
        std::vector<std::string> v;
        v.reserve(it->size());
        for (auto& s : *it) v.push_back(s.is_null() ? std::string() : s.get<std::string>());
        e.NewImages = std::move(v);
    }
}

// ---- helpers -------------------------------------------------------------

std::string sanitizeID(std::string_view id) {
    // Keeps ASCII letters and digits, so the result cannot contain a path separator, a dot or the
    // underscore that set files put before their slot number: "12/../3" becomes "123". An ID made
    // of letters and digits is its own stem, which loadProgress() relies on when it turns file
    // names back into record keys.
    std::string out;
    out.reserve(id.size());
    for (char c : id)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    if (out.empty()) out = "_";
    return out;
}

Result<DecodedImage> dataURLToBytes(std::string_view url) {
    // Text without a comma is taken as bare base64. The head is then empty and the extension falls
    // to png below.
    auto comma = url.find(',');
    std::string_view head = comma == std::string_view::npos ? std::string_view() : url.substr(0, comma);
    std::string_view payload = comma == std::string_view::npos ? url : url.substr(comma + 1);

    DecodedImage out;
    // Four characters decode to at most three bytes, and the extra three cover an incomplete last
    // group: 8 characters reserve 9 bytes and fill at most 6. The vector is cut to the real length
    // afterwards.
    out.bytes.resize(payload.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.bytes.data()), out.bytes.size(), payload.data(),
                               payload.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
    // Because an end pointer is passed, libsodium can return success after stopping at a foreign
    // character and merely report where it stopped. Without the second test, a payload with
    // garbage in the middle would be stored as a shortened image.
    if (rc != 0 || end != payload.data() + payload.size()) {
        size_t at = end ? static_cast<size_t>(end - payload.data()) : 0;
        return err("生成图 base64 解码失败：illegal base64 data at input byte {}", at);
    }
    out.bytes.resize(len);

    // MIME types are case-insensitive; "image/JPEG" is a JPEG.
    auto h = toLowerASCII(head);
    // The extension comes from the declared type alone; the bytes are not inspected. Both JPEG
    // spellings become "jpg", and a type that is not recognised is stored as png.
    if (h.find("jpeg") != std::string::npos || h.find("jpg") != std::string::npos)
        out.ext = "jpg";
    else if (h.find("webp") != std::string::npos)
        out.ext = "webp";
    else
        out.ext = "png";
    return out;
}

// For stem "123" and index 0 this tries "123_0.png", then "123_0.jpg" and so on. A file that
// cannot be read is passed over like a missing one, and `found` stays false when none could be
// read.
SuiteImage readSuiteImage(const fs::path& folder, const std::string& stem, int index) {
    SuiteImage out;
    auto base = stem + "_" + std::to_string(index) + ".";
    for (auto ext : kImageExts) {
        auto data = readFile(folder / (base + ext));
        if (data.ok()) {
            out.bytes = std::move(*data);
            out.subtype = subtypeForExt(ext);
            out.found = true;
            return out;
        }
    }
    return out;
}

std::string encodeProgressFile(const std::vector<std::pair<std::string, ProductProgress>>& sorted) {
    ProgressMap m(sorted.begin(), sorted.end());
    return encodeMap(m);
}

// ---- the store -----------------------------------------------------------

ResultStore::ResultStore(fs::path profileFolder, std::string generatedDirSetting)
    : profileFolder_(std::move(profileFolder)), statePath_(profileFolder_ / "replstate.json") {
    // A blank setting selects the "generated" folder inside the profile. The state file stays in
    // the profile folder in either case, so moving the images does not move the state.
    auto configured = trimSpace(generatedDirSetting);
    generatedDir_ = configured.empty() ? profileFolder_ / "generated" : fs::path(configured);
}

// The configured folder is read at each call, so a changed setting applies from the next operation
// on.
ResultStore resultStore(const App& app) {
    return ResultStore(app.profileFolder(), app.configSnapshot().GeneratedDir);
}

Result<std::string> loadGeneratedImage(const App& app, const std::string& id) {
    return resultStore(app).loadGeneratedImage(id);
}

namespace {

// One read-change-write cycle of the progress file under the store lock.
Status updateProgress(const fs::path& profileFolder, const fs::path& statePath,
                      const std::function<void(ProgressMap&)>& change) {
    // Held from the read to the write. Otherwise two saves could start from the same map, and the
    // later write would erase the earlier change. `change` runs under this lock and must not call
    // a store method that takes it, such as loadProgress(), or the thread would deadlock.
    std::lock_guard lk(progressMu);
    NIMBRA_CHECK(makePrivateDirs(profileFolder));
    auto loaded = readProgressFile(statePath);
    // A file that exists but cannot be read is not overwritten: writing the
    // changed records alone would drop every other product's progress.
    if (loaded.state == FileState::Unreadable) return Error(loaded.error);
    if (loaded.state == FileState::Corrupt) {
        // Keep the damaged bytes next to the new file for manual recovery.
        auto backup = statePath;
        // The backup is "replstate.json.corrupt", and a later one replaces it. The records are
        // empty at this point, so the new state file starts with just the current change.
        backup += ".corrupt";
        (void)writeFileAtomic(backup, loaded.raw, 0600);
    }
    change(loaded.records);
    return writeFileAtomic(statePath, encodeMap(loaded.records), 0600);
}

}  // namespace

Status ResultStore::saveGeneratedImage(const std::string& id, std::string_view url) const {
    if (isBlank(id) || url.empty()) return Error("商品 ID 或图片为空");
    NIMBRA_TRY(img, dataURLToBytes(url));
    // An empty image would replace a paid one with nothing.
    if (img.bytes.empty()) return Error("生成图 base64 解码失败：empty image data");
    NIMBRA_CHECK(makePrivateDirs(generatedDir_));
    auto stem = sanitizeID(id);
    // Taken after decoding, so a large image does not hold up others while it is converted. It has
    // to cover both the write and the removal below.
    std::lock_guard lk(stemLock(generatedDir_, stem));
    // The new file first: until it is in place the old one stays.
    NIMBRA_CHECK(writeFileAtomic(generatedDir_ / (stem + "." + img.ext), img.bytes, 0644));
    // Needed for correct loading, not just to save space: after a PNG is replaced by a JPEG, a
    // leftover "123.png" would be found first and the older image returned.
    for (auto ext : kImageExts)
        if (img.ext != ext) removeQuietly(generatedDir_ / (stem + "." + ext));
    return okStatus();
}

Status ResultStore::saveGeneratedImageSet(const std::string& id, const std::vector<std::string>& urls) const {
    if (isBlank(id) || urls.empty()) return Error("商品 ID 或图片为空");
    NIMBRA_CHECK(makePrivateDirs(generatedDir_));
    auto stem = sanitizeID(id);
    Status firstWriteError;
    {
        // The block ends before setGeneratedCount(), so a stem lock is never held together with
        // progressMu and the two cannot deadlock through opposite order.
        std::lock_guard lk(stemLock(generatedDir_, stem));
        // slot -> extension written now; everything else of the product goes.
        std::unordered_map<size_t, std::string> written;
        for (size_t k = 0; k < urls.size(); k++) {
            // A failed slot is skipped but keeps its number: with three entries and a blank second
            // one, files _0 and _2 are written.
            if (isBlank(urls[k])) continue;
            auto img = dataURLToBytes(urls[k]);
            if (!img.ok() || img->bytes.empty()) continue;
            auto st = writeFileAtomic(generatedDir_ / (stem + "_" + std::to_string(k) + "." + img->ext), img->bytes,
                                      0644);
            // A failed write does not stop the remaining slots. The first error is kept and
            // returned once the clean-up and the count are done.
            if (st.ok())
                written[k] = img->ext;
            else if (firstWriteError.ok())
                firstWriteError = st;
        }
        for (auto ext : kImageExts) removeQuietly(generatedDir_ / (stem + "." + ext));
        // Looks beyond the new set to clear what a longer one left: after five images, a set of
        // three still has slots 3 and 4 to remove. Within the new set, files of a failed slot or
        // with another extension go too.
        size_t slots = std::max<size_t>(kMaxSetSlots, urls.size());
        for (size_t k = 0; k < slots; k++) {
            auto w = written.find(k);
            auto base = stem + "_" + std::to_string(k) + ".";
            for (auto ext : kImageExts)
                if (w == written.end() || w->second != ext) removeQuietly(generatedDir_ / (base + ext));
        }
    }
    // The count includes failed slots, so it is the `n` with which loadGeneratedImageSet() reaches
    // the last slot. If this update fails, its error is returned in place of a write error.
    NIMBRA_CHECK(setGeneratedCount(id, static_cast<int>(urls.size())));
    // A slot that could not be written is a lost image: say so.
    return firstWriteError;
}

Result<std::string> ResultStore::loadGeneratedImage(const std::string& id) const {
    if (isBlank(id)) return Error("商品 ID 为空");
    auto stem = sanitizeID(id);
    for (auto ext : kImageExts) {
        auto data = readFile(generatedDir_ / (stem + "." + ext));
        if (data.ok()) return dataURL("image/" + subtypeForExt(ext), *data);
    }
    return Error("未找到该商品的生成图");
}

Result<std::vector<std::string>> ResultStore::loadGeneratedImageSet(const std::string& id, int n) const {
    if (isBlank(id)) return Error("商品 ID 为空");
    if (n <= 0 || n > kMaxLoadSet) return Error("套图张数无效");
    auto stem = sanitizeID(id);
    // Slots start as empty strings, and a missing image leaves its entry empty, so the index still
    // matches the slot. It is an error only when no slot has an image.
    std::vector<std::string> out(static_cast<size_t>(n));
    bool any = false;
    for (int k = 0; k < n; k++) {
        auto img = readSuiteImage(generatedDir_, stem, k);
        if (!img.found) continue;
        out[static_cast<size_t>(k)] = dataURL("image/" + img.subtype, img.bytes);
        any = true;
    }
    if (!any) return Error("未找到该商品的套图生成图");
    return out;
}

Status ResultStore::setGeneratedCount(const std::string& id, int n) const {
    return updateProgress(profileFolder_, statePath_, [&](ProgressMap& m) {
        // Creates the record when the ID is new, and otherwise leaves its other members as they
        // were. The key is the ID as given, not the sanitized stem.
        auto& r = m[id];
        r.ID = id;
        r.GeneratedCount = n;
    });
}

Status ResultStore::saveReplaceState(const std::string& id, const std::string& coverURL, bool replaced,
                                     const std::string& origCover) const {
    if (isBlank(id)) return okStatus();
    NIMBRA_CHECK(makePrivateDirs(generatedDir_));
    return updateProgress(profileFolder_, statePath_, [&](ProgressMap& m) {
        auto& r = m[id];
        r.ID = id;
        r.CoverURL = coverURL;
        r.Replaced = replaced;
        r.OrigCover = origCover;
    });
}

Status ResultStore::saveReplaceStates(const std::vector<ReplaceStateEntry>& entries) const {
    if (entries.empty()) return okStatus();
    // The whole batch shares one read and one atomic write, so a failed write leaves none of its
    // entries in the file, and a long list does not rewrite it once per product.
    return updateProgress(profileFolder_, statePath_, [&](ProgressMap& m) {
        for (const auto& e : entries) {
            if (isBlank(e.ID)) continue;  // nothing to key it by
            auto& r = m[e.ID];
            r.ID = e.ID;
            r.CoverURL = e.CoverURL;
            r.Replaced = e.Replaced;
            r.OrigCover = e.OrigCover;
            if (e.NewImages) r.NewImages = *e.NewImages;
        }
    });
}

std::vector<ProductProgress> ResultStore::loadProgress() const {
    // Order does not matter here; hashing keeps a large shop's merge cheap.
    using HashMap = std::unordered_map<std::string, ProductProgress>;
    HashMap m;
    {
        // Covers just the state file; the folder scan below runs unlocked and does not hold up
        // saves. An unreadable or corrupt file gives no records here and no error.
        std::lock_guard lk(progressMu);
        m = std::move(readProgressFile<HashMap>(statePath_).records);
    }
    auto legacy = readProgressFile<HashMap>(legacyStatePath());
    // An ID present in both files keeps the record from the current state file; try_emplace leaves
    // that entry alone.
    for (auto& [id, rec] : legacy.records) m.try_emplace(id, std::move(rec));

    if (DIR* d = ::opendir(generatedDir_.c_str())) {
        std::string id;
        while (const dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "state.json") continue;
            std::string_view stem;
            std::string ext;
            if (!imageName(name, stem, ext) || stem.empty()) continue;
            bool isFile = e->d_type == DT_REG;
            // Some file systems do not report a type, and a link reports itself and not its
            // target. fstatat() follows the link, so a link to a regular file counts and a
            // dangling one does not.
            if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                struct stat st {};
                isFile = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
            }
            if (!isFile) continue;
            auto setID = setFileID(stem);
            // "123_0.png" and "123_1.png" both lead to record "123". A stem without that digit
            // form, such as "abc_1", is used whole as the ID.
            id.assign(setID.empty() ? stem : setID);
            // An image without a stored record gets one here, and an existing record is marked
            // generated even if the state file says otherwise: the file on disk is the proof.
            auto& r = m[id];
            r.ID = id;
            r.Generated = true;
        }
        ::closedir(d);
    }

    std::vector<ProductProgress> out;
    out.reserve(m.size());
    for (auto& [id, rec] : m) out.push_back(std::move(rec));
    return out;
}

Result<int> ResultStore::clearGeneratedCache() const {
    int count = 0;
    std::error_code ec;
    fs::directory_iterator it(generatedDir_, ec);
    // A missing folder is not an error, since no image may have been saved yet; the state file is
    // still removed below.
    if (ec && ec != std::errc::no_such_file_or_directory) return err("{}: {}", generatedDir_.string(), ec.message());
    // Names are collected before anything is deleted. The listing is then not disturbed by
    // removals, and a listing that fails part-way returns its error with all files still in place.
    std::vector<fs::path> victims;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        auto name = it->path().filename().native();
        std::string_view stem;
        std::string ext;
        // Only files this store writes: the folder may be one the user also
        // keeps other things in, so "2024.xlsx" stays.
        bool ours = name == "state.json" ||
                    (imageName(name, stem, ext) && (allDigits(stem) || !setFileID(stem).empty()));
        // "123.png" and "123_0.webp" are taken, while "cat.png" stays because its stem is not made
        // of digits.
        if (ours) victims.push_back(it->path());
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return err("{}: {}", generatedDir_.string(), ec.message());
    for (auto& v : victims) {
        std::error_code rec;
        // Counts files really removed. One that has vanished or cannot be deleted is passed over,
        // and the rest still go.
        if (fs::remove(v, rec)) count++;
    }
    // Waits for a running updateProgress(), which could otherwise write its map back right after
    // the removal. The state file adds one to the returned count.
    std::lock_guard lk(progressMu);
    std::error_code rec;
    if (fs::remove(statePath_, rec)) count++;
    return count;
}

// ---- bound operations ----------------------------------------------------

namespace {

// A list of data URLs from the page; null entries are failed slots.
std::vector<std::string> urlList(const json& j) {
    // Keeps one entry per element so that positions remain slot numbers. A null argument gives an
    // empty list, which saveGeneratedImageSet() then rejects with its own message.
    std::vector<std::string> out;
    if (j.is_null()) return out;
    if (!j.is_array()) throw std::invalid_argument("参数 2 类型错误");
    out.reserve(j.size());
    for (auto& e : j) {
        if (e.is_null())
            out.emplace_back();
        else if (e.is_string())
            out.push_back(e.get<std::string>());
        else
            throw std::invalid_argument("参数 2 类型错误");
    }
    return out;
}

// Each operation builds its own store, so no folder is remembered between calls. The handlers hold
// `app` by reference, so it must outlive the registry that keeps them.
OpsModule persistOps([](bridge::Registry& r, App& app) {
    r.bind<std::string, std::string>("SaveGeneratedImage", [&app](std::string id, std::string url) {
        return resultStore(app).saveGeneratedImage(id, url);
    });
    // The list arrives as raw JSON because null marks a failed slot; urlList() turns it into an
    // empty string, which a plain list of strings would not accept.
    r.bind<std::string, json>("SaveGeneratedImageSet", [&app](std::string id, json urls) {
        return resultStore(app).saveGeneratedImageSet(id, urlList(urls));
    });
    r.bind<std::string>("LoadGeneratedImage", [&app](std::string id) { return resultStore(app).loadGeneratedImage(id); });
    r.bind<std::string, int>("LoadGeneratedImageSet", [&app](std::string id, int n) {
        return resultStore(app).loadGeneratedImageSet(id, n);
    });
    r.bind<std::string, std::string, bool, std::string>(
        "SaveReplaceState", [&app](std::string id, std::string cover, bool replaced, std::string orig) {
            return resultStore(app).saveReplaceState(id, cover, replaced, orig);
        });
    r.bind<std::vector<ReplaceStateEntry>>("SaveReplaceStates", [&app](std::vector<ReplaceStateEntry> entries) {
        return resultStore(app).saveReplaceStates(entries);
    });
    r.bind<>("LoadProgress", [&app] { return json(resultStore(app).loadProgress()); });
    r.bind<>("ClearGeneratedCache", [&app] { return resultStore(app).clearGeneratedCache(); });
});

}  // namespace

}  // namespace nimbra
