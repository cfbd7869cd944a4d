// Result<T>: a value or a user-facing error text. Errors are values; no
// exception crosses a unit boundary.
#pragma once
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace nimbra {

struct Error {
    std::string message;
    explicit Error(std::string m) : message(std::move(m)) {}
    const std::string& what() const { return message; }
};

// Builds an Error from a libfmt format: err("HTTP {}", 404).
template <class... A>
Error err(fmt::format_string<A...> f, A&&... a) {
    return Error(fmt::format(f, std::forward<A>(a)...));
}

// Wraps a cause after a full-width colon, the house style for wrapped errors.
inline Error wrap(std::string_view prefix, const Error& cause) {
    return Error(std::string(prefix) + "：" + cause.message);
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::move(v)) {}
    Result(Error e) : v_(std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }
    const std::string& errorText() const { return error().message; }
    T valueOr(T d) const { return ok() ? value() : std::move(d); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : e_(std::move(e)), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return e_; }
    const std::string& errorText() const { return e_.message; }

private:
    Error e_{""};
    bool failed_ = false;
};

using Status = Result<void>;
inline Status okStatus() { return {}; }

}  // namespace nimbra

// Early return of an error from a Result-returning function.
#define NIMBRA_TRY(var, expr)                         \
    auto var##_res = (expr);                          \
    if (!var##_res.ok()) return var##_res.error();    \
    auto var = std::move(var##_res).value()

#define NIMBRA_CHECK(expr)                            \
    do {                                              \
        auto _st = (expr);                            \
        if (!_st.ok()) return _st.error();            \
    } while (0)
