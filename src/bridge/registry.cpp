#include "bridge/registry.h"

namespace nimbra::bridge {

void Registry::add(const std::string& name, Handler h) { ops_[name] = std::move(h); }

bool Registry::has(const std::string& name) const { return ops_.count(name) > 0; }

std::vector<std::string> Registry::names() const {
    std::vector<std::string> r;
    for (auto& [k, v] : ops_) r.push_back(k);
    return r;
}

Result<json> Registry::call(const std::string& name, const json& args) const {
    auto it = ops_.find(name);
    if (it == ops_.end()) return err("unknown operation {}", name);
    try {
        return it->second(args);
    } catch (const std::invalid_argument& e) {
        return Error(e.what());
    } catch (const std::exception& e) {
        return err("{}: {}", name, e.what());
    } catch (...) {
        return err("{}: internal error", name);
    }
}

}  // namespace nimbra::bridge
