/*
 * Runs one skill as a child agent run and returns the child's final text as the tool's output.
 * Each call copies the stored configuration, sets the skill's grants as its checker, swaps in a
 * registry for this skill, writes the skill's text into the role prompt and then lays the
 * session's rules on top. The loop goes through run_child while ChildEvents relays its events to
 * the calling run. The members are left unchanged, so the grants end with the call.
 */
#include "core/delegation/skill_tool.h"

#include <fmt/format.h>

#include "base/util/uuid.h"
#include "core/permissions/policy.h"
#include "core/skills/skill_tools.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"

namespace zelvor::core::delegation {

using base::Error;
using base::Result;
using nlohmann::json;

namespace {

// Keeps an unknown count apart from zero: an empty optional becomes JSON null, while a count of 0
// stays 0.
json count_or_null(const std::optional<std::uint64_t>& count) { return count ? json(*count) : json(nullptr); }

class SkillTool final : public tools::Tool {
public:
    SkillTool(agent::AgentConfig config, std::shared_ptr<skills::SkillRegistry> registry,
              std::shared_ptr<llm::LlmClient> llm_client, std::weak_ptr<tools::ToolExecutor> executor,
              ChildRunHost host)
        : config_(std::move(config)),
          registry_(std::move(registry)),
          llm_client_(std::move(llm_client)),
          executor_(std::move(executor)),
          host_(std::move(host)) {}

    std::string name() const override { return "Skill"; }
    std::string description() const override {
        return "Invoke a skill with temporary permission grants. Use a JSON object with the canonical shape "
               "{\"skill_name\":\"<skill-name>\",\"prompt\":\"<optional prompt>\"}. Always send the skill name in "
               "the 'skill_name' field. Do not use aliases such as 'name' or 'skillName', and do not wrap the payload "
               "in 'input' or 'arguments'. The skill's allowed-tools are granted during execution and revoked after "
               "completion.";
    }
    // In these nested braces nlohmann makes an object of a list whose elements are all pairs
    // starting with a string, and an array of any other list. So the braces around the lone name
    // under "required" give an array of one string, as a JSON schema needs there.
    json parameters() const override {
        return {
            {"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {{"skill_name",
               {{"type", "string"},
                {"description",
                 "Required. Canonical skill identifier to invoke. Always provide this exact field name: "
                 "'skill_name'."}}},
              {"prompt",
               {{"type", "string"}, {"description", "Optional prompt or query to pass to the skill after it is loaded."}}}}},
            {"required", {"skill_name"}},
            {"examples",
             json::array({json{{"skill_name", "code-review"}},
                          json{{"skill_name", "code-review"},
                               {"prompt", "Review this patch for correctness and regressions."}}})},
        };
    }

