#include "store/persist.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/paths.h"
#include "store/config.h"
#include "store/progress_file.h"
#include "platform/files.h"
#include "common/json_read.h"
#include "common/strings.h"

namespace nimbra {

namespace {

constexpr const char* kImageExts[] = {"png", "jpg", "jpeg", "webp"};
// Set files removed when a new set (or cover) replaces an older one.
constexpr int kMaxSetSlots = 64;
// More than any product can hold; bounds the work and the reply size.
constexpr int kMaxLoadSet = 10000;

// Every read-change-write of a progress file, and LoadProgress's read of it.
std::mutex progressMu;
// The same for the title state file.
std::mutex titleMu;

// Saves of the same product's images exclude each other, so two saves with
// different extensions can never remove each other's file.
std::array<std::mutex, 64> stemLocks;
std::mutex& stemLock(const fs::path& dir, const std::string& stem) {
    return stemLocks[std::hash<std::string>{}(pathToUtf8(dir) + '/' + stem) % stemLocks.size()];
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
    auto us = stem.find('_');
    if (us == std::string_view::npos) return {};
    if (!allDigits(stem.substr(0, us)) || !allDigits(stem.substr(us + 1))) return {};
    return stem.substr(0, us);
}

// Splits a directory entry name into stem and lower-case extension when the
// extension is one of the image extensions.
bool imageName(std::string_view name, std::string_view& stem, std::string& ext) {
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

}  // namespace

// ---- helpers -------------------------------------------------------------

// Product ids are decimal digits; a longer one cannot name a file.
constexpr size_t kMaxIDLength = 128;

std::string sanitizeID(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (char c : id)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    if (out.empty()) out = "_";
    return out;
}

Result<DecodedImage> dataURLToBytes(std::string_view url) {
    auto comma = url.find(',');
    std::string_view head = comma == std::string_view::npos ? std::string_view() : url.substr(0, comma);
    std::string_view payload = comma == std::string_view::npos ? url : url.substr(comma + 1);

    DecodedImage out;
    out.bytes.resize(payload.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.bytes.data()), out.bytes.size(), payload.data(),
                               payload.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
    if (rc != 0 || end != payload.data() + payload.size()) {
        size_t at = end ? static_cast<size_t>(end - payload.data()) : 0;
        return err("生成图 base64 解码失败：illegal base64 data at input byte {}", at);
    }
    out.bytes.resize(len);

    // MIME types are case-insensitive; "image/JPEG" is a JPEG.
    auto h = toLowerASCII(head);
    if (h.find("jpeg") != std::string::npos || h.find("jpg") != std::string::npos)
        out.ext = "jpg";
    else if (h.find("webp") != std::string::npos)
        out.ext = "webp";
    else
        out.ext = "png";
    return out;
}

SuiteImage readSuiteImage(const fs::path& folder, const std::string& stem, int index) {
    SuiteImage out;
    auto base = stem + "_" + std::to_string(index) + ".";
    for (auto ext : kImageExts) {
        std::error_code ec;
        if (auto size = fs::file_size(folder / (base + ext), ec); !ec && size > kStoredImageMaxBytes) continue;
        auto data = readFile(folder / (base + ext), kStoredImageMaxBytes);
        if (data.ok()) {
            out.bytes = std::move(*data);
            out.subtype = subtypeForExt(ext);
            out.found = true;
            return out;
        }
    }
    return out;
}

// ---- the store -----------------------------------------------------------

ResultStore::ResultStore(fs::path profileFolder, std::string generatedDirSetting)
    : profileFolder_(std::move(profileFolder)), statePath_(profileFolder_ / "replstate.json") {
    auto configured = trimSpace(generatedDirSetting);
    generatedDir_ = configured.empty() ? profileFolder_ / "generated" : pathFromUtf8(configured);
}

ResultStore resultStore(const Settings& settings) {
    return ResultStore(settings.profileFolder(), settings.snapshot().GeneratedDir);
}

namespace {

// One read-change-write cycle of the progress file under the store lock.
Status updateProgress(const fs::path& profileFolder, const fs::path& statePath,
                      const std::function<void(ProgressMap&)>& change) {
    std::lock_guard lk(progressMu);
    NIMBRA_CHECK(makePrivateDirs(profileFolder));
    auto loaded = readProgressFile<ProgressMap>(statePath);
    NIMBRA_CHECK(keepAsideForRewrite(statePath, loaded));
    change(loaded.records);
    return writeFileAtomic(statePath, encodeProgressMap(loaded.records));
}

}  // namespace

Status ResultStore::saveGeneratedImage(const std::string& id, std::string_view url) const {
    if (isBlank(id) || url.empty()) return Error("商品 ID 或图片为空");
    if (id.size() > kMaxIDLength) return Error("商品 ID 过长");
    NIMBRA_TRY(img, dataURLToBytes(url));
    // An empty image would replace a paid one with nothing.
    if (img.bytes.empty()) return Error("生成图 base64 解码失败：empty image data");
    NIMBRA_CHECK(makePrivateDirs(generatedDir_));
    auto stem = sanitizeID(id);
    std::lock_guard lk(stemLock(generatedDir_, stem));
    // The new file first: until it is in place the old one stays.
    NIMBRA_CHECK(writeFileAtomic(generatedDir_ / (stem + "." + img.ext), img.bytes, FileAccess::Readable));
    for (auto ext : kImageExts)
        if (img.ext != ext) removeQuietly(generatedDir_ / (stem + "." + ext));
    return okStatus();
}

Status ResultStore::saveGeneratedImageSet(const std::string& id, const std::vector<std::string>& urls) const {
    if (isBlank(id) || urls.empty()) return Error("商品 ID 或图片为空");
    if (id.size() > kMaxIDLength) return Error("商品 ID 过长");
    NIMBRA_CHECK(makePrivateDirs(generatedDir_));
    auto stem = sanitizeID(id);
    Status firstWriteError;
    {
        std::lock_guard lk(stemLock(generatedDir_, stem));
        // slot -> extension written now; everything else of the product goes.
        std::unordered_map<size_t, std::string> written;
        for (size_t k = 0; k < urls.size(); k++) {
            if (isBlank(urls[k])) continue;
            auto img = dataURLToBytes(urls[k]);
            if (!img.ok() || img->bytes.empty()) continue;
            auto st = writeFileAtomic(generatedDir_ / (stem + "_" + std::to_string(k) + "." + img->ext), img->bytes, FileAccess::Readable);
            if (st.ok())
                written[k] = img->ext;
            else if (firstWriteError.ok())
                firstWriteError = st;
        }
        for (auto ext : kImageExts) removeQuietly(generatedDir_ / (stem + "." + ext));
        size_t slots = std::max<size_t>(kMaxSetSlots, urls.size());
        for (size_t k = 0; k < slots; k++) {
            auto w = written.find(k);
            auto base = stem + "_" + std::to_string(k) + ".";
            for (auto ext : kImageExts)
                if (w == written.end() || w->second != ext) removeQuietly(generatedDir_ / (base + ext));
        }
    }
    NIMBRA_CHECK(setGeneratedCount(id, static_cast<int>(urls.size())));
    // A slot that could not be written is a lost image: say so.
    return firstWriteError;
}

Result<std::string> ResultStore::loadGeneratedImage(const std::string& id) const {
    if (isBlank(id)) return Error("商品 ID 为空");
    if (id.size() > kMaxIDLength) return Error("商品 ID 过长");
    auto stem = sanitizeID(id);
    bool tooLarge = false;
    for (auto ext : kImageExts) {
        auto path = generatedDir_ / (stem + "." + ext);
        std::error_code ec;
        if (auto size = fs::file_size(path, ec); !ec && size > kStoredImageMaxBytes) {
            tooLarge = true;
            continue;
        }
        auto data = readFile(path, kStoredImageMaxBytes);
        if (data.ok()) return dataURL("image/" + subtypeForExt(ext), *data);
    }
    if (tooLarge) return err("生成图文件过大（超过 {} MiB）", kStoredImageMaxBytes >> 20);
    return Error("未找到该商品的生成图");
}

Result<std::vector<std::string>> ResultStore::loadGeneratedImageSet(const std::string& id, int n) const {
    if (isBlank(id)) return Error("商品 ID 为空");
    if (id.size() > kMaxIDLength) return Error("商品 ID 过长");
    if (n <= 0 || n > kMaxLoadSet) return Error("套图张数无效");
    auto stem = sanitizeID(id);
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
    return updateProgress(profileFolder_, statePath_, [&](ProgressMap& m) {
        for (const auto& e : entries) {
            if (isBlank(e.ID)) continue;  // nothing to key it by
            auto& r = m[e.ID];
            r.ID = e.ID;
            r.CoverURL = e.CoverURL;
            r.Replaced = e.Replaced;
            r.OrigCover = e.OrigCover;
            if (e.NewImages) r.NewImages = *e.NewImages;
            if (e.OrigImages) r.OrigImages = *e.OrigImages;
        }
    });
}

Status ResultStore::saveReviewDecisions(const std::vector<ReviewDecision>& decisions) const {
    if (decisions.empty()) return okStatus();
    NIMBRA_CHECK(makePrivateDirs(generatedDir_));
    return updateProgress(profileFolder_, statePath_, [&](ProgressMap& m) {
        for (const auto& d : decisions) {
            if (isBlank(d.ID)) continue;
            auto& r = m[d.ID];
            r.ID = d.ID;
            if (d.Review) r.Review = *d.Review;
            if (d.SlotReview) {
                r.SlotReview = *d.SlotReview;
                // Trailing "not reviewed" slots carry nothing.
                while (!r.SlotReview.empty() && r.SlotReview.back().empty()) r.SlotReview.pop_back();
            }
        }
    });
}

std::vector<ProductProgress> ResultStore::loadProgress() const {
    // Order does not matter here; hashing keeps a large shop's merge cheap.
    using HashMap = ProgressHashMap;
    HashMap m;
    {
        std::lock_guard lk(progressMu);
        m = std::move(readProgressFile<HashMap>(statePath_).records);
    }
    auto legacy = readProgressFile<HashMap>(legacyStatePath());
    for (auto& [id, rec] : legacy.records) m.try_emplace(id, std::move(rec));

    {
        std::string id;
        for (const auto& e : listFolder(generatedDir_)) {
            std::string_view name = e.name;
            if (name == "state.json") continue;
            std::string_view stem;
            std::string ext;
            if (!imageName(name, stem, ext) || stem.empty()) continue;
            if (e.kind != FolderEntry::Kind::File) continue;
            auto setID = setFileID(stem);
            id.assign(setID.empty() ? stem : setID);
            auto& r = m[id];
            r.ID = id;
            r.Generated = true;
        }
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
    if (ec && ec != std::errc::no_such_file_or_directory) return err("{}: {}", pathToUtf8(generatedDir_), ec.message());
    std::vector<fs::path> victims;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        auto name = pathToUtf8(it->path().filename());
        std::string_view stem;
        std::string ext;
        // Only files this store writes: the folder may be one the user also
        // keeps other things in, so "2024.xlsx" stays.
        bool ours = name == "state.json" ||
                    (imageName(name, stem, ext) && (allDigits(stem) || !setFileID(stem).empty()));
        if (ours) victims.push_back(it->path());
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return err("{}: {}", pathToUtf8(generatedDir_), ec.message());
    for (auto& v : victims) {
        std::error_code rec;
        if (fs::remove(v, rec)) count++;
    }
    std::lock_guard lk(progressMu);
    std::error_code rec;
    if (fs::remove(statePath_, rec)) count++;
    return count;
}

// ---- title work ------------------------------------------------------------

void to_json(json& j, const TitleState& t) {
    j = json{{"id", t.ID},       {"status", t.Status}, {"title", t.Title},       {"model", t.Model},
             {"stripped", t.Stripped}, {"error", t.Error},   {"rejected", t.Rejected}};
}

void from_json(const json& j, TitleState& t) {
    t = TitleState{};
    if (!j.is_object()) throw std::invalid_argument("标题记录应为对象");
    jsonread::orThrow(jsonread::text(j, "id", t.ID));
    jsonread::orThrow(jsonread::text(j, "status", t.Status));
    jsonread::orThrow(jsonread::text(j, "title", t.Title));
    jsonread::orThrow(jsonread::text(j, "model", t.Model));
    jsonread::orThrow(jsonread::texts(j, "stripped", t.Stripped));
    jsonread::orThrow(jsonread::text(j, "error", t.Error));
    jsonread::orThrow(jsonread::boolean(j, "rejected", t.Rejected));
}

namespace {

bool keptTitleStatus(std::string_view s) { return s == "done" || s == "failed"; }

// A record of the file: a member of the wrong type keeps its zero value.
TitleState titleFromFile(const std::string& id, const json& j) {
    TitleState t;
    t.ID = id;
    (void)jsonread::text(j, "status", t.Status);
    (void)jsonread::text(j, "title", t.Title);
    (void)jsonread::text(j, "model", t.Model);
    (void)jsonread::texts(j, "stripped", t.Stripped);
    (void)jsonread::text(j, "error", t.Error);
    (void)jsonread::boolean(j, "rejected", t.Rejected);
    return t;
}

using LoadedTitles = LoadedFile<std::map<std::string, TitleState>>;

// The file is an object: product id -> record. Caller holds titleMu.
LoadedTitles readTitleFile(const fs::path& path) {
    LoadedTitles out;
    auto data = readStateFile(path, kTitleStateMaxBytes, "标题记录文件", out);
    if (out.state != FileState::Read || isBlank(data)) return out;
    // Records are flat: anything nested deeper is damage, not ours.
    json doc;
    if (!jsonNestsDeeperThan(data, 8)) doc = json::parse(data, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        out.state = FileState::Corrupt;
        out.raw = std::move(data);
        return out;
    }
    for (auto& [id, rec] : doc.items()) {
        if (id.empty() || !rec.is_object()) continue;
        auto t = titleFromFile(id, rec);
        if (keptTitleStatus(t.Status)) out.records.emplace(id, std::move(t));
    }
    return out;
}

std::string encodeTitles(const std::map<std::string, TitleState>& m) {
    json doc = json::object();
    for (auto& [id, t] : m) {
        json rec = t;
        rec.erase("id");
        doc[id] = std::move(rec);
    }
    return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace

Status ResultStore::saveTitleStates(const std::vector<TitleState>& states) const {
    if (states.empty()) return okStatus();
    std::lock_guard lk(titleMu);
    NIMBRA_CHECK(makePrivateDirs(profileFolder_));
    auto path = titleStatePath();
    auto loaded = readTitleFile(path);
    NIMBRA_CHECK(keepAsideForRewrite(path, loaded));
    for (const auto& t : states) {
        if (isBlank(t.ID) || t.ID.size() > kMaxIDLength) continue;
        if (keptTitleStatus(t.Status))
            loaded.records.insert_or_assign(t.ID, t);
        else
            loaded.records.erase(t.ID);
    }
    return writeFileAtomic(path, encodeTitles(loaded.records));
}

std::vector<TitleState> ResultStore::loadTitleStates() const {
    LoadedTitles loaded;
    {
        std::lock_guard lk(titleMu);
        loaded = readTitleFile(titleStatePath());
    }
    std::vector<TitleState> out;
    out.reserve(loaded.records.size());
    for (auto& [id, t] : loaded.records) out.push_back(std::move(t));
    return out;
}

KnownChanges ResultStore::knownChanges() const {
    KnownChanges out;
    ProgressHashMap m;
    {
        std::lock_guard lk(progressMu);
        m = std::move(readProgressFile<ProgressHashMap>(statePath_).records);
    }
    auto legacy = readProgressFile<ProgressHashMap>(legacyStatePath());
    for (auto& [id, rec] : legacy.records) m.try_emplace(id, std::move(rec));
    for (auto& [id, rec] : m) {
        if (!rec.Replaced || id.empty()) continue;
        auto& k = out[id];
        // As the page exports a replaced product: its image set when it has
        // one, else its cover.
        if (std::any_of(rec.NewImages.begin(), rec.NewImages.end(), [](auto& u) { return !u.empty(); }))
            k.images = std::move(rec.NewImages);
        else
            k.cover = std::move(rec.CoverURL);
    }
    for (auto& t : loadTitleStates()) {
        if (t.Status != "done" || t.Rejected) continue;
        auto name = trimSpace(t.Title);
        if (!name.empty()) out[t.ID].name = std::move(name);
    }
    return out;
}

// A list of data URLs from the page; null entries are failed slots.
std::vector<std::string> urlList(const json& j) {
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

}  // namespace nimbra
