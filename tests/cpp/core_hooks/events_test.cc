/*
 * Fixes the exact texts that hook events turn into. One group compares whole JSON strings, where
 * the envelope holds the event type and a payload whose members follow a set order; the others
 * check kinds, session ids, names, quoted debug-like forms and sorted JSON values. Comparing
 * strings and not parsed JSON is deliberate in effect: a changed member order, or a null in place
 * of a missing member, fails the test. The last test checks that copied events don't share their
 * arguments.
 */
#include "core/hooks/events.h"

#include <gtest/gtest.h>

namespace zelvor::core::hooks {
namespace {

TEST(HookEventJson, EnvelopeAndMemberOrder) {
    PostToolUseEvent post;
    post.session_id = "s";
    post.tool = "bash";
    // "command" is given before "a" but comes out after it, because nlohmann::json keeps object
    // keys sorted. The payload's own members aren't sorted: "session_id" comes before "args".
    post.args = {{"command", "ls"}, {"a", 1}};
    // The unset exit code is written as null, unlike other optionals that are left out, and the
    // newline and quotes in the output must be escaped.
    post.result = {true, "out\n\"q\"", std::nullopt, 12};
    EXPECT_EQ(HookEvent(post).to_json_text(),
              R"({"event_type":"post_tool_use","payload":{"session_id":"s","tool":"bash","args":{"a":1,"command":"ls"},)"
              R"("result":{"success":true,"output":"out\n\"q\"","exit_code":null,"duration_ms":12}}})");
}

// The text is a view, which is fine for the string literals used here because they live for the
// whole program.
struct JsonCase {
    HookEvent event;
    std::string_view text;
};

