#include "workbook/xlsx_reader.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "common/paths.h"
#include "workbook/xlsx_numfmt.h"

namespace nimbra::xlsx {

namespace {

constexpr size_t kChunk = 64 * 1024;

// Parts are parsed without namespace processing (expat's is a good part of
// its time, and writers bind the same names to the same namespaces): only
// the local part of "prefix:local" counts.
// One pass over the (short) name, called for every element and attribute.
inline std::string_view localName(const char* name) {
    const char* local = name;
    const char* p = name;
    for (; *p; ++p)
        if (*p == ':') local = p + 1;
    return std::string_view(local, static_cast<size_t>(p - local));
}

// An attribute's local name; namespace declarations ("xmlns", "xmlns:r")
// are no attributes and read as "".
std::string_view attrName(const char* name) {
    if (std::strncmp(name, "xmlns", 5) == 0 && (name[5] == 0 || name[5] == ':')) return {};
    return localName(name);
}

const char* attr(const char** attrs, std::string_view local) {
    for (size_t i = 0; attrs[i]; i += 2)
        if (attrName(attrs[i]) == local) return attrs[i + 1];
    return nullptr;
}

std::string lowerASCII(std::string_view s) {
    std::string o(s);
    for (auto& c : o)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return o;
}

bool endsWith(std::string_view s, std::string_view suf) {
    return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// Resolves a relationship target against the folder of its source part.
// The result is only ever a key into the archive's index.
std::string resolvePart(std::string_view baseDir, std::string_view target) {
    std::string path;
    if (!target.empty() && target[0] == '/')
        path = std::string(target.substr(1));
    else
        path = std::string(baseDir) + std::string(target);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::vector<std::string> segs;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string seg = path.substr(i, j - i);
        if (seg == "..") {
            if (segs.empty()) return "";
            segs.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segs.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (auto& s : segs) out += (out.empty() ? "" : "/") + s;
    return out;
}

std::string dirOf(std::string_view part) {
    auto p = part.rfind('/');
    return p == std::string_view::npos ? "" : std::string(part.substr(0, p + 1));
}

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Excel writes characters XML cannot hold as _xHHHH_ (and a literal "_x" as _x005F_x).
void decodeEscapes(std::string& s) {
    if (s.find("_x") == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
            int v = 0;
            bool ok = true;
            for (size_t k = 2; k < 6; k++) {
                int h = hexVal(s[i + k]);
                if (h < 0) ok = false;
                v = v * 16 + (h < 0 ? 0 : h);
            }
            if (ok) {
                char32_t cp = static_cast<char32_t>(v);
                if (cp < 0x80) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    out += static_cast<char>(0xC0 | (cp >> 6));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                    out += static_cast<char>(0xE0 | (cp >> 12));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                }
                i += 6;
                continue;
            }
        }
        out += s[i];
    }
    s.swap(out);
}

// One XML part's consumer. Setting `failure` stops the parse with that text.
struct XmlSink {
    virtual ~XmlSink() = default;
    virtual void start(std::string_view name, const char** attrs) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void text(const char*, int) {}
    std::string failure;
    XML_Parser parser = nullptr;
    void fail(std::string why) {
        if (failure.empty()) failure = std::move(why);
        XML_StopParser(parser, XML_FALSE);
    }
};

struct Relationship {
    std::string type, target;
};

// _rels parts: Id -> type and target part (already resolved).
struct RelsSink : XmlSink {
    std::string baseDir;
    std::unordered_map<std::string, Relationship> rels;
    void start(std::string_view name, const char** a) override {
        if (name != "Relationship") return;
        const char* id = attr(a, "Id");
        const char* type = attr(a, "Type");
        const char* target = attr(a, "Target");
        const char* mode = attr(a, "TargetMode");
        if (!id || !target || (mode && lowerASCII(mode) == "external")) return;
        rels[id] = {type ? type : "", resolvePart(baseDir, target)};
    }
    void end(std::string_view) override {}
};

struct SheetRef {
    std::string name, relId;
};

struct WorkbookSink : XmlSink {
    std::vector<SheetRef> sheets;
    bool date1904 = false;
    void start(std::string_view name, const char** a) override {
        if (name == "sheet") {
            const char* n = attr(a, "name");
            const char* id = attr(a, "id");
            sheets.push_back({n ? n : "", id ? id : ""});
        } else if (name == "workbookPr") {
            const char* d = attr(a, "date1904");
            date1904 = d && (std::string_view(d) == "1" || lowerASCII(d) == "true");
        }
    }
    void end(std::string_view) override {}
};

struct StylesSink : XmlSink {
    std::unordered_map<int, std::string> codes;
    std::vector<int> xfFmt;  // cellXfs index -> numFmtId
    int depth = 0, xfsDepth = -1;
    void start(std::string_view name, const char** a) override {
        depth++;
        if (name == "numFmt") {
            const char* id = attr(a, "numFmtId");
            const char* code = attr(a, "formatCode");
            if (id && code) codes[std::atoi(id)] = code;
        } else if (name == "cellXfs") {
            xfsDepth = depth;
        } else if (name == "xf" && xfsDepth >= 0 && depth == xfsDepth + 1) {
            const char* id = attr(a, "numFmtId");
            xfFmt.push_back(id ? std::atoi(id) : 0);
        }
    }
    void end(std::string_view name) override {
        if (name == "cellXfs" && depth == xfsDepth) xfsDepth = -1;
        depth--;
    }
};

}  // namespace

struct Reader::Impl {
    zip_t* za = nullptr;
    std::string path;
    Limits lim;
    uint64_t fileSize = 0;
    // Counted by both threads of a first sheet read.
    std::atomic<uint64_t> inflated{0};
    std::atomic<uint64_t> textBytes{0};
    std::unordered_map<std::string, zip_uint64_t> index;  // lower-cased name -> entry
    std::vector<std::string> names;
    std::vector<std::string> sheetParts;  // "" when the sheet has no part
    std::string sstPart, stylesPart;
    bool date1904 = false;

