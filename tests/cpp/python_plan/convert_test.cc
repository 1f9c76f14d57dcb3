// The conversions of the Python option records into core values.
#include <gtest/gtest.h>

#include "python/plan/convert.h"

namespace zelvor::python::plan {
namespace {

using core::context::PlanningMode;
using core::permissions::PermissionDecision;
using core::queue::SessionLane;

// Turns option text and plain records into the core's typed values, and checks either the value or
// the exact refusal text. A converter that can refuse returns a result to be tested before use: it
// holds the core value, or an error for the first fault found. Planning modes, decisions, timeout
// actions and worker kinds are trimmed and case-folded, whereas upper and lower case count in
// lanes, handler modes and confirmation_inheritance. The tests share no state.
TEST(PlanningModeTest, SynonymsAreTrimmedAndCaseFolded) {
    const std::pair<const char*, PlanningMode> cases[] = {
        {"auto", PlanningMode::auto_},        {" ENABLED ", PlanningMode::enabled}, {"On", PlanningMode::enabled},
        {"FORCED", PlanningMode::enabled},    {"enable", PlanningMode::enabled},   {"true", PlanningMode::enabled},
        {"off", PlanningMode::disabled},      {"False", PlanningMode::disabled},   {"disable", PlanningMode::disabled},
    };
    for (const auto& [text, mode] : cases) {
        auto parsed = parse_planning_mode(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, mode) << text;
    }
}

// A refused mode is quoted as it came, ' yes ' with its spaces, unlike the decisions below, which
// are quoted after trimming and folding. The word yes is no synonym, though on and true are.
TEST(PlanningModeTest, RefusalQuotesTheTextAsGiven) {
    for (const char* text : {"", " yes ", "sometimes"}) {
        auto parsed = parse_planning_mode(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(),
                  std::string("Invalid planning_mode '") + text + "'. Expected 'auto', 'enabled', or 'disabled'");
    }
}

TEST(PermissionPolicyConvertTest, DefaultDecisionIsNormalisedAndRulesKeepTheirLists) {
    PermissionPolicyRec rec;
    rec.allow = {"read", "bash(git status:*)"};
    rec.deny = {"bash(rm:*)"};
    rec.default_decision = " Deny ";
    auto policy = permission_policy_to_core(rec);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->default_decision, PermissionDecision::deny);
    ASSERT_EQ(policy->allow.size(), 2u);
    ASSERT_EQ(policy->deny.size(), 1u);
    EXPECT_TRUE(policy->ask.empty());
    EXPECT_EQ(policy->check("bash", {{"command", "rm -rf /"}}), PermissionDecision::deny);
    EXPECT_EQ(policy->check("read", {{"file_path", "a.txt"}}), PermissionDecision::allow);
    // No rule names write, so the answer comes from default_decision, which ' Deny ' has set to
    // deny.
    EXPECT_EQ(policy->check("write", {{"file_path", "a.txt"}}), PermissionDecision::deny);
}

// An unknown decision fails the whole policy instead of falling back to a default. The message
// shows the normalised text: ' MAYBE ' is quoted as maybe.
TEST(PermissionPolicyConvertTest, UnknownOrEmptyDecisionIsRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"never", "default_decision must be 'allow', 'deny', or 'ask', got \"never\""},
        {"", "default_decision must be 'allow', 'deny', or 'ask', got \"\""},
        {" MAYBE ", "default_decision must be 'allow', 'deny', or 'ask', got \"maybe\""},
    };
    for (const auto& [text, message] : cases) {
        PermissionPolicyRec rec;
        rec.default_decision = text;
        auto policy = permission_policy_to_core(rec);
        ASSERT_FALSE(policy) << text;
        EXPECT_EQ(policy.error().message(), message);
    }
}

// A typo'd rule in any list refuses the policy, naming the rule: as a silent no-match it would
// leave a deny rule open.
TEST(PermissionPolicyConvertTest, UnreadableRuleIsRefused) {
    // Pointers to members let one body put the same broken rule in each of the three lists in
    // turn. A sound rule stands before it, so checking the first rule alone would not be enough.
    for (auto list : {&PermissionPolicyRec::deny, &PermissionPolicyRec::allow, &PermissionPolicyRec::ask}) {
        PermissionPolicyRec rec;
        rec.*list = {"read", "Bash(rm *"};
        auto policy = permission_policy_to_core(rec);
        ASSERT_FALSE(policy);
        EXPECT_EQ(policy.error().message(), "invalid permission rule \"Bash(rm *\": the \"(\" is never closed");
    }
}