    rt::Task<Result<tools::ToolOutput>> execute(const json& args, const tools::ToolContext& context) const override {
        std::optional<skills::SkillArgs> parsed = skills::SkillArgs::from_tool_args(args);
        if (!parsed) co_return Error("missing field 'skill_name'");
        skills::SkillPtr skill = registry_->get(parsed->skill_name);
        if (!skill) co_return Error(fmt::format("Skill '{}' not found", parsed->skill_name));
        // The lock gives a strong pointer that later moves into the loop, so the executor cannot
        // be destroyed while the skill runs.
        std::shared_ptr<tools::ToolExecutor> executor = executor_.lock();
        if (!executor) co_return Error("The session's tool executor is gone");
        // This refusal goes back as a tool output marked as an error, whereas the three checks
        // above end the call with an Error.
        if (auto refusal = tools::nesting_refusal(context, "Skill")) co_return tools::ToolOutput::error(std::move(*refusal));

        // The grants live in the child's configuration only.
        auto grants = std::make_shared<permissions::PermissionPolicy>();
        for (const auto& entry : skill->parse_allowed_tools()) {
            std::string rule = entry.pattern == "*" ? entry.tool : fmt::format("{}({})", entry.tool, entry.pattern);
            grants->allow.emplace_back(std::move(rule));
        }
        // Denying by default turns the allow list into a limit: a tool that matches no rule is
        // refused, and a skill without entries has no rule to match.
        grants->default_decision = permissions::PermissionDecision::deny;
        grants->enabled = true;

        agent::AgentConfig config = config_;
        // Both are taken out before permission_checker is overwritten below, because the ceiling
        // needs the session's checker as its parent side. Read after that line, it would be the
        // skill's own grants.
        std::shared_ptr<permissions::PermissionChecker> session_checker = config.permission_checker;
        std::shared_ptr<confirmation::ConfirmationProvider> session_confirmation = config.confirmation_manager;
        config.permission_checker = grants;
        auto only_this_skill = std::shared_ptr<skills::SkillRegistry>(skills::SkillRegistry::create());
        (void)only_this_skill->register_skill(skill);
        config.skill_registry = only_this_skill;
        config.prompt_slots.role =
            fmt::format("You are executing the '{}' skill.\n\n{}\n\n{}", skill->name, skill->description, skill->content);
        // From here both sides count. A tool the skill grants is still refused where the session
        // denies it and still asks where the session asks, and a tool outside the grants is denied
        // even where the session allows it.
        apply_permission_ceiling(config, std::move(session_checker), std::move(session_confirmation));

        // The skill's run has an identity of its own: its hooks and its events say which run they are.
        const std::string run_id = "skill-" + base::util::new_uuid_v4();
        // Built on run_id, so a run named skill-X has the session id skill-run-skill-X and either
        // one leads to the other.
        const std::string session_id = "skill-run-" + run_id;
        agent::AgentLoop loop;
        loop.config = std::move(config);
        loop.tool_context = tools::nested_context(context).with_session_id(session_id);
        loop.tool_context.stream_tx.reset();  // the child's calls stream as its own events
        loop.llm_client = child_model(host_, llm_client_);
        loop.tool_executor = std::move(executor);
        // Only an absent prompt gets the default sentence; one that is present is used as it
        // stands, even if empty.
        std::string prompt = parsed->prompt ? *parsed->prompt : fmt::format("Execute the '{}' skill", skill->name);
        ChildEvents carried = ChildEvents::start(context.agent_event_tx, run_id, session_id);
        Result<agent::AgentResult> ran =
            co_await run_child(host_, loop, std::move(prompt), carried.take_sender(), session_id);
        // Awaited before the result is looked at, so the events of a failed run are carried over
        // too and none is still under way when this call returns.
        co_await carried.finish();
        if (!ran) co_return std::move(ran).error();
        // Refers into ran, so the metadata is built first and only the text is moved out
        // afterwards.
        const llm::TokenUsage& usage = ran->usage;
        json metadata = {
            {"skill_name", skill->name},
            {"tool_calls", ran->tool_calls_count},
            {"usage",
             {{"prompt_tokens", usage.prompt_tokens},
              {"completion_tokens", usage.completion_tokens},
              {"total_tokens", usage.total_tokens},
              {"cache_read_tokens", count_or_null(usage.cache_read_tokens)},
              {"cache_write_tokens", count_or_null(usage.cache_write_tokens)}}},
        };
        co_return tools::ToolOutput::success(std::move(ran->text)).with_metadata(std::move(metadata));
    }

private:
    agent::AgentConfig config_;
    std::shared_ptr<skills::SkillRegistry> registry_;
    std::shared_ptr<llm::LlmClient> llm_client_;
    std::weak_ptr<tools::ToolExecutor> executor_;
    ChildRunHost host_;
};

}  // namespace

std::shared_ptr<tools::Tool> make_skill_tool(agent::AgentConfig config, std::shared_ptr<skills::SkillRegistry> registry,
                                             std::shared_ptr<llm::LlmClient> llm_client,
                                             const std::shared_ptr<tools::ToolExecutor>& executor, ChildRunHost host) {
    return std::make_shared<SkillTool>(std::move(config), std::move(registry), std::move(llm_client), executor,
                                       std::move(host));
}

void register_skill(tools::ToolRegistry& registry, std::shared_ptr<llm::LlmClient> llm_client,
                    std::shared_ptr<skills::SkillRegistry> skill_registry,
                    const std::shared_ptr<tools::ToolExecutor>& executor, agent::AgentConfig config,
                    ChildRunHost host) {
    // Gets a copy of the pointer, because the next call moves skill_registry away; in the other
    // order the search tool would be handed a null registry.
    registry.register_builtin(skills::make_search_skills_tool(skill_registry));
    registry.register_builtin(
        make_skill_tool(std::move(config), std::move(skill_registry), std::move(llm_client), executor, std::move(host)));
}

}  // namespace zelvor::core::delegation
