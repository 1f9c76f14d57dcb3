// ahp — the harness's decisions and the enumerations inside them.
// Decisions are internally tagged by their "decision" member. The perception and planning enumerations
// are externally tagged: a bare name for a variant without content, or an object with the name as its
// single key and the content as its value.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ahp/records.h"
#include "base/error/result.h"
#include "base/json/json.h"

namespace zelvor::ahp {

using Metadata = std::map<std::string, nlohmann::json>;

// ---- the general decision ---------------------------------------------------------------------

struct AllowDecision {
    // Optional here and required in ModifyDecision: an allow may carry a modified payload, a
    // modify must. Null reads as none, so a payload of JSON null cannot be told from no payload.
    std::optional<nlohmann::json> modified_payload;
    std::optional<Metadata> metadata;
    static constexpr auto fields = json::fields(json::optional("modified_payload", &AllowDecision::modified_payload),
                                                json::optional("metadata", &AllowDecision::metadata));
};

// Shared by Decision, PlanningDecision, ContextPerceptionDecision and IntentDetectionDecision, so
// a change to its fields alters the JSON of all four.
struct BlockDecision {
    std::string reason;
    std::optional<Metadata> metadata;
    static constexpr auto fields = json::fields(json::required("reason", &BlockDecision::reason),
                                                json::optional("metadata", &BlockDecision::metadata));
};

struct ModifyDecision {
    nlohmann::json modified_payload;
    std::optional<Metadata> metadata;
    static constexpr auto fields = json::fields(json::required("modified_payload", &ModifyDecision::modified_payload),
                                                json::optional("metadata", &ModifyDecision::metadata));
};

struct DeferDecision {
    // In milliseconds and required, so a defer without it fails to read and is not taken as 0.
    std::uint64_t retry_after_ms = 0;
    std::optional<Metadata> metadata;
    static constexpr auto fields = json::fields(json::required("retry_after_ms", &DeferDecision::retry_after_ms),
                                                json::optional("metadata", &DeferDecision::metadata));
};

struct EscalateDecision {
    std::string reason;
    std::optional<std::string> escalation_target;
    std::optional<Metadata> metadata;
    static constexpr auto fields = json::fields(json::required("reason", &EscalateDecision::reason),
                                                json::optional("escalation_target", &EscalateDecision::escalation_target),
                                                json::optional("metadata", &EscalateDecision::metadata));
};

// A default-constructed Decision holds the first alternative, AllowDecision, so code that creates
// one before reading into it starts from allow and has to check the read result before using it.
// Moving another alternative to the front would change that default.
struct Decision : std::variant<AllowDecision, BlockDecision, ModifyDecision, DeferDecision, EscalateDecision> {
    using variant::variant;
    static constexpr std::string_view json_name = "Decision";
    // Tags pair with the alternatives by position: "block" is second, so {"decision": "block",
    // "reason": "x"} becomes a BlockDecision with reason "x". Insert or move a tag and its
    // alternative together.
    static constexpr auto variants = json::tagged("decision", "allow", "block", "modify", "defer", "escalate");

