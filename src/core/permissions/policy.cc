/*
 * Decides whether a tool call is allowed, denied or must be asked about, and converts policies to
 * and from JSON and YAML. decide() has describe_call() reduce the call to a Call, then tries the
 * deny, allow and ask rules against it and falls back on the default. Matching is lopsided on
 * purpose: one fitting spelling or command is enough for a deny or ask rule, whereas a patterned
 * allow rule sees only the place a path leads to, and a shell line needs all its commands covered.
 * Policies read from JSON or YAML fail as a whole when one rule does not parse.
 */
#include "core/permissions/policy.h"

#include <optional>
#include <variant>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/json/json.h"
#include "base/util/unicode.h"
#include "core/permissions/shell_judge.h"

namespace zelvor::core::permissions {

namespace {

// ---- stored forms --------------------------------------------------------------------------

struct RuleObject {
    std::string rule;
    static constexpr std::string_view json_name = "RuleObject";
    static constexpr auto fields = json::fields(json::required("rule", &RuleObject::rule));
};

// A rule is written as {"rule": text} and read from that or from a plain string.
struct RuleRepr : std::variant<std::string, RuleObject> {
    using variant::variant;
    static constexpr auto variants = json::untagged();
};

// Member order matters: to_repr() fills this by position, and the three lists have the same type,
// so swapping two of them would still compile and exchange their rules.
struct PolicyRepr {
    std::vector<RuleRepr> deny;
    std::vector<RuleRepr> allow;
    std::vector<RuleRepr> ask;
    PermissionDecision default_decision = PermissionDecision::ask;
    bool enabled = true;

