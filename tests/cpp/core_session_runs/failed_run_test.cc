// A run that fails on a limit keeps what it did in the session history (its prompt, every turn and
// the results of its tool calls; a call it did not get to answer closed with an error result saying
// why the run ended), its failure stays in its run record, and a follow-up prompt carries on from it.
// Real loops and the real tool-call pipeline over the scripted model client.
#include <cctype>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/permissions/policy.h"
#include "core/session_runs/run_lifecycle.h"
#include "core_session_runs/harness.h"

namespace zelvor::core::session_runs {
namespace {

using namespace zelvor::core::session_runs::testing;
using agent::testing::ScriptedCall;
using agent::testing::text_response;
using agent::testing::tool_response;

llm::ToolCall call(std::string id, std::string name, nlohmann::json args) {
    llm::ToolCall c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.args = std::move(args);
    return c;
}

std::string result_text(const llm::ContentBlock::ToolResult& result) {
    if (const auto* text = std::get_if<std::string>(&result.content)) return *text;
    return "(parts)";
}

// "role:block,block": text, use(id), ok(id) or error(id:content) for a tool result.
std::vector<std::string> shape(const std::vector<llm::Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        std::string line = m.role + ":";
        for (std::size_t i = 0; i < m.content.size(); ++i) {
            if (i > 0) line += ",";
            const auto& block = m.content[i];
            if (std::holds_alternative<llm::ContentBlock::Text>(block)) {
                line += "text";
            } else if (const auto* use = std::get_if<llm::ContentBlock::ToolUse>(&block)) {
                line += "use(" + use->id + ")";
            } else if (const auto* result = std::get_if<llm::ContentBlock::ToolResult>(&block)) {
                line += result->is_error.value_or(false) ? "error(" + result->tool_use_id + ":" + result_text(*result) + ")"
                                                         : "ok(" + result->tool_use_id + ")";
            }
        }
        out.push_back(line);
    }
    return out;
}

// Lets every call run, as a session whose policy allows its tools would.
class AllowAll final : public permissions::PermissionChecker {
public:
    permissions::PermissionDecision check(std::string_view, const nlohmann::json&) const override {
        return permissions::PermissionDecision::allow;
    }
    permissions::PermissionDecision check_in(const std::filesystem::path&, std::string_view,
                                             const nlohmann::json&) const override {
        return permissions::PermissionDecision::allow;
    }
};

// A harness whose runs go through the real tool-call pipeline with every tool allowed.
void use_pipeline(Harness& h) {
    h.tool_turn = nullptr;
    h.loop_config.permission_checker = std::make_shared<AllowAll>();
}

struct LimitCase {
    const char* name;
    std::function<void(agent::AgentConfig&)> limit;
    std::vector<llm::LlmResponse> answers;  // what the model says before the limit trips
    std::string error;
    std::vector<std::string> kept;
    bool then_silent = false;  // after the answers, a model call that never answers
};

// The time a time-out message tells, which a busy machine stretches, as "N".
std::string timeless(std::string text) {
    const std::string marker = "timeout after ";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        std::size_t digits = at + marker.size();
        std::size_t end = digits;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
        text.replace(digits, end - digits, "N");
    }
    return text;
}

std::vector<std::string> timeless(std::vector<std::string> lines) {
    for (auto& line : lines) line = timeless(std::move(line));
    return lines;
}