    static Decision allow() { return AllowDecision{}; }
};

// Returns an error, not an allow, when the tag is unknown or a required member is missing.
base::Result<Decision> read_decision(const nlohmann::json& value);
nlohmann::json write_decision(const Decision& decision);

// ---- enumerations inside decisions ------------------------------------------------------------

enum class PerceptionIntent { recognize, understand, locate, retrieve, explore, reason, validate, compare, track };

// Equality compares the text as well as the kind, so two step_by_step values with different
// leftover text are unequal although both are written as "step_by_step". Leave custom empty for
// the other kinds, as the reader does.
struct PlanningStrategy {
    enum class Kind { none, step_by_step, tree_of_thoughts, graph_planning, custom };
    Kind kind = Kind::none;
    std::string custom;  // the custom strategy's text
    bool operator==(const PlanningStrategy&) const = default;
};

// Content of the "entity" variant. The whole form is {"entity": {"name": "x"}}; this struct covers
// the inner object, and the codec of PerceptionTarget handles the outer key.
struct EntityTarget {
    static constexpr std::string_view json_name = "variant PerceptionTarget::Entity";
    std::string name;
    std::optional<std::string> entity_type;
    std::optional<std::string> identifier;
    // The optional members of the target structs carry write_null, which those of the decision
    // records do not; keep the mark on new ones so that the targets are written alike.
    static constexpr auto fields = json::fields(json::required("name", &EntityTarget::name),
                                                json::optional("entity_type", &EntityTarget::entity_type).write_null(),
                                                json::optional("identifier", &EntityTarget::identifier).write_null());
};
struct LocationTarget {
    static constexpr std::string_view json_name = "variant PerceptionTarget::Location";
    std::string path;
    std::optional<std::string> location_type;
    static constexpr auto fields =
        json::fields(json::required("path", &LocationTarget::path),
                     json::optional("location_type", &LocationTarget::location_type).write_null());
};
struct EventTarget {
    static constexpr std::string_view json_name = "variant PerceptionTarget::Event";
    std::string description;
    std::optional<std::string> event_type;
    std::optional<std::string> time_range;
    static constexpr auto fields = json::fields(json::required("description", &EventTarget::description),
                                                json::optional("event_type", &EventTarget::event_type).write_null(),
                                                json::optional("time_range", &EventTarget::time_range).write_null());
};
struct RelationTarget {
    static constexpr std::string_view json_name = "variant PerceptionTarget::Relation";
    std::vector<std::string> entities;
    std::optional<std::string> relation_type;
    static constexpr auto fields =
        json::fields(json::required("entities", &RelationTarget::entities),
                     json::optional("relation_type", &RelationTarget::relation_type).write_null());
};
struct RuleTarget {
    static constexpr std::string_view json_name = "variant PerceptionTarget::Rule";
    std::string name;
    std::optional<std::string> rule_type;
    std::optional<std::string> scope;
    static constexpr auto fields = json::fields(json::required("name", &RuleTarget::name),
                                                json::optional("rule_type", &RuleTarget::rule_type).write_null(),
                                                json::optional("scope", &RuleTarget::scope).write_null());
};
struct StateTarget {
    static constexpr std::string_view json_name = "variant PerceptionTarget::State";
    std::string target;
    std::optional<std::string> aspect;
    // Neither required nor optional: with_default goes with a plain bool, so the member has two
    // states and code using it need not handle none.
    bool include_history = false;
    static constexpr auto fields = json::fields(json::required("target", &StateTarget::target),
                                                json::optional("aspect", &StateTarget::aspect).write_null(),
                                                json::with_default("include_history", &StateTarget::include_history));
};
struct ResourceTarget {
    static constexpr std::string_view json_name = "variant PerceptionTarget::Resource";
    std::string name;
    std::optional<std::string> resource_type;
    // None and an empty list are different values here: a missing or null member gives none, []
    // gives a list without entries.
    std::optional<std::vector<std::string>> constraints;
    static constexpr auto fields =
        json::fields(json::required("name", &ResourceTarget::name),
                     json::optional("resource_type", &ResourceTarget::resource_type).write_null(),
                     json::optional("constraints", &ResourceTarget::constraints).write_null());
};
struct PatternTarget {
    static constexpr std::string_view json_name = "variant PerceptionTarget::Pattern";
    std::string pattern;
    std::optional<std::string> pattern_type;
    static constexpr auto fields =
        json::fields(json::required("pattern", &PatternTarget::pattern),
                     json::optional("pattern_type", &PatternTarget::pattern_type).write_null());
};

// Alternative order is fixed in three places: this list, kTargetNames and the variant list in
// read_target_alternative. If they differ, an input tagged "rule" could be read as another struct.
// A default-constructed target is an EntityTarget with an empty name.
struct PerceptionTarget : std::variant<EntityTarget, LocationTarget, EventTarget, RelationTarget, RuleTarget,
                                       StateTarget, ResourceTarget, PatternTarget> {
    using variant::variant;
};

}  // namespace zelvor::ahp

