#include "ai/chinese/dictionary.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "ai/chinese/words.h"

namespace nimbra {

namespace {

// A UTF-8 character's length from its first byte, judged as the library
// judges it: by that byte alone (up to the old six-byte forms).
size_t charLength(std::string_view s, size_t at) {
    auto b = static_cast<unsigned char>(s[at]);
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4
             : (b & 0xFC) == 0xF8 ? 5 : (b & 0xFE) == 0xFC ? 6 : 0;
    if (n == 0) throw std::runtime_error("Invalid UTF8");
    if (at + n > s.size()) throw std::runtime_error("Incomplete UTF8");
    return n;
}

}  // namespace

TextDictionary::TextDictionary(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        size_t tab = line.find('\t');
        Entry e{line.substr(0, tab), static_cast<uint32_t>(values_.size()), 0};
        if (e.key.empty() || index_.contains(e.key)) continue;
        if (tab != std::string_view::npos) {
            std::string_view rest = line.substr(tab + 1);
            while (!rest.empty()) {
                size_t sp = rest.find(' ');
                if (sp != 0) values_.push_back(rest.substr(0, sp)), ++e.count;
                if (sp == std::string_view::npos) break;
                rest.remove_prefix(sp + 1);
            }
        }
        index_.emplace(e.key, static_cast<uint32_t>(entries_.size()));
        entries_.push_back(e);
        std::string_view first = e.key.substr(0, charLength(e.key, 0));
        auto& longest = longestFor_[first];
        longest = std::max(longest, static_cast<uint32_t>(e.key.size()));
    }
}

std::span<const std::string_view> TextDictionary::find(std::string_view key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return {};
    const Entry& e = entries_[it->second];
    return {values_.data() + e.values, e.count};
}

std::optional<TextDictionary::Match> TextDictionary::longestPrefix(std::string_view text) const {
    if (text.empty()) return std::nullopt;
    auto lf = longestFor_.find(text.substr(0, charLength(text, 0)));
    if (lf == longestFor_.end()) return std::nullopt;
    // Every length ending on a character boundary; the longest key wins.
    size_t limit = std::min<size_t>(lf->second, text.size());
    const Entry* best = nullptr;
    for (size_t at = 0; at < limit;) {
        at += charLength(text, at);
        if (at > limit) break;
        if (auto it = index_.find(text.substr(0, at)); it != index_.end()) best = &entries_[it->second];
    }
    if (!best) return std::nullopt;
    return Match{best->key, best->count ? values_[best->values] : best->key};
}

Result<std::unique_ptr<DictionaryConverter>> DictionaryConverter::open(std::string_view configJson,
                                                                       const DictionaryText& dictText) {
    auto conv = std::unique_ptr<DictionaryConverter>(new DictionaryConverter);
    std::map<std::string, const TextDictionary*, std::less<>> byFile;
    try {
        auto config = nlohmann::json::parse(configJson);
        // A dictionary node as a flat group: a group's lookup takes the
        // first of its dictionaries that matches, nested groups included.
        std::function<void(const nlohmann::json&, Group&)> load = [&](const nlohmann::json& node, Group& into) {
            std::string type = node.at("type").get<std::string>();
            if (type == "group") {
                for (const auto& d : node.at("dicts")) load(d, into);
                return;
            }
            if (type != "ocd2" && type != "text") throw std::runtime_error("dictionary type " + type);
            std::string file = node.at("file").get<std::string>();
            auto known = byFile.find(file);
            if (known == byFile.end()) {
                auto text = dictText(file);
                if (!text) throw std::runtime_error("no dictionary " + file);
                conv->dicts_.push_back(std::make_unique<TextDictionary>(*text));
                known = byFile.emplace(file, conv->dicts_.back().get()).first;
            }
            into.push_back(known->second);
        };
        const auto& seg = config.at("segmentation");
        if (seg.at("type").get<std::string>() != "mmseg") throw std::runtime_error("segmentation type");
        Group segDicts;
        load(seg.at("dict"), segDicts);
        if (segDicts.size() != 1) throw std::runtime_error("segmentation over a group");
        conv->segmentation_ = segDicts.front();
        for (const auto& step : config.at("conversion_chain")) {
            conv->chain_.emplace_back();
            load(step.at("dict"), conv->chain_.back());
        }
        if (conv->chain_.empty() || conv->chain_.front().empty()) throw std::runtime_error("no conversion steps");
    } catch (const std::exception& e) {
        return Error(std::string("繁体转换不可用：") + e.what());
    }
    return conv;
}

std::string DictionaryConverter::convert(std::string_view text) const {
    text = text.substr(0, text.find('\0'));
    // Segments: each longest segmentation key where one starts, and the runs
    // of characters between them.
    std::vector<std::string> segments;
    size_t runStart = 0;
    for (size_t at = 0; at < text.size();) {
        if (auto m = segmentation_->longestPrefix(text.substr(at))) {
            if (at > runStart) segments.emplace_back(text.substr(runStart, at - runStart));
            segments.emplace_back(m->key);
            at += m->key.size();
            runStart = at;
        } else {
            at += charLength(text, at);
        }
    }
    if (text.size() > runStart) segments.emplace_back(text.substr(runStart));

    // Each step over each segment on its own: the longest key of the first
    // dictionary of the group that has one, else the character as it is.
    for (const Group& step : chain_) {
        for (auto& seg : segments) {
            std::string out;
            std::string_view in = seg;
            for (size_t at = 0; at < in.size();) {
                std::optional<TextDictionary::Match> m;
                for (const TextDictionary* d : step)
                    if ((m = d->longestPrefix(in.substr(at)))) break;
                if (m) {
                    out += m->first;
                    at += m->key.size();
                } else {
                    size_t n = charLength(in, at);
                    out += in.substr(at, n);
                    at += n;
                }
            }
            seg = std::move(out);
        }
    }
    std::string out;
    for (const auto& seg : segments) out += seg;
    return out;
}

std::span<const std::string_view> DictionaryConverter::characterForms(std::string_view key) const {
    return chain_.front().back()->find(key);
}

Result<std::string> taiwanTraditionalWith(const DictionaryConverter& conv, std::string_view text) {
    try {
        return convertSimplifiedWords(
            text, [&](const std::string& piece) { return conv.convert(piece); },
            [&](const std::string& ch) {
                auto forms = conv.characterForms(ch);
                return std::vector<std::string>(forms.begin(), forms.end());
            });
    } catch (const std::exception& e) {
        return Error(std::string("繁体转换失败：") + e.what());
    }
}

Result<std::vector<std::string>> foldSearchTextsWith(const DictionaryConverter& conv,
                                                     const std::vector<std::string>& texts) {
    try {
        return foldTexts(texts, [&](const std::string& t) { return conv.convert(t); });
    } catch (const std::exception& e) {
        return Error(std::string("简繁转换失败：") + e.what());
    }
}

}  // namespace nimbra
