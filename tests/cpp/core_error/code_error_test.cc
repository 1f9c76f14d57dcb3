/*
 * Pins down how a CodeError reads, what it wraps and how it travels inside the generic Error. A
 * table checks the index and both text forms of each sample, a second test separates kinds that
 * carry a cause from kinds that don't, and the third sends an error into Error and back. The tests
 * share no state, so their order doesn't matter.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "core/error/code_error.h"

namespace zelvor::core {
namespace {

using base::Error;

struct DisplayCase {
    CodeError error;
    int index;
    std::string display;
    std::string debug;
};

// The index follows the kind and not the message: both config rows give 0 and both internal rows
// give 10. Internal is the one kind here whose text has no prefix of its own; it prints the
// wrapped chain, outermost context first, joined by ": ".
TEST(CodeError, DisplayIndexAndDebugPerKind) {
    const DisplayCase cases[] = {
        {CodeError::config("bad"), 0, "Config error: bad", "Config(\"bad\")"},
        {CodeError::config(""), 0, "Config error: ", "Config(\"\")"},
        {CodeError::llm("rate limited"), 1, "LLM error: rate limited", "Llm(\"rate limited\")"},
        {CodeError::tool("bash", "timeout"), 2, "Tool error: bash: timeout",
         "Tool { tool: \"bash\", message: \"timeout\" }"},
        {CodeError::session("gone"), 3, "Session error: gone", "Session(\"gone\")"},
        {CodeError::security("taint"), 4, "Security error: taint", "Security(\"taint\")"},
        {CodeError::context("full"), 5, "Context error: full", "Context(\"full\")"},
        {CodeError::mcp("down"), 6, "MCP error: down", "Mcp(\"down\")"},
        {CodeError::queue("stuck"), 7, "Queue error: stuck", "Queue(\"stuck\")"},
        {CodeError::io(std::error_code(ENOENT, std::generic_category())), 8,
         "IO error: No such file or directory (os error 2)",
         "Io(\"No such file or directory (os error 2)\")"},
        {CodeError::serialization(Error("missing field `role` at line 1 column 2")), 9,
         "Serialization error: missing field `role` at line 1 column 2",
         "Serialization(\"missing field `role` at line 1 column 2\")"},
        {CodeError::internal(Error("expected value at line 1 column 1").context("Failed to parse OpenAI response")),
         10, "Failed to parse OpenAI response: expected value at line 1 column 1",
         "Internal(\"Failed to parse OpenAI response: expected value at line 1 column 1\")"},
        {CodeError::internal(Error("alone")), 10, "alone", "Internal(\"alone\")"},
    };
    for (const auto& c : cases) {
        // EXPECT failures don't end the loop, so the trace is what tells the reader which row
        // failed.
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.index(), c.index);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(CodeError, CausesOnlyForWrappingKinds) {
    auto io = CodeError::io(Error::from_errno(ENOENT));
    ASSERT_TRUE(io.cause().has_value());
    // The errno must survive as a number, not just as text, so callers can still compare it with
    // ENOENT.
    EXPECT_EQ(io.cause()->os_error().value(), ENOENT);
    EXPECT_FALSE(CodeError::security("x").cause().has_value());
    EXPECT_FALSE(CodeError::tool("t", "m").cause().has_value());

    auto internal = CodeError::internal(Error("root").context("middle"));
    ASSERT_TRUE(internal.cause().has_value());
    EXPECT_EQ(internal.cause()->message(), "middle");
    // Adding context puts a new layer on top and keeps the old error as its cause, hence "middle"
    // first and "root" one step down.
    EXPECT_EQ(internal.cause()->cause()->message(), "root");
}

TEST(CodeError, WrapsIntoGenericErrorWithContext) {
    Error wrapped = CodeError::tool("bash", "timeout").into_error();
    EXPECT_EQ(wrapped.message(), "Tool error: bash: timeout");
    EXPECT_EQ(CodeError::from_error(wrapped).kind(), CodeErrorKind::tool);

    Error outer = wrapped.context("Failed to write session data");
    EXPECT_EQ(outer.chain(), "Failed to write session data: Tool error: bash: timeout");
    ASSERT_NE(outer.find<CodeError>(), nullptr);
    // With context around it the whole chain is what the user must see.
    CodeError as_code = CodeError::from_error(outer);
    // find above still reaches the CodeError inside the chain, but from_error gives back the tool
    // kind just when that error is outermost. One layer of context turns the result into internal.
    EXPECT_EQ(as_code.kind(), CodeErrorKind::internal);
    EXPECT_EQ(as_code.to_string(), "Failed to write session data: Tool error: bash: timeout");
}

}  // namespace
}  // namespace zelvor::core