    static constexpr auto fields = json::fields(
        json::with_default("deny", &PolicyRepr::deny), json::with_default("allow", &PolicyRepr::allow),
        json::with_default("ask", &PolicyRepr::ask), json::with_default("default_decision", &PolicyRepr::default_decision),
        json::with_default("enabled", &PolicyRepr::enabled));
};

constexpr std::string_view kRuleMismatch = "data did not match any variant of untagged enum RuleRepr";

// Only the rule's text is written. What parsing derived from it is worked out again by from_repr()
// on reading.
std::vector<RuleRepr> to_repr(const std::vector<PermissionRule>& rules) {
    std::vector<RuleRepr> out;
    out.reserve(rules.size());
    for (const auto& r : rules) out.emplace_back(RuleObject{r.rule});
    return out;
}

base::Result<std::vector<PermissionRule>> from_repr(const std::vector<RuleRepr>& rules) {
    std::vector<PermissionRule> out;
    out.reserve(rules.size());
    for (const auto& r : rules) {
        std::string text = std::visit(
            [](const auto& alt) -> std::string {
                if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, std::string>) {
                    return alt;
                } else {
                    return alt.rule;
                }
            },
            static_cast<const RuleRepr::variant&>(r));
        // One rule that does not parse fails the whole list. Skipping it would be worse than an
        // error: a lost deny rule leaves the policy wider than it was written.
        out.push_back(ZV_TRY(PermissionRule::parse(std::move(text))));
    }
    return out;
}

PolicyRepr to_repr(const PermissionPolicy& p) {
    return {to_repr(p.deny), to_repr(p.allow), to_repr(p.ask), p.default_decision, p.enabled};
}

base::Result<PermissionPolicy> from_repr(const PolicyRepr& r) {
    PermissionPolicy p;
    p.deny = ZV_TRY(from_repr(r.deny));
    p.allow = ZV_TRY(from_repr(r.allow));
    p.ask = ZV_TRY(from_repr(r.ask));
    p.default_decision = r.default_decision;
    p.enabled = r.enabled;
    return p;
}

// ---- YAML ----------------------------------------------------------------------------------

base::Result<std::vector<PermissionRule>> yaml_rules(const YAML::Node& node) {
    std::vector<PermissionRule> out;
    // A key without a value, as in "deny:", counts as an empty list.
    if (!node || node.IsNull()) return out;
    if (!node.IsSequence()) return base::Error("invalid type: map or scalar, expected a sequence");
    for (const auto& item : node) {
        if (item.IsScalar()) {
            out.push_back(ZV_TRY(PermissionRule::parse(item.Scalar())));
            continue;
        }
        if (item.IsMap()) {
            std::optional<std::string> text;
            bool bad = false;
            for (const auto& member : item) {
                if (member.first.Scalar() != "rule") continue;
                // A second "rule" key or one that is not a scalar spoils the element, while other
                // keys are passed over: {rule: a, note: b} is read as "a", but {rule: [a]} ends in
                // the mismatch error below.
                if (text || !member.second.IsScalar()) bad = true;
                if (member.second.IsScalar()) text = member.second.Scalar();
            }
            if (text && !bad) {
                out.push_back(ZV_TRY(PermissionRule::parse(std::move(*text))));
                continue;
            }
        }
        return base::Error(std::string(kRuleMismatch));
    }
    return out;
}

// Starts from a default-constructed policy and overwrites only the keys present, so a null
// document gives the defaults and a missing key keeps its own.
base::Result<PermissionPolicy> policy_from_yaml(const YAML::Node& node) {
    PermissionPolicy p;
    if (!node || node.IsNull()) return p;
    if (!node.IsMap()) return base::Error("invalid type: expected struct PermissionPolicy");
    std::vector<std::string> seen;
    for (const auto& member : node) {
        std::string key = member.first.Scalar();
        // Unknown keys are ignored, even when repeated.
        if (key != "deny" && key != "allow" && key != "ask" && key != "default_decision" && key != "enabled") continue;
        // Each list is assigned, not appended, so without this check a second "deny" would
        // silently replace the rules of the first.
        for (const auto& s : seen) {
            if (s == key) return base::Error(fmt::format("duplicate field `{}`", key));
        }
        seen.push_back(key);
        const YAML::Node& value = member.second;
        if (key == "deny" || key == "allow" || key == "ask") {
            auto rules = yaml_rules(value);
            if (!rules) return std::move(rules).error();
            (key == "deny" ? p.deny : key == "allow" ? p.allow : p.ask) = std::move(*rules);
        } else if (key == "default_decision") {
            std::string name = value.IsScalar() ? value.Scalar() : std::string();
            auto decision = json::enum_from_name<PermissionDecision>(name);
            if (!value.IsScalar() || !decision) {
                return base::Error(fmt::format("unknown variant `{}`, expected one of `allow`, `deny`, `ask`", name));
            }
            p.default_decision = *decision;
        } else {
            std::string text = value.IsScalar() ? value.Scalar() : std::string();
            // Only these spellings count as booleans; "yes", "on" or "1" are errors rather than
            // guesses.
            if (text == "true" || text == "True" || text == "TRUE") {
                p.enabled = true;
            } else if (text == "false" || text == "False" || text == "FALSE") {
                p.enabled = false;
            } else {
                return base::Error("invalid type: expected a boolean");
            }
        }
    }
    return p;
}

// ---- judging one call ----------------------------------------------------------------------

enum class Subject { plain, path, command };

// A path the call reads or changes.
struct PathAccess {
    bool writes = false;
    PathForms forms;
};

// One tool call, reduced to what rules are matched against. The subject tells which fields
// allowed() consults: raw for plain, allowed_as for path, shell for command. The accesses are
// filled independently of it, so a plain call such as a patch or a grep can still be caught by a
// path rule.
struct Call {
    Subject subject = Subject::plain;
    std::string raw;                        // the argument text of the rule table
    std::vector<std::string> own_spellings; // path: every form of the tool's own path argument
    std::optional<std::string> allowed_as;  // path: what allow rules are matched against
    std::vector<PathAccess> accesses;       // every tool that takes a path, for the rules of its kind
    ShellJudgement shell;                   // command
};

// Gives an empty string when the arguments are no object, the key is missing or its value is not a
// string, so callers cannot tell these cases from an empty argument.
std::string path_member(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Builds the Call that decide() judges. The tool name is lowered first, so "Read" and "read" take
// the same branch; a tool with no branch here stays plain and is judged by its raw text alone.
Call describe_call(std::string_view tool_name, const nlohmann::json& args, const std::filesystem::path* workspace) {
    Call call;
    call.raw = argument_text(tool_name, args);
    std::string tool = base::util::to_lower(tool_name);
    // Tools that search or list start at the workspace when no path is given.
    auto access = [&](const char* key, bool writes, bool defaults_to_root) -> const PathAccess& {
        std::string path = path_member(args, key);
        if (path.empty() && defaults_to_root) path = ".";
        // The returned reference points into the vector and would dangle after another push that
        // reallocates; each branch below records at most one access.
        call.accesses.push_back(PathAccess{writes, path_forms(path, workspace)});
        return call.accesses.back();
    };
    if (tool == "read" || tool == "write" || tool == "edit" || tool == "ls") {
        call.subject = Subject::path;
        const bool ls = tool == "ls";
        const PathAccess& a = access(ls ? "path" : "file_path", tool == "write" || tool == "edit", ls);
        // Restrictions may match any of these forms, whereas allow rules get the single text
        // chosen next.
        call.own_spellings = a.forms.spellings;
        // An empty argument is matched as it is, as the rule table has it.
        call.allowed_as = call.raw.empty() ? std::optional<std::string>(call.raw) : a.forms.allowed_as;
    } else if (tool == "patch") {
        // The subject stays plain, so patch's own rules see only the raw text, while rules for
        // write and edit reach its file through the recorded access.
        access("file_path", true, false);
    } else if (tool == "grep" || tool == "glob") {
        // A search without a path is judged as a read of ".", so read rules apply to it too.
        access("path", false, true);
    } else if (tool == "program" && !path_member(args, "path").empty()) {
        access("path", false, false);  // the script it reads
    } else if (tool == "bash") {
        call.subject = Subject::command;
        call.shell = judge_shell(call.raw);
    }
    return call;
}

// One matching text is enough; an empty list matches nothing.
bool matches_any(const PermissionRule& rule, const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
        if (rule.argument_matches(text)) return true;
    }
    return false;
}

// A deny or ask rule: the raw text, any form of the path, any command the line runs; and a path
// rule of a kind (read; write or edit) for every tool that reads or changes that path.
bool applies_as_restriction(const PermissionRule& rule, std::string_view tool, const Call& call) {
    if (rule.tool_matches(tool)) {
        // A rule without a pattern applies to each call of its tool. Otherwise the raw text is
        // tried before the derived forms, so a rule written exactly like the argument works for
        // any kind of subject.
        if (rule.covers_every_argument() || rule.argument_matches(call.raw)) return true;
        if (call.subject == Subject::path && matches_any(rule, call.own_spellings)) return true;
        if (call.subject == Subject::command && matches_any(rule, call.shell.restricted_texts)) return true;
    }
    if (rule.covers_every_argument()) return false;  // a rule without a pattern names its own tool only
    for (const auto& access : call.accesses) {
        // A changed path answers to rules for write and for edit alike, so a deny rule for edit
        // also stops a write or a patch of the same file. A path that is only read answers to read
        // rules.
        bool kind = access.writes ? rule.tool_matches("write") || rule.tool_matches("edit") : rule.tool_matches("read");
        if (kind && matches_any(rule, access.forms.spellings)) return true;
    }
    return false;
}

// A command is admitted by what its command word is, never by an assignment before it: when the
// command word does not start the text, the rule's fixed part must reach into the command word
// ("Bash(X=1 make:*)" admits "X=1 make all", "Bash(echo:*)" does not admit "echo=1 mkdir d").
bool admits(const PermissionRule& rule, std::string_view text, std::size_t command_word) {
    // The rule must have a pattern, as it is dereferenced below; every_command_allowed() checks
    // that before calling.
    if (!rule.argument_matches(text)) return false;
    if (command_word == 0) return true;
    std::string_view pattern = *rule.argument_pattern;
    // The two characters of ":*" are not part of the fixed text. "X=1 make:*" has 8 fixed
    // characters and the command word of "X=1 make all" starts at 4, so it is admitted; "echo:*"
    // has 4, and in "echo=1 mkdir d" the word starts at 7, so it is not.
    if (pattern.size() >= 2 && pattern.ends_with(":*")) return pattern.size() - 2 > command_word;
    // For other patterns the fixed part ends at the first wildcard: with the command word at 4,
    // "X=1 m*" has it at 5 and passes, "X=1 *" has it at 4 and does not. A pattern with no
    // wildcard spells out the command word itself.
    std::size_t wildcard = pattern.find_first_of("*?");
    return wildcard == std::string_view::npos || wildcard > command_word;
}

// Each command needs a rule, but not the same one: "a && b" passes with one rule for "a" and
// another for "b". A line that is not allowable is refused whatever the patterns say.
bool every_command_allowed(const std::vector<PermissionRule>& allow, std::string_view tool, const Call& call) {
    if (!call.shell.allowable) return false;
    auto covered = [&](const ShellJudgement::Command& command) {
        for (const auto& rule : allow) {
            // A command has two writings, and either may satisfy the rule. Each is paired with its
            // own command word position, because an offset in one need not fit the other.
            if (rule.tool_matches(tool) && !rule.covers_every_argument() &&
                (admits(rule, command.source, command.source_word) || admits(rule, command.words, command.words_word))) {
                return true;
            }
        }
        return false;
    };
    // With no separate commands listed, the whole text is judged as one. Position 0 means that a
    // plain match is enough.
    if (call.shell.commands.empty()) return covered(ShellJudgement::Command{call.raw, call.raw, 0, 0});
    for (const auto& command : call.shell.commands) {
        if (!covered(command)) return false;
    }
    return true;
}

// Looks for an allow rule that admits the call. A rule without a pattern admits at once, even a
// path that leads outside the workspace or a line that is not allowable.
bool allowed(const std::vector<PermissionRule>& allow, std::string_view tool, const Call& call) {
    std::optional<bool> commands_allowed;
    for (const auto& rule : allow) {
        if (!rule.tool_matches(tool)) continue;
        if (rule.covers_every_argument()) return true;
        switch (call.subject) {
            case Subject::plain:
                if (rule.argument_matches(call.raw)) return true;
                break;
            case Subject::path:
                // When allowed_as is absent no pattern can admit the path, but the loop goes on,
                // as a later rule may have no pattern.
                if (call.allowed_as && rule.argument_matches(*call.allowed_as)) return true;
                break;
            case Subject::command:
                // The answer concerns the whole list, not the current rule, so it is worked out
                // once, when the first patterned rule for the tool is reached. The optional also
                // remembers a "no", which would otherwise be computed again for each further rule.
                if (!commands_allowed) commands_allowed = every_command_allowed(allow, tool, call);
                if (*commands_allowed) return true;
                break;
        }
    }
    return false;
}

// Uses the rule's constructor instead of PermissionRule::parse(), so deny_all() and allow_all()
// have no error to return and can be chained.
std::vector<PermissionRule> parse_rules(const std::vector<std::string>& rules) {
    std::vector<PermissionRule> out;
    out.reserve(rules.size());
    for (const auto& r : rules) out.emplace_back(r);
    return out;
}

}  // namespace

