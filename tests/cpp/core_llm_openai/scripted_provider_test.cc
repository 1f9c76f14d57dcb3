// The quickstart's scripted local provider (examples/scripted_provider.py) read by the real
// OpenAI-compatible client, in both line framings it writes.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "core/llm/openai_client.h"
#include "support/listening_server.h"
#include "support/source_tree.h"

namespace zelvor::core::llm {
namespace {

// Gathers the events in arrival order until recv gives an empty optional. The receiver is owned by
// the coroutine frame.
rt::Task<std::vector<StreamEvent>> collect_events(StreamReceiver receiver) {
    std::vector<StreamEvent> out;
    while (std::optional<StreamEvent> e = co_await receiver.recv()) out.push_back(std::move(*e));
    co_return out;
}

// The parameter says whether the script is started with --crlf.
class ScriptedProviderTest : public ::testing::TestWithParam<bool> {};

TEST_P(ScriptedProviderTest, ClientAssemblesTheScriptedToolCall) {
    std::vector<std::string> args = {zelvor::testing::source_path("examples/scripted_provider.py")};
    if (GetParam()) args.push_back("--crlf");
    // Declared before the client, so it is destroyed after it and stays up while the stream is
    // read.
    zelvor::testing::ListeningServer server("python3", args);
    OpenAiClient client = OpenAiClient("offline", "scripted").with_base_url(server.url("/v1"));
    const std::vector<Message> messages = {Message::user("fix the bug")};
    const std::vector<ToolDefinition> tools = {
        {"bash", "Run a command", {{"type", "object"}, {"properties", {{"command", {{"type", "string"}}}}}}}};
    // The result is not flattened: the outer layer is block_on's, the inner one the client's. Both
    // are asserted before **started reaches the receiver.
    auto started = rt::block_on(client.complete_streaming(messages, std::nullopt, tools, rt::CancellationToken()));
    ASSERT_TRUE(started);
    ASSERT_TRUE(*started) << started->error().chain();
    auto events = rt::block_on(collect_events(std::move(**started)));
    ASSERT_TRUE(events);
    // Protects the back() call further down.
    ASSERT_FALSE(events->empty());
    std::string text, input;
    std::size_t starts = 0;
    for (const StreamEvent& e : *events) {
        // Text and tool input may arrive in pieces, so they are joined before comparison.
        if (const auto* t = std::get_if<StreamEvent::TextDelta>(&e)) text += t->text;
        if (const auto* s = std::get_if<StreamEvent::ToolUseStart>(&e)) {
            ++starts;
            EXPECT_EQ(s->name, "bash");
        }
        if (const auto* d = std::get_if<StreamEvent::ToolUseInputDelta>(&e)) input += d->text;
    }
    EXPECT_EQ(text, "Let me run the test suite first to see what fails.");
    EXPECT_EQ(starts, 1u);
    // The pieces are valid JSON only once joined. Comparing parsed values ignores spacing.
    EXPECT_EQ(nlohmann::json::parse(input), (nlohmann::json{{"command", "python3 -m unittest -q"}}));
    // The last event must carry the assembled response, which is checked apart from the deltas.
    const auto* done = std::get_if<StreamEvent::Done>(&events->back());
    ASSERT_NE(done, nullptr);
    EXPECT_GT(done->response.usage.total_tokens, 0u);
    bool has_tool_use = false;
    for (const ContentBlock& block : done->response.message.content) {
        const auto* use = std::get_if<ToolUseBlock>(&block);
        if (use != nullptr && use->name == "bash") has_tool_use = true;
    }
    EXPECT_TRUE(has_tool_use);
}

// Bool() runs the test twice, with false and then true.
INSTANTIATE_TEST_SUITE_P(LineEndings, ScriptedProviderTest, ::testing::Bool());

}  // namespace
}  // namespace zelvor::core::llm
