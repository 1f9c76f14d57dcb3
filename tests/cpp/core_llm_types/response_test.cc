// What one model call returns: the response helpers, the usage and metadata records embedded in
// session and event records, and the stream channel every client delivers through.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/rt/rt.h"
#include "core/llm/client.h"
#include "core/llm/types.h"

namespace zelvor::core::llm {
namespace {

namespace json = base::json;

// Falls back to the full message when the error holds no ReadError, so an unexpected kind of
// failure shows up in the comparison.
std::string response_error(const base::Error& e) {
    const auto* r = e.find<json::ReadError>();
    return r != nullptr ? r->message : e.message();
}

// Sets only the role and the content; everything else in the response keeps its default value.
LlmResponse response_with(std::vector<ContentBlock> content) {
    LlmResponse r;
    r.message.role = "assistant";
    r.message.content = std::move(content);
    return r;
}

TEST(LlmResponse, ToolCallsFollowContentOrderAndSkipOtherBlocks) {
    LlmResponse only_tools = response_with({
        ContentBlock::ToolUse{"c1", "read", nlohmann::json{{"path", "a"}}},
        ContentBlock::ToolUse{"c2", "bash", nullptr},
    });
    EXPECT_EQ(only_tools.text(), "");
    // The null input of the second call is passed on as null and is not turned into an empty
    // object.
    EXPECT_EQ(only_tools.tool_calls(), (std::vector<ToolCall>{{"c1", "read", nlohmann::json{{"path", "a"}}},
                                                              {"c2", "bash", nullptr}}));

    // The text is split around a tool call and a tool result. Both pieces must be joined, while
    // the result's own x stays out of the text and its block adds no call.
    LlmResponse mixed = response_with({
        ContentBlock::Text{"let me "},
        ContentBlock::ToolUse{"c1", "grep", nlohmann::json::array({1})},
        ContentBlock::ToolResult{"c0", ToolResultContentField::Text("x"), false},
        ContentBlock::Text{"look"},
    });
    EXPECT_EQ(mixed.text(), "let me look");
    EXPECT_EQ(mixed.tool_calls(), (std::vector<ToolCall>{{"c1", "grep", nlohmann::json::array({1})}}));

    EXPECT_TRUE(response_with({ContentBlock::Text{"plain"}}).tool_calls().empty());
}

TEST(TokenUsageJson, AlwaysWritesAllFiveKeys) {
    // The values stand in key order: prompt, completion, total, cache read, cache write. An unset
    // cache count is written as null and a zero as 0, so the two stay distinguishable in a stored
    // record.
    TokenUsage plain{10, 5, 15, std::nullopt, std::nullopt};
    EXPECT_EQ(json::write(plain),
              R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_tokens":null,"cache_write_tokens":null})");
    TokenUsage cached{1, 2, 3, 4, 0};
    EXPECT_EQ(json::write(cached),
              R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_read_tokens":4,"cache_write_tokens":0})");
    EXPECT_EQ(json::write_pretty(plain),
              "{\n  \"prompt_tokens\": 10,\n  \"completion_tokens\": 5,\n  \"total_tokens\": 15,\n"
              "  \"cache_read_tokens\": null,\n  \"cache_write_tokens\": null\n}");
    // The in-memory value is sorted by key.
    EXPECT_EQ(json::dump(nlohmann::json(json::to_value(cached))),
              R"({"cache_read_tokens":4,"cache_write_tokens":0,"completion_tokens":2,"prompt_tokens":1,"total_tokens":3})");
}

// Only the two cache counts may be null or missing; the other three are required. The total is
// taken as given and not checked against the sum, as the row with the huge prompt count and a
// total of 0 shows.
TEST(TokenUsageJson, ReadsCountsStrictly) {
    struct Case {
        const char* input;
        std::optional<TokenUsage> usage;  // nullopt: fails with `error`
        const char* error;
    };
    // The value 18446744073709551615 is the largest a 64-bit unsigned count can hold. It must be
    // read as an integer, since a double would round it up to 2 to the power 64. A negative number
    // counts as an invalid value, but a fraction is an invalid type. When several fields are
    // missing, the first declared one is named.
    const Case cases[] = {
        {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})", TokenUsage{1, 2, 3, {}, {}}, ""},
        {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_read_tokens":null,"other":"x"})",
         TokenUsage{1, 2, 3, {}, {}}, ""},
        {R"({"total_tokens":3,"completion_tokens":2,"prompt_tokens":1,"cache_write_tokens":7})", TokenUsage{1, 2, 3, {}, 7},
         ""},
        {R"({"prompt_tokens":18446744073709551615,"completion_tokens":0,"total_tokens":0})",
         TokenUsage{18446744073709551615ull, 0, 0, {}, {}}, ""},
        {R"({"prompt_tokens":1,"completion_tokens":2})", std::nullopt, "missing field `total_tokens`"},
        {R"({"total_tokens":1})", std::nullopt, "missing field `prompt_tokens`"},
        {R"({"prompt_tokens":1,"total_tokens":1})", std::nullopt, "missing field `completion_tokens`"},
        {R"({"prompt_tokens":null,"completion_tokens":2,"total_tokens":3})", std::nullopt,
         "invalid type: null, expected u64"},
        {R"({"prompt_tokens":-1,"completion_tokens":2,"total_tokens":3})", std::nullopt,
         "invalid value: integer `-1`, expected u64"},
        {R"({"prompt_tokens":1.5,"completion_tokens":2,"total_tokens":3})", std::nullopt,
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_read_tokens":"4"})", std::nullopt,
         "invalid type: string \"4\", expected u64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = json::read<TokenUsage>(c.input);
        // An empty optional marks the rows that must fail; the error text is compared only for
        // those.
        if (c.usage) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.usage);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(response_error(got.error()), c.error);
        }
    }
    // An absent cache count read from null is written back as null, not dropped.
    EXPECT_EQ(json::write(*json::read<TokenUsage>(cases[1].input)),
              R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_read_tokens":null,"cache_write_tokens":null})");
}

