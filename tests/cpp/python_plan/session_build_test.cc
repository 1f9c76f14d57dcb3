// Building the core session options from the fields of a Python SessionOptions object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/permissions/policy.h"
#include "core/skills/registry.h"
#include "python/plan/session_build.h"

namespace zelvor::python::plan {
namespace {

using core::context::PlanningMode;

// Keeps the outcome of one conversion beside its warnings, so a test can check that a success was
// also a quiet one.
struct Built {
    base::Result<core::session::SessionOptions> options;
    std::vector<std::string> warnings;
};

// Runs the conversion with a callback that copies each warning into a string, because a
// string_view promises nothing about how long its text lives. The callback holds a reference to
// the local vector, so the vector may be moved out only after the conversion has returned.
Built build(const SessionOptionsFields& fields, const HeldChoices& choices = {}) {
    std::vector<std::string> warnings;
    auto options = build_session_options(fields, choices, [&](std::string_view line) { warnings.emplace_back(line); });
    return {std::move(options), std::move(warnings)};
}

TEST(SessionBuildTest, NothingSetGivesTheCoreDefaults) {
    auto built = build({});
    ASSERT_TRUE(built.options);
    const auto& o = *built.options;
    // An optional that holds zero or false still converts to true, so for the optional fields this
    // demands that they are unset, not merely set to a neutral value.
    EXPECT_FALSE(o.model || o.queue_config || o.confirmation_policy || o.prompt_slots || o.max_tool_rounds ||
                 o.thinking_budget || o.temperature || o.session_id || o.memory_dir || o.auto_compact_threshold);
    EXPECT_FALSE(o.skill_registry || o.session_store || o.security_provider || o.permission_checker ||
                 o.hook_executor);
    EXPECT_TRUE(o.worker_agents.empty() && o.agent_dirs.empty() && o.skill_dirs.empty());
    EXPECT_FALSE(o.goal_tracking || o.auto_save || o.auto_compact);
    EXPECT_EQ(o.planning_mode, PlanningMode::auto_);
    EXPECT_FALSE(o.continuation_enabled);
    EXPECT_TRUE(built.warnings.empty());
}

TEST(SessionBuildTest, PlanningModeWinsOverTheLegacyFlag) {
    struct Case {
        std::optional<std::string> mode;
        std::optional<bool> planning;
        PlanningMode expected;
    };
    // A mode string decides alone when present: "disabled" beats a planning flag of true. The flag
    // counts only without a mode, and with neither the result is auto_. The " On " row shows that
    // surrounding spaces and letter case are ignored.
    const Case cases[] = {
        {"disabled", true, PlanningMode::disabled}, {std::nullopt, true, PlanningMode::enabled},
        {std::nullopt, false, PlanningMode::disabled}, {" On ", false, PlanningMode::enabled},
        {std::nullopt, std::nullopt, PlanningMode::auto_},
    };
    for (const auto& c : cases) {
        SessionOptionsFields f;
        f.planning_mode = c.mode;
        f.planning = c.planning;
        auto built = build(f);
        ASSERT_TRUE(built.options);
        EXPECT_EQ(built.options->planning_mode, c.expected) << c.mode.value_or("-");
    }
}

// One fields object carries five faults at once. Each build reports a single fault, and mending
// just that one must bring up the next, which pins the order of the checks: worker agents,
// permission policy, timeout action, lanes, planning mode.
TEST(SessionBuildTest, FirstRefusalInStepOrderIsReported) {
    WorkerAgentSpecRec bad_worker;
    bad_worker.name = "w";
    bad_worker.description = "d";
    bad_worker.kind = "wizard";
    PermissionPolicyRec bad_policy;
    bad_policy.default_decision = "maybe";
    ConfirmationPolicyRec bad_action;
    bad_action.timeout_action = "approve";
    // Lane names are matched with their case, so "Query" is refused while "query" passes. The
    // timeout action below is more lenient.
    bad_action.yolo_lanes = {"Query"};

    SessionOptionsFields f;
    f.worker_agents = {bad_worker};
    f.permission_policy = bad_policy;
    f.confirmation_policy = bad_action;
    f.planning_mode = "yes";
    const char* expected[] = {
        "unknown worker agent kind 'wizard'",
        "default_decision must be 'allow', 'deny', or 'ask', got \"maybe\"",
        "timeout_action must be 'reject' or 'auto_approve', got \"approve\"",
        "Invalid lane 'Query'. Must be: control, query, execute, or generate",
        "Invalid planning_mode 'yes'. Expected 'auto', 'enabled', or 'disabled'",
    };
    // The messages stand in the order of the checks, and the branches below follow the same order,
    // so each pass must mend exactly the fault it has just seen. The confirmation policy is never
    // reset, which keeps the dereferences in the later branches valid.
    for (const char* message : expected) {
        auto built = build(f);
        ASSERT_FALSE(built.options);
        EXPECT_EQ(built.options.error().message(), message);
        // Mend the fault just reported and try again.
        if (!f.worker_agents.empty()) {
            f.worker_agents.clear();
        } else if (f.permission_policy) {
            f.permission_policy.reset();
        } else if (f.confirmation_policy->timeout_action == "approve") {
            // Capitals and a hyphen are accepted here in place of auto_approve; the last
            // expectation of the test checks that the value really arrives as that action.
            f.confirmation_policy->timeout_action = "Auto-Approve";
        } else if (!f.confirmation_policy->yolo_lanes.empty()) {
            // The list stays non-empty after mending, so the fifth pass lands here again and
            // changes nothing. The planning mode is therefore still wrong when the loop ends and
            // is replaced after it.
            f.confirmation_policy->yolo_lanes = {"query"};
        }
    }
    // With the last fault gone the conversion must succeed, which also shows that "FORCED" is an
    // accepted mode in upper case.
    f.planning_mode = "FORCED";
    auto built = build(f);
    ASSERT_TRUE(built.options);
    EXPECT_EQ(built.options->confirmation_policy->timeout_action, core::confirmation::TimeoutAction::auto_approve);
}

// The policy record reaches the core options as a ready permission checker, and the core
// permission_policy field stays unset, so the rules live in one place only.
TEST(SessionBuildTest, PermissionPolicyBecomesOnlyTheChecker) {
    SessionOptionsFields f;
    f.permission_policy = PermissionPolicyRec{};
    f.permission_policy->deny = {"bash"};
    f.permission_policy->default_decision = "allow";
    auto built = build(f);
    ASSERT_TRUE(built.options);
    ASSERT_TRUE(built.options->permission_checker);
    EXPECT_FALSE(built.options->permission_policy);
    // A bare tool name in the deny list matches whatever the arguments are, and it wins over the
    // default of allow. "read" matches no rule, so the default decides.
    EXPECT_EQ(built.options->permission_checker->check("bash", {{"command", "ls"}}),
              core::permissions::PermissionDecision::deny);
    EXPECT_EQ(built.options->permission_checker->check("read", {{"file_path", "a"}}),
              core::permissions::PermissionDecision::allow);
}

TEST(SessionBuildTest, InlineSkillsReplaceBuiltinsAndBadOnesAreSkipped) {
    SessionOptionsFields f;
    f.builtin_skills = true;
    // The middle entry has a name that fails to parse. It must cost only itself: the entries
    // before and after it still load.
    f.inline_skills = {{"type-hints", "instruction", "Use type hints."},
                       {"[broken", "instruction", "x"},
                       {"python-expert", "persona", "You are an expert."}};
    auto built = build(f);
    ASSERT_TRUE(built.options);
    ASSERT_TRUE(built.options->skill_registry);
    auto all = built.options->skill_registry->all();
    std::vector<std::string> names;
    // Names are sorted before comparing, so the test does not depend on the order in which the
    // registry returns its skills. Exactly two names also proves that no builtin skill came in,
    // although builtin_skills is true.
    for (const auto& s : all) names.push_back(s->name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"python-expert", "type-hints"}));
    EXPECT_EQ(built.options->skill_registry->get("python-expert")->kind, core::skills::SkillKind::Persona);
    EXPECT_EQ(built.options->skill_registry->get("type-hints")->description, "");
    // Comparing whole vectors demands exactly one warning, so the two good skills must not have
    // caused any.
    EXPECT_EQ(built.warnings,
              std::vector<std::string>{"zelvor-code: failed to parse inline skill '[broken' \xe2\x80\x94 skipping"});

