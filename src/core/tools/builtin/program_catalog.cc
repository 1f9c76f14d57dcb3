/*
 * Builds the catalog of named tool-call recipes and supplies the two that come built in. Factory
 * helpers fill the plain structs, builtin_program_templates assembles the recipes, and
 * with_builtin_programs feeds them one by one through insert, which keeps names unique. Steps hold
 * their arguments as JSON with placeholders left unfilled.
 */
#include "core/tools/builtin/program_catalog.h"

namespace zelvor::core::tools::builtin {

ProgramParameter ProgramParameter::make_required(std::string name, std::string description) {
    return ProgramParameter{std::move(name), std::move(description), std::nullopt, true};
}

ProgramParameter ProgramParameter::optional(std::string name, std::string description, nlohmann::json default_value) {
    return ProgramParameter{std::move(name), std::move(description), std::move(default_value), false};
}

// Callable only on a temporary, so a step can be built, labelled and moved into a vector in one
// expression.
ProgramStepTemplate ProgramStepTemplate::with_label(std::string text) && {
    label = std::move(text);
    return std::move(*this);
}

ProgramTemplate ProgramTemplate::make(std::string name, std::string description) {
    return ProgramTemplate{std::move(name), std::move(description), {}, {}};
}

ProgramCatalog ProgramCatalog::with_builtin_programs() {
    ProgramCatalog catalog;
    // The non-const reference lets each template be moved out of the temporary vector, which the
    // loop keeps alive until it ends.
    for (auto& t : builtin_program_templates()) catalog.insert(std::move(t));
    return catalog;
}

void ProgramCatalog::insert(ProgramTemplate program) {
    for (auto& existing : templates_) {
        if (existing.name == program.name) {
            // Overwriting in place keeps the earlier position, so inserting A, B, then a new A
            // still lists A first.
            existing = std::move(program);
            return;
        }
    }
    templates_.push_back(std::move(program));
}

std::vector<ProgramTemplate> builtin_program_templates() {
    auto search = ProgramTemplate::make("program_code_search",
                                        "Search code with a bounded grep pass and return file/line matches.");
    search.parameters = {
        ProgramParameter::make_required("query", "Regex or literal pattern to search for."),
        ProgramParameter::optional("path", "Workspace-relative path to search.", "."),
        ProgramParameter::optional("glob", "Optional file glob filter.", "*"),
    };
    search.steps.push_back(
        ProgramStepTemplate{"grep", std::nullopt,
                            {{"pattern", "{{query}}"}, {"path", "{{path}}"}, {"glob", "{{glob}}"}, {"context", 2}}}
            .with_label("search_code"));

    auto map = ProgramTemplate::make("program_repo_map",
                                     "Map the repository shape with root listing and key project files.");
    map.parameters = {ProgramParameter::optional("path", "Workspace-relative path to map.", ".")};
    map.steps.push_back(ProgramStepTemplate{"ls", std::nullopt, {{"path", "{{path}}"}}}.with_label("list_root"));
    // Gives one glob step per file name, labelled for example "find_go.mod"; with the listing step
    // above, the map has seven steps.
    for (const char* file : {"Cargo.toml", "package.json", "pyproject.toml", "go.mod", "README.md", "AGENTS.md"}) {
        map.steps.push_back(ProgramStepTemplate{"glob", std::nullopt, {{"path", "{{path}}"}, {"pattern", file}}}
                                .with_label(std::string("find_") + file));
    }
    std::vector<ProgramTemplate> out;
    out.push_back(std::move(search));
    out.push_back(std::move(map));
    return out;
}

}  // namespace zelvor::core::tools::builtin
