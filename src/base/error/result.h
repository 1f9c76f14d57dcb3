// base/error — Result<T>: a value or an Error.
// Propagate with ZV_TRY (functions) and ZV_CO_TRY (coroutines):
//     auto text = ZV_TRY(read_file(path));
#pragma once
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error/error.h"

namespace zelvor::base {

// Holds its outcome in a variant where index 0 is the value and index 1 the error, and has_value()
// tests that index. Construction picks the index explicitly, so the two stay apart even when T
// could itself be built from an Error.
template <typename T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    // Instantiated only when used, so a move-only T still works as long as callers pass rvalues.
    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Lets a function return something T can be built from, such as a string literal for
    // Result<std::string>. T, Error and Result itself are excluded so that those arguments reach
    // their own constructors.
    template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                      !std::is_same_v<std::decay_t<U>, T> &&
                                                      !std::is_same_v<std::decay_t<U>, Error> &&
                                                      !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    // Moves the value out but leaves the index at 0, so has_value() stays true and the value left
    // behind is a moved-from T.
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    // The pointer leads into this object and is valid only while the Result lives and is not
    // reassigned.
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <typename U>
    T value_or(U&& fallback) const& { return has_value() ? value() : T(std::forward<U>(fallback)); }

    const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
    Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

    // On error, wrap it with an outer message; a value passes through.
    Result context(std::string outer) && {
        // Both branches consume this object, which is why the call needs an rvalue.
        if (has_value()) return std::move(*this);
        return std::get<1>(std::move(v_)).context(std::move(outer));
    }

private:
    std::variant<T, Error> v_;
};

// A variant cannot hold void, so success is the absence of an error: an empty optional means it
// worked. A default-constructed result is therefore a success, which ok() relies on.
template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { assert(has_value()); }
    // Does nothing, so generic code can dereference a void result as it would any other.
    void operator*() const {}
    const Error& error() const& { assert(!has_value()); return *error_; }
    Error&& error() && { assert(!has_value()); return std::move(*error_); }

    Result context(std::string outer) && {
        if (has_value()) return {};
        // The Error this yields turns back into a failed Result through the converting
        // constructor.
        return std::move(*error_).context(std::move(outer));
    }

private:
    std::optional<Error> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace zelvor::base

// Evaluates a Result; returns its error from the enclosing function, else yields its value.
#define ZV_TRY(...)                                              \
    ({                                                           \
        auto&& zv_try_r_ = (__VA_ARGS__);                        \
        if (!zv_try_r_) return std::move(zv_try_r_).error();     \
        std::move(zv_try_r_).value();                            \
    })

// The same for coroutines returning a Task<Result<...>>: `co_await` the operand first if needed.
#define ZV_CO_TRY(...)                                           \
    ({                                                           \
        auto&& zv_try_r_ = (__VA_ARGS__);                        \
        if (!zv_try_r_) co_return std::move(zv_try_r_).error();  \
        std::move(zv_try_r_).value();                            \
    })
