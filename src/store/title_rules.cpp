#include "store/title_rules.h"

#include <memory>
#include <mutex>

#include "common/embedded.h"
#include "common/json_read.h"
#include "common/strings.h"

namespace nimbra {

using jsonread::field;

// ---- the rules document ----

Result<TitleRules> parseTitleRules(std::string_view text) {
    try {
        json j = json::parse(text);
        if (!j.is_object()) return err("title rules: not a JSON object");
        TitleRules r;
        if (auto it = j.find("modePrompts"); it != j.end() && !it->is_null()) {
            if (!it->is_object()) return err("title rules: \"modePrompts\" is not an object");
            for (auto& [key, m] : it->items()) {
                TitleModePrompt p;
                if (!m.is_null()) {
                    if (!m.is_object()) return err("title rules: mode {} is not an object", quote(key));
                    field(m, "displayName", p.DisplayName);
                    field(m, "clientHint", p.ClientHint);
                    field(m, "recommended", p.Recommended);
                    field(m, "systemPrompt", p.SystemPrompt);
                    field(m, "userPrompt", p.UserPrompt);
                    field(m, "examples", p.Examples);
                }
                r.ModePrompts[key] = std::move(p);
            }
        }
        field(j, "promptOrder", r.PromptOrder);
        field(j, "taiwanVocabulary", r.TaiwanVocabulary);
        field(j, "forbiddenWords", r.ForbiddenWords);
        return r;
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

namespace {
std::mutex rulesMu;
std::shared_ptr<const TitleRules> rulesCache;  // guarded by rulesMu
}  // namespace

Result<TitleRules> loadTitleRules() {
    std::shared_ptr<const TitleRules> rules;
    {
        // Held through the parse so that concurrent first calls share one.
        std::lock_guard<std::mutex> lk(rulesMu);
        if (!rulesCache) {
            const auto* f = embedded::resourceFile("title_rules.json");
            if (!f) return err("title_rules.json: not built in");
            auto parsed = parseTitleRules(f->data);
            if (!parsed.ok()) return parsed.error();
            rulesCache = std::make_shared<const TitleRules>(std::move(parsed).value());
        }
        rules = rulesCache;
    }
    return *rules;
}

}  // namespace nimbra