PermissionPolicy& PermissionPolicy::deny_all(const std::vector<std::string>& rules) {
    for (auto& r : parse_rules(rules)) deny.push_back(std::move(r));
    return *this;
}

PermissionPolicy& PermissionPolicy::allow_all(const std::vector<std::string>& rules) {
    for (auto& r : parse_rules(rules)) allow.push_back(std::move(r));
    return *this;
}

// Without a workspace, paths are judged as text and no link is followed.
PermissionDecision PermissionPolicy::check(std::string_view tool_name, const nlohmann::json& args) const {
    return decide(tool_name, args, nullptr);
}

// With a workspace, judging a path reads the links on disk, so the same call can get another
// answer once a link changes.
PermissionDecision PermissionPolicy::check_in(const std::filesystem::path& workspace, std::string_view tool_name,
                                              const nlohmann::json& args) const {
    return decide(tool_name, args, &workspace);
}

// Tells whether some deny or ask rule singles out particular arguments of this tool. Rules without
// a pattern do not count: they apply whether or not the line can be read.
bool PermissionPolicy::restricts_some_command(std::string_view tool_name) const {
    for (const auto* rules : {&deny, &ask}) {
        for (const auto& rule : *rules) {
            if (rule.tool_matches(tool_name) && !rule.covers_every_argument()) return true;
        }
    }
    return false;
}