// Unlike the usage record, this one leaves unset fields out completely, so a default value is an
// empty object even in pretty form.
TEST(LlmResponseMetaJson, WritesOnlyPresentFieldsInOrder) {
    EXPECT_EQ(json::write(LlmResponseMeta{}), "{}");
    EXPECT_EQ(json::write_pretty(LlmResponseMeta{}), "{}");

    LlmResponseMeta full{"openai", "m1", "http://127.0.0.1/v1", "id-1", "m1-2024", "chat.completion", 12, 340};
    const std::string text =
        R"({"provider":"openai","request_model":"m1","request_url":"http://127.0.0.1/v1","response_id":"id-1",)"
        R"("response_model":"m1-2024","response_object":"chat.completion","first_token_ms":12,"duration_ms":340})";
    EXPECT_EQ(json::write(full), text);
    EXPECT_EQ(*json::read<LlmResponseMeta>(text), full);

    LlmResponseMeta some;
    // Zero is a present value and has to be written. The provider is assigned after the duration
    // but comes first in the text, because the order follows the declaration and not the
    // assignments.
    some.duration_ms = 0;
    some.provider = "anthropic";
    EXPECT_EQ(json::write(some), R"({"provider":"anthropic","duration_ms":0})");
}

TEST(LlmResponseMetaJson, ReadsAnySubset) {
    auto one = json::read<LlmResponseMeta>(R"({"provider":"openai","other":1})");
    ASSERT_TRUE(one) << one.error().message();
    LlmResponseMeta expected;
    expected.provider = "openai";
    EXPECT_EQ(*one, expected);

    auto nulls = json::read<LlmResponseMeta>(R"({"provider":null,"first_token_ms":null,"response_id":"r"})");
    ASSERT_TRUE(nulls) << nulls.error().message();
    // Fields read from null count as unset and vanish on writing, which leaves only response_id.
    EXPECT_EQ(json::write(*nulls), R"({"response_id":"r"})");

    EXPECT_EQ(*json::read<LlmResponseMeta>("{}"), LlmResponseMeta{});
    // Being optional does not make a field lenient: a quoted number is an error, not an absent
    // value.
    auto bad = json::read<LlmResponseMeta>(R"({"duration_ms":"5"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(response_error(bad.error()), "invalid type: string \"5\", expected u64");
}

TEST(StreamChannel, HoldsAHundredEventsAndKeepsTheirOrder) {
    // Nothing is received until the channel is full, so the sends below measure its capacity
    // directly.
    auto [tx, rx] = make_stream_channel();
    for (int i = 0; i < 99; ++i) {
        ASSERT_TRUE(tx.try_send(StreamEvent::TextDelta{std::to_string(i)}));
    }
    // The final event takes a slot like the others: 99 deltas and this one make 100.
    ASSERT_TRUE(tx.try_send(StreamEvent::Done{response_with({ContentBlock::Text{"all"}})}));
    auto full = tx.try_send(StreamEvent::TextDelta{"one too many"});
    ASSERT_FALSE(full);
    // A full channel is reported at once through the error kind, so a sender can tell it apart
    // from other failures.
    EXPECT_EQ(full.error().kind(), base::ErrorKind::would_block);

    // Each delta carries its own index as text, so a lost, repeated or reordered event shows up at
    // the exact position. It also proves that the refused event pushed none of the earlier ones
    // out.
    for (int i = 0; i < 99; ++i) {
        auto ev = rx.try_recv();
        ASSERT_TRUE(ev);
        ASSERT_TRUE(std::holds_alternative<StreamEvent::TextDelta>(*ev));
        EXPECT_EQ(std::get<StreamEvent::TextDelta>(*ev).text, std::to_string(i));
    }
    auto done = rx.try_recv();
    ASSERT_TRUE(done);
    // The last event carries the whole response, so its text can be read without joining the
    // deltas.
    EXPECT_EQ(std::get<StreamEvent::Done>(*done).response.text(), "all");
}

}  // namespace
}  // namespace zelvor::core::llm
