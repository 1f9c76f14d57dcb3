// How the harness's JSON becomes records: member rules, shapes and the exact error texts.
#include <gtest/gtest.h>

#include "ahp/decisions.h"
#include "ahp/records.h"

namespace zelvor::ahp {
namespace {

// One row of a table test: a JSON text and the outcome expected from reading it. The handshake,
// context and response-text suites share this type, so a change of layout touches all three
// tables.
struct Case {
    // Becomes the last part of the test's name through the lambda at the end of each table. It
    // must therefore be unique within its table and use only letters, digits and underscores, or
    // googletest rejects it.
    const char* name;
    const char* json;
    // The whole message is compared, so a changed word, backtick or column number fails the row.
    const char* error;  // nullptr: reads
};

// Folds a read into one comparable string: empty on success, the error message otherwise. The text
// is first parsed into a JSON tree, so it must be well-formed; malformed text would throw from the
// parse before the record reader ran. Since the tree holds no source positions, the messages
// expected here carry no line or column, unlike those from read_response.
template <class T>
std::string outcome_of_value(const char* text) {
    auto value = nlohmann::json::parse(text);
    base::Result<T> read = json::from_value<T>(value);
    return read ? std::string() : read.error().message();
}

// googletest finds this overload by argument-dependent lookup and prints the row's short name in
// place of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// An empty fixture whose purpose is to tie one table to one record type. Table rows run under the
// prefix Table/HandshakeResponseRules, so the plain tests named HandshakeResponseRules form a
// separate suite.
class HandshakeResponseRules : public ::testing::TestWithParam<Case> {};

TEST_P(HandshakeResponseRules, ReadsOrFailsWithItsText) {
    const Case& c = GetParam();
    // A null error is turned into an empty string first, because comparing a std::string with a
    // null pointer is undefined. The JSON is streamed so that a failing row shows its input.
    EXPECT_EQ(outcome_of_value<HandshakeResponse>(c.json), c.error ? c.error : "") << c.json;
}

// A record reads either as an object or as an array of its members in order. Objects may leave out
// optional members and carry unknown ones, such as retries, but arrays need every slot filled: two
// elements fail where four, two of them null, succeed. Integers are checked by kind and by range:
// 5000.0 is refused for u64 although it is whole, and 4294967296 is one more than a u32 holds. For
// an empty object the first missing member, protocol_version, is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeResponseRules,
    ::testing::Values(
        Case{"minimal", R"({"protocol_version":"2.4","harness_info":{"name":"h","version":"1","capabilities":[]}})", nullptr},
        Case{"no_capabilities", R"({"protocol_version":"2.4","harness_info":{"name":"h","version":"1"}})",
             "missing field `capabilities`"},
        Case{"null_capabilities", R"({"protocol_version":"2.4","harness_info":{"name":"h","version":"1","capabilities":null}})",
             "invalid type: null, expected a sequence"},
        Case{"nothing", R"({})", "missing field `protocol_version`"},
        Case{"unknown_config_member",
             R"({"protocol_version":"2","harness_info":["h","1",[]],"config":{"timeout_ms":5000,"retries":3}})", nullptr},
        Case{"negative_batch", R"({"protocol_version":"2","harness_info":["h","1",[]],"config":{"batch_size":-1}})",
             "invalid value: integer `-1`, expected usize"},
        Case{"depth_too_big", R"({"protocol_version":"2","harness_info":["h","1",[]],"config":{"max_depth":4294967296}})",
             "invalid value: integer `4294967296`, expected u32"},
        Case{"fraction_timeout", R"({"protocol_version":"2","harness_info":["h","1",[]],"config":{"timeout_ms":1.5}})",
             "invalid type: floating point `1.5`, expected u64"},
        Case{"float_timeout", R"({"protocol_version":"2","harness_info":["h","1",[]],"config":{"timeout_ms":5000.0}})",
             "invalid type: floating point `5000.0`, expected u64"},
        Case{"string_timeout", R"({"protocol_version":"2","harness_info":["h","1",[]],"config":{"timeout_ms":"5"}})",
             "invalid type: string \"5\", expected u64"},
        Case{"array_form", R"(["2.4",["h","1",[]],null,null])", nullptr},
        Case{"array_too_short", R"(["2.4",["h","1",[]]])", "invalid length 2, expected struct HandshakeResponse with 4 elements"},
        Case{"array_too_long", R"(["2.4",["h","1",[]],null,null,1])", "invalid length 5, expected fewer elements in array"},
        Case{"not_a_record", R"(7)", "invalid type: integer `7`, expected struct HandshakeResponse"},
        Case{"info_not_a_record", R"({"protocol_version":"2","harness_info":"x"})",
             "invalid type: string \"x\", expected struct HarnessInfo"}),
    [](const auto& info) { return std::string(info.param.name); });

// The table shows only that a text reads; this test checks that the values land in the right
// members.
TEST(HandshakeResponseRules, KeepsWhatItReads) {
    auto value = nlohmann::json::parse(
        R"({"protocol_version":"9","harness_info":{"name":"h","version":"1","capabilities":["a"]},
            "session_token":"tok","config":{"timeout_ms":5000,"retries":2}})");
    base::Result<HandshakeResponse> read = json::from_value<HandshakeResponse>(value);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->session_token, "tok");
    // Stops the test here if config is absent, since the lines below dereference it.
    ASSERT_TRUE(read->config);
    EXPECT_EQ(read->config->timeout_ms, 5000u);
    // Members left out of config stay unset instead of taking a default value, so a caller can
    // tell that the harness gave none.
    EXPECT_FALSE(read->config->batch_size);
    EXPECT_FALSE(read->config->max_depth);
    EXPECT_EQ(read->harness_info.capabilities, std::vector<std::string>{"a"});
}