// Turning the policy off outranks its rules: bash is denied by name, yet check answers allow.
TEST(PermissionPolicyConvertTest, DisabledPolicyAllowsADeniedTool) {
    PermissionPolicyRec rec;
    rec.deny = {"bash"};
    rec.enabled = false;
    auto policy = permission_policy_to_core(rec);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->check("bash", {{"command", "ls"}}), PermissionDecision::allow);
}

// Auto-approve may be spelled with a hyphen, an underscore or no separator. A record that leaves
// enabled alone gives a policy that is not enabled.
TEST(ConfirmationPolicyConvertTest, TimeoutActionsAndLanes) {
    using core::confirmation::TimeoutAction;
    const std::pair<const char*, TimeoutAction> cases[] = {
        {"Auto-Approve", TimeoutAction::auto_approve},
        {" REJECT ", TimeoutAction::reject},
        {"autoapprove", TimeoutAction::auto_approve},
        {"auto_approve", TimeoutAction::auto_approve},
    };
    for (const auto& [text, action] : cases) {
        ConfirmationPolicyRec rec;
        rec.timeout_action = text;
        auto policy = confirmation_policy_to_core(rec);
        ASSERT_TRUE(policy) << text;
        EXPECT_EQ(policy->timeout_action, action) << text;
        EXPECT_FALSE(policy->enabled);
    }
    ConfirmationPolicyRec rec;
    rec.enabled = true;
    rec.default_timeout_ms = 5;
    // query is given twice and must count once: the core keeps lanes in a set, so three names
    // become two lanes.
    rec.yolo_lanes = {"query", "generate", "query"};
    auto policy = confirmation_policy_to_core(rec);
    ASSERT_TRUE(policy);
    EXPECT_TRUE(policy->enabled);
    EXPECT_EQ(policy->default_timeout_ms, 5u);
    EXPECT_EQ(policy->yolo_lanes, (std::set<SessionLane>{SessionLane::Query, SessionLane::Generate}));
}

// Both fields are wrong at first, and the timeout action is reported because it is checked before
// the lanes. Once it is corrected the lane's error appears, caused by the capital Q.
TEST(ConfirmationPolicyConvertTest, RefusalsNameTheFirstFault) {
    ConfirmationPolicyRec rec;
    rec.timeout_action = "approve";
    rec.yolo_lanes = {"Query"};
    auto policy = confirmation_policy_to_core(rec);
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().message(), "timeout_action must be 'reject' or 'auto_approve', got \"approve\"");
    rec.timeout_action = "reject";
    policy = confirmation_policy_to_core(rec);
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().message(), "Invalid lane 'Query'. Must be: control, query, execute, or generate");
}

// Fills the three fields that the checks look at first and leaves the rest at the record's
// defaults, for a test to set as needed.
WorkerAgentSpecRec worker(std::string name, std::string description, std::string kind) {
    WorkerAgentSpecRec rec;
    rec.name = std::move(name);
    rec.description = std::move(description);
    rec.kind = std::move(kind);
    return rec;
}

TEST(WorkerSpecConvertTest, KindsAndFields) {
    using core::subagent::WorkerAgentKind;
    const std::pair<const char*, WorkerAgentKind> cases[] = {
        {" Read-Only ", WorkerAgentKind::ReadOnly}, {"PLANNER", WorkerAgentKind::Planner},
        {"implementer", WorkerAgentKind::Implementer}, {"tester", WorkerAgentKind::Verifier},
        {"verifier", WorkerAgentKind::Verifier},    {"code_reviewer", WorkerAgentKind::Reviewer},
        {"custom", WorkerAgentKind::Custom},
    };
    for (const auto& [kind, expected] : cases) {
        auto spec = worker_agent_spec_to_core(worker("w", "d", kind));
        ASSERT_TRUE(spec) << kind;
        EXPECT_EQ(spec->kind, expected) << kind;
    }
    // Blanks around a name are kept in the spec, although a name made of blanks alone is refused,
    // as the next test shows.
    auto rec = worker(" w ", "does things", "custom");
    // The model string is split at its first slash: the provider is openai, and the rest, gpt/4o,
    // keeps its own slash.
    rec.model = "openai/gpt/4o";
    // Zero is a value of its own and must arrive as 0, not be taken for unset.
    rec.max_steps = 0;
    rec.hidden = true;
    rec.prompt = "be brief";
    rec.confirmation_inheritance = "deny_on_ask";
    auto spec = worker_agent_spec_to_core(rec);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->name, " w ");
    ASSERT_TRUE(spec->model);
    EXPECT_EQ(spec->model->provider, "openai");
    EXPECT_EQ(spec->model->model, "gpt/4o");
    EXPECT_EQ(spec->max_steps, 0u);
    EXPECT_TRUE(spec->hidden);
    EXPECT_EQ(spec->prompt, "be brief");
    EXPECT_EQ(spec->confirmation_inheritance, core::subagent::ConfirmationInheritance::deny_on_ask);
    // A record without a permission policy gives a spec without one; no default policy is put in
    // its place.
    EXPECT_FALSE(spec->permissions);
}

