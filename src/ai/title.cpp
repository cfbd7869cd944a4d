#include "ai/title.h"

#include "common/json_read.h"


#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "common/embedded.h"
#include "common/strings.h"
#include "store/config.h"
#include "net/http_client.h"
#include "common/settings.h"

namespace nimbra {

// ---- records ----

using jsonread::field;

void to_json(json& j, const TitleModeInfo& m) {
    j = json{{"key", m.Key}, {"displayName", m.DisplayName}, {"clientHint", m.ClientHint},
             {"recommended", m.Recommended}};
}

void from_json(const json& j, TitleModeInfo& m) {
    m = TitleModeInfo{};
    if (!j.is_object()) return;
    field(j, "key", m.Key);
    field(j, "displayName", m.DisplayName);
    field(j, "clientHint", m.ClientHint);
    field(j, "recommended", m.Recommended);
}

void to_json(json& j, const OptimizeTitleReq& r) {
    j = json{{"mode", r.Mode},          {"title", r.Title},   {"keywords", r.Keywords},
             {"requirements", r.Requirements}, {"minLen", r.MinLen}, {"maxLen", r.MaxLen},
             {"prefix", r.Prefix}};
}

void from_json(const json& j, OptimizeTitleReq& r) {
    r = OptimizeTitleReq{};
    if (!j.is_object()) return;
    field(j, "mode", r.Mode);
    field(j, "title", r.Title);
    field(j, "keywords", r.Keywords);
    field(j, "requirements", r.Requirements);
    field(j, "minLen", r.MinLen);
    field(j, "maxLen", r.MaxLen);
    field(j, "prefix", r.Prefix);
}

void to_json(json& j, const OptimizeTitleResp& r) {
    j = json{{"title", r.Title}, {"raw", r.Raw}, {"stripped", nullptr}};
    if (!r.Stripped.empty()) j["stripped"] = r.Stripped;
}

void from_json(const json& j, OptimizeTitleResp& r) {
    r = OptimizeTitleResp{};
    if (!j.is_object()) return;
    field(j, "title", r.Title);
    field(j, "raw", r.Raw);
    field(j, "stripped", r.Stripped);
}

std::vector<TitleModeInfo> listTitleModesOf(const TitleRules& rules) {
    std::vector<std::string> order = rules.PromptOrder;
    if (order.empty())
        for (const auto& [key, _] : rules.ModePrompts) order.push_back(key);  // std::map: ascending
    std::vector<TitleModeInfo> out;
    for (const auto& key : order) {
        auto it = rules.ModePrompts.find(key);
        if (it == rules.ModePrompts.end()) continue;
        out.push_back({key, it->second.DisplayName, it->second.ClientHint, it->second.Recommended});
    }
    return out;
}

Result<std::vector<TitleModeInfo>> ListTitleModes() {
    NIMBRA_TRY(rules, loadTitleRules());
    return listTitleModesOf(rules);
}

// ---- post-processing ----

namespace {

std::vector<std::string> linesOf(std::string_view text) { return split(text, "\n"); }

bool isEdgeMark(char32_t c) {
    switch (c) {
        case '"': case '\'': case U'\u201C': case U'\u201D': case U'\u2018': case U'\u2019':
        case '`': case '*': case '#': case ' ': case '\t': case '\r': case '\n':
            return true;
        default:
            return false;
    }
}

std::string trimEdgeMarks(std::string_view s) {
    auto cps = utf8Decode(s);
    size_t b = 0, e = cps.size();
    while (b < e && isEdgeMark(cps[b])) ++b;
    while (e > b && isEdgeMark(cps[e - 1])) --e;
    return utf8Encode(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(b),
                                            cps.begin() + static_cast<std::ptrdiff_t>(e)));
}

bool hasAny(std::string_view s, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (s.find(n) != std::string_view::npos) return true;
    return false;
}

}  // namespace

std::string collapseSpace(std::string_view s) {
    std::string out, word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    for (char32_t c : utf8Decode(s)) {
        if (isUnicodeSpace(c)) flush();
        else word += utf8Encode(c);
    }
    flush();
    return out;
}

std::vector<VocabPair> buildVocabPairs(std::string_view text) {
    std::vector<VocabPair> pairs;
    for (const auto& raw : linesOf(text)) {
        std::string line = trimSpace(raw);
        auto bar = line.find('|');
        if (line.empty() || bar == std::string::npos) continue;
        std::string left = trimSpace(std::string_view(line).substr(0, bar));
        std::string right = trimSpace(std::string_view(line).substr(bar + 1));
        if (right.empty() || hasAny(right, {"、", ",", "(", ")", "（", "）", "【", "】", "[", "]", "/"})) continue;
        if (left.empty() || hasAny(left, {"(", ")", "（", "）", "/"})) continue;
        if (left == right) continue;
        pairs.push_back({std::move(left), std::move(right)});
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const VocabPair& a, const VocabPair& b) {
        return utf8Count(a.left) > utf8Count(b.left);
    });
    return pairs;
}