std::vector<LimitCase> limit_cases() {
    const std::string give_up = "LLM produced malformed tool arguments 1 time(s) in a row (max_parse_retries=0); giving up";
    return {
        {"turn limit",
         [](agent::AgentConfig& c) { c.max_tool_rounds = 2; },
         {tool_response({call("c1", "bash", {{"command", "echo one"}})}),
          tool_response({call("c2", "bash", {{"command", "echo two"}})})},
         "Max tool rounds (2) exceeded",
         {"user:text", "assistant:use(c1)", "user:ok(c1)", "assistant:use(c2)", "user:ok(c2)"}},
        // The limit is a deadline for the whole run: the tool call in flight is abandoned (its process
        // ended), and closed with the run's failure.
        {"execution time limit during a tool call",
         [](agent::AgentConfig& c) { c.max_execution_time_ms = 1000; },
         {tool_response({call("c1", "bash", {{"command", "sleep 30"}})})},
         "Execution timeout after 1 seconds (limit: 1 seconds). Completed 1 turns.",
         {"user:text", "assistant:use(c1)",
          "user:error(c1:Execution timeout after 1 seconds (limit: 1 seconds). Completed 1 turns.)"}},
        // ... and a model call that never answers is abandoned too (told in milliseconds under a second).
        {"execution time limit during a model call",
         [](agent::AgentConfig& c) { c.max_execution_time_ms = 400; },
         {tool_response({call("c1", "bash", {{"command", "echo one"}})})},
         "Execution timeout after 400 milliseconds (limit: 400 milliseconds). Completed 1 turns.",
         {"user:text", "assistant:use(c1)", "user:ok(c1)"},
         true},
        // The give-up ends the run before the answer's second call runs: that call is closed with the
        // run's failure, so the conversation stays one a model accepts.
        {"malformed arguments",
         [](agent::AgentConfig& c) { c.max_parse_retries = 0; },
         {tool_response({call("c1", "bash", {{"__parse_error", "expected value at line 1 column 1"}}),
                         call("c2", "bash", {{"command", "echo never"}})})},
         give_up,
         {"user:text", "assistant:use(c1),use(c2)", "user:error(c1:Error: expected value at line 1 column 1)",
          "user:error(c2:" + give_up + ")"}},
    };
}

TEST(FailedRun, ALimitFailureKeepsTheRunsWorkAndAFollowUpCarriesOn) {
    for (const auto& c : limit_cases()) {
        SCOPED_TRACE(c.name);
        Harness h;
        use_pipeline(h);
        c.limit(h.loop_config);
        for (const auto& answer : c.answers) h.client->stream_script.push_back(ScriptedCall::streamed(answer));
        if (c.then_silent) h.client->stream_script.push_back(ScriptedCall::stream_events({}, true));
        const std::vector<llm::Message> before = {llm::Message::user("earlier")};
        h.runtime->history->replace(before);

        auto failed = wait(h.conversation->send("fix it", std::nullopt));
        ASSERT_FALSE(failed);
        EXPECT_EQ(timeless(failed.error().message()), timeless(c.error));
        std::vector<llm::Message> kept = h.runtime->history->copy();
        std::vector<std::string> expected = {"user:text"};
        expected.insert(expected.end(), c.kept.begin(), c.kept.end());
        EXPECT_EQ(timeless(shape(kept)), timeless(expected));
        EXPECT_EQ(kept[1].text(), "fix it");

        // The failure is in the run record, saved with the history, and its last event tells it.
        auto run = h.conversation->runs().at(0);
        EXPECT_EQ(run.status, runs::RunStatus::failed);
        EXPECT_EQ(timeless(run.error.value_or("")), timeless(c.error));
        auto events = h.conversation->run_events(run.id);
        ASSERT_FALSE(events.empty());
        const auto* last = std::get_if<agent::ErrorEvent>(&events.back().event);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(timeless(last->message), timeless(c.error));
        auto saved = h.store->load("s1");
        ASSERT_TRUE(saved && *saved);
        EXPECT_EQ((*saved)->messages, kept);

        // "continue" carries on from everything the failed run did.
        h.loop_config = agent::AgentConfig::defaults();
        use_pipeline(h);
        h.client->stream_script.push_back(ScriptedCall::streamed(text_response("Carried on.")));
        auto carried = wait(h.conversation->send("continue", std::nullopt));
        ASSERT_TRUE(carried) << carried.error().message();
        std::vector<llm::Message> asked = h.client->calls().back().messages;
        std::vector<llm::Message> expected_ask = kept;
        expected_ask.push_back(llm::Message::user("continue"));
        EXPECT_EQ(asked, expected_ask);
        std::vector<llm::Message> after = h.runtime->history->copy();
        ASSERT_EQ(after.size(), kept.size() + 2);
        EXPECT_EQ(after.back().text(), "Carried on.");
        EXPECT_EQ(h.conversation->runs().at(1).status, runs::RunStatus::completed);
    }
}

