#include "core/permissions/policy.h"

#include <variant>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/json/json.h"
#include "base/util/unicode.h"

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

std::vector<RuleRepr> to_repr(const std::vector<PermissionRule>& rules) {
    std::vector<RuleRepr> out;
    out.reserve(rules.size());
    for (const auto& r : rules) out.emplace_back(RuleObject{r.rule});
    return out;
}

std::vector<PermissionRule> from_repr(const std::vector<RuleRepr>& rules) {
    std::vector<PermissionRule> out;
    out.reserve(rules.size());
    for (const auto& r : rules) {
        out.emplace_back(std::visit(
            [](const auto& alt) -> std::string {
                if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, std::string>) {
                    return alt;
                } else {
                    return alt.rule;
                }
            },
            static_cast<const RuleRepr::variant&>(r)));
    }
    return out;
}

PolicyRepr to_repr(const PermissionPolicy& p) {
    return {to_repr(p.deny), to_repr(p.allow), to_repr(p.ask), p.default_decision, p.enabled};
}

PermissionPolicy from_repr(const PolicyRepr& r) {
    PermissionPolicy p;
    p.deny = from_repr(r.deny);
    p.allow = from_repr(r.allow);
    p.ask = from_repr(r.ask);
    p.default_decision = r.default_decision;
    p.enabled = r.enabled;
    return p;
}

// ---- YAML ----------------------------------------------------------------------------------

base::Result<std::vector<PermissionRule>> yaml_rules(const YAML::Node& node) {
    std::vector<PermissionRule> out;
    if (!node || node.IsNull()) return out;
    if (!node.IsSequence()) return base::Error("invalid type: map or scalar, expected a sequence");
    for (const auto& item : node) {
        if (item.IsScalar()) {
            out.emplace_back(item.Scalar());
            continue;
        }
        if (item.IsMap()) {
            std::optional<std::string> text;
            bool bad = false;
            for (const auto& member : item) {
                if (member.first.Scalar() != "rule") continue;
                if (text || !member.second.IsScalar()) bad = true;
                if (member.second.IsScalar()) text = member.second.Scalar();
            }
            if (text && !bad) {
                out.emplace_back(*text);
                continue;
            }
        }
        return base::Error(std::string(kRuleMismatch));
    }
    return out;
}