PermissionDecision PermissionPolicy::decide(std::string_view tool_name, const nlohmann::json& args,
                                            const std::filesystem::path* workspace) const {
    // A disabled policy allows everything, its deny rules included.
    if (!enabled) return PermissionDecision::allow;
    Call call = describe_call(tool_name, args, workspace);
    // Deny rules come first, so no allow rule can override one.
    for (const auto& rule : deny) {
        if (applies_as_restriction(rule, tool_name, call)) return PermissionDecision::deny;
    }
    // A line whose commands cannot all be read may run one a rule names: never more than asked for.
    const bool unreadable = call.subject == Subject::command && !call.shell.readable && restricts_some_command(tool_name);
    // Allow rules are tried before ask rules, so a call that fits both goes ahead without a
    // question. The exception is an unreadable line: with "Bash" allowed and "Bash(rm:*)" denied,
    // it might hide an rm, so the answer drops to ask.
    if (allowed(allow, tool_name, call)) return unreadable ? PermissionDecision::ask : PermissionDecision::allow;
    for (const auto& rule : ask) {
        if (applies_as_restriction(rule, tool_name, call)) return PermissionDecision::ask;
    }
    // The same caution for the default: allow is lowered to ask, while deny and ask stay as they
    // are.
    if (unreadable && default_decision == PermissionDecision::allow) return PermissionDecision::ask;
    return default_decision;
}

