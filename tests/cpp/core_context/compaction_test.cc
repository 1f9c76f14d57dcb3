// History compaction: pruning old tool outputs, and the model-written summary with cut points
// that keep every tool call beside its result.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "core/context/compaction.h"
#include "core/context/prompts.h"
#include "golden.h"

namespace zelvor::core::context {
namespace {

using llm::ContentBlock;
using llm::Message;

// Answers `complete` from a script and records every call.
class ScriptedClient final : public llm::LlmClient {
public:
    // Holds copies, since `messages` and `tools` arrive by reference and the test reads them only
    // after the request is over.
    struct Call {
        std::vector<Message> messages;
        std::optional<std::string> system;
        std::vector<llm::ToolDefinition> tools;
    };

    // Results are handed out front to back, one per `complete`, so a test queues them in the order
    // it expects the requests. An entry may be an error as well as a response, which is how a
    // failing model is staged.
    std::deque<base::Result<llm::LlmResponse>> answers;

    // Returns a copy made under the lock, so a test can go on examining it without holding the
    // mutex.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    rt::Task<base::Result<llm::LlmResponse>> complete(const std::vector<Message>& messages,
                                                      std::optional<std::string> system,
                                                      const llm::ToolList& tools) override {
        // The lock covers both the record and the script, and nothing is awaited while it is held,
        // so the coroutine cannot suspend with the mutex locked.
        std::lock_guard lock(mutex_);
        // Recorded before the script is checked: a request made with an empty script still shows
        // up in `calls()`, which lets tests that expect no request at all notice one.
        calls_.push_back(Call{messages, std::move(system), tools});
        if (answers.empty()) co_return base::Error("script exhausted");
        base::Result<llm::LlmResponse> next = std::move(answers.front());
        answers.pop_front();
        co_return next;
    }