    // builtin_skills is still true here. When the only inline skill is bad, the result is an empty
    // registry, not a missing one and not a return to the builtins.
    f.inline_skills = {{"[a", "instruction", "x"}};
    built = build(f);
    ASSERT_TRUE(built.options);
    ASSERT_TRUE(built.options->skill_registry);
    EXPECT_TRUE(built.options->skill_registry->all().empty());
}

TEST(SessionBuildTest, ScalarsThresholdSlotsAndStores) {
    SessionOptionsFields f;
    f.auto_compact_threshold = 1.5f;
    f.role = "r";
    f.extra = "e";
    // Two to the power of 40 does not fit the 32-bit core field. It must be capped at 4294967295;
    // plain truncation would keep only the low 32 bits and give 0.
    f.thinking_budget = std::uint64_t{1} << 40;
    f.temperature = 0.25f;
    f.max_parse_retries = 4;
    f.tool_timeout_ms = 9;
    f.goal_tracking = true;
    f.auto_save = true;
    f.session_id = "s-1";
    f.queue_config = SessionQueueConfigRec{};
    f.queue_config->config.enable_dlq = true;
    // These choices travel beside the fields as a second argument and end up in the same core
    // options.
    HeldChoices choices;
    choices.memory_dir = "/tmp/m";
    choices.memory_session_store = true;
    choices.default_security = true;
    auto built = build(f, choices);
    ASSERT_TRUE(built.options);
    // This is a reference into built, so it may be used only until built is assigned again near
    // the end. The second conversion below takes its own variable for that reason.
    const auto& o = *built.options;
    // The threshold is held within 0 to 1: 1.5 becomes 1.0 here and -0.2 becomes 0.0 below.
    // Setting it does not switch auto_compact on by itself.
    EXPECT_EQ(o.auto_compact_threshold, 1.0f);
    EXPECT_FALSE(o.auto_compact);
    // Setting any slot, here role and extra, creates the slots object, and a slot without a value
    // stays unset inside it.
    ASSERT_TRUE(o.prompt_slots);
    EXPECT_EQ(o.prompt_slots->role, "r");
    EXPECT_FALSE(o.prompt_slots->guidelines);
    EXPECT_EQ(o.prompt_slots->extra, "e");
    EXPECT_EQ(o.thinking_budget, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(o.temperature, 0.25f);
    EXPECT_EQ(o.max_parse_retries, 4u);
    EXPECT_EQ(o.tool_timeout_ms, 9u);
    EXPECT_TRUE(o.goal_tracking && o.auto_save);
    EXPECT_EQ(o.session_id, "s-1");
    ASSERT_TRUE(o.queue_config);
    EXPECT_TRUE(o.queue_config->enable_dlq);
    EXPECT_EQ(o.memory_dir, "/tmp/m");
    EXPECT_TRUE(o.security_provider);
    ASSERT_TRUE(o.session_store);
    // A fresh in-memory store per conversion.
    auto again = build(f, choices);
    ASSERT_TRUE(again.options);
    EXPECT_NE(again.options->session_store, o.session_store);

    f.auto_compact_threshold = -0.2f;
    f.auto_compact = true;
    built = build(f);
    ASSERT_TRUE(built.options);
    EXPECT_EQ(built.options->auto_compact_threshold, 0.0f);
    EXPECT_TRUE(built.options->auto_compact);
}

}  // namespace
}  // namespace zelvor::python::plan