CleanTitle postProcessTitle(std::string_view answer, std::string_view vocabText, std::string_view forbiddenText,
                            bool vocabOn, bool forbiddenOn) {
    std::vector<std::string> kept;
    for (auto& line : linesOf(trimSpace(answer)))
        if (!hasPrefix(trimSpace(line), "```")) kept.push_back(std::move(line));
    CleanTitle out;
    out.title = trimEdgeMarks(trimSpace(join(kept, " ")));

    if (forbiddenOn) {
        std::vector<std::string> words;
        for (const auto& line : linesOf(forbiddenText))
            if (auto w = trimSpace(line); !w.empty()) words.push_back(std::move(w));
        std::stable_sort(words.begin(), words.end(),
                         [](const std::string& a, const std::string& b) { return utf8Count(a) > utf8Count(b); });
        for (const auto& w : words) {
            if (out.title.find(w) == std::string::npos) continue;
            out.title = replaceAll(std::move(out.title), w, "");
            out.stripped.push_back(w);
        }
        out.title = collapseSpace(out.title);
    }

    if (vocabOn) {
        for (const auto& p : buildVocabPairs(vocabText)) out.title = replaceAll(std::move(out.title), p.left, p.right);
        out.title = collapseSpace(out.title);
    }
    return out;
}

// ---- Taiwan traditional characters: ai/chinese/ ----

Result<std::string> taiwanWordingWith(const TitleRules& rules, const AppConfig& cfg, std::string_view text) {
    std::string out(text);
    if (cfg.TitleVocabEnabled) {
        std::string vocab = trimSpace(cfg.TitleVocab);
        if (vocab.empty()) vocab = rules.TaiwanVocabulary;
        for (const auto& p : buildVocabPairs(vocab)) out = replaceAll(std::move(out), p.left, p.right);
    }
    if (cfg.TitleTraditionalEnabled) {
        NIMBRA_TRY(converted, toTaiwanTraditional(out));
        out = std::move(converted);
    }
    return out;
}

Result<std::string> ConvertEditedTitle(const AppConfig& cfg, const std::string& text) {
    auto rules = loadTitleRules();
    if (!rules.ok()) return wrap("解析标题优化规则失败", rules.error());
    return taiwanWordingWith(*rules, cfg, text);
}

// ---- the chat exchange ----

namespace {

// The fields of an answer that are read. Any value of the wrong type makes
// the whole body count as not parsed, i.e. as an empty object.
struct ChatAnswer {
    bool hasChoices = false;
    std::string content, text, errorMessage;
};

ChatAnswer readChatAnswer(std::string_view body) {
    ChatAnswer a;
    json j = parseAnswer(body);
    if (j.is_discarded() || !j.is_object()) return a;
    try {
        ChatAnswer r;
        auto optString = [](const json& obj, const char* key, std::string& dst) {
            if (!obj.is_object()) return;
            auto it = obj.find(key);
            if (it != obj.end() && !it->is_null()) dst = it->get<std::string>();
        };
        auto optObject = [](const json& obj, const char* key) -> const json* {
            auto it = obj.find(key);
            if (it == obj.end() || it->is_null()) return nullptr;
            if (!it->is_object()) throw std::invalid_argument(key);
            return &*it;
        };
        if (auto it = j.find("choices"); it != j.end() && !it->is_null()) {
            if (!it->is_array()) throw std::invalid_argument("choices");
            for (size_t i = 0; i < it->size(); ++i) {
                const json& c = (*it)[i];
                if (c.is_null()) continue;
                if (!c.is_object()) throw std::invalid_argument("choice");
                std::string content, text;
                if (const json* msg = optObject(c, "message")) optString(*msg, "content", content);
                optString(c, "text", text);
                if (i == 0) r.content = std::move(content), r.text = std::move(text);
            }
            r.hasChoices = !it->empty();
        }
        if (const json* e = optObject(j, "error")) optString(*e, "message", r.errorMessage);
        return r;
    } catch (const std::exception&) {
        return a;
    }
}

// A URL the client could not even put on the wire is the request's own
// fault, reported as it is rather than as a failed exchange.
Status checkRequestURL(const std::string& url) {
    if (url.find("://") == std::string::npos) return err(ErrorKind::invalid, "parse {}: missing protocol scheme", quote(url));
    return http::checkURLSyntax(url);
}

}  // namespace

