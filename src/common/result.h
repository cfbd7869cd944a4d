// Result<T>: a value or a user-facing error (a kind and a text). Errors are
// values; no exception crosses a unit boundary.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace nimbra {

// What went wrong, as far as a caller acts on it (the page picks its words and
// whether to try again by kind, never by the text). Set where the error is made.
enum class ErrorKind {
    internal,   // anything else (the default)
    invalid,    // invalid input or arguments (an HTTP 400 included)
    network,    // no connection: DNS, refused, reset, proxy, a download that failed
    timeout,    // no answer in time
    busy,       // the service failed or is overloaded (HTTP 5xx)
    login,      // the seller's login was refused or is gone (cloud, seller centre)
    auth,       // a service refused the key it was given (relay, title service)
    balance,    // points or credit exhausted
    rateLimit,  // too many requests
    blocked,    // refused by the service for the content or the account: not worth a retry
    notFound,   // the service has no such address or model
    closed,     // the managed browser or its tab went away
};

// The kind as the page receives it: one lower-case word.
constexpr std::string_view kindName(ErrorKind k) {
    switch (k) {
    case ErrorKind::internal: return "internal";
    case ErrorKind::invalid: return "invalid";
    case ErrorKind::network: return "network";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::busy: return "busy";
    case ErrorKind::login: return "login";
    case ErrorKind::auth: return "auth";
    case ErrorKind::balance: return "balance";
    case ErrorKind::rateLimit: return "ratelimit";
    case ErrorKind::blocked: return "blocked";
    case ErrorKind::notFound: return "notfound";
    case ErrorKind::closed: return "closed";
    }
    return "internal";
}

// The kind a name stands for; internal for a name of no kind.
constexpr ErrorKind kindNamed(std::string_view name) {
    for (int i = 0; i <= static_cast<int>(ErrorKind::closed); i++)
        if (kindName(static_cast<ErrorKind>(i)) == name) return static_cast<ErrorKind>(i);
    return ErrorKind::internal;
}

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::internal;
    explicit Error(std::string m) : message(std::move(m)) {}
    Error(ErrorKind k, std::string m) : message(std::move(m)), kind(k) {}
    const std::string& what() const { return message; }
};

// Builds an Error from a libfmt format: err("HTTP {}", 404).
template <class... A>
Error err(fmt::format_string<A...> f, A&&... a) {
    return Error(fmt::format(f, std::forward<A>(a)...));
}

// The same with a kind: err(ErrorKind::timeout, "{} timeout", what).
template <class... A>
Error err(ErrorKind k, fmt::format_string<A...> f, A&&... a) {
    return Error(k, fmt::format(f, std::forward<A>(a)...));
}

// Wraps a cause after a full-width colon, the house style for wrapped errors.
// The cause's kind stays.
inline Error wrap(std::string_view prefix, const Error& cause) {
    return Error(cause.kind, std::string(prefix) + "：" + cause.message);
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