    bool sstLoaded = false;
    std::shared_ptr<std::string> sstText = std::make_shared<std::string>();  // every shared string, one after another
    std::vector<std::pair<uint32_t, uint32_t>> sst;     // offset, length in sstText
    std::vector<NumFormat> xfFormats;

    ~Impl() {
        if (za) zip_discard(za);
    }

    bool has(const std::string& part) const { return index.count(lowerASCII(part)) > 0; }
    // Inflated size the archive declares for a part (0 when unknown); only a
    // hint for reserving, never trusted as a bound.
    uint64_t declaredSize(const std::string& part) const;

    // Parses a part of `za`, or of `from`: another handle on the same file,
    // for a second thread.
    Status parse(const std::string& part, XmlSink& sink, zip_t* from = nullptr);
    Status loadStyles();
    Status parseShared(zip_t* from);
    // A second handle on the file for reading `part` on another thread;
    // null when the file no longer holds the same entry.
    zip_t* secondHandle(const std::string& part) const;
    Result<Sheet> sheet(size_t i);
};

namespace {

void XMLCALL onStart(void* ud, const char* name, const char** attrs) {
    auto* s = static_cast<XmlSink*>(ud);
    s->start(localName(name), attrs);
}
void XMLCALL onEnd(void* ud, const char* name) {
    auto* s = static_cast<XmlSink*>(ud);
    s->end(localName(name));
}
void XMLCALL onText(void* ud, const char* t, int len) { static_cast<XmlSink*>(ud)->text(t, len); }
void XMLCALL onDoctype(void* ud, const char*, const char*, const char*, int) {
    static_cast<XmlSink*>(ud)->fail("XML 含有 DTD 声明，已拒绝");
}
void XMLCALL onEntityDecl(void* ud, const char*, int, const char*, int, const char*, const char*, const char*,
                          const char*) {
    static_cast<XmlSink*>(ud)->fail("XML 含有实体声明，已拒绝");
}

std::string zipErrorText(int code) {
    switch (code) {
        case ZIP_ER_NOZIP: return "文件不是 xlsx（zip）格式";
        case ZIP_ER_INCONS: return "zip 结构不一致，文件可能已损坏或不完整";
        case ZIP_ER_NOENT: return "文件不存在";
        case ZIP_ER_OPEN: return "无法打开文件";
        case ZIP_ER_READ: return "读取文件出错";
        case ZIP_ER_SEEK: return "文件已截断或损坏";
        case ZIP_ER_MEMORY: return "内存不足";
        default: {
            zip_error_t e;
            zip_error_init_with_code(&e, code);
            std::string s = zip_error_strerror(&e);
            zip_error_fini(&e);
            return "zip 错误：" + s;
        }
    }
}

}  // namespace

uint64_t Reader::Impl::declaredSize(const std::string& part) const {
    auto it = index.find(lowerASCII(part));
    zip_stat_t st;
    zip_stat_init(&st);
    if (it == index.end() || zip_stat_index(za, it->second, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return 0;
    return std::min<uint64_t>(st.size, lim.maxInflatedTotal);
}

Status Reader::Impl::parse(const std::string& part, XmlSink& sink, zip_t* from) {
    zip_t* za = from ? from : this->za;
    auto it = index.find(lowerASCII(part));
    if (it == index.end()) return err("缺少部件 {}", part);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, it->second, 0, &st) != 0) return err("{} 读取失败：{}", part, zip_strerror(za));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        return err("{} 已加密，无法读取", part);
    // The declared sizes may lie; the ratio uses the smaller of the declared
    // compressed size and the file itself, and counts bytes really inflated.
    uint64_t comp = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : fileSize;
    comp = std::max<uint64_t>(1, std::min(comp, fileSize));

    zip_file_t* zf = zip_fopen_index(za, it->second, 0);
    if (!zf) return err("{} 读取失败：{}", part, zip_strerror(za));
    XML_Parser p = XML_ParserCreate(nullptr);
    if (!p) {
        zip_fclose(zf);
        return err("内存不足");
    }
    sink.parser = p;
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetUserData(p, &sink);
    XML_SetElementHandler(p, onStart, onEnd);
    XML_SetCharacterDataHandler(p, onText);
    XML_SetStartDoctypeDeclHandler(p, onDoctype);
    XML_SetEntityDeclHandler(p, onEntityDecl);

    Status result;
    uint64_t entryBytes = 0;
    while (true) {
        void* buf = XML_GetBuffer(p, static_cast<int>(kChunk));
        if (!buf) {
            result = err("内存不足");
            break;
        }
        zip_int64_t n = zip_fread(zf, buf, kChunk);
        if (n < 0) {
            result = err("{} 解压失败：{}", part, zip_file_strerror(zf));
            break;
        }
        entryBytes += static_cast<uint64_t>(n);
        if (inflated.fetch_add(static_cast<uint64_t>(n)) + static_cast<uint64_t>(n) > lim.maxInflatedTotal) {
            result = err("解压后的数据超过上限（{} MB），疑似压缩炸弹", lim.maxInflatedTotal >> 20);
            break;
        }
        if (entryBytes > lim.ratioFloor && entryBytes / comp > lim.maxRatio) {
            result = err("{} 的压缩比异常（超过 {} 倍），疑似压缩炸弹", part, lim.maxRatio);
            break;
        }
        if (XML_ParseBuffer(p, static_cast<int>(n), n == 0) != XML_STATUS_OK) {
            if (!sink.failure.empty())
                result = Error(sink.failure);
            else
                result = err("{} 不是有效的 XML：{}（第 {} 行）", part, XML_ErrorString(XML_GetErrorCode(p)),
                             XML_GetCurrentLineNumber(p));
            break;
        }
        if (n == 0) break;
    }
    XML_ParserFree(p);
    sink.parser = nullptr;
    zip_fclose(zf);
    return result;
}

namespace {

// Decodes the escapes of a[from..] in place.
void decodeEscapesFrom(std::string& a, size_t from) {
    if (a.find("_x", from) == std::string::npos) return;
    std::string tail = a.substr(from);
    decodeEscapes(tail);
    a.resize(from);
    a += tail;
}

struct SharedStringsSink : XmlSink {
    std::string* arena = nullptr;
    std::vector<std::pair<uint32_t, uint32_t>>* out = nullptr;  // offset, length in arena
    const Limits* lim = nullptr;
    std::atomic<uint64_t>* textBytes = nullptr;
    bool inSi = false, inT = false;
    int rPh = 0;
    size_t start_ = 0;
    void start(std::string_view name, const char** a) override {
        if (name == "sst") {
            const char* u = attr(a, "uniqueCount");
            if (u) out->reserve(std::min<size_t>(std::strtoull(u, nullptr, 10), 1u << 20));
        } else if (name == "si") {
            inSi = true;
            arena->resize(start_);  // drops text of an unclosed <si>
        } else if (name == "rPh") {
            rPh++;  // phonetic hints are not part of the text
        } else if (name == "t" && inSi && rPh == 0) {
            inT = true;
        }
    }
    void end(std::string_view name) override {
        if (name == "t") {
            inT = false;
        } else if (name == "rPh") {
            rPh--;
        } else if (name == "si" && inSi) {
            inSi = false;
            decodeEscapesFrom(*arena, start_);
            size_t len = arena->size() - start_;
            if (textBytes->fetch_add(len + sizeof(std::string)) + len + sizeof(std::string) > lim->maxTextBytes) return fail(fmt::format("文本总量超过上限（{} MB）", lim->maxTextBytes >> 20));
            if (arena->size() >= Sheet::kMaxArena) return fail(fmt::format("文本总量超过上限（{} MB）", Sheet::kMaxArena >> 20));
            out->emplace_back(static_cast<uint32_t>(start_), static_cast<uint32_t>(len));
            start_ = arena->size();
        }
    }
    void text(const char* s, int len) override {
        if (inT) arena->append(s, static_cast<size_t>(len));
    }
};

}  // namespace

bool parseCellRef(std::string_view ref, uint32_t& col, uint32_t& row) {
    size_t i = 0;
    uint64_t c = 0;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        char ch = static_cast<char>(ref[i] & ~0x20);
        c = c * 26 + static_cast<uint64_t>(ch - 'A' + 1);
        if (c > kMaxCols) return false;
        i++;
    }
    if (i == 0 || i == ref.size()) return false;
    uint64_t r = 0;
    for (; i < ref.size(); i++) {
        if (ref[i] < '0' || ref[i] > '9') return false;
        r = r * 10 + static_cast<uint64_t>(ref[i] - '0');
        if (r > kMaxRows) return false;
    }
    if (r == 0) return false;
    col = static_cast<uint32_t>(c - 1);
    row = static_cast<uint32_t>(r - 1);
    return true;
}