Result<std::string> chatComplete(const AppConfig& cfg, const std::string& system, const std::string& user) {
    std::string key = trimSpace(cfg.TitleKey);
    if (key.empty()) key = trimSpace(cfg.OpenAIKey);
    if (key.empty()) return Error(ErrorKind::invalid, "请先填写 API Key");

    std::string base = trimSlashes(trimSpace(cfg.TitleBaseURL));
    if (base.empty()) base = trimSlashes(trimSpace(cfg.BaseURL));
    if (base.empty()) base = trimSlashes(settings::openAIBaseURL());
    std::string model = trimSpace(cfg.TitleModel);
    if (model.empty()) model = kDefaultTitleModel;

    ojson body;
    body["model"] = model;
    body["messages"] = ojson::array({ojson{{"role", "system"}, {"content", system}},
                                     ojson{{"role", "user"}, {"content", user}}});
    body["temperature"] = 0.7;

    std::string url = base + "/chat/completions";
    NIMBRA_CHECK(checkRequestURL(url));
    auto client = http::plainClient(kChatTimeout);
    auto sent = client.post(url, "application/json", body.dump(), kChatBodyCap, {{"Authorization", "Bearer " + key}});
    if (!sent.ok()) return wrap("标题优化请求失败", sent.error());
    const http::Response& resp = *sent;

    ChatAnswer a = readChatAnswer(resp.body);
    if (resp.status >= 200 && resp.status <= 299) {
        if (resp.truncated) return err("标题优化接口返回的数据超过 {} MiB，无法解析", kChatBodyCap >> 20);
        if (!a.hasChoices) return Error("标题优化接口未返回结果");
        std::string text = trimSpace(a.content);
        if (text.empty()) text = trimSpace(a.text);
        if (text.empty()) return Error("标题优化返回空内容");
        return text;
    }
    std::string msg = shownText(a.errorMessage);
    if (a.errorMessage.empty()) msg = shownText(resp.body);
    return err(http::kindOfAnswer(resp.status, msg), "标题优化 HTTP {}：{}", resp.status, msg);
}

// ---- the operation ----

Result<OptimizeTitleResp> optimizeTitleWith(const TitleRules& rules, const AppConfig& cfg,
                                            const OptimizeTitleReq& req) {
    auto mode = rules.ModePrompts.find(req.Mode);
    if (mode == rules.ModePrompts.end()) return err(ErrorKind::invalid, "未知标题优化模式：{}", req.Mode);
    std::string title = trimSpace(req.Title);
    if (title.empty()) return Error(ErrorKind::invalid, "商品原标题为空");

    int minLen = req.MinLen <= 0 ? 30 : req.MinLen;
    int maxLen = req.MaxLen <= 0 ? 60 : req.MaxLen;
    if (maxLen < minLen) maxLen = minLen;

    // Each replacement works on the result of the one before.
    std::string user = mode->second.UserPrompt;
    user = replaceAll(std::move(user), "{{商品原标题}}", title);
    user = replaceAll(std::move(user), "{{Shopee推荐关键词}}", trimSpace(req.Keywords));
    user = replaceAll(std::move(user), "{{商品补充要求}}", trimSpace(req.Requirements));
    user = replaceAll(std::move(user), "{{最小长度}}", std::to_string(minLen));
    user = replaceAll(std::move(user), "{{最大长度}}", std::to_string(maxLen));
    user = replaceAll(std::move(user), "{{搜索量}}", "");
    user = replaceAll(std::move(user), "{{相关性}}", "");
    if (!mode->second.Examples.empty())
        user += "\n\n## 參考範例（僅供參考風格與台灣用詞，禁止原樣照抄）\n" + join(mode->second.Examples, "\n");

    NIMBRA_TRY(answer, chatComplete(cfg, mode->second.SystemPrompt, user));

    std::string vocab = trimSpace(cfg.TitleVocab);
    if (vocab.empty()) vocab = rules.TaiwanVocabulary;
    std::string forbidden = trimSpace(cfg.ForbiddenWords);
    if (forbidden.empty()) forbidden = rules.ForbiddenWords;
    CleanTitle clean = postProcessTitle(answer, vocab, forbidden, cfg.TitleVocabEnabled, cfg.ForbiddenEnabled);
    if (cfg.TitleTraditionalEnabled) {
        NIMBRA_TRY(converted, toTaiwanTraditional(clean.title));
        clean.title = std::move(converted);
    }

    std::string out = trimSpace(req.Prefix) + clean.title;
    auto cps = utf8Decode(out);
    if (cps.size() > static_cast<size_t>(maxLen)) {
        cps.resize(static_cast<size_t>(maxLen));
        out = utf8Encode(cps);
    }
    return OptimizeTitleResp{std::move(out), std::move(answer), std::move(clean.stripped)};
}

Result<OptimizeTitleResp> OptimizeTitle(const AppConfig& cfg, const OptimizeTitleReq& req) {
    auto rules = loadTitleRules();
    if (!rules.ok()) return wrap("解析标题优化规则失败", rules.error());
    return optimizeTitleWith(*rules, cfg, req);
}

}  // namespace nimbra