base::Result<PermissionPolicy> policy_from_yaml(const YAML::Node& node) {
    PermissionPolicy p;
    if (!node || node.IsNull()) return p;
    if (!node.IsMap()) return base::Error("invalid type: expected struct PermissionPolicy");
    std::vector<std::string> seen;
    for (const auto& member : node) {
        std::string key = member.first.Scalar();
        if (key != "deny" && key != "allow" && key != "ask" && key != "default_decision" && key != "enabled") continue;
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

struct Call {
    Subject subject = Subject::plain;
    std::string raw;
    std::string normalized;  // path
    bool climbs = false;     // path: the normalised path starts above its start
    CommandSegments parts;   // command
    bool simple = true;      // command: one segment, no substitution
};

Call describe_call(std::string_view tool_name, const nlohmann::json& args) {
    Call call;
    call.raw = argument_text(tool_name, args);
    std::string tool = base::util::to_lower(tool_name);
    if (tool == "ls" || tool == "read" || tool == "write" || tool == "edit") {
        call.subject = Subject::path;
        call.normalized = normalize_path(call.raw);
        call.climbs = call.normalized == ".." || call.normalized.starts_with("../");
    } else if (tool == "bash") {
        call.subject = Subject::command;
        call.parts = split_command(call.raw);
        call.simple = !call.parts.has_substitution && call.parts.segments.size() <= 1 &&
                      (call.parts.segments.empty() || call.parts.segments.front() == base::util::trim(call.raw));
    }
    return call;
}

// A deny or ask rule: the raw text, the normalised path or any command segment.
bool applies_as_restriction(const PermissionRule& rule, std::string_view tool, const Call& call) {
    if (!rule.tool_matches(tool)) return false;
    if (rule.covers_every_argument() || rule.argument_matches(call.raw)) return true;
    if (call.subject == Subject::path) return rule.argument_matches(call.normalized);
    if (call.subject == Subject::command) {
        for (const auto& segment : call.parts.segments) {
            if (rule.argument_matches(segment)) return true;
        }
    }
    return false;
}

bool allowed(const std::vector<PermissionRule>& allow, std::string_view tool, const Call& call) {
    bool every_segment_checked = false;
    bool every_segment_allowed = false;
    for (const auto& rule : allow) {
        if (!rule.tool_matches(tool)) continue;
        if (rule.covers_every_argument()) return true;
        switch (call.subject) {
            case Subject::plain:
                if (rule.argument_matches(call.raw)) return true;
                break;
            case Subject::path:
                if (!call.climbs && rule.argument_matches(call.normalized)) return true;
                break;
            case Subject::command:
                if (call.simple) {
                    if (rule.argument_matches(call.raw)) return true;
                    break;
                }
                if (call.parts.has_substitution) break;
                if (!every_segment_checked) {
                    every_segment_checked = true;
                    every_segment_allowed = true;
                    for (const auto& segment : call.parts.segments) {
                        bool covered = false;
                        for (const auto& other : allow) {
                            if (other.tool_matches(tool) && !other.covers_every_argument() &&
                                other.argument_matches(segment)) {
                                covered = true;
                                break;
                            }
                        }
                        if (!covered) {
                            every_segment_allowed = false;
                            break;
                        }
                    }
                }
                if (every_segment_allowed) return true;
                break;
        }
    }
    return false;
}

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

PermissionDecision PermissionPolicy::check(std::string_view tool_name, const nlohmann::json& args) const {
    if (!enabled) return PermissionDecision::allow;
    Call call = describe_call(tool_name, args);
    for (const auto& rule : deny) {
        if (applies_as_restriction(rule, tool_name, call)) return PermissionDecision::deny;
    }
    if (allowed(allow, tool_name, call)) return PermissionDecision::allow;
    for (const auto& rule : ask) {
        if (applies_as_restriction(rule, tool_name, call)) return PermissionDecision::ask;
    }
    return default_decision;
}

std::string PermissionPolicy::to_json_pretty() const { return json::write_pretty(to_repr(*this)); }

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

base::Result<PermissionPolicy> PermissionPolicy::from_yaml_text(std::string_view text) {
    YAML::Node node;
    try {
        node = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        return base::Error(e.what());
    }
    return policy_from_yaml(node);
}

std::string normalize_path(std::string_view path) {
    if (path.empty()) return {};
    std::string text(path);
    for (char& ch : text) {
        if (ch == '\\') ch = '/';
    }
    bool absolute = text.front() == '/';
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    if (out.empty()) out = ".";
    return out;
}

CommandSegments split_command(std::string_view command) {
    CommandSegments out;
    std::string current;
    auto cut = [&] {
        std::string_view trimmed = base::util::trim(current);
        if (!trimmed.empty()) out.segments.emplace_back(trimmed);
        current.clear();
    };
    enum class Quote { none, single, double_ } quote = Quote::none;
    for (std::size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        char next = i + 1 < command.size() ? command[i + 1] : '\0';
        if (quote == Quote::single) {
            if (c == '\'') quote = Quote::none;
            current += c;
            continue;
        }
        if (c == '\\' && i + 1 < command.size()) {
            current += c;
            current += next;
            ++i;
            continue;
        }
        // Command substitution runs inside double quotes too.
        if (c == '`' || (c == '$' && next == '(')) {
            out.has_substitution = true;
            cut();
            if (c == '$') ++i;
            continue;
        }
        if (quote == Quote::double_) {
            if (c == '"') {
                quote = Quote::none;
            } else if (c == ')' && out.has_substitution) {
                cut();
                continue;
            }
            current += c;
            continue;
        }
        switch (c) {
            case '\'':
                quote = Quote::single;
                current += c;
                continue;
            case '"':
                quote = Quote::double_;
                current += c;
                continue;
            case '<':
            case '>':
                if (next == '(') {  // process substitution
                    out.has_substitution = true;
                    cut();
                    ++i;
                    continue;
                }
                current += c;
                continue;
            case '&': {
                char prev = i > 0 ? command[i - 1] : '\0';
                if (prev == '>' || prev == '<' || next == '>') {  // 2>&1, &>file
                    current += c;
                    continue;
                }
                cut();
                continue;
            }
            case ';':
            case '|':
            case '\n':
            case '\r':
            case '(':
            case ')':
                cut();
                continue;
            default:
                current += c;
        }
    }
    cut();
    return out;
}

}  // namespace zelvor::core::permissions

namespace zelvor::base::json {

bool Codec<zelvor::core::permissions::PermissionPolicy>::read(ValueRef v,
                                                              zelvor::core::permissions::PermissionPolicy& out,
                                                              ReadContext& c) {
    zelvor::core::permissions::PolicyRepr repr;
    if (!json::read_value(v, repr, c)) return false;
    out = zelvor::core::permissions::from_repr(repr);
    return true;
}

void Codec<zelvor::core::permissions::PermissionPolicy>::write(Writer& w,
                                                               const zelvor::core::permissions::PermissionPolicy& v) {
    json::write_value(w, zelvor::core::permissions::to_repr(v));
}

}  // namespace zelvor::base::json