// The same for a streamed run, and for a run cancelled in the middle of a tool call: the call in
// progress is closed with the cancellation.
TEST(FailedRun, StreamedAndCancelledRunsKeepTheirWorkToo) {
    {
        SCOPED_TRACE("streamed turn limit");
        Harness h;
        use_pipeline(h);
        h.loop_config.max_tool_rounds = 1;
        h.client->stream_script.push_back(
            ScriptedCall::streamed(tool_response({call("c1", "bash", {{"command", "echo one"}})})));
        auto events = read_all(wait(h.conversation->stream("fix it", std::nullopt)));
        EXPECT_EQ(agent::event_type_name(events.back()), "error");
        EXPECT_EQ(shape(h.runtime->history->copy()),
                  (std::vector<std::string>{"user:text", "assistant:use(c1)", "user:ok(c1)"}));
        EXPECT_EQ(h.conversation->runs().at(0).error, "Max tool rounds (1) exceeded");
        EXPECT_EQ(h.store->saves.load(), 1);
    }
    {
        SCOPED_TRACE("streamed run past its time limit, its model call never answering");
        Harness h;
        use_pipeline(h);
        h.loop_config.max_execution_time_ms = 300;
        h.client->stream_script.push_back(ScriptedCall::stream_events({}, true));
        auto events = read_all(wait(h.conversation->stream("fix it", std::nullopt)));
        const auto* last = std::get_if<agent::ErrorEvent>(&events.back());
        ASSERT_NE(last, nullptr);
        const std::string expected = "Execution timeout after N milliseconds (limit: 300 milliseconds). Completed 0 turns.";
        EXPECT_EQ(timeless(last->message), expected);
        EXPECT_EQ(timeless(h.conversation->runs().at(0).error.value_or("")), expected);
        EXPECT_EQ(shape(h.runtime->history->copy()), (std::vector<std::string>{"user:text"}));
    }
    {
        SCOPED_TRACE("cancelled during a tool call");
        Harness h;
        use_pipeline(h);
        h.client->stream_script.push_back(
            ScriptedCall::streamed(tool_response({call("c1", "bash", {{"command", "sleep 30"}})})));
        std::optional<base::Result<agent::AgentResult>> outcome;
        std::thread host([&] { outcome = wait(h.conversation->send("wait", std::nullopt)); });
        ASSERT_TRUE(eventually([&] { return !h.conversation->active_tools().empty(); }));
        EXPECT_TRUE(h.conversation->cancel());
        host.join();
        ASSERT_TRUE(outcome && !*outcome);
        EXPECT_EQ(outcome->error().message(), "Operation cancelled by user");
        EXPECT_EQ(shape(h.runtime->history->copy()),
                  (std::vector<std::string>{"user:text", "assistant:use(c1)", "user:error(c1:Operation cancelled by user)"}));
        EXPECT_EQ(h.conversation->runs().at(0).status, runs::RunStatus::cancelled);
        EXPECT_EQ(h.store->saves.load(), 1);
    }
}

TEST(FailedRun, UnansweredToolCallsAreClosedInOrder) {
    llm::Message asked;
    asked.role = "assistant";
    asked.content.push_back(llm::ContentBlock::Text{"Working."});
    asked.content.push_back(llm::ContentBlock::ToolUse{"a", "read", nlohmann::json::object()});
    asked.content.push_back(llm::ContentBlock::ToolUse{"b", "bash", nlohmann::json::object()});
    asked.content.push_back(llm::ContentBlock::ToolUse{"c", "grep", nlohmann::json::object()});
    std::vector<llm::Message> messages = {llm::Message::user("go"), asked, llm::Message::tool_result("a", "fine", false)};
    EXPECT_EQ(shape(close_unanswered_tool_calls(messages, "why")),
              (std::vector<std::string>{"user:text", "assistant:text,use(a),use(b),use(c)", "user:ok(a)",
                                        "user:error(b:why)", "user:error(c:why)"}));
    // A conversation with every call answered is left as it is.
    std::vector<llm::Message> whole = {llm::Message::user("go"), asked, llm::Message::tool_result("a", "1", false),
                                       llm::Message::tool_result("b", "2", false),
                                       llm::Message::tool_result("c", "3", true), llm::Message::user("next")};
    EXPECT_EQ(close_unanswered_tool_calls(whole, "why"), whole);
}

}  // namespace
}  // namespace zelvor::core::session_runs