TEST(HookEventJson, OptionalMembersAndEnumerations) {
    // An empty list of hints is still a list and is written as [], while a row below with nullopt
    // has no "hints" member at all.
    PreReasoningEvent with_hints{"s", {ReasoningType::Kind::other, "mine"}, "p", std::vector<std::string>{}};
    // A constraint holding JSON null differs from no constraint: the first prints
    // "constraints":null, the second prints nothing. The two strategies show both forms of such a
    // value, a plain string for "none" and an object {"custom":"c"} when it carries text.
    PrePlanningEvent null_constraints{"s", "t", {{PlanningStrategy::Kind::none, ""}, {PlanningStrategy::Kind::custom, "c"}},
                                      nlohmann::json(nullptr)};
    // Unset optionals follow two conventions, depending on the member. "error", "hints" and
    // "detected_hints"-like extras vanish, while "system_prompt", "version" and "query" stay as
    // null. Negative counts and times, such as -1 prompt tokens, pass through unchanged.
    const JsonCase cases[] = {
        {PostContextPerceptionEvent{"s", "i", "file", true, 1, 2, std::nullopt},
         R"({"event_type":"post_context_perception","payload":{"session_id":"s","intent":"i","target_type":"file","success":true,"facts_retrieved":1,"files_retrieved":2}})"},
        {PostMemoryRecallEvent{"s", "q", "t", 0, false, "bad"},
         R"({"event_type":"post_memory_recall","payload":{"session_id":"s","query":"q","memory_type":"t","facts_retrieved":0,"success":false,"error":"bad"}})"},
        {PreReasoningEvent{"s", {}, "p", std::nullopt},
         R"({"event_type":"pre_reasoning","payload":{"session_id":"s","reasoning_type":"chain_of_thought","problem_statement":"p"}})"},
        {with_hints,
         R"({"event_type":"pre_reasoning","payload":{"session_id":"s","reasoning_type":{"other":"mine"},"problem_statement":"p","hints":[]}})"},
        {PostReasoningEvent{"s", {ReasoningType::Kind::re_act, ""}, "c", 3, true, std::nullopt},
         R"({"event_type":"post_reasoning","payload":{"session_id":"s","reasoning_type":"re_act","conclusion":"c","steps_count":3,"success":true}})"},
        {PrePlanningEvent{"s", "t", {}, std::nullopt},
         R"({"event_type":"pre_planning","payload":{"session_id":"s","task_description":"t","available_strategies":[]}})"},
        {null_constraints,
         R"({"event_type":"pre_planning","payload":{"session_id":"s","task_description":"t","available_strategies":["none",{"custom":"c"}],"constraints":null}})"},
        {OnRateLimitEvent{"s", {RateLimitType::Kind::custom, "x"}, 5, "u"},
         R"({"event_type":"on_rate_limit","payload":{"session_id":"s","limit_type":{"custom":"x"},"retry_after_ms":5,"current_usage":"u"}})"},
        {OnConfirmationEvent{"s", {ConfirmationType::Kind::cost_confirm, ""}, "m", std::nullopt},
         R"({"event_type":"on_confirmation","payload":{"session_id":"s","confirmation_type":"cost_confirm","message":"m"}})"},
        {IntentDetectionEvent{"s", "p", "/w", std::nullopt},
         R"({"event_type":"intent_detection","payload":{"session_id":"s","prompt":"p","workspace":"/w"}})"},
        {GenerateStartEvent{"s", "p", std::nullopt, "openai", "m", {"read"}},
         R"({"event_type":"generate_start","payload":{"session_id":"s","prompt":"p","system_prompt":null,"model_provider":"openai","model_name":"m","available_tools":["read"]}})"},
        {GenerateEndEvent{"s", "p", "r", {}, {-1, 2, 1}, 9},
         R"({"event_type":"generate_end","payload":{"session_id":"s","prompt":"p","response_text":"r","tool_calls":[],"usage":{"prompt_tokens":-1,"completion_tokens":2,"total_tokens":1},"duration_ms":9}})"},
        {SkillLoadEvent{"git", {}, std::nullopt, std::nullopt, -3},
         R"({"event_type":"skill_load","payload":{"skill_name":"git","tool_names":[],"version":null,"description":null,"loaded_at":-3}})"},
        {PreContextPerceptionEvent{"s", "i", "t", "n", "d", std::nullopt, "/w", "low"},
         R"({"event_type":"pre_context_perception","payload":{"session_id":"s","intent":"i","target_type":"t","target_name":"n","domain":"d","query":null,"working_directory":"/w","urgency":"low"}})"},
        {OnErrorEvent{"s", ErrorType::llm_failure, "m", {{"turn", 2}, {"attempt", 1}}},
         R"({"event_type":"on_error","payload":{"session_id":"s","error_type":"llm_failure","error_message":"m","context":{"attempt":1,"turn":2}}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.to_json_text(), c.text);
    }
}

TEST(HookEvent, KindAndSessionId) {
    HookEvent load = SkillLoadEvent{"git", {}, std::nullopt, std::nullopt, 0};
    EXPECT_EQ(load.event_type(), HookEventType::skill_load);
    // Skill events carry no session, so the common accessor answers with an empty string and
    // callers need no special case.
    EXPECT_EQ(load.session_id(), "");
    HookEvent unload = SkillUnloadEvent{"git", {}, 1};
    EXPECT_EQ(unload.session_id(), "");
    HookEvent perception = PreContextPerceptionEvent{"sid", "i", "t", "n", "d", std::nullopt, "/w", "low"};
    EXPECT_EQ(perception.session_id(), "sid");
    EXPECT_EQ(perception.event_type(), HookEventType::pre_context_perception);
    EXPECT_EQ(HookEvent(IntentDetectionEvent{}).event_type(), HookEventType::intent_detection);
    EXPECT_EQ(json_name(HookEventType::intent_detection), "intent_detection");
    EXPECT_EQ(text_form(HookEventType::pre_context_perception), "PreContextPerception");
    EXPECT_EQ(hook_event_type_from_name("post_response"), HookEventType::post_response);
    // The lookup knows just the snake_case JSON names. The CamelCase spelling belongs to text_form
    // and isn't accepted as input.
    EXPECT_FALSE(hook_event_type_from_name("PostResponse"));
}

TEST(HookEvent, TextForms) {
    EXPECT_EQ(text_form(ErrorType::permission_denied), "PermissionDenied");
    EXPECT_EQ(text_form(RateLimitType{RateLimitType::Kind::api_request_limit, ""}), "ApiRequestLimit");
    EXPECT_EQ(text_form(RateLimitType{RateLimitType::Kind::custom, std::string("a\"b\\c\td\n\r\0e\x01 é", 15)}),
              "Custom(\"a\\\"b\\\\c\\td\\n\\r\\0e\\u{1} é\")");
    EXPECT_EQ(text_form(ReasoningType{ReasoningType::Kind::other, "x"}), "Other(\"x\")");
    // The zero-width space is valid text but invisible, so it is escaped by its code point and can
    // be seen in the output.
    EXPECT_EQ(text_form(ConfirmationType{ConfirmationType::Kind::custom, "\u200b"}), "Custom(\"\\u{200b}\")");
}

TEST(HookEvent, ValueFormsAreSorted) {
    // to_value builds a JSON object with sorted keys, so completion_tokens comes first here,
    // whereas to_json_text writes prompt_tokens first. The two outputs can't be compared as
    // strings.
    EXPECT_EQ(to_value(TokenUsageInfo{1, 2, 3}).dump(), R"({"completion_tokens":2,"prompt_tokens":1,"total_tokens":3})");
    EXPECT_EQ(to_value(ToolCallInfo{"read", {{"p", 1}}}).dump(), R"({"args":{"p":1},"name":"read"})");
    EXPECT_EQ(to_value(PlanningStrategy{PlanningStrategy::Kind::custom, "c"}).dump(), R"({"custom":"c"})");
    EXPECT_EQ(to_value(PlanningStrategy{}).dump(), R"("none")");
}

TEST(HookEvent, CopiesAreDeep) {
    PreToolUseEvent pre{"s", "read", {{"file_path", "a"}}, "/w", {"ls"}};
    HookEvent a = pre;
    HookEvent b = a;
    // The change goes into nested JSON through the second copy. If copies shared that tree, the
    // first event would now read "b" as well.
    std::get<PreToolUseEvent>(b).args["file_path"] = "b";
    EXPECT_EQ(std::get<PreToolUseEvent>(a).args["file_path"], "a");
}

}  // namespace
}  // namespace zelvor::core::hooks