    rt::Task<base::Result<llm::StreamReceiver>> complete_streaming(const std::vector<Message>&,
                                                                   std::optional<std::string>,
                                                                   const llm::ToolList&,
                                                                   rt::CancellationToken) override {
        // Code that asked for its summary by streaming would get this error instead of the queued
        // answer, and the tests that expect a summary would fail.
        co_return base::Error("not scripted");
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

llm::LlmResponse text_answer(std::string text) {
    llm::LlmResponse r;
    r.message.role = "assistant";
    r.message.content = {ContentBlock::Text{std::move(text)}};
    return r;
}

Message assistant(std::string text) {
    Message m;
    m.role = "assistant";
    m.content = {ContentBlock::Text{std::move(text)}};
    return m;
}

Message calls(std::vector<std::string> ids, std::string text = "") {
    Message m;
    m.role = "assistant";
    // An empty `text` adds no block, so the message then consists of its tool calls alone;
    // otherwise the text stands before them.
    if (!text.empty()) m.content.push_back(ContentBlock::Text{std::move(text)});
    for (auto& id : ids) m.content.push_back(ContentBlock::ToolUse{id, "read", nlohmann::json::object()});
    return m;
}

Message results(std::vector<std::string> ids, std::size_t bytes = 8) {
    Message m;
    m.role = "user";
    // The output is `bytes` times the letter r; the default of 8 is the "rrrrrrrr" that the
    // expected conversation text spells out.
    for (auto& id : ids) m.content.push_back(ContentBlock::ToolResult{id, std::string(bytes, 'r'), false});
    return m;
}

std::vector<Message> numbered(std::size_t n) {
    std::vector<Message> out;
    for (std::size_t i = 1; i <= n; ++i) {
        // Indices start at 0 but texts at 1: index 0 is the user's "m1", index 1 the assistant's
        // "m2", index 10 the user's "m11".
        out.push_back(i % 2 ? Message::user("m" + std::to_string(i)) : assistant("m" + std::to_string(i)));
    }
    return out;
}

template <typename T>
base::Result<T> run(rt::Task<base::Result<T>> task) {
    // `block_on` wraps the task's own result in a second one. A failure of the outer layer is
    // thrown and so ends the test, while the inner result goes back to the caller, which may be
    // expecting an error there.
    auto out = rt::block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().chain());
    return std::move(*out);
}

// Every tool result answers a call made earlier in the list, and every call is answered later.
::testing::AssertionResult well_paired(const std::vector<Message>& messages) {
    std::set<std::string> open;
    for (const auto& m : messages) {
        for (const auto& b : m.content) {
            if (auto* use = std::get_if<ContentBlock::ToolUse>(&b)) open.insert(use->id);
            if (auto* res = std::get_if<ContentBlock::ToolResult>(&b)) {
                // A call leaves the set with its first result, so a second result for the same id
                // fails just like one that stands before its call. Ids still in the set after the
                // walk are calls that got no answer.
                if (open.erase(res->tool_use_id) == 0) {
                    return ::testing::AssertionFailure() << "result without call: " << res->tool_use_id;
                }
            }
        }
    }
    if (!open.empty()) return ::testing::AssertionFailure() << "call without result: " << *open.begin();
    return ::testing::AssertionSuccess();
}

TEST(CompactionTexts, MatchGoldenCopies) {
    EXPECT_EQ(summary_request_template(), testing::golden("summary_request.txt"));
    EXPECT_EQ(summary_request_template().size(), 1079u);
    // At four bytes a token these 60 bytes are 15 tokens, the size of the two smallest outputs in
    // the last threshold case below.
    EXPECT_EQ(kPrunedOutputPlaceholder.size(), 60u);
    EXPECT_EQ(kSummaryPrefix.size(), 70u);
}

// One tool output per message; sizes in estimated tokens (bytes ÷ 4), oldest first.
std::vector<Message> outputs(const std::vector<std::size_t>& tokens) {
    std::vector<Message> out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::string id = "t" + std::to_string(i);
        // Output number i therefore has its call at index 2i and its result at 2i + 1, which the
        // threshold test relies on to find it again.
        out.push_back(calls({id}));
        out.push_back(results({id}, tokens[i] * 4));
    }
    return out;
}

TEST(PruneToolOutputs, Thresholds) {
    struct Case {
        const char* name;
        std::vector<std::size_t> tokens;
        std::set<std::size_t> pruned;  // indices into `tokens`
    };
    // Counting runs from the newest output back. The first 40000 tokens are protected, and older
    // outputs are replaced only if they add up to at least 20000. With {20000, 30000, 30000,
    // 15000} the newest two reach 45000; the second of them crosses the budget and is still kept
    // whole, leaving 50000 to prune. With {15, 15, 19970, 40000} the newest fills the budget
    // exactly, and the rest sum to exactly 20000 only because the two 15s count.
    const Case cases[] = {
        {"exactly the protected budget", {20000, 20000}, {}},
        {"one more token, too little to save", {1, 20000, 20000}, {}},
        {"newest protected whole, older too small", {19999, 60000}, {}},
        {"older exactly the minimum saving", {10000, 10000, 60000}, {0, 1}},
        {"the entry crossing the budget is protected", {20000, 30000, 30000, 15000}, {0, 1}},
        {"small outputs count towards the saving", {15, 15, 19970, 40000}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Message> input = outputs(c.tokens);
        const std::vector<Message> before = input;
        auto pruned = prune_tool_outputs(input);
        // Pruning works on a copy: the caller's list must be the same afterwards, whether or not
        // anything was replaced.
        EXPECT_EQ(input, before);
        if (c.pruned.empty()) {
            EXPECT_FALSE(pruned.has_value());
            continue;
        }
        ASSERT_TRUE(pruned.has_value());
        // Messages are neither dropped nor merged, so every call keeps its result and indices in
        // the input stay valid in the output.
        ASSERT_EQ(pruned->size(), input.size());
        for (std::size_t i = 0; i < c.tokens.size(); ++i) {
            const auto& block = std::get<ContentBlock::ToolResult>((*pruned)[2 * i + 1].content[0]);
            const auto& text = std::get<std::string>(block.content);
            if (c.pruned.count(i)) {
                EXPECT_EQ(text, kPrunedOutputPlaceholder) << i;
            } else {
                EXPECT_EQ(text.size(), c.tokens[i] * 4) << i;
            }
        }
    }
}

TEST(PruneToolOutputs, BlockKindsAndLogging) {
    Message listed;
    listed.role = "user";
    // The two texts have 79999 bytes between them; the 80000 counted includes one byte where they
    // are joined. The image data between them adds nothing to the estimate.
    llm::ToolResultContentField::Parts parts{llm::ToolResultContent::Text{std::string(40000, 'a')},
                                             llm::ToolResultContent::Image{{"base64", "image/png", std::string(99999, 'i')}},
                                             llm::ToolResultContent::Text{std::string(39999, 'b')}};
    listed.content.push_back(ContentBlock::ToolResult{"old", parts, true});  // 80000 bytes: 20000 tokens
    Message tiny = results({"tiny"}, 3);
    Message images;
    images.role = "user";
    // With no text in it this result has nothing to count, however long its image data is, and it
    // must come back unchanged.
    llm::ToolResultContentField::Parts only_image{llm::ToolResultContent::Image{{"base64", "image/png", std::string(400000, 'i')}}};
    images.content.push_back(ContentBlock::ToolResult{"img", only_image, false});
    // The newest output is 160000 bytes, or 40000 tokens, and uses up the protected budget alone.
    // The older three are thus open to pruning, and "old" with its 20000 tokens just meets the
    // minimum saving.
    std::vector<Message> input{calls({"old", "tiny", "img"}), listed, tiny, images, calls({"new"}), results({"new"}, 160000)};

    // The sink must exist before the call, or the event checked below would not be captured.
    base::log::CaptureSink logs;
    auto pruned = prune_tool_outputs(input);
    ASSERT_TRUE(pruned.has_value());
    const auto& block = std::get<ContentBlock::ToolResult>((*pruned)[1].content[0]);
    EXPECT_EQ(block.tool_use_id, "old");
    // Only the content is swapped for the placeholder; the id and the error flag survive, so the
    // result still answers its call.
    EXPECT_EQ(block.is_error, true);
    EXPECT_EQ(std::get<std::string>(block.content), kPrunedOutputPlaceholder);
    EXPECT_EQ((*pruned)[2], tiny);
    EXPECT_EQ((*pruned)[3], images);
    EXPECT_EQ((*pruned)[5], input[5]);

    // The checks inside the loop run only on a matching event, so without this flag a missing
    // event would pass unnoticed.
    bool logged = false;
    for (const auto& e : logs.events()) {
        if (e.message != "Tool output pruning complete") continue;
        logged = true;
        EXPECT_EQ(e.level, base::log::Level::info);
        EXPECT_EQ(e.target, "zelvor_code_core::compaction");
        EXPECT_EQ(std::get<std::uint64_t>(*e.field("pruned_outputs")), 1u);
        EXPECT_EQ(std::get<std::uint64_t>(*e.field("tokens_saved")), 20000u);
    }
    EXPECT_TRUE(logged);
    EXPECT_FALSE(prune_tool_outputs({}).has_value());
}

TEST(CompactMessages, ShortListsAreLeftAlone) {
    auto client = std::make_shared<ScriptedClient>();
    // Thirty messages is the longest list left alone; the next test shows that 31 are compacted.
    // The outcome is a success holding no list, and the model is not asked.
    auto result = run(compact_messages("s", numbered(30), client));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(client->calls().empty());
}

TEST(CompactMessages, SummarisesTheMiddle) {
    auto client = std::make_shared<ScriptedClient>();
    client->answers.push_back(text_answer("the summary"));
    std::vector<Message> input = numbered(31);
    // Both messages lie in the middle, indices 2 to 10, so the pair is summarised as a whole and
    // no cut point has to move.
    input[4] = calls({"c"}, "");  // message 5: an assistant message that only calls a tool
    input[5] = results({"c"});   // message 6 answers it
    auto result = run(compact_messages("", input, client));
    ASSERT_TRUE(result) << result.error().chain();
    ASSERT_TRUE(result->has_value());
    const auto& out = **result;
    // Two messages are kept at the start, one carries the summary and 20 are kept at the end. The
    // nine between, "m3" to "m11", are replaced, so output index 3 matches input index 11.
    ASSERT_EQ(out.size(), 23u);
    EXPECT_EQ(out[0], input[0]);
    EXPECT_EQ(out[1], input[1]);
    EXPECT_EQ(out[2], Message::user(std::string(kSummaryPrefix) + "the summary"));
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(out[3 + i], input[11 + i]);

    auto made = client->calls();
    ASSERT_EQ(made.size(), 1u);
    // The request goes out without a system prompt or tools; all the instructions are in its
    // single user message.
    EXPECT_FALSE(made[0].system.has_value());
    EXPECT_TRUE(made[0].tools.empty());
    ASSERT_EQ(made[0].messages.size(), 1u);
    std::string conversation = "user: m3\n\nassistant: m4\n\nassistant: [tool call read {}]\n\n"
                               "user: [tool result of read]\nrrrrrrrr\n\nuser: m7\n\nassistant: m8\n\n"
                               "user: m9\n\nassistant: m10\n\nuser: m11";
    std::string request = testing::golden("summary_request.txt");
    // 14 is the length of "{conversation}", braces included.
    request.replace(request.find("{conversation}"), 14, conversation);
    EXPECT_EQ(made[0].messages[0], Message::user(request));
}

TEST(CompactMessages, CutPointsKeepCallsWithTheirResults) {
    struct Case {
        const char* name;
        std::size_t n;
        std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (call message, result message), 0-based
        std::size_t head;                                         // messages kept before the summary
        std::size_t tail;                                         // messages kept after it
    };
    // Unmoved cuts keep two messages in front and 20 behind, so with 31 messages the tail starts
    // at index 11. In the chained case the result at 12 needs its call at 9, so the tail starts
    // there; that brings in the result at 10, whose call is at 8, and the tail grows to 23. One
    // pass over the original tail would miss the second step. A call at index 1 answered at 2
    // instead shrinks the head to one message.
    const Case cases[] = {
        {"call ends the head", 31, {{1, 2}}, 1, 20},
        {"result starts the tail", 31, {{10, 11}}, 2, 21},
        {"both cut points", 40, {{1, 2}, {19, 20}}, 1, 21},
        {"parallel calls answered in two messages", 31, {{9, 10}, {9, 11}}, 2, 22},
        {"a late result", 31, {{9, 10}, {9, 12}}, 2, 22},
        {"chained crossings", 31, {{8, 10}, {9, 12}}, 2, 23},
        {"pairs inside the middle stay put", 31, {{3, 4}, {5, 6}}, 2, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Message> input = numbered(c.n);
        std::size_t k = 0;
        for (const auto& [call, result] : c.pairs) {
            std::string id = "id" + std::to_string(k++);
            // The numbered text is replaced the first time an index is used. Later pairs on the
            // same index append to it, which is how one message comes to hold parallel calls.
            if (!std::holds_alternative<ContentBlock::ToolUse>(input[call].content.back())) input[call] = calls({}, "asking");
            input[call].content.push_back(ContentBlock::ToolUse{id, "read", nlohmann::json::object()});
            if (!std::holds_alternative<ContentBlock::ToolResult>(input[result].content.back())) input[result] = results({});
            input[result].content.push_back(ContentBlock::ToolResult{id, "out", false});
        }
        // Checks the setup itself, so that a bad pair in the output can only come from compaction.
        ASSERT_TRUE(well_paired(input));
        auto client = std::make_shared<ScriptedClient>();
        client->answers.push_back(text_answer("sum"));
        auto result = run(compact_messages("s", input, client));
        ASSERT_TRUE(result) << result.error().chain();
        ASSERT_TRUE(result->has_value());
        const auto& out = **result;
        ASSERT_EQ(out.size(), c.head + 1 + c.tail);
        EXPECT_TRUE(well_paired(out));
        for (std::size_t i = 0; i < c.head; ++i) EXPECT_EQ(out[i], input[i]);
        EXPECT_EQ(out[c.head].text(), std::string(kSummaryPrefix) + "sum");
        for (std::size_t i = 0; i < c.tail; ++i) EXPECT_EQ(out[c.head + 1 + i], input[c.n - c.tail + i]);
    }
}

TEST(CompactMessages, NothingLeftToSummarise) {
    std::vector<Message> input = numbered(31);
    // The call at index 1 is answered by the very last message. Keeping them together ends the
    // head after index 0 and pulls the tail back to index 1, so the cuts meet with nothing
    // between. That counts as nothing to do, not as an error, and no request is made.
    input[1] = calls({"long"});
    input[30] = results({"long"});
    auto client = std::make_shared<ScriptedClient>();
    auto result = run(compact_messages("s", input, client));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(client->calls().empty());
}

// What the tools did is most of what a long run knows: the summary request carries each call with its
// arguments and each result's output, cut so that the whole middle fits a bounded request.
TEST(CompactMessages, TheRequestCarriesToolWorkWithinABudget) {
    // With 40 messages the middle runs from index 2 to 19, so the messages placed at 5, 6 and 8
    // below all go into the request.
    std::vector<Message> input = numbered(40);
    Message asking;
    asking.role = "assistant";
    asking.content = {ContentBlock::Text{"Reading both."},
                      ContentBlock::ToolUse{"c1", "read", {{"path", "src/main.c"}}},
                      ContentBlock::ToolUse{"c2", "bash", {{"command", "make test"}}}};
    Message answered;
    answered.role = "user";
    answered.content = {ContentBlock::ToolResult{"c1", "int main() { return 0; }", false},
                        ContentBlock::ToolResult{"c2", std::string("FAIL: parser_test\n") + std::string(3 << 20, 'x'),
                                                 true}};
    input[5] = asking;
    input[6] = answered;
    Message unknown = results({});
    // No call has the id "gone", so no tool name can be looked up; the expected heading names the
    // id instead. The two text parts come out on lines of their own.
    unknown.content.push_back(ContentBlock::ToolResult{"gone", llm::ToolResultContentField::Parts{
                                                                   llm::ToolResultContent::Text{"part one"},
                                                                   llm::ToolResultContent::Text{"part two"}},
                                                       false});
    input[8] = unknown;
    auto client = std::make_shared<ScriptedClient>();
    client->answers.push_back(text_answer("sum"));
    auto result = run(compact_messages("s", input, client));
    ASSERT_TRUE(result) << result.error().chain();
    ASSERT_TRUE(result->has_value());
    auto made = client->calls();
    ASSERT_EQ(made.size(), 1u);
    const std::string request = made[0].messages[0].text();
    const auto contains = [&](std::string_view piece) { return request.find(piece) != std::string::npos; };
    EXPECT_TRUE(contains("assistant: Reading both.\n[tool call read {\"path\":\"src/main.c\"}]\n"
                         "[tool call bash {\"command\":\"make test\"}]\n\n"));
    // Results are headed by the tool's name, found through the id of the earlier call, and a
    // failed one is marked as an error. The start of the long output must survive the cut, since
    // that is where the failure is named.
    EXPECT_TRUE(contains("user: [tool result of read]\nint main() { return 0; }\n[tool result of bash: error]\n"
                         "FAIL: parser_test\nxxx"));
    EXPECT_TRUE(contains("[tool result of call gone]\npart one\npart two"));
    // The 3 MiB output is cut, and says so; the request stays small.
    EXPECT_TRUE(contains(" more bytes]"));
    EXPECT_LT(request.size(), 200u * 1024);
}

TEST(CompactMessages, FailuresAndEmptySummaries) {
    auto client = std::make_shared<ScriptedClient>();
    // The script is shared by both runs below: the first takes the error, the second the empty
    // answer.
    client->answers.push_back(base::Error("HTTP 500"));
    client->answers.push_back(text_answer(""));
    const std::vector<Message> input = numbered(31);
    auto failed = run(compact_messages("s", input, client));
    ASSERT_FALSE(failed);
    // The outer message says what failed, and the client's own error stays reachable through the
    // chain.
    EXPECT_EQ(failed.error().message(), "Failed to generate conversation summary");
    EXPECT_EQ(failed.error().chain(), "Failed to generate conversation summary: HTTP 500");

    auto empty = run(compact_messages("s", input, client));
    ASSERT_TRUE(empty && empty->has_value());
    // An empty answer is not treated as a failure: the middle is still replaced, by a message
    // holding the prefix alone.
    EXPECT_EQ((**empty)[2], Message::user(std::string(kSummaryPrefix)));
    EXPECT_EQ(input, numbered(31));
}

}  // namespace
}  // namespace zelvor::core::context