namespace zelvor::base::json {

// These specializations stand before PlanningAllow and PerceptionRefine because a specialization
// must be declared before the first use that would instantiate the primary template. Moving them
// below those records could make the program ill-formed.
template <>
struct Codec<zelvor::ahp::PerceptionIntent> {
    // On false the error is in c and out is unchanged; on true out holds the new value. The other
    // two readers here keep the same contract.
    static bool read(ValueRef v, zelvor::ahp::PerceptionIntent& out, ReadContext& c);
    static void write(Writer& w, zelvor::ahp::PerceptionIntent v);
};

template <>
struct Codec<zelvor::ahp::PlanningStrategy> {
    static bool read(ValueRef v, zelvor::ahp::PlanningStrategy& out, ReadContext& c);
    static void write(Writer& w, const zelvor::ahp::PlanningStrategy& v);
};

template <>
struct Codec<zelvor::ahp::PerceptionTarget> {
    static bool read(ValueRef v, zelvor::ahp::PerceptionTarget& out, ReadContext& c);
    static void write(Writer& w, const zelvor::ahp::PerceptionTarget& v);
};

}  // namespace zelvor::base::json

namespace zelvor::ahp {

// The view points into a static table of literals, so it stays valid for the whole run and needs
// no copy.
std::string_view intent_name(PerceptionIntent intent);

// ---- decisions of particular event kinds ------------------------------------------------------

struct PlanningAllow {
    // The default kind is none, so an allow built in code selects no strategy until this is set;
    // when reading, the member must be present.
    PlanningStrategy selected_strategy;
    std::optional<std::string> planning_template;
    std::optional<Metadata> metadata;
    static constexpr std::string_view json_name = "Allow";
    static constexpr auto fields = json::fields(json::required("selected_strategy", &PlanningAllow::selected_strategy),
                                                json::optional("planning_template", &PlanningAllow::planning_template),
                                                json::optional("metadata", &PlanningAllow::metadata));
};

struct PlanningDecision : std::variant<PlanningAllow, BlockDecision> {
    using variant::variant;
    // Only allow and block exist here, so a "modify", "defer" or "escalate" tag, valid for
    // Decision, fails to read.
    static constexpr auto variants = json::tagged("decision", "allow", "block");
};

struct PerceptionAllow {
    // Required, so an allow has to bring context; the smallest one is {"facts": []}, since the
    // other members of InjectedContext are optional.
    InjectedContext injected_context;
    std::optional<Metadata> metadata;
    static constexpr auto fields = json::fields(json::required("injected_context", &PerceptionAllow::injected_context),
                                                json::optional("metadata", &PerceptionAllow::metadata));
};

// Both refinements may be missing while scope_hints must be present, so the smallest valid form is
// {"decision": "refine", "scope_hints": []}.
struct PerceptionRefine {
    std::optional<PerceptionIntent> refined_intent;
    std::optional<PerceptionTarget> refined_target;
    std::vector<std::string> scope_hints;
    static constexpr auto fields = json::fields(json::optional("refined_intent", &PerceptionRefine::refined_intent),
                                                json::optional("refined_target", &PerceptionRefine::refined_target),
                                                json::required("scope_hints", &PerceptionRefine::scope_hints));
};

struct ContextPerceptionDecision : std::variant<PerceptionAllow, BlockDecision, PerceptionRefine> {
    using variant::variant;
    static constexpr auto variants = json::tagged("decision", "allow", "block", "refine");
};

// All three members are optional, so {} is valid and gives a value without hints. In IntentAllow
// that differs from a missing target_hints, which gives none.
struct TargetHints {
    std::optional<std::string> target_type;
    std::optional<std::string> target_name;
    std::optional<std::string> domain;
    static constexpr auto fields = json::fields(json::optional("target_type", &TargetHints::target_type),
                                                json::optional("target_name", &TargetHints::target_name),
                                                json::optional("domain", &TargetHints::domain));
};

struct IntentAllow {
    std::string detected_intent;
    // A plain double, where Fact uses a float; the record imposes no range, and input without it
    // is refused.
    double confidence = 0;
    std::optional<TargetHints> target_hints;
    static constexpr auto fields = json::fields(json::required("detected_intent", &IntentAllow::detected_intent),
                                                json::required("confidence", &IntentAllow::confidence),
                                                json::optional("target_hints", &IntentAllow::target_hints));
};

struct IntentDetectionDecision : std::variant<IntentAllow, BlockDecision> {
    using variant::variant;
    static constexpr auto variants = json::tagged("decision", "allow", "block");
};

}  // namespace zelvor::ahp
