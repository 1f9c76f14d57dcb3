/*
 * Turns the gathered session fields into core session options, and lays keyword overrides over
 * finished options. build_session_options starts from the core's defaults and changes what the
 * caller set, using the converters for policies, workers and planning modes. The first refused
 * conversion ends the build with its error, whereas an inline skill that can't be parsed is
 * reported through the warning sink and skipped. apply_keyword_overrides edits existing options in
 * place, so it has to run after the build for its values to win.
 */
#include "python/plan/session_build.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/skills/registry.h"
#include "core/store/session_store.h"
#include "python/plan/convert.h"

namespace zelvor::python::plan {

// `choices` carries settings chosen by object, such as stores, apart from the plain fields in `f`.
// On an error the half-built options are dropped with the local variable.
base::Result<core::session::SessionOptions> build_session_options(const SessionOptionsFields& f,
                                                                 const HeldChoices& choices,
                                                                 const WarningSink& warn) {
    using core::session::SessionOptions;
    SessionOptions opts = SessionOptions::make();
    if (f.model) opts.model = f.model;
    // The `with_` calls consume the options and return them changed. Forgetting to assign the
    // result back would leave `opts` moved from.
    if (f.builtin_skills) opts = std::move(opts).with_builtin_skills();
    // Directories are added in the caller's order, for skills and then for agents.
    for (const auto& dir : f.skill_dirs) opts = std::move(opts).with_skills_from_dir(dir);
    for (const auto& dir : f.agent_dirs) opts = std::move(opts).with_agent_dir(dir);
    for (const auto& worker : f.worker_agents) {
        auto spec = worker_agent_spec_to_core(worker);
        // One bad worker refuses the whole session, and the workers after it aren't examined.
        if (!spec) return spec.error();
        opts = std::move(opts).with_worker_agent(std::move(*spec));
    }
    if (f.queue_config) opts = std::move(opts).with_queue_config(f.queue_config->config);
    if (f.permission_policy) {
        auto policy = permission_policy_to_core(*f.permission_policy);
        if (!policy) return policy.error();
        // Only as the checker: the options' policy record keeps its default.
        opts = std::move(opts).with_permission_checker(
            std::make_shared<core::permissions::PermissionPolicy>(std::move(*policy)));
    }
    if (f.confirmation_policy) {
        auto policy = confirmation_policy_to_core(*f.confirmation_policy);
        if (!policy) return policy.error();
        opts = std::move(opts).with_confirmation_policy(std::move(*policy));
    }
    if (f.auto_compact) opts.auto_compact = true;
    // Independent of the switch above: a threshold alone is passed on without setting
    // `auto_compact` here.
    if (f.auto_compact_threshold) opts = std::move(opts).with_auto_compact_threshold(*f.auto_compact_threshold);
    if (choices.memory_dir) opts.memory_dir = choices.memory_dir;
    // A chosen file session store takes precedence over the in-memory one. This function installs
    // no store in that case.
    if (!choices.file_session_store && choices.memory_session_store) {
        opts = std::move(opts).with_session_store(std::make_shared<core::store::MemorySessionStore>());
    }
    if (choices.default_security) opts = std::move(opts).with_default_security();
    // One slot is enough to install the set, with the remaining slots left unset. With none given,
    // the options keep the prompt slots they had.
    if (f.role || f.guidelines || f.response_style || f.extra) {
        core::context::SystemPromptSlots slots;
        slots.role = f.role;
        slots.guidelines = f.guidelines;
        slots.response_style = f.response_style;
        slots.extra = f.extra;
        opts = std::move(opts).with_prompt_slots(std::move(slots));
    }
    if (!f.inline_skills.empty()) {
        // Inline skills replace the built-in and directory skills.
        std::shared_ptr<core::skills::SkillRegistry> registry = core::skills::SkillRegistry::create();
        // Each skill is rendered to text and parsed again, so inline skills pass through the same
        // parser as any other skill text. A failure affects that skill alone.
        for (const auto& skill : f.inline_skills) {
            auto parsed = core::skills::Skill::parse(inline_skill_text(skill));
            if (!parsed) {
                warn("zelvor-code: failed to parse inline skill '" + skill.name + "' \xe2\x80\x94 skipping");
                continue;
            }
            registry->register_unchecked(std::make_shared<core::skills::Skill>(std::move(*parsed)));
        }
        // Installed even if no skill could be parsed, so a list of nothing but bad skills gives
        // the session an empty registry.
        opts = std::move(opts).with_skill_registry(std::move(registry));
    }
    if (f.max_tool_rounds) opts.max_tool_rounds = f.max_tool_rounds;
    // The text form is looked at first, and the boolean counts when there is no text. With "auto"
    // and `planning` false, the mode is auto.
    if (f.planning_mode) {
        auto mode = parse_planning_mode(*f.planning_mode);
        if (!mode) return mode.error();
        opts.planning_mode = *mode;
    } else if (f.planning) {
        opts.planning_mode = *f.planning ? core::context::PlanningMode::enabled : core::context::PlanningMode::disabled;
    }
    if (f.goal_tracking) opts.goal_tracking = true;
    if (f.max_parse_retries) opts.max_parse_retries = f.max_parse_retries;
    if (f.tool_timeout_ms) opts.tool_timeout_ms = f.tool_timeout_ms;
    if (f.circuit_breaker_threshold) opts.circuit_breaker_threshold = f.circuit_breaker_threshold;
    if (f.temperature) opts.temperature = f.temperature;
    if (f.thinking_budget) {
        // The core keeps a 32-bit budget; larger values mean "as much as possible".
        using Budget = decltype(opts.thinking_budget)::value_type;
        // The comparison is made in 64 bits, before the cast. Casting first would keep just the
        // low 32 bits, turning 5,000,000,000 into 705,032,704 instead of the maximum.
        opts.thinking_budget = static_cast<Budget>(
            std::min<std::uint64_t>(*f.thinking_budget, std::numeric_limits<Budget>::max()));
    }
    // Tests whether a value was given, not whether it is true, so an explicit false reaches the
    // core.
    if (f.continuation_enabled) opts.continuation_enabled = f.continuation_enabled;
    if (f.max_continuation_turns) opts.max_continuation_turns = f.max_continuation_turns;
    if (f.max_execution_time_ms) opts.max_execution_time_ms = f.max_execution_time_ms;
    if (f.session_id) opts.session_id = f.session_id;
    if (f.auto_save) opts.auto_save = true;
    return opts;
}

// The planning mode is the one part that can fail, and it is handled first. When an error is
// returned, `options` is therefore still unchanged.
base::Result<void> apply_keyword_overrides(core::session::SessionOptions& options,
                                           const SessionKeywordOverrides& overrides) {
    if (overrides.planning_mode) {
        auto mode = parse_planning_mode(*overrides.planning_mode);
        if (!mode) return mode.error();
        // Replaces a mode set by build_session_options, whichever of its two fields it came from.
        options.planning_mode = *mode;
    } else if (overrides.planning) {
        options.planning_mode =
            *overrides.planning ? core::context::PlanningMode::enabled : core::context::PlanningMode::disabled;
    }
    // An override that isn't given leaves the earlier value standing.
    if (overrides.tool_timeout_ms) options.tool_timeout_ms = overrides.tool_timeout_ms;
    if (overrides.max_parse_retries) options.max_parse_retries = overrides.max_parse_retries;
    if (overrides.circuit_breaker_threshold) options.circuit_breaker_threshold = overrides.circuit_breaker_threshold;
    // False and unset act alike, so goal tracking turned on by the session fields can't be turned
    // off here.
    if (overrides.goal_tracking.value_or(false)) options.goal_tracking = true;
    return base::ok();
}

}  // namespace zelvor::python::plan
