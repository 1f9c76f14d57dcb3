// core/skills — the tools through which the model finds skills (search_skills) and the arguments of
// the Skill tool, which runs one skill as a child run.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/skills/registry.h"
#include "core/tools/tool.h"

namespace zelvor::core::skills {

struct SkillArgs {
    std::string skill_name;
    std::optional<std::string> prompt;

    // A plain string is the name; an object takes skill_name, skillName or name (the first present),
    // then prompt or query; without a usable name key, "input" and then "arguments" are tried.
    static std::optional<SkillArgs> from_tool_args(const nlohmann::json& args);
};

// "search_skills" over the session's shared registry.
std::shared_ptr<tools::Tool> make_search_skills_tool(std::shared_ptr<SkillRegistry> registry);

}  // namespace zelvor::core::skills