Status Reader::Impl::loadStyles() {
    if (stylesPart.empty() || !has(stylesPart)) return {};
    StylesSink ss;
    NIMBRA_CHECK(parse(stylesPart, ss));
    xfFormats.reserve(ss.xfFmt.size());
    for (int id : ss.xfFmt) {
        auto c = ss.codes.find(id);
        xfFormats.push_back(NumFormat::compile(c != ss.codes.end() ? c->second : builtinFormatCode(id)));
    }
    return {};
}

Status Reader::Impl::parseShared(zip_t* from) {
    SharedStringsSink s;
    s.arena = sstText.get();
    s.out = &sst;
    s.lim = &lim;
    s.textBytes = &textBytes;
    return parse(sstPart, s, from);
}

zip_t* Reader::Impl::secondHandle(const std::string& part) const {
    auto it = index.find(lowerASCII(part));
    if (it == index.end()) return nullptr;
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!z) return nullptr;
    // The file may have been replaced since it was opened: the entry must be
    // the very one the index names.
    zip_stat_t a, b;
    zip_stat_init(&a);
    zip_stat_init(&b);
    const zip_uint64_t need = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
    if (zip_stat_index(za, it->second, 0, &a) == 0 && zip_stat_index(z, it->second, 0, &b) == 0 &&
        (a.valid & need) == need && (b.valid & need) == need && std::strcmp(a.name, b.name) == 0 && a.size == b.size &&
        a.comp_size == b.comp_size && a.crc == b.crc && a.comp_method == b.comp_method)
        return z;
    zip_discard(z);
    return nullptr;
}

