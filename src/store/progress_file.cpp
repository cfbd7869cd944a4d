#include "store/progress_file.h"

#include <charconv>
#include <climits>

#include "platform/files.h"
#include "common/json_read.h"
#include "common/strings.h"

namespace nimbra {

namespace {

// ---- progress file -------------------------------------------------------

void appendEscaped(std::string& out, std::string_view s) {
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
            out += "\xEF\xBF\xBD";
            i++;
        }
    }
    out += '"';
}

void appendList(std::string& out, std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    out += ",\n    \"";
    out += key;
    out += "\": [";
    for (size_t i = 0; i < v.size(); i++) {
        out += i ? ",\n      " : "\n      ";
        appendEscaped(out, v[i]);
    }
    out += "\n    ]";
}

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
    if (!p.Review.empty()) {
        out += ",\n    \"review\": ";
        appendEscaped(out, p.Review);
    }
    appendList(out, "slotReview", p.SlotReview);
    appendList(out, "origImages", p.OrigImages);
    out += "\n  }";
}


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


// A direct parser for progress files: one pass from text to records, without
// building a JSON tree (a shop's file holds tens of thousands of records and
// is read on every save). Accepts exactly the JSON grammar; members of the
// wrong type are skipped, like unknown ones.
class ProgressParser {
public:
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
                out.insert_or_assign(std::move(id), std::move(rec));
            } else if (!skip(0)) {
                return false;
            }
            ws();
            if (eat(',')) {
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

    bool str(std::string& out) {
        if (!eat('"')) return false;
        while (true) {
            const char* start = p_;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) p_++;
            out.append(start, p_);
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
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                    out += utf8Encode(static_cast<char32_t>(cp));
                    break;
                }
                default: return false;
            }
        }
    }

    bool number(int64_t* intOut) {
        const char* start = p_;
        eat('-');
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
        if (depth > 256) return false;
        switch (peek()) {
            case '"': {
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
            out.emplace_back();
            if (!text(out.back())) return false;
            ws();
            if (eat(']')) return true;
            if (!eat(',')) return false;
            ws();
        }
    }

    bool record(ProductProgress& r) {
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
            else if (key == "review") ok = text(r.Review);
            else if (key == "slotReview") ok = strings(r.SlotReview);
            else if (key == "origImages") ok = strings(r.OrigImages);
            else if (key == "generatedCount") {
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

std::vector<std::string> getStrings(const json& j) {
    std::vector<std::string> out;
    if (!j.is_array()) return out;
    out.reserve(j.size());
    for (auto& e : j) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
    return out;
}

}  // namespace

// Records of a progress file. A record that is not an object is skipped; a
// member of the wrong type keeps its zero value.
template <class Map>
LoadedProgress<Map> readProgressFile(const fs::path& path) {
    LoadedProgress<Map> out;
    auto data = readStateFile(path, kProgressFileMaxBytes, "进度文件", out);
    if (out.state != FileState::Read) return out;
    return parseProgressFile<Map>(std::move(data));
}

template <class Map>
LoadedProgress<Map> parseProgressFile(std::string data) {
    LoadedProgress<Map> out;
    if (ProgressParser(data).parse(out.records)) {
        out.state = FileState::Read;
        return out;
    }
    out.records.clear();
    out.state = isBlank(data) ? FileState::Read : FileState::Corrupt;
    if (out.state == FileState::Corrupt) out.raw = std::move(data);
    return out;
}

template LoadedProgress<ProgressMap> readProgressFile<ProgressMap>(const fs::path&);
template LoadedProgress<ProgressHashMap> readProgressFile<ProgressHashMap>(const fs::path&);
template LoadedProgress<ProgressMap> parseProgressFile<ProgressMap>(std::string);
template LoadedProgress<ProgressHashMap> parseProgressFile<ProgressHashMap>(std::string);

std::string encodeProgressMap(const ProgressMap& m) { return encodeMap(m); }


// ---- records -------------------------------------------------------------

void to_json(json& j, const ProductProgress& p) {
    j = json{{"id", p.ID},
             {"resultUrl", p.ResultURL},
             {"coverUrl", p.CoverURL},
             {"replaced", p.Replaced},
             {"origCover", p.OrigCover},
             {"generated", p.Generated}};
    if (p.GeneratedCount != 0) j["generatedCount"] = p.GeneratedCount;
    if (!p.NewImages.empty()) j["newImages"] = p.NewImages;
    if (!p.Review.empty()) j["review"] = p.Review;
    if (!p.SlotReview.empty()) j["slotReview"] = p.SlotReview;
    if (!p.OrigImages.empty()) j["origImages"] = p.OrigImages;
}

void from_json(const json& j, ProductProgress& p) {
    p = ProductProgress{};
    if (!j.is_object()) return;
    // Lenient: a member of the wrong type keeps its zero value.
    (void)jsonread::text(j, "id", p.ID);
    (void)jsonread::text(j, "resultUrl", p.ResultURL);
    (void)jsonread::text(j, "coverUrl", p.CoverURL);
    (void)jsonread::boolean(j, "replaced", p.Replaced);
    (void)jsonread::text(j, "origCover", p.OrigCover);
    (void)jsonread::boolean(j, "generated", p.Generated);
    (void)jsonread::integer(j, "generatedCount", p.GeneratedCount);
    // A slot of the wrong type is one empty slot, not a lost list.
    if (auto it = j.find("newImages"); it != j.end()) p.NewImages = getStrings(*it);
    (void)jsonread::text(j, "review", p.Review);
    if (auto it = j.find("slotReview"); it != j.end()) p.SlotReview = getStrings(*it);
    if (auto it = j.find("origImages"); it != j.end()) p.OrigImages = getStrings(*it);
}

void to_json(json& j, const ReplaceStateEntry& e) {
    j = json{{"id", e.ID}, {"coverUrl", e.CoverURL}, {"replaced", e.Replaced}, {"origCover", e.OrigCover}};
    if (e.NewImages) j["newImages"] = *e.NewImages;
    if (e.OrigImages) j["origImages"] = *e.OrigImages;
}

// Strict like the rest of the bridge's records: a wrong-typed member throws
// (the bridge reports it); null members are treated as absent.
void from_json(const json& j, ReplaceStateEntry& e) {
    e = ReplaceStateEntry{};
    if (!j.is_object()) return;
    auto check = [](Status st) {
        if (!st.ok()) throw std::invalid_argument(st.errorText());
    };
    check(jsonread::text(j, "id", e.ID));
    check(jsonread::text(j, "coverUrl", e.CoverURL));
    check(jsonread::text(j, "origCover", e.OrigCover));
    check(jsonread::boolean(j, "replaced", e.Replaced));
    if (jsonread::member(j, "newImages")) {
        std::vector<std::string> v;
        check(jsonread::texts(j, "newImages", v));
        e.NewImages = std::move(v);
    }
    if (jsonread::member(j, "origImages")) {
        std::vector<std::string> v;
        check(jsonread::texts(j, "origImages", v));
        e.OrigImages = std::move(v);
    }
}

std::string normalizeReview(std::string_view v) {
    if (v == "accepted" || v == "rejected") return std::string(v);
    return {};
}

void from_json(const json& j, ReviewDecision& d) {
    d = ReviewDecision{};
    if (!j.is_object()) throw std::invalid_argument("审核记录应为对象");
    auto check = [](Status st) {
        if (!st.ok()) throw std::invalid_argument(st.errorText());
    };
    check(jsonread::text(j, "id", d.ID));
    if (jsonread::member(j, "review")) {
        std::string v;
        check(jsonread::text(j, "review", v));
        d.Review = normalizeReview(v);
    }
    if (jsonread::member(j, "slotReview")) {
        std::vector<std::string> v;
        check(jsonread::texts(j, "slotReview", v));
        for (auto& s : v) s = normalizeReview(s);
        d.SlotReview = std::move(v);
    }
}

}  // namespace nimbra