// Separate from the handshake fixture so that each table instantiates only its own record type.
class InjectedContextRules : public ::testing::TestWithParam<Case> {};

TEST_P(InjectedContextRules, ReadsOrFailsWithItsText) {
    const Case& c = GetParam();
    EXPECT_EQ(outcome_of_value<InjectedContext>(c.json), c.error ? c.error : "") << c.json;
}

// The required list facts refuses null, while the optional key_files accepts it. An integer 1 is
// good enough for a floating-point confidence, but the string "0.5" is not converted. Errors from
// nested records surface unchanged, without a path: a fact lacking its confidence reports just
// that field. The array form needs all five slots, with null for the absent ones.
INSTANTIATE_TEST_SUITE_P(
    Table, InjectedContextRules,
    ::testing::Values(
        Case{"empty_object", R"({})", "missing field `facts`"},
        Case{"only_facts", R"({"facts":[]})", nullptr},
        Case{"null_facts", R"({"facts":null})", "invalid type: null, expected a sequence"},
        Case{"fact_without_confidence", R"({"facts":[{"content":"c","source":"s"}]})", "missing field `confidence`"},
        Case{"integer_confidence", R"({"facts":[{"content":"c","source":"s","confidence":1}]})", nullptr},
        Case{"string_score", R"({"facts":[],"file_contents":[{"path":"p","snippet":"s","relevance_score":"0.5"}]})",
             "invalid type: string \"0.5\", expected f32"},
        Case{"summary_null_key_files",
             R"({"facts":[],"project_summary":{"project_name":"p","key_files":null,"structure_description":"d"}})", nullptr},
        Case{"summary_without_description", R"({"facts":[],"project_summary":{"project_name":"p"}})",
             "missing field `structure_description`"},
        Case{"array_form", R"([[["c","s",0.5]],null,null,["k"],null])", nullptr},
        Case{"array_short", R"([[]])", "invalid length 1, expected struct InjectedContext with 5 elements"},
        Case{"text", R"("facts")", "invalid type: string \"facts\", expected struct InjectedContext"}),
    [](const auto& info) { return std::string(info.param.name); });

// Guards the difference between a list that was not given and one given as empty; merging the two
// would lose what the harness said.
TEST(InjectedContextRules, NoneAndEmptyListsDiffer) {
    auto with_null = json::from_value<InjectedContext>(nlohmann::json::parse(
        R"({"facts":[{"content":"c","source":"s","confidence":1}],
            "project_summary":{"project_name":"p","key_files":null,"structure_description":"d"}})"));
    ASSERT_TRUE(with_null);
    // The integer 1 in the text arrives as the float 1.0.
    EXPECT_FLOAT_EQ(with_null->facts[0].confidence, 1.0f);
    EXPECT_FALSE(with_null->project_summary->key_files);
    auto with_empty = json::from_value<InjectedContext>(nlohmann::json::parse(
        R"({"facts":[],"project_summary":{"project_name":"p","key_files":[],"structure_description":"d"}})"));
    ASSERT_TRUE(with_empty);
    // The optional must hold a list before its emptiness can be asked for; with null in the text,
    // as above, it holds none.
    ASSERT_TRUE(with_empty->project_summary->key_files);
    EXPECT_TRUE(with_empty->project_summary->key_files->empty());
    EXPECT_FALSE(with_empty->file_contents);
    EXPECT_FALSE(with_empty->knowledge);
}

