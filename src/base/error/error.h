// base/error — the generic error value of the whole system.
// Owns: Error (a message with a chain of causes and an optional typed payload), ErrorKind.
// Not here: the core's closed set of error kinds (core/error), Result<T> (result.h).
// Uses: the standard library and fmt only.
#pragma once
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zelvor::base {

// A coarse classification that callers may branch on without parsing texts.
enum class ErrorKind {
    other,
    cancelled,      // the operation was cancelled by its caller or a token
    timed_out,      // a deadline passed before the operation finished
    io,             // an operating-system error (carries an error_code)
    invalid_input,  // the caller's input cannot be used
    closed,         // a channel, stream or resource was closed
    would_block,    // a non-waiting operation could not complete now
};

// An error message with the chain of errors that caused it, outermost first.
//
// `context()` wraps an error in a new outer message, keeping the old one as its cause.
// Three renderings:
//   message()       the outermost message alone ("Failed to write session data")
//   chain()         every message, outermost first, joined by ": "
//   root_message()  the innermost cause's message (what actually went wrong)
//
// An error can carry one typed payload (for example a core error kind); `find<T>()` looks for it
// anywhere in the chain. Errors are cheap to copy: the chain is shared and immutable.
class Error {
public:
    Error() : Error(std::string("unknown error")) {}
    explicit Error(std::string message, ErrorKind kind = ErrorKind::other);

    // An error from the operating system: the message is "{description} (os error {n})".
    static Error from_errno(int err);
    static Error from_error_code(std::error_code code);
    static Error cancelled(std::string message = "operation cancelled");
    static Error timed_out(std::string message = "operation timed out");

    template <typename... Args>
    static Error msg(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // An error carrying a typed payload; `message` is its display text.
    template <typename T>
    static Error with_payload(T payload, std::string message, ErrorKind kind = ErrorKind::other) {
        Error e(std::move(message), kind);
        e.set_payload(std::any(std::move(payload)));
        return e;
    }

    // A new error whose message is `outer` and whose cause is this error.
    [[nodiscard]] Error context(std::string outer) const&;
    [[nodiscard]] Error context(std::string outer) &&;

    const std::string& message() const;
    std::string chain() const;
    const std::string& root_message() const;
    // The messages of the causes, outermost first, without this error's own message.
    std::vector<std::string> causes() const;

    // The kind of the outermost error that has one other than `other`.
    ErrorKind kind() const;
    bool is_cancelled() const { return kind() == ErrorKind::cancelled; }
    bool is_timed_out() const { return kind() == ErrorKind::timed_out; }
    // The OS error of the first link that carries one, else an empty code.
    std::error_code os_error() const;

    // The first payload of type T in the chain, outermost first; nullptr when none.
    template <typename T>
    const T* find() const {
        for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
            if (n->payload.has_value() && n->payload.type() == typeid(T)) {
                return std::any_cast<T>(&n->payload);
            }
        }
        return nullptr;
    }

    // The payload of type T of this error itself (not of its causes); nullptr when none.
    template <typename T>
    const T* payload() const {
        if (node_->payload.has_value() && node_->payload.type() == typeid(T)) {
            return std::any_cast<T>(&node_->payload);
        }
        return nullptr;
    }

    // The error directly wrapped by this one, if any.
    std::optional<Error> cause() const;

private:
    struct Node {
        std::string message;
        ErrorKind kind = ErrorKind::other;
        std::error_code code;
        std::any payload;
        std::shared_ptr<const Node> cause;
    };
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    void set_payload(std::any payload);

    std::shared_ptr<const Node> node_;
};

}  // namespace zelvor::base

template <>
struct fmt::formatter<zelvor::base::Error> : fmt::formatter<std::string_view> {
    // "{}" prints the outermost message, "{:#}" is not supported by fmt's string spec, so the chain
    // is printed with `e.chain()` explicitly.
    template <typename Ctx>
    auto format(const zelvor::base::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