namespace zelvor::python::plan {
namespace {

// Keywords are applied to options that are already converted, so they override what the fields
// gave. A keyword left unset changes nothing, as the timeout of 5 shows after the first call.
TEST(KeywordOverridesTest, ApplyAfterTheConversion) {
    using core::context::PlanningMode;
    SessionOptionsFields f;
    f.planning_mode = "enabled";
    f.goal_tracking = true;
    f.tool_timeout_ms = 5;
    auto built = build_session_options(f, {}, [](std::string_view) {});
    ASSERT_TRUE(built);
    auto options = std::move(built).value();

    SessionKeywordOverrides keywords;
    keywords.planning = false;
    // A false goal_tracking keyword does not switch off tracking that the fields switched on; the
    // expectation below still finds it true.
    keywords.goal_tracking = false;
    keywords.max_parse_retries = 7;
    ASSERT_TRUE(apply_keyword_overrides(options, keywords));
    EXPECT_EQ(options.planning_mode, PlanningMode::disabled);
    EXPECT_TRUE(options.goal_tracking);
    EXPECT_EQ(options.tool_timeout_ms, 5u);
    EXPECT_EQ(options.max_parse_retries, 7u);

    // The planning flag is still false from the first call, so getting auto_ rather than disabled
    // shows that the mode string wins among keywords too.
    keywords.planning_mode = "auto";
    keywords.tool_timeout_ms = 9;
    ASSERT_TRUE(apply_keyword_overrides(options, keywords));
    EXPECT_EQ(options.planning_mode, PlanningMode::auto_);
    EXPECT_EQ(options.tool_timeout_ms, 9u);

    // A bad mode gives the same message here as in the full conversion, so callers see one wording
    // for both routes.
    keywords.planning_mode = "maybe";
    auto refused = apply_keyword_overrides(options, keywords);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid planning_mode 'maybe'. Expected 'auto', 'enabled', or 'disabled'");
}

}  // namespace
}  // namespace zelvor::python::plan