// ---------------------------------------------------------------- Sheet

struct Sheet::Builder {
    Sheet s;
    uint64_t slots = 0;  // cell slots placed, gaps included (what the cap counts)
    // Cells come in row and column order from every writer we know; the first
    // one that does not switches to collecting loose cells, sorted at the end.
    bool ordered = true;
    struct Loose {
        uint32_t row, col, off, len;
    };
    std::vector<Loose> loose;
    std::vector<uint32_t> widths;  // per row, once loose

    explicit Builder(std::shared_ptr<const std::string> shared = nullptr) {
        s.shared_ = std::move(shared);
        s.rowStart_.push_back(0);
    }
    void reserve(size_t cells, size_t rows) {
        s.cells_.reserve(cells);
        s.rowStart_.reserve(rows + 1);
    }
    size_t ownSize() const { return s.own_.size(); }

    uint32_t addOwn(std::string_view t) {
        auto off = static_cast<uint32_t>(s.own_.size());
        s.own_.append(t);
        return off | kOwn;
    }

    void place(uint32_t row, uint32_t col, uint32_t off, uint32_t len) {
        if (ordered) {
            size_t rows = s.rowStart_.size() - 1;
            if (row + 1 >= rows) {
                bool empty = row + 1 > rows || s.rowStart_[rows - 1] == s.rowStart_[rows];
                uint32_t w = empty ? 0 : s.cells_.back().col + 1;
                if (empty || col >= w) {
                    if (row + 1 > rows) {
                        slots += row + 1 - rows;
                        s.rowStart_.resize(row + 2, static_cast<uint32_t>(s.cells_.size()));
                    }
                    slots += col + 1 - w;
                    s.cells_.push_back({col, off, len});
                    s.rowStart_.back() = static_cast<uint32_t>(s.cells_.size());
                    return;
                }
            }
            toLoose();
        }
        if (row >= widths.size()) {
            slots += row + 1 - widths.size();
            widths.resize(row + 1, 0);
        }
        if (col >= widths[row]) {
            slots += col + 1 - widths[row];
            widths[row] = col + 1;
        }
        loose.push_back({row, col, off, len});
    }

