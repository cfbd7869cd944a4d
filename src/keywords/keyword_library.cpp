#include "keywords/keyword_library.h"

#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <span>
#include <unordered_map>

#include <fmt/chrono.h>

#include "common/paths.h"
#include "platform/files.h"
#include "common/strings.h"
#include "platform/platform.h"
#include "dialogs/dialogs.h"
#include "workbook/xlsx_reader.h"

namespace nimbra {

void to_json(json& j, const KeywordLib& k) {
    j = json{{"word", k.Word}, {"searchIdx", k.SearchIdx}, {"searchVal", k.SearchVal}, {"itemCount", k.ItemCount},
             {"cat", k.Cat}};
}

void from_json(const json& j, KeywordLib& k) {
    k = KeywordLib{};
    auto text = [&](const char* key, std::string& out) {
        auto it = j.find(key);
        if (it != j.end() && it->is_string()) out = it->get<std::string>();
    };
    text("word", k.Word);
    text("searchVal", k.SearchVal);
    text("itemCount", k.ItemCount);
    text("cat", k.Cat);
    auto it = j.find("searchIdx");
    if (it != j.end() && it->is_number_integer()) k.SearchIdx = it->get<int64_t>();
}

namespace {

// Traditional forms that occur in the site's header titles.
constexpr std::pair<std::string_view, std::string_view> kHeaderSimplified[] = {
    {"推薦", "推荐"}, {"熱", "热"}, {"詞", "词"}, {"數", "数"}, {"產", "产"}, {"類", "类"},
    {"總", "总"},     {"競", "竞"}, {"爭", "争"}, {"藍", "蓝"}, {"價", "价"}, {"級", "级"},
    {"鍵", "键"},     {"關", "关"}, {"導", "导"}, {"銷", "销"}, {"環", "环"}, {"範", "范"},
};

constexpr std::string_view kKeywordTerms[] = {"热搜词", "关键词", "搜索词", "热词", "热门词", "热搜"};
constexpr std::string_view kHeaderIndexTerms[] = {"搜索指数", "搜索量", "指数", "搜索"};
constexpr std::string_view kIndexTerms[] = {"搜索指数", "搜索量", "指数"};
constexpr std::string_view kCountTerms[] = {"产品数", "商品数", "产品总", "商品总", "竞争", "蓝海"};
constexpr std::string_view kCatTerms[] = {"类目", "品类", "一级类", "分类", "cat"};

std::string cellAt(const xlsx::Row& row, int col) {
    if (col < 0 || static_cast<size_t>(col) >= row.size()) return "";
    return trimSpace(row[static_cast<size_t>(col)]);
}

std::mutex& libraryMutex() {
    static std::mutex mu;
    return mu;
}

constexpr size_t kLibraryMaxBytes = 256u << 20;

enum class Stored { Missing, Ok, Damaged };

// The stored list and whether the file holds something we cannot use.
Stored readStored(std::vector<KeywordLib>& out) {
    out.clear();
    auto path = kwLibPath();
    std::error_code ec;
    if (!fs::exists(path, ec)) return Stored::Missing;
    auto text = readFile(path, kLibraryMaxBytes);
    if (!text.ok()) return Stored::Damaged;
    auto j = json::parse(*text, nullptr, false);
    if (!j.is_array()) return Stored::Damaged;
    for (auto& e : j) {
        if (!e.is_object()) return Stored::Damaged;
        out.push_back(e.get<KeywordLib>());
    }
    return Stored::Ok;
}

}  // namespace

std::string normHeader(std::string_view text) {
    std::string out;
    for (char32_t cp : utf8Decode(trimSpace(text))) {
        if (cp == U' ' || cp == U'\t' || cp == 0xA0) continue;
        out += utf8Encode(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
    for (auto [from, to] : kHeaderSimplified) out = replaceAll(std::move(out), from, to);
    return out;
}

bool containsAny(std::string_view text, std::span<const std::string_view> terms) {
    return std::any_of(terms.begin(), terms.end(), [&](std::string_view t) { return text.find(t) != std::string_view::npos; });
}

int64_t parseIntSafe(std::string_view text) {
    std::string s;
    for (char c : text)
        if (c != ',' && c != ' ') s += c;
    s = trimSpace(s);
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return 0;
    constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t v = 0;
    bool over = false;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') return 0;
        if (!over) {
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            if (v > kMaxPos + 1) over = true;
        }
    }
    if (neg) return over || v > kMaxPos ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    return over || v > kMaxPos ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

Result<std::vector<KeywordLib>> parseKeywordExcel(const std::string& path) {
    NIMBRA_TRY(sheet, xlsx::readFirstSheet(path));
    auto& rows = sheet.rows;
    if (rows.empty()) return Error("工作表为空");

    size_t header = rows.size();
    for (size_t r = 0; r < rows.size() && r < kKeywordHeaderRows; r++) {
        bool kw = false, idx = false;
        for (auto& c : rows[r]) {
            auto n = normHeader(c);
            kw = kw || containsAny(n, kKeywordTerms);
            idx = idx || containsAny(n, kHeaderIndexTerms);
        }
        if (kw && idx) {
            header = r;
            break;
        }
    }
    if (header == rows.size()) {
        std::string head;
        for (size_t r = 0; r < rows.size() && r < 3; r++) head += "[" + join(rows[r], " | ") + "]\n";
        return err("未识别到表头（需含「热搜词/关键词」列和「搜索指数/搜索量」列）。文件前几行：\n{}", head);
    }

    int kwCol = -1, idxCol = -1, countCol = -1, catCol = -1;
    for (size_t c = 0; c < rows[header].size(); c++) {
        auto n = normHeader(rows[header][c]);
        int col = static_cast<int>(c);
        if (kwCol < 0 && containsAny(n, kKeywordTerms))
            kwCol = col;
        else if (idxCol < 0 && containsAny(n, kIndexTerms))
            idxCol = col;
        else if (countCol < 0 && containsAny(n, kCountTerms))
            countCol = col;
        else if (catCol < 0 && containsAny(n, kCatTerms))
            catCol = col;
    }

    std::vector<KeywordLib> out;
    for (size_t r = header + 1; r < rows.size(); r++) {
        KeywordLib k;
        k.Word = cellAt(rows[r], kwCol);
        if (k.Word.empty()) continue;
        k.SearchVal = cellAt(rows[r], idxCol);
        k.ItemCount = cellAt(rows[r], countCol);
        k.Cat = cellAt(rows[r], catCol);
        k.SearchIdx = parseIntSafe(k.SearchVal);
        out.push_back(std::move(k));
    }
    if (out.empty()) return err("表头识别成功但没读到数据行（表头：{}）", join(rows[header], " | "));
    return out;
}

fs::path kwLibPath() { return platform::dataDir() / "keyword_library.json"; }

std::vector<KeywordLib> loadKeywordLib() {
    std::vector<KeywordLib> out;
    if (readStored(out) != Stored::Ok) out.clear();
    return out;
}

Status saveKeywordLib(const std::vector<KeywordLib>& list) {
    if (auto st = makePrivateDirs(kwLibPath().parent_path()); !st) return wrap("创建词库目录失败", st.error());
    if (auto st = writeFileAtomic(kwLibPath(), json(list).dump()); !st) return wrap("写入词库失败", st.error());
    return okStatus();
}

KeywordMerge mergeKeywords(const std::vector<KeywordLib>& stored, const std::vector<KeywordLib>& parsed) {
    KeywordMerge m;
    std::unordered_map<std::string, size_t> at;  // word -> position in m.list
    for (auto& k : stored) {
        auto [it, fresh] = at.try_emplace(k.Word, m.list.size());
        if (fresh)
            m.list.push_back(k);
        else
            m.list[it->second] = k;  // the later entry of a doubled word wins
    }
    for (auto& k : parsed) {
        auto [it, fresh] = at.try_emplace(k.Word, m.list.size());
        if (fresh) {
            m.list.push_back(k);
            m.added++;
        } else if (m.list[it->second].SearchIdx < k.SearchIdx) {
            m.list[it->second] = k;
        }
    }
    std::stable_sort(m.list.begin(), m.list.end(),
                     [](const KeywordLib& a, const KeywordLib& b) { return a.SearchIdx > b.SearchIdx; });
    return m;
}

Result<std::string> importKeywordFile(const std::string& path) {
    NIMBRA_TRY(parsed, parseKeywordExcel(path));
    std::lock_guard lk(libraryMutex());
    std::vector<KeywordLib> stored;
    std::string keptAside;
    if (readStored(stored) == Stored::Damaged) {
        // A file we cannot decode is still the seller's data: keep a copy.
        auto aside = kwLibPath();
        aside += fmt::format(".damaged-{:%Y%m%d-%H%M%S}", platform::localTime(std::time(nullptr)));
        // Copied, not moved: if the write below fails the file stays in place.
        std::error_code ec;
        fs::copy_file(kwLibPath(), aside, fs::copy_options::overwrite_existing, ec);
        if (ec) return err("词库文件已损坏且无法备份：{}", ec.message());
        fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write, ec);
        keptAside = pathToUtf8(aside);
        stored.clear();
    }
    auto merged = mergeKeywords(stored, parsed);
    NIMBRA_CHECK(saveKeywordLib(merged.list));
    ojson answer;
    answer["added"] = merged.added;
    answer["total"] = merged.list.size();
    answer["list"] = json(merged.list);
    if (!keptAside.empty()) answer["keptAside"] = keptAside;
    return answer.dump();
}

Result<std::string> openKeywordExcelDialog() {
    platform::DialogRequest req;
    req.kind = platform::DialogKind::Open;
    req.title = "选择知虾导出的热搜词 xlsx";
    req.startDir = defaultDialogDir();
    req.filters = {{"Excel 文件 (*.xlsx)", "*.xlsx"}, {"所有文件 (*.*)", "*.*"}};
    return platform::runDialog(req);
}

Result<std::string> ImportKeywordLibrary() {
    NIMBRA_TRY(path, openKeywordExcelDialog());
    if (path.empty()) return std::string();
    return importKeywordFile(path);
}

std::string LoadKeywordLibrary() {
    std::lock_guard lk(libraryMutex());
    auto text = readFile(kwLibPath(), kLibraryMaxBytes);
    if (!text.ok()) return "[]";
    auto j = json::parse(*text, nullptr, false);
    return j.is_array() ? *text : "[]";
}

}  // namespace nimbra
