/*
 * Lets the model look up skills through a tool call and reads the arguments of the call that runs
 * one. SearchSkillsTool checks its JSON arguments, passes the query and a capped limit to the
 * shared registry, and returns the matches twice: as text to read and as structured metadata.
 * SkillArgs::from_tool_args needs no registry; it accepts several argument shapes and unwraps
 * nested ones by calling itself.
 */
#include "core/skills/skill_tools.h"

namespace zelvor::core::skills {
namespace {

// The lowercase words that a skill's front matter uses for `kind`, unlike the capitalised ones of
// skill_kind_display.
std::string kind_text(SkillKind kind) {
    switch (kind) {
        case SkillKind::Instruction: return "instruction";
        case SkillKind::Persona: return "persona";
        case SkillKind::Tool: return "tool";
    }
    return "instruction";
}

class SearchSkillsTool final : public tools::Tool {
public:
    explicit SearchSkillsTool(std::shared_ptr<SkillRegistry> registry) : registry_(std::move(registry)) {}

    std::string name() const override { return "search_skills"; }
    std::string description() const override {
        return "Search available skills by name, tag, description, or content. Use this before invoking Skill when "
               "specialized instructions may help.";
    }
    nlohmann::json parameters() const override {
        // The bounds and default of `limit` are repeated in execute, which applies them itself;
        // change both together.
        return {
            {"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {{"query", {{"type", "string"}, {"description", "Short search query for the skill you need."}}},
              {"limit",
               {{"type", "integer"},
                {"minimum", 1},
                {"maximum", 20},
                {"description", "Maximum number of skills to return. Defaults to 5."}}}}},
            {"required", {"query"}},
        };
    }

    rt::Task<base::Result<tools::ToolOutput>> execute(const nlohmann::json& args, const tools::ToolContext&) const override {
        std::string query;
        std::size_t limit = 5;
        if (args.is_object()) {
            auto it = args.find("query");
            // "q" is accepted though the schema does not offer it, and only when "query" is
            // absent: a "query" that is not a string fails even beside a good "q".
            if (it == args.end()) it = args.find("q");
            if (it == args.end() || !it->is_string()) co_return base::Error("missing field 'query'");
            query = it->get<std::string>();
            if (auto l = args.find("limit"); l != args.end()) {
                // A negative, fractional or non-numeric limit is ignored and leaves 5. The sign is
                // checked before the unsigned read, which would turn a negative into a huge
                // number.
                if (l->is_number_unsigned() || (l->is_number_integer() && l->get<std::int64_t>() >= 0)) {
                    auto n = l->get<std::uint64_t>();
                    // 0 becomes 1, 7 stays 7 and 50 becomes 20.
                    limit = n == 0 ? 1 : n > 20 ? 20 : static_cast<std::size_t>(n);
                }
            }
        } else if (args.is_string()) {
            query = args.get<std::string>();
        } else {
            co_return base::Error("search_skills expects an object with a 'query' field");
        }
        auto found = registry_->search(query, limit);
        // Finding nothing is a success, so the model reads it as an answer and not as a failed
        // call.
        if (found.empty()) co_return tools::ToolOutput::success("No matching skills found. Continue with the core tools.");
        std::string text = "Found " + std::to_string(found.size()) +
                           " matching skill(s). Invoke one with Skill using its skill_name.";
        nlohmann::json listed = nlohmann::json::array();
        for (const auto& s : found) {
            text += "\n- " + s->name + " (" + kind_text(s->kind) + "): " + s->description +
                    " Allowed tools: " + s->allowed_tools.value_or("not specified") + ".";
            // A skill without an allowed-tools text gets null here, where the text above says "not
            // specified".
            listed.push_back({{"name", s->name},
                              {"description", s->description},
                              {"kind", kind_text(s->kind)},
                              {"tags", s->tags},
                              {"allowed_tools", s->allowed_tools ? nlohmann::json(*s->allowed_tools) : nlohmann::json(nullptr)}});
        }
        co_return tools::ToolOutput::success(std::move(text)).with_metadata({{"skills", std::move(listed)}});
    }

private:
    // Shared, not copied: skills registered later are found too. It must not be null, since
    // execute calls straight through it.
    std::shared_ptr<SkillRegistry> registry_;
};

}  // namespace

std::optional<SkillArgs> SkillArgs::from_tool_args(const nlohmann::json& args) {
    if (args.is_string()) return SkillArgs{args.get<std::string>(), std::nullopt};
    if (!args.is_object()) return std::nullopt;
    const nlohmann::json* name = nullptr;
    // The first key present decides, whatever its type: with {"skill_name": 5, "name": "x"} the
    // "x" is not used, and the search goes on to "input".
    for (const char* key : {"skill_name", "skillName", "name"}) {
        if (auto it = args.find(key); it != args.end()) {
            name = &*it;
            break;
        }
    }
    if (name != nullptr && name->is_string()) {
        SkillArgs out{name->get<std::string>(), std::nullopt};
        for (const char* key : {"prompt", "query"}) {
            if (auto it = args.find(key); it != args.end()) {
                // A "prompt" that is not a string leaves the prompt unset, and "query" is not
                // tried in its place.
                if (it->is_string()) out.prompt = it->get<std::string>();
                break;
            }
        }
        return out;
    }
    // The wrapped value may be a plain name or an object. When "input" is present its result is
    // final, even if it is none; "arguments" is read only without it.
    if (auto it = args.find("input"); it != args.end()) return from_tool_args(*it);
    if (auto it = args.find("arguments"); it != args.end()) return from_tool_args(*it);
    return std::nullopt;
}

std::shared_ptr<tools::Tool> make_search_skills_tool(std::shared_ptr<SkillRegistry> registry) {
    return std::make_shared<SearchSkillsTool>(std::move(registry));
}

}  // namespace zelvor::core::skills
