#include "common/json_read.h"

#include "common/strings.h"

#include <climits>
#include <cmath>
#include <stdexcept>

namespace nimbra::jsonread {

Error wrongType(std::string_view field, std::string_view kind) { return err("\"{}\" 应为{}", field, kind); }

const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

namespace {
std::string fieldName(std::string_view path, const char* key) { return std::string(path) + key; }
}  // namespace

Status text(const json& obj, const char* key, std::string& out, std::string_view path) {
    const json* v = member(obj, key);
    if (!v) return okStatus();
    if (!v->is_string()) return wrongType(fieldName(path, key), "文本");
    out = v->get<std::string>();
    return okStatus();
}

Status boolean(const json& obj, const char* key, bool& out, std::string_view path) {
    const json* v = member(obj, key);
    if (!v) return okStatus();
    if (!v->is_boolean()) return wrongType(fieldName(path, key), "布尔值");
    out = v->get<bool>();
    return okStatus();
}

Status integer(const json& obj, const char* key, int& out, std::string_view path) {
    const json* v = member(obj, key);
    if (!v) return okStatus();
    auto bad = [&] { return wrongType(fieldName(path, key), "整数"); };
    if (v->is_number_unsigned()) {
        auto n = v->get<uint64_t>();
        if (n > INT32_MAX) return bad();
        out = static_cast<int>(n);
        return okStatus();
    }
    if (v->is_number_integer()) {
        auto n = v->get<int64_t>();
        if (n < INT32_MIN || n > INT32_MAX) return bad();
        out = static_cast<int>(n);
        return okStatus();
    }
    if (!v->is_number_float()) return bad();
    double d = v->get<double>();
    if (!(d >= INT32_MIN && d <= INT32_MAX) || d != std::trunc(d)) return bad();
    out = static_cast<int>(d);
    return okStatus();
}

Status number(const json& obj, const char* key, double& out, std::string_view path) {
    const json* v = member(obj, key);
    if (!v) return okStatus();
    if (!v->is_number()) return wrongType(fieldName(path, key), "数字");
    out = v->get<double>();
    return okStatus();
}

Status texts(const json& obj, const char* key, std::vector<std::string>& out, std::string_view path) {
    const json* v = member(obj, key);
    if (!v) return okStatus();
    if (!v->is_array()) return wrongType(fieldName(path, key), "文本列表");
    std::vector<std::string> list;
    list.reserve(v->size());
    for (size_t i = 0; i < v->size(); i++) {
        const json& e = (*v)[i];
        if (e.is_null()) {
            list.emplace_back();
        } else if (e.is_string()) {
            list.push_back(e.get<std::string>());
        } else {
            return wrongType(fieldName(path, key) + "[" + std::to_string(i) + "]", "文本");
        }
    }
    out = std::move(list);
    return okStatus();
}

void orThrow(const Status& st) {
    if (!st.ok()) throw std::invalid_argument(st.errorText());
}

}  // namespace nimbra::jsonread

namespace nimbra {

bool jsonNestsDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                i++;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return false;
}

AnswerShape answerShape(std::string_view text) {
    int depth = 0;
    size_t values = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kAnswerMaxDepth) return AnswerShape::TooDeep;
            if (++values > kAnswerMaxValues) return AnswerShape::TooMany;
        } else if (c == ',') {
            if (++values > kAnswerMaxValues) return AnswerShape::TooMany;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return AnswerShape::Ok;
}

json parseAnswer(std::string_view text) {
    if (answerShape(text) != AnswerShape::Ok) return json(json::value_t::discarded);
    return json::parse(text, nullptr, false);
}

std::string shownText(std::string_view s, size_t maxBytes) {
    auto out = utf8Excerpt(s, maxBytes);
    if (s.size() > maxBytes) out += "…";
    return out;
}

}  // namespace nimbra
