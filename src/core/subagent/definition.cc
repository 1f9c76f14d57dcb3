/*
 * Turns YAML nodes into agent definitions and worker specs, and turns a worker spec into a
 * definition by filling its gaps from its kind's defaults. Both record readers go through one
 * field reader, which checks types, repeats and required keys and leaves the rest as optionals;
 * the callers then decide what an absent field means. Errors travel up as `base::Result` values
 * through ZV_TRY, so the first bad field ends the read. The kind functions translate between
 * names, enum values and the step limit, policy and prompt each kind starts with.
 */
#include "core/subagent/definition.h"

#include <charconv>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/util/unicode.h"

namespace zelvor::core::subagent {
namespace {

// Both lists are taken by value so that callers can pass braced lists, mixing whole tools such as
// "read" with command patterns such as "Bash(ls:*)".
permissions::PermissionPolicy policy(std::vector<std::string> allow, std::vector<std::string> deny) {
    permissions::PermissionPolicy p;
    p.allow_all(allow);
    p.deny_all(deny);
    return p;
}

// Shell access is spelled out command by command here, where the other kinds' policies name "bash"
// as a whole. A command such as `sort` is in neither list.
permissions::PermissionPolicy explore_permissions() {
    return policy({"read", "grep", "glob", "ls", "Bash(ls:*)", "Bash(cat:*)", "Bash(head:*)", "Bash(tail:*)",
                   "Bash(find:*)", "Bash(wc:*)"},
                  {"write", "edit", "task", "Bash(rm:*)", "Bash(mv:*)", "Bash(cp:*)"});
}

// ---- YAML record reading -------------------------------------------------------------------

std::string describe(const YAML::Node& node) {
    // The missing node is tested first, because yaml-cpp throws when an invalid node is asked for
    // its type.
    if (!node || node.IsNull()) return "unit value";
    if (node.IsSequence()) return "sequence";
    if (node.IsMap()) return "map";
    return fmt::format("string \"{}\"", node.Scalar());
}

base::Error invalid_type(const YAML::Node& node, std::string_view expected) {
    return base::Error(fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// Any scalar passes, quoted or not, so `name: 12` reads as the text "12". A null is not a scalar:
// `name:` with nothing after it fails with "invalid type: unit value, expected a string".
base::Result<std::string> read_string(const YAML::Node& node) {
    if (!node.IsScalar()) return invalid_type(node, "a string");
    return node.Scalar();
}

// Accepts just the three spellings of each value below. `yes` or `on` fails, as in `invalid type:
// string "yes", expected a boolean`.
base::Result<bool> read_bool(const YAML::Node& node) {
    if (node.IsScalar()) {
        const std::string& s = node.Scalar();
        if (s == "true" || s == "True" || s == "TRUE") return true;
        if (s == "false" || s == "False" || s == "FALSE") return false;
    }
    return invalid_type(node, "a boolean");
}

base::Result<std::uint32_t> read_u32(const YAML::Node& node) {
    if (node.IsScalar()) {
        const std::string& s = node.Scalar();
        std::uint32_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The whole scalar must be consumed: "12abc" stops at 'a' and "0x10" at 'x', so both fail.
        // A minus sign is refused for an unsigned type, and 4294967296 sets `ec` as out of range.
        // Zero is accepted.
        if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return v;
    }
    return invalid_type(node, "u32");
}

base::Result<ModelConfig> read_model(const YAML::Node& node) {
    if (!node.IsMap()) return invalid_type(node, "struct ModelConfig");
    ModelConfig model;
    bool have_model = false;
    std::set<std::string> seen;
    for (const auto& member : node) {
        std::string key = member.first.Scalar();
        // Keys other than these two are skipped without an error, and so are not checked for
        // repeats.
        if (key != "model" && key != "provider") continue;
        // Without this check the later of two equal keys would silently win.
        if (!seen.insert(key).second) return base::Error(fmt::format("duplicate field `{}`", key));
        if (key == "model") {
            model.model = ZV_TRY(read_string(member.second));
            // A null provider leaves the optional unset, the same as leaving the key out. A null
            // model goes to `read_string` above and is an error.
            have_model = true;
        } else if (!member.second.IsNull()) {
            model.provider = ZV_TRY(read_string(member.second));
        }
    }
    if (!have_model) return base::Error("missing field `model`");
    return model;
}

base::Result<ConfirmationInheritance> read_inheritance(const YAML::Node& node) {
    auto text = ZV_TRY(read_string(node));
    if (text == "auto_approve") return ConfirmationInheritance::auto_approve;
    if (text == "deny_on_ask") return ConfirmationInheritance::deny_on_ask;
    if (text == "inherit_parent") return ConfirmationInheritance::inherit_parent;
    return base::Error(fmt::format(
        "unknown variant `{}`, expected one of `auto_approve`, `deny_on_ask`, `inherit_parent`", text));
}

// Matches the text exactly, with no trimming or change of case, unlike `worker_kind_from_str`.
// That function has its own table, so a name added to one is not known to the other: "tester" is
// accepted there and refused here.
base::Result<WorkerAgentKind> read_kind(const YAML::Node& node) {
    auto text = ZV_TRY(read_string(node));
    static const std::pair<const char*, WorkerAgentKind> names[] = {
        {"explore", WorkerAgentKind::ReadOnly},       {"read-only", WorkerAgentKind::ReadOnly},
        {"read_only", WorkerAgentKind::ReadOnly},     {"readonly", WorkerAgentKind::ReadOnly},
        {"plan", WorkerAgentKind::Planner},           {"planner", WorkerAgentKind::Planner},
        {"general", WorkerAgentKind::Implementer},    {"implementation", WorkerAgentKind::Implementer},
        {"implementer", WorkerAgentKind::Implementer}, {"verification", WorkerAgentKind::Verifier},
        {"verifier", WorkerAgentKind::Verifier},      {"verify", WorkerAgentKind::Verifier},
        {"code-review", WorkerAgentKind::Reviewer},   {"review", WorkerAgentKind::Reviewer},
        {"reviewer", WorkerAgentKind::Reviewer},      {"custom", WorkerAgentKind::Custom},
    };
    // Collected while searching, so when no name matches it already lists the whole table in order
    // for the error message.
    std::string expected;
    for (const auto& [name, kind] : names) {
        if (text == name) return kind;
        expected += expected.empty() ? "" : ", ";
        expected += fmt::format("`{}`", name);
    }
    return base::Error(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

// The common fields of both records; `native` only for definitions.
struct RecordFields {
    // Everything is optional so that the callers can tell an absent key from a given one and apply
    // their own defaults.
    std::optional<std::string> name, description, prompt;
    std::optional<bool> native, hidden;
    std::optional<permissions::PermissionPolicy> permissions;
    std::optional<ModelConfig> model;
    std::optional<std::uint32_t> max_steps;
    std::optional<ConfirmationInheritance> inheritance;
    // Filled for worker records alone; a definition's `kind` key is skipped.
    std::optional<WorkerAgentKind> kind;
};

// On success `name` and `description` hold values, and so does `kind` when `worker` is true. The
// callers dereference them without checking, so the checks at the end must stay in step with that.
base::Result<RecordFields> read_fields(const YAML::Node& node, bool worker, std::string_view record_name) {
    RecordFields f;
    // A missing or null node is let through here and ends as "missing field `name`"; a sequence or
    // a plain scalar is a type error.
    if (node && !node.IsNull() && !node.IsMap()) return invalid_type(node, fmt::format("struct {}", record_name));
    std::set<std::string> seen;
    if (node && node.IsMap()) {
        for (const auto& member : node) {
            if (!member.first.IsScalar()) continue;
            const std::string key = member.first.Scalar();
            static const std::set<std::string> known = {"name",   "description", "native",    "hidden",
                                                        "permissions", "model",  "prompt",    "max_steps",
                                                        "confirmation_inheritance", "kind"};
            // A key that belongs to the other record counts as unknown. It is skipped before its
            // value is looked at, so a worker's `native: maybe` raises no error.
            if (!known.contains(key) || (key == "native" && worker) || (key == "kind" && !worker)) continue;
            // Runs before the null test, so a key given twice is an error even when one of its
            // values is null.
            if (!seen.insert(key).second) return base::Error(fmt::format("duplicate field `{}`", key));
            const YAML::Node& v = member.second;
            const bool null = v.IsNull();
            // The order of this chain matters. The keys tested before the null branch report a
            // null as a type error, while those after it take null as absent; moving a key across
            // that branch changes what `key:` with no value does.
            if (key == "name") f.name = ZV_TRY(read_string(v));
            else if (key == "description") f.description = ZV_TRY(read_string(v));
            else if (key == "native") f.native = ZV_TRY(read_bool(v));
            else if (key == "hidden") f.hidden = ZV_TRY(read_bool(v));
            else if (key == "kind") f.kind = ZV_TRY(read_kind(v));
            else if (null) continue;  // null counts as absent for the optional members
            else if (key == "permissions") f.permissions = ZV_TRY(permissions::PermissionPolicy::from_yaml(v));
            else if (key == "model") f.model = ZV_TRY(read_model(v));
            else if (key == "prompt") f.prompt = ZV_TRY(read_string(v));
            else if (key == "max_steps") f.max_steps = ZV_TRY(read_u32(v));
            else if (key == "confirmation_inheritance") f.inheritance = ZV_TRY(read_inheritance(v));
        }
    }
    // Checked in a fixed order, so a record lacking several required fields reports the first of
    // them alone.
    if (!f.name) return base::Error("missing field `name`");
    if (!f.description) return base::Error("missing field `description`");
    if (worker && !f.kind) return base::Error("missing field `kind`");
    return f;
}

}  // namespace

// Splits at the first slash, so the model part may hold slashes itself: "a/b/c" gives provider "a"
// and model "b/c", which `model_ref` joins back to "a/b/c". Text without a slash is all model and
// leaves the provider unset.
ModelConfig ModelConfig::from_model_ref(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return ModelConfig{std::string(text), std::nullopt};
    return ModelConfig{std::string(text.substr(slash + 1)), std::string(text.substr(0, slash))};
}

std::string ModelConfig::model_ref() const { return provider ? *provider + "/" + model : model; }

std::string_view confirmation_inheritance_name(ConfirmationInheritance value) {
    switch (value) {
        case ConfirmationInheritance::auto_approve: return "auto_approve";
        case ConfirmationInheritance::deny_on_ask: return "deny_on_ask";
        case ConfirmationInheritance::inherit_parent: return "inherit_parent";
    }
    // Reached when the value matches no enumerator. The switch has no default label, which lets a
    // compiler warn when a new enumerator lacks a case.
    return "inherit_parent";
}

AgentDefinition AgentDefinition::make(std::string name, std::string description) {
    AgentDefinition d;
    d.name = std::move(name);
    d.description = std::move(description);
    return d;
}

// Callable on an rvalue only, as in `AgentDefinition::make(n, d).with_model(m)`; the object is
// moved out whole, so a named one must be passed through `std::move` and not relied on afterwards.
AgentDefinition AgentDefinition::with_model(ModelConfig m) && {
    model = std::move(m);
    return std::move(*this);
}

// Gives one name per kind, each of which both `read_kind` and `worker_kind_from_str` map back to
// the same kind. Keep that true when renaming one.
std::string_view worker_kind_name(WorkerAgentKind kind) {
    switch (kind) {
        case WorkerAgentKind::ReadOnly: return "explore";
        case WorkerAgentKind::Planner: return "plan";
        case WorkerAgentKind::Implementer: return "general";
        case WorkerAgentKind::Verifier: return "verification";
        case WorkerAgentKind::Reviewer: return "review";
        case WorkerAgentKind::Custom: return "custom";
    }
    return "custom";
}

base::Result<WorkerAgentKind> worker_kind_from_str(std::string_view text) {
    std::string key(base::util::trim(text));
    // Lowers ASCII letters alone, leaving other bytes as they are, so " Read-Only " matches
    // "read-only". The error below shows this normalized key, not the caller's text.
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static const std::pair<const char*, WorkerAgentKind> names[] = {
        {"explore", WorkerAgentKind::ReadOnly},        {"read-only", WorkerAgentKind::ReadOnly},
        {"read_only", WorkerAgentKind::ReadOnly},      {"readonly", WorkerAgentKind::ReadOnly},
        {"scanner", WorkerAgentKind::ReadOnly},        {"plan", WorkerAgentKind::Planner},
        {"planner", WorkerAgentKind::Planner},         {"general", WorkerAgentKind::Implementer},
        {"implementation", WorkerAgentKind::Implementer}, {"implementer", WorkerAgentKind::Implementer},
        {"executor", WorkerAgentKind::Implementer},    {"verification", WorkerAgentKind::Verifier},
        {"verifier", WorkerAgentKind::Verifier},       {"verify", WorkerAgentKind::Verifier},
        {"tester", WorkerAgentKind::Verifier},         {"review", WorkerAgentKind::Reviewer},
        {"code-review", WorkerAgentKind::Reviewer},    {"reviewer", WorkerAgentKind::Reviewer},
        {"code_reviewer", WorkerAgentKind::Reviewer},  {"custom", WorkerAgentKind::Custom},
    };
    for (const auto& [name, kind] : names) {
        if (key == name) return kind;
    }
    return base::Error(fmt::format("unknown worker agent kind '{}'", key));
}

// Each profile is a step limit, a policy and an optional prompt. These are defaults:
// `into_agent_definition` uses each one only where the spec has no value of its own.
KindProfile kind_profile(WorkerAgentKind kind) {
    switch (kind) {
        case WorkerAgentKind::ReadOnly: return {20, explore_permissions(), std::string(kExplorePrompt)};
        case WorkerAgentKind::Planner:
            return {30, policy({"read", "grep", "glob", "ls"}, {"write", "edit", "bash", "task"}), std::string(kPlanPrompt)};
        case WorkerAgentKind::Implementer:
            return {50, policy({"read", "write", "edit", "grep", "glob", "ls", "bash"}, {"task"}), std::nullopt};
        case WorkerAgentKind::Verifier:
            return {30, policy({"read", "grep", "glob", "ls", "bash"}, {"write", "edit", "task"}),
                    std::string(kVerificationPrompt)};
        case WorkerAgentKind::Reviewer:
            return {25, policy({"read", "grep", "glob", "ls", "bash"}, {"write", "edit", "task"}), std::string(kReviewPrompt)};
        // A custom kind brings no rules and no prompt, just the step limit, so the spec has to
        // supply whatever else it needs.
        case WorkerAgentKind::Custom: return {30, permissions::PermissionPolicy{}, std::nullopt};
    }
    return {30, permissions::PermissionPolicy{}, std::nullopt};
}

WorkerAgentSpec WorkerAgentSpec::with_model(ModelConfig m) && {
    model = std::move(m);
    return std::move(*this);
}

WorkerAgentSpec WorkerAgentSpec::with_permissions(permissions::PermissionPolicy p) && {
    permissions = std::move(p);
    return std::move(*this);
}

// Consumes the spec. The kind itself is not carried into the definition; only the defaults it
// selects are.
AgentDefinition WorkerAgentSpec::into_agent_definition() && {
    KindProfile profile = kind_profile(kind);
    AgentDefinition d = AgentDefinition::make(std::move(name), std::move(description));
    // The spec's policy replaces the profile's whole; the two are not merged. A planner spec that
    // allows one extra tool must therefore repeat the planner's denials to keep them.
    d.permissions = permissions ? std::move(*permissions) : std::move(profile.permissions);
    // A planner without `max_steps` gets 30 and one with 5 gets 5. An explicit 0 counts as given
    // and stays 0.
    d.max_steps = max_steps.value_or(profile.max_steps);
    d.hidden = hidden;
    d.model = std::move(model);
    d.prompt = prompt ? std::move(prompt) : std::move(profile.prompt);
    // Passed on even when unset, since `apply_to` then decides on automatic approval by whether
    // the definition has rules.
    d.confirmation_inheritance = confirmation_inheritance;
    return d;
}

base::Result<AgentDefinition> read_agent_definition(const YAML::Node& node) {
    auto f = ZV_TRY(read_fields(node, false, "AgentDefinition"));
    AgentDefinition d = AgentDefinition::make(std::move(*f.name), std::move(*f.description));
    d.native = f.native.value_or(false);
    d.hidden = f.hidden.value_or(false);
    // Assigned only when given, so an absent key keeps the policy a new definition starts with.
    if (f.permissions) d.permissions = std::move(*f.permissions);
    d.model = std::move(f.model);
    d.prompt = std::move(f.prompt);
    // Stays unset when absent, in which case `apply_to` leaves the configured round limit alone.
    d.max_steps = f.max_steps;
    d.confirmation_inheritance = f.inheritance;
    return d;
}

base::Result<WorkerAgentSpec> read_worker_spec(const YAML::Node& node) {
    auto f = ZV_TRY(read_fields(node, true, "WorkerAgentSpec"));
    WorkerAgentSpec s;
    s.name = std::move(*f.name);
    s.description = std::move(*f.description);
    s.kind = *f.kind;
    s.hidden = f.hidden.value_or(false);
    // Stays optional, like the model, prompt and step limit, because `into_agent_definition` must
    // see what was left out to take it from the kind's profile.
    s.permissions = std::move(f.permissions);
    s.model = std::move(f.model);
    s.prompt = std::move(f.prompt);
    s.max_steps = f.max_steps;
    s.confirmation_inheritance = f.inheritance;
    return s;
}

}  // namespace zelvor::core::subagent
