// core/tools/builtin — named, parameterised recipes of tool calls. Built with every tool executor and
// handed to the program tool at registration; nothing runs or renders a template.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor::core::tools::builtin {

struct ProgramParameter {
    std::string name;
    std::string description;
    std::optional<nlohmann::json> default_value;
    bool required = false;

    static ProgramParameter make_required(std::string name, std::string description);
    static ProgramParameter optional(std::string name, std::string description, nlohmann::json default_value);
};

struct ProgramStepTemplate {
    std::string tool;
    std::optional<std::string> label;
    nlohmann::json arguments;  // text values may hold "{{parameter}}" placeholders

    ProgramStepTemplate with_label(std::string text) &&;
};

struct ProgramTemplate {
    std::string name;
    std::string description;
    std::vector<ProgramParameter> parameters;
    std::vector<ProgramStepTemplate> steps;

    static ProgramTemplate make(std::string name, std::string description);
};

// At most one template per name, in insertion order.
class ProgramCatalog {
public:
    static ProgramCatalog with_builtin_programs();
    // Replaces a template of the same name in place, else appends.
    void insert(ProgramTemplate program);
    const std::vector<ProgramTemplate>& templates() const { return templates_; }

private:
    std::vector<ProgramTemplate> templates_;
};

// program_code_search, then program_repo_map.
std::vector<ProgramTemplate> builtin_program_templates();

}  // namespace zelvor::core::tools::builtin
