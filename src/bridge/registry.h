// The operation table: name -> handler(JSON array of arguments) -> a reply.
// Hosts (window, serve) dispatch each call on a thread of its own.
#pragma once
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace nimbra::bridge {

// What an operation answers: a value, or JSON text it encoded itself (see
// RawJson), which the hosts pass on without parsing it.
using Reply = std::variant<json, RawJson>;
using Handler = std::function<Result<Reply>(const json& args)>;

// Appends the reply as JSON text.
void appendReply(std::string& out, const Reply& r);

class Registry {
public:
    // Throws std::logic_error for a name already bound: one table, one
    // handler per name.
    void add(const std::string& name, Handler h);
    bool has(const std::string& name) const;
    std::vector<std::string> names() const;
    // Runs the operation on the calling thread. Never throws: a decoding
    // failure (kind invalid) or an escaped exception becomes an error.
    Result<Reply> invoke(const std::string& name, const json& args) const;
    // The same with the reply as a value (encoded replies parsed back).
    Result<json> call(const std::string& name, const json& args) const;

    // Binds a typed function. Arguments are positional and required: a
    // missing or null one is an error naming it, except for a std::optional
    // parameter, which takes nullopt. Records decode by JSON keys (absent
    // keys at zero). The function returns Result<T>, Status, or a plain
    // value; T = RawJson hands over encoded text.
    template <class... A, class F>
    void bind(const std::string& name, F f);

private:
    std::map<std::string, Handler> ops_;
};

namespace detail {

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// What an argument of type D must be, for the error text.
template <class D>
std::string expectedKind() {
    if constexpr (std::is_same_v<D, bool>) return "应为布尔值";
    else if constexpr (std::is_integral_v<D>) return "应为整数";
    else if constexpr (std::is_same_v<D, std::string>) return "应为文本";
    else if constexpr (std::is_same_v<D, std::vector<std::string>>) return "应为文本列表";
    else if constexpr (IsList<D>::value) return "应为列表";
    else return "应为对象";
}

// An integer argument: a JSON integer, or a float with an integral value,
// inside D's range (a plain conversion would wrap or be undefined).
template <class D>
D integerArg(const json& v, const std::string& which) {
    using L = std::numeric_limits<D>;
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(L::max())) throw std::invalid_argument(which + " 超出范围");
        return static_cast<D>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) {
        auto n = v.get<int64_t>();
        if (n < 0 ? std::is_unsigned_v<D> || n < static_cast<int64_t>(L::min())
                  : static_cast<uint64_t>(n) > static_cast<uint64_t>(L::max()))
            throw std::invalid_argument(which + " 超出范围");
        return static_cast<D>(n);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || d != std::floor(d)) throw std::invalid_argument(which + " 应为整数");
        if (d < static_cast<double>(L::min()) || d > static_cast<double>(L::max()))
            throw std::invalid_argument(which + " 超出范围");
        return static_cast<D>(d);
    }
    throw std::invalid_argument(which + " 类型错误：应为整数");
}

// A present argument of type D.
template <class D>
D decodeArg(const json& v, const std::string& which) {
    if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool>) {
        return integerArg<D>(v, which);
    } else {
        try {
            return v.get<D>();
        } catch (const std::invalid_argument& e) {
            // A record's reader names the field that is wrong.
            throw std::invalid_argument(which + " 类型错误：" + e.what());
        } catch (const std::exception&) {
            throw std::invalid_argument(which + " 类型错误：" + expectedKind<D>());
        }
    }
}

template <class T>
std::decay_t<T> argAt(const json& args, size_t i) {
    using D = std::decay_t<T>;
    const std::string which = "参数 " + std::to_string(i + 1);
    const bool absent = !args.is_array() || i >= args.size() || args[i].is_null();
    if constexpr (IsOptional<D>::value) {
        if (absent) return std::nullopt;
        return D(decodeArg<typename D::value_type>(args[i], which));
    } else {
        if (absent) throw std::invalid_argument(which + " 缺失");
        return decodeArg<D>(args[i], which);
    }
}

template <class T>
Reply toReply(T&& v) {
    if constexpr (std::is_same_v<std::decay_t<T>, RawJson>)
        return Reply(std::in_place_type<RawJson>, std::forward<T>(v));
    else
        return Reply(std::in_place_type<json>, json(std::forward<T>(v)));
}

template <class R>
Result<Reply> toResult(R&& r) {
    using D = std::decay_t<R>;
    if constexpr (std::is_same_v<D, Status>) {
        if (!r.ok()) return r.error();
        return Reply(json(nullptr));
    } else if constexpr (requires { r.ok(); r.error(); r.value(); }) {
        if (!r.ok()) return r.error();
        return toReply(std::forward<R>(r).value());
    } else {
        return toReply(std::forward<R>(r));
    }
}

}  // namespace detail

template <class... A, class F>
void Registry::bind(const std::string& name, F f) {
    add(name, [f = std::move(f)](const json& args) -> Result<Reply> {
        auto call = [&]<size_t... I>(std::index_sequence<I...>) {
            std::tuple<std::decay_t<A>...> decoded{detail::argAt<A>(args, I)...};
            if constexpr (std::is_void_v<decltype(std::apply(f, decoded))>) {
                std::apply(f, decoded);
                return Result<Reply>(Reply(json(nullptr)));
            } else {
                return detail::toResult(std::apply(f, std::move(decoded)));
            }
        };
        return call(std::index_sequence_for<A...>{});
    });
}

}  // namespace nimbra::bridge