    void toLoose() {
        ordered = false;
        size_t rows = s.rowStart_.size() - 1;
        widths.assign(rows, 0);
        loose.reserve(s.cells_.size() + 1);
        for (uint32_t r = 0; r < rows; r++)
            for (uint32_t i = s.rowStart_[r]; i < s.rowStart_[r + 1]; i++) {
                const Cell& c = s.cells_[i];
                loose.push_back({r, c.col, c.off, c.len});
                widths[r] = c.col + 1;
            }
        s.cells_ = {};
        s.rowStart_ = {0};
    }

    // A shared-string cell whose strings are still being read: off is the
    // index.
    static constexpr uint32_t kPending = 0xFFFFFFFFu;

    // Points the pending cells at their shared strings, before finish();
    // cells of empty strings go (as if never placed), and with them rows
    // left empty at the end. The texts count against the cap as they would
    // have while reading. Returns the failure text, "" when all went well.
    std::string resolve(const std::vector<std::pair<uint32_t, uint32_t>>& sst, std::atomic<uint64_t>& textBytes,
                        const Limits& lim) {
        uint64_t bytes = 0;
        std::string why;
        // False when the cell goes.
        auto fix = [&](uint32_t& off, uint32_t& len) {
            if (len != kPending) return true;
            if (off >= sst.size()) {
                if (why.empty()) why = fmt::format("共享字符串索引无效：{}", off);
                return false;
            }
            std::tie(off, len) = sst[off];
            bytes += len;
            return len > 0;
        };
        if (ordered) {
            auto& rs = s.rowStart_;
            auto& cells = s.cells_;
            size_t rows = rs.size() - 1;
            uint32_t out = 0;
            for (size_t r = 0; r < rows; r++) {
                uint32_t b = rs[r], e = rs[r + 1];
                rs[r] = out;
                for (uint32_t i = b; i < e; i++)
                    if (fix(cells[i].off, cells[i].len)) cells[out++] = cells[i];
            }
            rs[rows] = out;
            cells.resize(out);
            while (rs.size() > 1 && rs[rs.size() - 2] == rs.back()) rs.pop_back();
        } else {
            loose.erase(std::remove_if(loose.begin(), loose.end(), [&](Loose& c) { return !fix(c.off, c.len); }),
                        loose.end());
        }
        if (!why.empty()) return why;
        if (textBytes.fetch_add(bytes) + bytes > lim.maxTextBytes)
            return fmt::format("文本总量超过上限（{} MB）", lim.maxTextBytes >> 20);
        return {};
    }

