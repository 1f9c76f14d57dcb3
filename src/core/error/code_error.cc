/*
 * Builds the core's error values and renders them for display, for debugging and as generic
 * errors. A value holds either its own text or a wrapped base error, and the kind decides which
 * member the renderers read. into_error and from_error carry a value through the generic error
 * type and back without losing its kind.
 */
#include "core/error/code_error.h"

#include "base/util/debug_text.h"

namespace zelvor::core {

namespace {

const char* kind_name(CodeErrorKind kind) {
    switch (kind) {
        case CodeErrorKind::config: return "Config";
        case CodeErrorKind::llm: return "Llm";
        case CodeErrorKind::tool: return "Tool";
        case CodeErrorKind::session: return "Session";
        case CodeErrorKind::security: return "Security";
        case CodeErrorKind::context: return "Context";
        case CodeErrorKind::mcp: return "Mcp";
        case CodeErrorKind::queue: return "Queue";
        case CodeErrorKind::io: return "Io";
        case CodeErrorKind::serialization: return "Serialization";
        case CodeErrorKind::internal: return "Internal";
    }
    // The switch has no default, so a compiler can warn about a kind left out; this line covers
    // values outside the enumeration.
    return "Internal";
}

const char* prefix(CodeErrorKind kind) {
    switch (kind) {
        case CodeErrorKind::config: return "Config error: ";
        case CodeErrorKind::llm: return "LLM error: ";
        case CodeErrorKind::tool: return "Tool error: ";
        case CodeErrorKind::session: return "Session error: ";
        case CodeErrorKind::security: return "Security error: ";
        case CodeErrorKind::context: return "Context error: ";
        case CodeErrorKind::mcp: return "MCP error: ";
        case CodeErrorKind::queue: return "Queue error: ";
        case CodeErrorKind::io: return "IO error: ";
        case CodeErrorKind::serialization: return "Serialization error: ";
        // An internal error is shown without a prefix.
        case CodeErrorKind::internal: return "";
    }
    return "";
}

}  // namespace

CodeError CodeError::text(CodeErrorKind kind, std::string message) {
    CodeError e(kind);
    e.message_ = std::move(message);
    return e;
}

CodeError CodeError::tool(std::string tool_name, std::string message) {
    CodeError e(CodeErrorKind::tool);
    e.tool_ = std::move(tool_name);
    e.message_ = std::move(message);
    return e;
}

// The wrapping factories must fill inner_, since to_string and debug dereference it unchecked for
// these kinds. The private constructor and text() keep outside callers from making a wrapping kind
// without it.
CodeError CodeError::io(base::Error io_error) {
    CodeError e(CodeErrorKind::io);
    e.inner_ = std::move(io_error);
    return e;
}

CodeError CodeError::serialization(base::Error json_error) {
    CodeError e(CodeErrorKind::serialization);
    e.inner_ = std::move(json_error);
    return e;
}

CodeError CodeError::internal(base::Error error) {
    CodeError e(CodeErrorKind::internal);
    e.inner_ = std::move(error);
    return e;
}

std::string CodeError::to_string() const {
    switch (kind_) {
        case CodeErrorKind::tool:
            return "Tool error: " + tool_ + ": " + message_;
        case CodeErrorKind::io:
        case CodeErrorKind::serialization:
            // Shows the wrapped error's own message, while internal below prints its whole chain,
            // so added context stays visible there.
            return prefix(kind_) + inner_->message();
        case CodeErrorKind::internal:
            return inner_->chain();
        default:
            return prefix(kind_) + message_;
    }
}

std::string CodeError::debug() const {
    switch (kind_) {
        case CodeErrorKind::tool:
            return "Tool { tool: " + base::util::debug_quoted(tool_) + ", message: " + base::util::debug_quoted(message_) + " }";
        case CodeErrorKind::io:
        case CodeErrorKind::serialization:
        case CodeErrorKind::internal:
            // Uses the chain for io and serialization too, so the debug form can tell more than
            // to_string.
            return std::string(kind_name(kind_)) + "(" + base::util::debug_quoted(inner_->chain()) + ")";
        default:
            return std::string(kind_name(kind_)) + "(" + base::util::debug_quoted(message_) + ")";
    }
}

std::optional<base::Error> CodeError::cause() const {
    // For internal this is the wrapped value's own error, whose causes follow from it in turn.
    return inner_;
}

base::Error CodeError::into_error() const {
    // The payload is a copy of this value, and the display text becomes the generic error's
    // message.
    return base::Error::with_payload(*this, to_string());
}

CodeError CodeError::from_error(const base::Error& error) {
    // Checked first so that a tool error sent through into_error comes back as a tool error
    // instead of being wrapped as internal. The result is a copy and does not depend on the
    // lifetime of `error`.
    if (const CodeError* own = error.payload<CodeError>()) return *own;
    return internal(error);
}

}  // namespace zelvor::core