// A reply read from one received text: errors carry the position.
class ResponseTextRules : public ::testing::TestWithParam<Case> {};

// Goes through read_response instead of a parsed tree, so malformed text, repeated keys and
// positions can be tested as well.
TEST_P(ResponseTextRules, ReadsOrFailsWithItsText) {
    const Case& c = GetParam();
    base::Result<AhpResponse> read = read_response(c.json);
    EXPECT_EQ(read ? std::string() : read.error().message(), c.error ? c.error : "") << c.json;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResponseTextRules,
    ::testing::Values(
        Case{"null_result", R"({"jsonrpc":"2.0","id":"a","result":null})", nullptr},
        Case{"line_end_included", "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":1}\r\n", nullptr},
        Case{"numeric_id", R"({"jsonrpc":"2.0","id":7,"result":null})",
             "invalid type: integer `7`, expected a string at line 1 column 23"},
        Case{"id_twice", R"({"jsonrpc":"2.0","id":"a","id":"b"})", "duplicate field `id` at line 1 column 30"},
        Case{"trailing_text", R"({"jsonrpc":"2.0","id":"a"} x)", "trailing characters at line 1 column 28"},
        Case{"empty", "", "EOF while parsing a value at line 1 column 0"},
        Case{"blank", "  \n", "EOF while parsing a value at line 2 column 0"},
        Case{"no_jsonrpc", R"({"id":"a"})", "missing field `jsonrpc` at line 1 column 10"},
        Case{"neither_member", R"({})", "missing field `jsonrpc` at line 1 column 2"},
        Case{"scalar", R"("x")", "invalid type: string \"x\", expected struct AhpResponse at line 1 column 3"},
        Case{"error_without_code", R"({"jsonrpc":"2.0","id":"a","error":{"message":"m"}})",
             "missing field `code` at line 1 column 49"},
        Case{"error_code_too_big", R"({"jsonrpc":"2.0","id":"a","error":{"code":2147483648,"message":"m"}})",
             "invalid value: integer `2147483648`, expected i32 at line 1 column 52"},
        Case{"error_array_form", R"({"jsonrpc":"2.0","id":"a","error":[-1,"m",null]})", nullptr},
        Case{"array_form", R"(["2.0","a",null,null])", nullptr},
        Case{"array_short", R"(["2.0","a"])", "invalid length 2, expected struct AhpResponse with 4 elements at line 1 column 10"},
        Case{"array_long", R"(["2.0","a",null,null,1])", "trailing characters at line 1 column 22"},
        Case{"array_trailing_comma", R"(["2.0","a",null,null,])", "trailing comma at line 1 column 22"},
        Case{"array_unclosed", R"(["2.0","a",null,null)", "EOF while parsing a list at line 1 column 20"},
        Case{"unknown_member_ignored", R"({"jsonrpc":"2.0","id":"a","extra":{"deep":[1,2]}})", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The enclosing object counts as a level too. With 126 arrays inside it the depth is 127 and the
// text reads; with 127 arrays the depth reaches 128 and is refused. Without such a limit, nested
// input could exhaust the stack of a recursive parser.
TEST(ResponseTextRules, NestingStopsAt128Levels) {
    std::string deep_ok = R"({"jsonrpc":"2.0","id":"a","result":)" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_TRUE(read_response(deep_ok));
    std::string too_deep = R"({"jsonrpc":"2.0","id":"a","result":)" + std::string(127, '[') + std::string(127, ']') + "}";
    base::Result<AhpResponse> read = read_response(too_deep);
    ASSERT_FALSE(read);
    // Only the start of the message is compared, leaving the exact column open.
    EXPECT_TRUE(read.error().message().starts_with("recursion limit exceeded at line 1 column")) << read.error().message();
}

// An explicit null counts the same as a missing member, for result and error alike. A reply may
// thus hold neither, and callers must not take the absence of an error to mean that a result is
// present.
TEST(ResponseTextRules, NullResultIsAbsent) {
    base::Result<AhpResponse> read = read_response(R"({"jsonrpc":"2.0","id":"a","result":null,"error":null})");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->result);
    EXPECT_FALSE(read->error);
}

// The enumerations inside decisions.
struct EnumCase {
    const char* name;
    const char* json;
    // Null means the text must read, as in Case.
    const char* error;
};
void PrintTo(const EnumCase& c, std::ostream* os) { *os << c.name; }

// Covers an enumeration in which one variant, custom, carries a string while the others carry
// nothing.
class PlanningStrategyRules : public ::testing::TestWithParam<EnumCase> {};
TEST_P(PlanningStrategyRules, ReadsOrFails) {
    const EnumCase& c = GetParam();
    EXPECT_EQ(outcome_of_value<PlanningStrategy>(c.json), c.error ? c.error : "") << c.json;
}
// A variant is written as a bare string or as an object with a single key. A variant without
// content accepts null or an empty object as its value but not 1, and custom cannot be bare
// because its string would be missing. Two keys are refused even though each would be valid alone.
// The unknown-variant text lists the names in a fixed order, so adding or reordering variants
// changes it.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanningStrategyRules,
    ::testing::Values(EnumCase{"bare", R"("tree_of_thoughts")", nullptr},
                      EnumCase{"custom", R"({"custom":"mine"})", nullptr},
                      EnumCase{"bare_custom", R"("custom")", "invalid type: unit variant, expected newtype variant"},
                      EnumCase{"custom_number", R"({"custom":3})", "invalid type: integer `3`, expected a string"},
                      EnumCase{"none_null", R"({"none":null})", nullptr},
                      EnumCase{"none_empty", R"({"none":{}})", nullptr},
                      EnumCase{"none_one", R"({"none":1})", "invalid type: integer `1`, expected unit variant"},
                      EnumCase{"unknown", R"("greedy")",
                               "unknown variant `greedy`, expected one of `none`, `step_by_step`, `tree_of_thoughts`, "
                               "`graph_planning`, `custom`"},
                      EnumCase{"two_keys", R"({"none":null,"custom":"x"})",
                               "invalid value: map, expected map with a single key"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers an enumeration whose listed names are matched exactly, including case.
class PerceptionIntentRules : public ::testing::TestWithParam<EnumCase> {};
TEST_P(PerceptionIntentRules, ReadsOrFails) {
    const EnumCase& c = GetParam();
    EXPECT_EQ(outcome_of_value<PerceptionIntent>(c.json), c.error ? c.error : "") << c.json;
}
// An empty object fails with the same text as one with two keys, since both break the single-key
// rule. Numbers and arrays are turned away earlier, by their type.
INSTANTIATE_TEST_SUITE_P(
    Table, PerceptionIntentRules,
    ::testing::Values(EnumCase{"locate", R"("locate")", nullptr},
                      EnumCase{"capital", R"("Locate")",
                               "unknown variant `Locate`, expected one of `recognize`, `understand`, `locate`, "
                               "`retrieve`, `explore`, `reason`, `validate`, `compare`, `track`"},
                      EnumCase{"empty_object", R"({})", "invalid value: map, expected map with a single key"},
                      EnumCase{"number", R"(3)", "invalid type: integer `3`, expected string or map"},
                      EnumCase{"array", R"(["locate"])", "invalid type: sequence, expected string or map"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers an enumeration whose variants each hold a record, so a bare name is not enough.
class PerceptionTargetRules : public ::testing::TestWithParam<EnumCase> {};
TEST_P(PerceptionTargetRules, ReadsOrFails) {
    const EnumCase& c = GetParam();
    EXPECT_EQ(outcome_of_value<PerceptionTarget>(c.json), c.error ? c.error : "") << c.json;
}
// The content of a variant follows the record rules: it may be an object or an array, and optional
// members may be null or left out, as with location_type. In missing_member the outer pattern is
// the variant and the missing one is the member of the same name inside it.
INSTANTIATE_TEST_SUITE_P(
    Table, PerceptionTargetRules,
    ::testing::Values(EnumCase{"location", R"({"location":{"path":"src","location_type":"dir"}})", nullptr},
                      EnumCase{"location_array", R"({"location":["src",null]})", nullptr},
                      EnumCase{"state", R"({"state":{"target":"build"}})", nullptr},
                      EnumCase{"bare", R"("entity")", "invalid type: unit variant, expected struct variant"},
                      EnumCase{"missing_member", R"({"pattern":{}})", "missing field `pattern`"},
                      EnumCase{"wrong_content", R"({"rule":"x"})",
                               "invalid type: string \"x\", expected struct variant PerceptionTarget::Rule"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecisionRules, ReadsEveryKindAndRefusesTheRest) {
    auto allow = read_decision(nlohmann::json::parse(R"({"decision":"allow"})"));
    ASSERT_TRUE(allow);
    // Checked before std::get, which throws if the variant holds another alternative.
    ASSERT_TRUE(std::holds_alternative<AllowDecision>(*allow));
    EXPECT_FALSE(std::get<AllowDecision>(*allow).modified_payload);
    EXPECT_FALSE(std::get<AllowDecision>(*allow).metadata);
    // The reason comes before the target here, while the text written back at the end has its keys
    // in sorted order; decision leads there because it sorts first.
    auto escalate = read_decision(nlohmann::json::parse(R"({"decision":"escalate","reason":"r","escalation_target":"ops"})"));
    ASSERT_TRUE(escalate);
    EXPECT_EQ(std::get<EscalateDecision>(*escalate).escalation_target, "ops");
    // These three refusals, a block with no other member, an unlisted tag and a plain number,
    // check only that the read fails, not the message.
    EXPECT_FALSE(read_decision(nlohmann::json::parse(R"({"decision":"block"})")));
    EXPECT_FALSE(read_decision(nlohmann::json::parse(R"({"decision":"maybe"})")));
    EXPECT_FALSE(read_decision(nlohmann::json::parse(R"(5)")));
    // Written back as it was read, tag first.
    EXPECT_EQ(write_decision(*escalate).dump(), R"({"decision":"escalate","escalation_target":"ops","reason":"r"})");
}

// Follows enumerations nested inside a decision, here with the intent in its object form,
// {"locate":null}, which gives the same value as the bare name.
TEST(DecisionRules, ContextPerceptionRefineKeepsItsEnumerations) {
    auto read = json::from_value<ContextPerceptionDecision>(nlohmann::json::parse(
        R"({"decision":"refine","refined_intent":{"locate":null},"refined_target":{"entity":{"name":"x"}},"scope_hints":["src"]})"));
    ASSERT_TRUE(read) << read.error().message();
    // A reference into read, so it is valid only while read lives and keeps this alternative.
    const auto& refine = std::get<PerceptionRefine>(*read);
    EXPECT_EQ(refine.refined_intent, PerceptionIntent::locate);
    ASSERT_TRUE(refine.refined_target);
    EXPECT_EQ(std::get<EntityTarget>(*refine.refined_target).name, "x");
    auto none = json::from_value<ContextPerceptionDecision>(
        nlohmann::json::parse(R"({"decision":"refine","refined_intent":null,"scope_hints":[]})"));
    ASSERT_TRUE(none);
    // The intent was null and the target was left out; both end up as unset.
    EXPECT_FALSE(std::get<PerceptionRefine>(*none).refined_intent);
    EXPECT_FALSE(std::get<PerceptionRefine>(*none).refined_target);
}

// Keys come out sorted, but array elements keep the order given: "b" stays before "a". Empty
// strings are written as they are, not dropped, so every member is present in the text.
TEST(HandshakeRequestWriter, WritesEveryMemberWithSortedKeys) {
    // Initialised by position, so reordering the members of either struct would silently move
    // values between fields of the same type.
    HandshakeRequest request{"2.4", AgentInfo{"zelvor-ahp", "2.4.0", {"b", "a"}}, "", ""};
    EXPECT_EQ(write_handshake_request(request).dump(),
              R"({"agent_id":"","agent_info":{"capabilities":["b","a"],"framework":"zelvor-ahp","version":"2.4.0"},)"
              R"("protocol_version":"2.4","session_id":""})");
    std::vector<std::string> names = handshake_capabilities();
    // Must hold before the fixed index below is used. The count and the three spot checks pin the
    // length and order of the list, so a new capability means updating them.
    ASSERT_EQ(names.size(), 23u);
    EXPECT_EQ(names.front(), "pre_action");
    EXPECT_EQ(names[17], "batch");
    EXPECT_EQ(names.back(), "verification");
}

// Pins exactly which kinds count as requests, so a kind added to or dropped from the mask by
// accident shows up.
TEST(EventKinds, RequestKindsFollowTheMask) {
    std::vector<EventType> requests;
    // Walks the enumerators by number and relies on verification being the last one, with no gaps
    // before it. A kind added after it would not be visited until this bound is moved.
    for (int i = 0; i <= static_cast<int>(EventType::verification); ++i) {
        if (is_request_kind(static_cast<EventType>(i))) requests.push_back(static_cast<EventType>(i));
    }
    // Kinds are collected in ascending numeric order, so the expected list must follow the
    // declaration order of the enumeration. The outer parentheses keep the macro from splitting
    // the list at its commas.
    EXPECT_EQ(requests, (std::vector<EventType>{EventType::handshake, EventType::pre_action, EventType::pre_prompt,
                                                EventType::query, EventType::idle, EventType::context_perception,
                                                EventType::memory_recall, EventType::planning, EventType::reasoning,
                                                EventType::rate_limit, EventType::confirmation,
                                                EventType::intent_detection}));
}

}  // namespace
}  // namespace zelvor::ahp
