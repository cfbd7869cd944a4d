#include "bridge/registry.h"

#include <stdexcept>

namespace nimbra::bridge {

void Registry::add(const std::string& name, Handler h) {
    if (!ops_.emplace(name, std::move(h)).second)
        throw std::logic_error("operation " + name + " is bound twice");
}

bool Registry::has(const std::string& name) const { return ops_.count(name) > 0; }

std::vector<std::string> Registry::names() const {
    std::vector<std::string> r;
    for (auto& [k, v] : ops_) r.push_back(k);
    return r;
}

void appendReply(std::string& out, const Reply& r) {
    if (auto* raw = std::get_if<RawJson>(&r)) {
        out += raw->text;
        return;
    }
    const json& j = std::get<json>(r);
    // Long texts (image data) are the common large reply: one pass, no copy.
    if (j.is_string()) return appendJsonString(out, j.get_ref<const std::string&>());
    nlohmann::detail::serializer<json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                         json::error_handler_t::replace);
    s.dump(j, false, false, 0);
}

Result<json> Registry::call(const std::string& name, const json& args) const {
    auto r = invoke(name, args);
    if (!r.ok()) return r.error();
    if (auto* raw = std::get_if<RawJson>(&r.value())) {
        auto j = json::parse(raw->text, nullptr, false);
        if (j.is_discarded()) return err("{}: invalid answer", name);
        return j;
    }
    return std::get<json>(std::move(r).value());
}

Result<Reply> Registry::invoke(const std::string& name, const json& args) const {
    auto it = ops_.find(name);
    if (it == ops_.end()) return err(ErrorKind::invalid, "unknown operation {}", name);
    try {
        return it->second(args);
    } catch (const std::invalid_argument& e) {
        return Error(ErrorKind::invalid, e.what());
    } catch (const std::exception& e) {
        return err("{}: {}", name, e.what());
    } catch (...) {
        return err("{}: internal error", name);
    }
}

}  // namespace nimbra::bridge