std::string PermissionPolicy::to_json_pretty() const { return json::write_pretty(to_repr(*this)); }

// Reads in two stages, first the shape of the document and then each rule's text, and an error
// from either is returned as it is.
base::Result<PermissionPolicy> PermissionPolicy::from_json(std::string_view text) {
    auto repr = json::read<PolicyRepr>(text);
    if (!repr) return std::move(repr).error();
    return from_repr(*repr);
}

base::Result<PermissionPolicy> PermissionPolicy::from_value(const nlohmann::json& value) {
    auto repr = json::from_value<PolicyRepr>(value);
    if (!repr) return std::move(repr).error();
    return from_repr(*repr);
}

base::Result<PermissionPolicy> PermissionPolicy::from_yaml(const YAML::Node& node) { return policy_from_yaml(node); }

// yaml-cpp reports bad syntax by throwing; the exception is caught here so that callers see only a
// Result. Empty text loads as a null node and gives the default policy.
base::Result<PermissionPolicy> PermissionPolicy::from_yaml_text(std::string_view text) {
    YAML::Node node;
    try {
        node = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        return base::Error(e.what());
    }
    return policy_from_yaml(node);
}

}  // namespace zelvor::core::permissions

namespace zelvor::base::json {

// Lets a policy be read as part of a larger JSON document. A rule that does not parse is reported
// at this value, and the output is assigned only after everything succeeded, so a failed read
// leaves it unchanged.
bool Codec<zelvor::core::permissions::PermissionPolicy>::read(ValueRef v,
                                                              zelvor::core::permissions::PermissionPolicy& out,
                                                              ReadContext& c) {
    zelvor::core::permissions::PolicyRepr repr;
    if (!json::read_value(v, repr, c)) return false;
    auto policy = zelvor::core::permissions::from_repr(repr);
    if (!policy) return c.fail(v, policy.error().message());
    out = std::move(*policy);
    return true;
}

// Goes through the same stored form as to_json_pretty(), so both write rules as objects and not as
// plain strings.
void Codec<zelvor::core::permissions::PermissionPolicy>::write(Writer& w,
                                                               const zelvor::core::permissions::PermissionPolicy& v) {
    json::write_value(w, zelvor::core::permissions::to_repr(v));
}

}  // namespace zelvor::base::json