// The rows fix the order of the checks: name, description, kind, then the permission policy. With
// name and description both blank the name is reported, and bad_both, with a bad kind and a bad
// policy, is refused for its kind.
TEST(WorkerSpecConvertTest, RefusalsInOrder) {
    auto bad_policy = worker("w", "d", "custom");
    bad_policy.permissions = PermissionPolicyRec{};
    bad_policy.permissions->default_decision = "maybe";
    auto bad_both = bad_policy;
    bad_both.kind = "wizard";
    auto bad_inheritance = worker("w", "d", "custom");
    bad_inheritance.confirmation_inheritance = "Auto_Approve";
    const std::pair<WorkerAgentSpecRec, const char*> cases[] = {
        {worker("   ", "  ", "custom"), "worker agent name is required"},
        {worker("w", " ", "custom"), "worker agent description is required"},
        {worker("w", "d", "read only"), "unknown worker agent kind 'read only'"},
        {bad_policy, "default_decision must be 'allow', 'deny', or 'ask', got \"maybe\""},
        {bad_both, "unknown worker agent kind 'wizard'"},
        {bad_inheritance,
         "invalid confirmation_inheritance: 'Auto_Approve' (expected: auto_approve, deny_on_ask, inherit_parent)"},
    };
    for (const auto& [rec, message] : cases) {
        auto spec = worker_agent_spec_to_core(rec);
        ASSERT_FALSE(spec) << message;
        EXPECT_EQ(spec.error().message(), message);
    }
}

// Nothing is trimmed or folded here: a leading space is enough to refuse a lane, and the message
// quotes it with that space.
TEST(LaneParseTest, ExactNamesOnly) {
    EXPECT_EQ(*parse_lane("execute"), SessionLane::Execute);
    EXPECT_EQ(*parse_handler_mode("hybrid"), core::queue::TaskHandlerMode::Hybrid);
    EXPECT_EQ(parse_lane(" query").error().message(),
              "Invalid lane ' query'. Must be: control, query, execute, or generate");
    EXPECT_EQ(parse_handler_mode("INTERNAL").error().message(),
              "Invalid handler mode 'INTERNAL'. Must be: internal, external, or hybrid");
}

// An unset option gives no key at all, rather than a null.
TEST(WebSearchArgumentsTest, UnsetValuesAreLeftOut) {
    WebSearchParamsRec params;
    params.query = "weather";
    EXPECT_EQ(web_search_arguments(params), nlohmann::json({{"query", "weather"}}));
    // Set but empty is not the same as unset: the empty list and the zero limit both appear in the
    // result.
    params.engines = std::vector<std::string>{};
    params.limit = 0;
    params.format = "xml";
    params.proxy = "http://127.0.0.1:1";
    EXPECT_EQ(web_search_arguments(params),
              nlohmann::json({{"query", "weather"}, {"engines", nlohmann::json::array()}, {"limit", 0},
                              {"format", "xml"}, {"proxy", "http://127.0.0.1:1"}}));
}

// A token becomes a bearer credential, and a record whose token is unset gives a spec without
// auth. transport_to_core returns a variant, and std::get throws if it holds another transport
// than the one named.
TEST(TransportConvertTest, TokensBecomeBearerCredentials) {
    auto http = std::get<ahp::HttpTransportSpec>(transport_to_core(HttpTransportRec{"http://127.0.0.1:9/x", ""}));
    ASSERT_TRUE(http.auth);
    EXPECT_EQ(http.auth->method.kind, ahp::AuthMethod::Kind::bearer_token);
    EXPECT_EQ(http.auth->method.value, "");
    auto ws = std::get<ahp::WebSocketTransportSpec>(transport_to_core(WebSocketTransportRec{"ws://127.0.0.1:9", {}}));
    EXPECT_FALSE(ws.auth);
    auto stdio = std::get<ahp::StdioTransportSpec>(transport_to_core(StdioTransportRec{"python3", {"h.py"}}));
    EXPECT_EQ(stdio.args, std::vector<std::string>{"h.py"});
}

}  // namespace
}  // namespace zelvor::python::plan
