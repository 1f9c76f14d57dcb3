/*
 * Turns built-in rows and agent files into AgentDefinition values and keeps them by name behind a
 * reader-writer lock. load_agents_from_dir passes file text to the Markdown or YAML parser; a
 * mapping with a `kind` key is then read as a worker spec and completed by its kind's profile, and
 * other input is read as a plain definition. Both routes reject a blank name. Loading only returns
 * definitions: they enter a registry through register_agent, where a later one replaces an earlier
 * one of the same name.
 */
#include "core/subagent/registry.h"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/log/log.h"
#include "base/util/unicode.h"
#include "base/util/utf8.h"

namespace zelvor::core::subagent {
namespace {

constexpr std::string_view kLogTarget = "zelvor_code_core::subagent";

// The IsMap test has to come before the lookup, since yaml-cpp throws when a scalar is indexed by
// key. A key with a null value still counts as defined, so a bare `kind:` selects the worker form.
bool has_kind_key(const YAML::Node& node) { return node && node.IsMap() && node["kind"].IsDefined(); }

base::Result<AgentDefinition> from_spec(WorkerAgentSpec spec) {
    if (base::util::trim(spec.name).empty()) return base::Error("Agent name is required");
    return std::move(spec).into_agent_definition();
}

base::Result<AgentDefinition> parse_value(const YAML::Node& node, std::string_view label) {
    if (has_kind_key(node)) {
        auto spec = read_worker_spec(node);
        if (!spec) return base::Error(fmt::format("Failed to parse worker {}: {}", label, spec.error().message()));
        return from_spec(std::move(*spec));
    }
    auto definition = read_agent_definition(node);
    if (!definition) return base::Error(fmt::format("Failed to parse {}: {}", label, definition.error().message()));
    if (base::util::trim(definition->name).empty()) return base::Error("Agent name is required");
    return definition;
}

}  // namespace

// The built-in agents take the same path as later registrations, so registering another definition
// named "plan" replaces the built-in one.
AgentRegistry::AgentRegistry() {
    for (auto& d : builtin_agents()) register_agent(std::move(d));
}

void AgentRegistry::register_agent(AgentDefinition definition) {
    base::log::debug(kLogTarget, "Registering agent: {}", definition.name);
    std::unique_lock lock(mutex_);
    // The key is copied out first because the next statement moves the definition, its name
    // included.
    std::string name = definition.name;
    agents_.insert_or_assign(std::move(name), std::move(definition));
}

std::optional<AgentDefinition> AgentRegistry::get(std::string_view name) const {
    std::shared_lock lock(mutex_);
    auto it = agents_.find(name);
    if (it == agents_.end()) return std::nullopt;
    // The copy is made while the shared lock is held, so the caller's definition is unaffected by
    // a later replacement.
    return it->second;
}

std::vector<AgentDefinition> builtin_agents() {
    struct Row {
        const char* name;
        const char* description;
        WorkerAgentKind kind;
    };
    static constexpr Row rows[] = {
        {"explore",
         "Fast codebase exploration agent. Use for searching files, reading code, and understanding codebase "
         "structure. Read-only operations only.",
         WorkerAgentKind::ReadOnly},
        {"general", "General-purpose agent for multi-step task execution. Can read, write, and execute commands.",
         WorkerAgentKind::Implementer},
        {"plan",
         "Planning agent for designing implementation approaches. Read-only access to explore codebase and create "
         "plans.",
         WorkerAgentKind::Planner},
        {"verification",
         "Verification agent for adversarial validation. Prefer real checks, reproductions, and regression testing "
         "over code reading alone.",
         WorkerAgentKind::Verifier},
        {"review",
         "Code review agent focused on correctness, regressions, security, maintainability, and clear findings.",
         WorkerAgentKind::Reviewer},
    };
    std::vector<AgentDefinition> out;
    // Step limit, permissions and prompt come from the kind's profile, so a change to a profile
    // also changes the built-in agent of that kind.
    for (const auto& row : rows) {
        KindProfile profile = kind_profile(row.kind);
        AgentDefinition d = AgentDefinition::make(row.name, row.description);
        d.native = true;
        d.max_steps = profile.max_steps;
        d.permissions = std::move(profile.permissions);
        d.prompt = std::move(profile.prompt);
        out.push_back(std::move(d));
    }
    return out;
}

base::Result<AgentDefinition> parse_agent_md(std::string_view text) {
    auto first = text.find("---");
    // The first two "---" found anywhere in the text delimit the front matter. For "---\nname:
    // x\n---\nHello" they are at 0 and 12, which gives "name: x" as the front matter and "Hello"
    // as the body.
    auto second = first == std::string_view::npos ? first : text.find("---", first + 3);
    if (second == std::string_view::npos) return base::Error("Invalid markdown format: missing YAML frontmatter");
    std::string front(base::util::trim(text.substr(first + 3, second - first - 3)));
    std::string body(base::util::trim(text.substr(second + 3)));
    YAML::Node node;
    try {
        node = YAML::Load(front);
    } catch (const YAML::Exception& e) {
        return base::Error(fmt::format("Failed to parse agent frontmatter: {}", e.what()));
    }
    if (has_kind_key(node)) {
        auto spec = read_worker_spec(node);
        if (!spec) return base::Error(fmt::format("Failed to parse worker frontmatter: {}", spec.error().message()));
        // The body must become the prompt before from_spec runs, because the conversion fills an
        // unset prompt from the kind's profile and the body would then lose to that default. A
        // prompt in the front matter wins over the body.
        if (!spec->prompt && !body.empty()) spec->prompt = std::move(body);
        return from_spec(std::move(*spec));
    }
    auto definition = ZV_TRY(parse_value(node, "agent frontmatter"));
    if (!definition.prompt && !body.empty()) definition.prompt = std::move(body);
    return definition;
}

base::Result<AgentDefinition> parse_agent_yaml(std::string_view text) {
    YAML::Node node;
    try {
        node = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        return base::Error(fmt::format("Failed to parse agent YAML: {}", e.what()));
    }
    return parse_value(node, "agent YAML");
}

std::vector<AgentDefinition> load_agents_from_dir(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<AgentDefinition> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        base::log::warn(kLogTarget, "Failed to read agent directory: {}", base::Error::from_error_code(ec).message());
        return out;
    }
    // A listing error partway turns the iterator into the end iterator, so the definitions
    // gathered so far are still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        std::error_code sec;
        if (!fs::is_regular_file(path, sec)) continue;
        const std::string ext = path.extension().string();
        // Skips names without a usable extension, such as "agent" or "agent.". The later
        // comparison is case-sensitive, so "a.MD" is not loaded.
        if (ext.size() < 2 || !base::util::is_valid_utf8(ext)) continue;
        std::ifstream in(path, std::ios::binary);
        std::string text;
        if (in.is_open()) {
            std::ostringstream buf;
            buf << in.rdbuf();
            text = std::move(buf).str();
        }
        // The test looks at `in` and not at `buf`, because inserting an empty file sets the fail
        // bit on `buf`; an empty file therefore reaches its parser as empty text. If the stream is
        // open and not bad, only the UTF-8 check can have failed, which selects the message below.
        if (!in.is_open() || in.bad() || !base::util::is_valid_utf8(text)) {
            base::log::warn(kLogTarget, "Failed to read agent file: {}",
                            in.is_open() && !in.bad() ? std::string("stream did not contain valid UTF-8")
                                                      : base::Error::from_errno(errno ? errno : EIO).message());
            continue;
        }
        // Both parsing branches overwrite this starting value and the last branch skips the file,
        // so its text is never logged.
        base::Result<AgentDefinition> parsed = base::Error("unused");
        if (ext == ".md") {
            parsed = parse_agent_md(text);
        } else if (ext == ".yaml" || ext == ".yml") {
            parsed = parse_agent_yaml(text);
        } else {
            continue;
        }
        if (!parsed) {
            base::log::warn(kLogTarget, "Failed to parse agent file {}: {}", path.string(), parsed.error().message());
            continue;
        }
        base::log::debug(kLogTarget, "Loaded agent '{}' from {}", parsed->name, path.string());
        out.push_back(std::move(parsed).value());
    }
    return out;
}

}  // namespace zelvor::core::subagent