    Sheet finish() {
        if (!ordered) {
            std::stable_sort(loose.begin(), loose.end(),
                             [](const Loose& a, const Loose& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
            s.cells_.reserve(loose.size());
            for (size_t i = 0; i < loose.size(); i++) {
                const Loose& c = loose[i];
                if (i + 1 < loose.size() && loose[i + 1].row == c.row && loose[i + 1].col == c.col) continue;  // a later one wins
                if (s.rowStart_.size() < c.row + 2) s.rowStart_.resize(c.row + 2, static_cast<uint32_t>(s.cells_.size()));
                s.cells_.push_back({c.col, c.off, c.len});
                s.rowStart_.back() = static_cast<uint32_t>(s.cells_.size());
            }
            loose = {};
        }
        return std::move(s);
    }
};

size_t Sheet::width(size_t r) const {
    if (r >= rowCount() || rowStart_[r] == rowStart_[r + 1]) return 0;
    return cells_[rowStart_[r + 1] - 1].col + 1;
}

std::string_view Sheet::cell(size_t r, size_t c) const {
    if (r >= rowCount()) return {};
    auto b = cells_.begin() + rowStart_[r], e = cells_.begin() + rowStart_[r + 1];
    auto it = std::lower_bound(b, e, c, [](const Cell& x, size_t col) { return x.col < col; });
    return it != e && it->col == c ? text(*it) : std::string_view();
}

Row Sheet::row(size_t r) const {
    Row out(width(r));
    forEach(r, [&](uint32_t c, std::string_view t) { out[c] = std::string(t); });
    return out;
}

Rows Sheet::toRows() const {
    Rows out;
    out.reserve(rowCount());
    for (size_t r = 0; r < rowCount(); r++) out.push_back(row(r));
    return out;
}

Sheet Sheet::fromRows(const Rows& rows) {
    Builder b;
    // One allocation for the texts and one for the cells: growing them
    // copies the whole sheet several times.
    size_t bytes = 0, cells = 0;
    for (const auto& row : rows)
        for (const auto& t : row) {
            bytes += t.size();
            cells += !t.empty();
        }
    b.s.own_.reserve(bytes);
    b.reserve(cells, rows.size());
    for (size_t r = 0; r < rows.size(); r++)
        for (size_t c = 0; c < rows[r].size(); c++)
            if (!rows[r][c].empty())
                b.place(static_cast<uint32_t>(r), static_cast<uint32_t>(c), b.addOwn(rows[r][c]),
                        static_cast<uint32_t>(rows[r][c].size()));
    return b.finish();
}

namespace {

struct SheetSink : XmlSink {
    Sheet::Builder* out = nullptr;
    const std::string* sstText = nullptr;
    const std::vector<std::pair<uint32_t, uint32_t>>* sst = nullptr;
    const std::vector<NumFormat>* formats = nullptr;
    const Limits* lim = nullptr;
    std::atomic<uint64_t>* textBytes = nullptr;
    bool sstPending = false;  // shared strings still being read: cells keep the index
    uint64_t sizeHint = 0;  // inflated size the archive declares for the part
    bool date1904 = false;

    bool inData = false, inCell = false, inV = false, inIs = false, inT = false;
    int rPh = 0;
    long rowIdx = -1;      // current row
    uint32_t nextCol = 0;  // for cells without a reference
    uint32_t col = 0;
    char type = 'n';  // n s b e str(S) inlineStr(i) d
    size_t style = 0;
    std::string v, is, scratch;

    void start(std::string_view name, const char** a) override {
        if (name == "c") {
            if (!inData) return;
            inCell = true;
            v.clear();
            is.clear();
            type = 'n';
            style = 0;
            const char *r = nullptr, *t = nullptr, *s = nullptr;
            for (size_t i = 0; a[i]; i += 2) {
                auto n = attrName(a[i]);
                if (n == "r") r = a[i + 1];
                else if (n == "t") t = a[i + 1];
                else if (n == "s") s = a[i + 1];
            }
            if (r) {
                uint32_t c, rw;
                if (!parseCellRef(r, c, rw)) return fail(fmt::format("单元格引用无效或超出范围：{}", r));
                col = c;
                rowIdx = static_cast<long>(rw);
            } else {
                if (nextCol >= kMaxCols) return fail("列数超出范围");
                col = nextCol;
            }
            if (rowIdx < 0) rowIdx = 0;
            nextCol = col + 1;
            if (t) {
                std::string_view tv(t);
                type = tv == "s" ? 's' : tv == "b" ? 'b' : tv == "e" ? 'e' : tv == "str" ? 'S' : tv == "inlineStr" ? 'i' : tv == "d" ? 'd' : 'n';
            }
            if (s) style = std::strtoull(s, nullptr, 10);
        } else if (name == "v") {
            if (inCell) inV = true;
        } else if (name == "row") {
            if (!inData) return;
            const char* r = attr(a, "r");
            if (r) {
                char* end = nullptr;
                unsigned long long n = std::strtoull(r, &end, 10);
                if (end == r || *end || n == 0 || n > kMaxRows) return fail(fmt::format("行号超出范围：{}", r));
                rowIdx = static_cast<long>(n - 1);
            } else {
                if (rowIdx + 1 >= static_cast<long>(kMaxRows)) return fail("行数超出范围");
                rowIdx++;
            }
            nextCol = 0;
        } else if (name == "sheetData") {
            inData = true;
        } else if (name == "dimension" && !inData) {
            reserveFor(attr(a, "ref"));
        } else if (!inData || !inCell) {
            return;
        } else if (name == "is") {
            inIs = true;
        } else if (name == "rPh") {
            rPh++;
        } else if (name == "t" && inIs && rPh == 0) {
            inT = true;
        }
    }

    // Room for the cells the sheet says it spans, as far as the part's size
    // can hold them (a cell takes at least 15 bytes of XML); only a hint.
    void reserveFor(const char* ref) {
        if (!ref) return;
        std::string_view r(ref);
        auto colon = r.find(':');
        if (colon == std::string_view::npos) return;
        uint32_t c0, r0, c1, r1;
        if (!parseCellRef(r.substr(0, colon), c0, r0) || !parseCellRef(r.substr(colon + 1), c1, r1) || c1 < c0 || r1 < r0) return;
        uint64_t cells = uint64_t(c1 - c0 + 1) * (r1 - r0 + 1);
        cells = std::min({cells, lim->maxCells, sizeHint / 15});
        out->reserve(static_cast<size_t>(cells), std::min<size_t>(r1 + 1, static_cast<size_t>(sizeHint / 8 + 1)));
    }

    void end(std::string_view name) override {
        if (name == "v") {
            inV = false;
        } else if (name == "c") {
            if (inCell) {
                inCell = false;
                place();
            }
        } else if (name == "sheetData") {
            inData = false;
        } else if (name == "t") {
            inT = false;
        } else if (name == "is") {
            inIs = false;
        } else if (name == "rPh") {
            rPh--;
        }
    }

    void text(const char* s, int len) override {
        if (inV)
            v.append(s, static_cast<size_t>(len));
        else if (inT)
            is.append(s, static_cast<size_t>(len));
    }

    // The cell's text: shared (off, len into sstText) or appended to the
    // sheet's own texts.
    void place() {
        uint32_t off = 0, len = 0;
        auto own = [&](std::string_view t) {
            if (t.empty()) return;
            if (out->ownSize() + t.size() >= Sheet::kMaxArena)
                return fail(fmt::format("文本总量超过上限（{} MB）", Sheet::kMaxArena >> 20));
            off = out->addOwn(t);
            len = static_cast<uint32_t>(t.size());
        };
        switch (type) {
            case 's': {
                size_t idx = 0;
                auto res = std::from_chars(v.data(), v.data() + v.size(), idx);
                // No index past the arena's bound can be valid.
                if (v.empty() || res.ec != std::errc() || res.ptr != v.data() + v.size() ||
                    idx >= (sstPending ? Sheet::kMaxArena : sst->size()))
                    return fail(fmt::format("共享字符串索引无效：{}", v.substr(0, 32)));
                if (sstPending) {
                    out->place(static_cast<uint32_t>(rowIdx), col, static_cast<uint32_t>(idx), Sheet::Builder::kPending);
                    if (out->slots > lim->maxCells) return fail(fmt::format("工作表单元格过多（上限 {} 个）", lim->maxCells));
                    return;
                }
                std::tie(off, len) = (*sst)[idx];
                break;
            }
            case 'i':
                decodeEscapes(is);
                own(is);
                break;
            case 'b': own((v == "1" || v == "true") ? "TRUE" : v.empty() ? "" : "FALSE"); break;
            case 'S':
            case 'e':
            case 'd':
                decodeEscapes(v);
                own(v);
                break;
            default: {
                if (v.empty()) return;
                const char* b = v.data();
                const char* e = v.data() + v.size();
                while (b < e && (*b == ' ')) b++;
                double d = 0;
                auto res = std::from_chars(b, e, d);
                if (res.ec != std::errc() || res.ptr != e)
                    own(v);
                else if (style < formats->size() && !(*formats)[style].isGeneral())
                    own((*formats)[style].format(d, date1904));
                else
                    own(formatGeneral(d));
            }
        }
        if (len == 0 || !failure.empty()) return;
        out->place(static_cast<uint32_t>(rowIdx), col, off, len);
        if (out->slots > lim->maxCells) return fail(fmt::format("工作表单元格过多（上限 {} 个）", lim->maxCells));
        if (textBytes->fetch_add(len) + len > lim->maxTextBytes) return fail(fmt::format("文本总量超过上限（{} MB）", lim->maxTextBytes >> 20));
    }
};

}  // namespace

Result<Sheet> Reader::Impl::sheet(size_t i) {
    if (i >= sheetParts.size()) return err("工作表不存在");
    if (sheetParts[i].empty() || !has(sheetParts[i])) return err("找不到工作表「{}」的数据", names[i]);
    // The first sheet read also reads the shared strings: on a thread of
    // their own, with a handle of their own, while this one reads the sheet
    // and leaves shared-string cells to be resolved after.
    std::thread sstThread;
    Status sstStatus;
    zip_t* sstZip = nullptr;
    if (!sstLoaded) {
        sstLoaded = true;
        NIMBRA_CHECK(loadStyles());
        if (!sstPart.empty() && has(sstPart)) {
            sstText->reserve(static_cast<size_t>(std::min<uint64_t>(declaredSize(sstPart), lim.maxTextBytes)));
            sstZip = secondHandle(sstPart);
            if (sstZip) try {
                    sstThread = std::thread([&] { sstStatus = parseShared(sstZip); });
                } catch (const std::system_error&) {
                }
            if (!sstThread.joinable()) {
                if (sstZip) zip_discard(sstZip);
                sstZip = nullptr;
                NIMBRA_CHECK(parseShared(nullptr));
            }
        }
    }
    Sheet::Builder b(sstText);
    SheetSink s;
    s.out = &b;
    s.sst = &sst;
    s.sstPending = sstThread.joinable();
    s.formats = &xfFormats;
    s.lim = &lim;
    s.textBytes = &textBytes;
    s.date1904 = date1904;
    s.sizeHint = declaredSize(sheetParts[i]);
    Status sheetStatus = parse(sheetParts[i], s);
    if (sstThread.joinable()) {
        sstThread.join();
        zip_discard(sstZip);
        // As when read one after the other: the shared strings' fault first.
        NIMBRA_CHECK(sstStatus);
    }
    NIMBRA_CHECK(sheetStatus);
    if (s.sstPending)
        if (auto why = b.resolve(sst, textBytes, lim); !why.empty()) return Error(why);
    return b.finish();
}

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::~Reader() = default;

const std::vector<std::string>& Reader::sheetNames() const { return impl_->names; }

Result<Sheet> Reader::sheet(size_t i) { return impl_->sheet(i); }

Result<Rows> Reader::rows(size_t i) {
    NIMBRA_TRY(s, impl_->sheet(i));
    return s.toRows();
}

Result<std::unique_ptr<Reader>> Reader::open(const std::string& path, const Limits& limits) {
    auto im = std::make_unique<Impl>();
    im->lim = limits;
    im->path = path;
    int code = 0;
    im->za = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!im->za) return Error(zipErrorText(code));
    std::error_code ec;
    im->fileSize = std::filesystem::file_size(pathFromUtf8(path), ec);
    if (ec) im->fileSize = UINT64_MAX;

    zip_int64_t n = zip_get_num_entries(im->za, 0);
    if (n < 0) return err("zip 目录无法读取");
    if (static_cast<uint64_t>(n) > limits.maxEntries) return err("压缩包条目过多（{} 个，上限 {} 个）", n, limits.maxEntries);
    for (zip_int64_t i = 0; i < n; i++) {
        const char* name = zip_get_name(im->za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!name) continue;
        std::string key = lowerASCII(name);
        std::replace(key.begin(), key.end(), '\\', '/');
        while (!key.empty() && key[0] == '/') key.erase(0, 1);
        im->index.emplace(std::move(key), static_cast<zip_uint64_t>(i));
    }

    // Package relationships name the workbook part; xl/workbook.xml otherwise.
    std::string wbPart = "xl/workbook.xml";
    if (im->has("_rels/.rels")) {
        RelsSink rs;
        NIMBRA_CHECK(im->parse("_rels/.rels", rs));
        for (auto& [id, r] : rs.rels)
            if (endsWith(r.type, "/officeDocument") && !r.target.empty()) wbPart = r.target;
    }
    if (!im->has(wbPart)) return err("缺少工作簿部件 {}", wbPart);

    RelsSink wr;
    std::string wbDir = dirOf(wbPart);
    wr.baseDir = wbDir;
    std::string wbRels = wbDir + "_rels/" + wbPart.substr(wbDir.size()) + ".rels";
    if (im->has(wbRels)) NIMBRA_CHECK(im->parse(wbRels, wr));
    for (auto& [id, r] : wr.rels) {
        if (endsWith(r.type, "/sharedStrings")) im->sstPart = r.target;
        if (endsWith(r.type, "/styles")) im->stylesPart = r.target;
    }
    // Some writers leave the relationships out; the usual names then serve.
    if (im->sstPart.empty()) im->sstPart = wbDir + "sharedStrings.xml";
    if (im->stylesPart.empty()) im->stylesPart = wbDir + "styles.xml";

    WorkbookSink ws;
    NIMBRA_CHECK(im->parse(wbPart, ws));
    im->date1904 = ws.date1904;
    for (auto& s : ws.sheets) {
        im->names.push_back(s.name);
        auto r = wr.rels.find(s.relId);
        im->sheetParts.push_back(r == wr.rels.end() ? "" : r->second.target);
    }
    return std::unique_ptr<Reader>(new Reader(std::move(im)));
}

Result<FirstSheet> readFirstSheet(const std::string& path, const Limits& limits) {
    auto rd = Reader::open(path, limits);
    if (!rd.ok()) return wrap("打开 xlsx 失败", rd.error());
    auto& r = *rd;
    if (r->sheetNames().empty()) return Error("xlsx 没有工作表");
    auto rows = r->rows(0);
    if (!rows.ok()) return wrap("读取工作表失败", rows.error());
    return FirstSheet{r->sheetNames()[0], std::move(rows).value()};
}

Result<CompactFirstSheet> readFirstSheetCompact(const std::string& path, const Limits& limits) {
    auto rd = Reader::open(path, limits);
    if (!rd.ok()) return wrap("打开 xlsx 失败", rd.error());
    auto& r = *rd;
    if (r->sheetNames().empty()) return Error("xlsx 没有工作表");
    auto sheet = r->sheet(0);
    if (!sheet.ok()) return wrap("读取工作表失败", sheet.error());
    return CompactFirstSheet{r->sheetNames()[0], std::move(sheet).value()};
}

}  // namespace nimbra::xlsx
