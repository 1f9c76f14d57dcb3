// core/error — the error value of the core's public operations.
// Owns: CodeError, its eleven kinds and their fixed display texts.
// Not here: the generic error chain (base/error), the Python exception mapping (python/).
// Uses: base/ only.
#pragma once
#include <optional>
#include <string>

#include "base/error/result.h"

namespace zelvor::core {

// Declaration order is the kind's index and must not change.
enum class CodeErrorKind {
    config = 0,
    llm,
    tool,
    session,
    security,
    context,
    mcp,
    queue,
    io,
    serialization,
    internal,
};

// A closed set of error kinds with the only texts a user ever sees of a core failure.
// Text kinds carry a message; `tool` carries a tool name and a message; `io`, `serialization` and
// `internal` wrap an underlying error that is also exposed as their cause.
class CodeError {
public:
    static CodeError config(std::string message) { return text(CodeErrorKind::config, std::move(message)); }
    static CodeError llm(std::string message) { return text(CodeErrorKind::llm, std::move(message)); }
    static CodeError tool(std::string tool_name, std::string message);
    static CodeError session(std::string message) { return text(CodeErrorKind::session, std::move(message)); }
    static CodeError security(std::string message) { return text(CodeErrorKind::security, std::move(message)); }
    static CodeError context(std::string message) { return text(CodeErrorKind::context, std::move(message)); }
    static CodeError mcp(std::string message) { return text(CodeErrorKind::mcp, std::move(message)); }
    static CodeError queue(std::string message) { return text(CodeErrorKind::queue, std::move(message)); }
    // An operating-system error ("No such file or directory (os error 2)").
    static CodeError io(base::Error io_error);
    static CodeError io(std::error_code code) { return io(base::Error::from_error_code(code)); }
    // An error of the JSON reader or writer.
    static CodeError serialization(base::Error json_error);
    // Any generic error with its chain of causes; shown without a prefix.
    static CodeError internal(base::Error error);

    CodeErrorKind kind() const { return kind_; }
    int index() const { return static_cast<int>(kind_); }

    // The display text, e.g. "Tool error: bash: timeout".
    std::string to_string() const;
    // Kind name and payload: `Config("x")`, `Tool { tool: "bash", message: "timeout" }`.
    std::string debug() const;
    // The wrapped error for io, serialization and internal; nothing for the text kinds.
    std::optional<base::Error> cause() const;

    // The text kinds' message (for tool: the message); empty for wrapping kinds.
    const std::string& message() const { return message_; }
    const std::string& tool_name() const { return tool_; }

    // Wraps this value into the generic error so context can be added around it; `find<CodeError>()`
    // on the result gives it back.
    base::Error into_error() const;
    // `error` itself when it is a wrapped CodeError with no context around it, else `internal(error)`.
    static CodeError from_error(const base::Error& error);

private:
    static CodeError text(CodeErrorKind kind, std::string message);
    CodeError(CodeErrorKind kind) : kind_(kind) {}

    CodeErrorKind kind_;
    std::string tool_;
    std::string message_;
    std::optional<base::Error> inner_;
};

template <typename T>
using CodeResult = base::Result<T>;

}  // namespace zelvor::core
