/*
 * Converts decisions, perception intents, planning strategies and perception targets between JSON
 * and their C++ types. The three codecs first have split_variant turn the input into an index into
 * a name table plus optional content, then check that the content suits the variant. Writing goes
 * the other way, from the enumerator or variant index to the table entry. Table order must
 * therefore match the enumerators and alternatives in decisions.h. Decision itself goes through
 * the generic json functions.
 */
#include "ahp/decisions.h"

#include <array>

namespace zelvor::ahp {

namespace {
// Indexed by PerceptionIntent. The array size is written out, so a name left out would still
// compile and leave an empty last entry.
constexpr std::array<std::string_view, 9> kIntentNames = {"recognize", "understand", "locate", "retrieve", "explore",
                                                          "reason",    "validate",   "compare", "track"};
constexpr std::array<std::string_view, 5> kStrategyNames = {"none", "step_by_step", "tree_of_thoughts", "graph_planning",
                                                            "custom"};
constexpr std::array<std::string_view, 8> kTargetNames = {"entity", "location", "event",    "relation",
                                                          "rule",   "state",    "resource", "pattern"};

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

// Lets {"recognize": null} and {"recognize": {}} pass as equal to the bare name "recognize".
bool is_empty_content(json::ValueRef v) { return v.is_null() || (v.kind() == json::Kind::object && v.size() == 0); }

// Splits an externally tagged value into its variant index and optional content. False (with the error
// recorded) when the shape or the name is wrong.
bool split_variant(json::ValueRef v, std::span<const std::string_view> names, json::ReadContext& c, std::size_t& index,
                   std::optional<json::ValueRef>& content) {
    switch (v.kind()) {
        case json::Kind::string: {
            auto i = index_of(names, v.string());
            if (!i) return c.unknown_variant(v.string(), names, v.end());
            index = *i;
            return true;
        }
        case json::Kind::object: {
            // With the size fixed at one, the callback below runs once, so index and content come
            // from the same member; {} and objects with two keys stop here.
            if (v.size() != 1) return c.invalid_map_shape(v);
            return v.each_member([&](std::string_view key, json::ValueRef value, std::size_t) {
                auto i = index_of(names, key);
                if (!i) return c.unknown_variant(key, names, v.end());
                index = *i;
                // Set even when the value is null, so callers can tell {"custom": null} from the
                // bare "custom".
                content.emplace(value);
                return true;
            });
        }
        default:
            return c.invalid_type(v, "string or map");
    }
}

template <std::size_t I>
bool read_target_alternative(std::size_t index, json::ValueRef content, PerceptionTarget& out, json::ReadContext& c) {
    if constexpr (I < std::variant_size_v<std::variant<EntityTarget, LocationTarget, EventTarget, RelationTarget,
                                                       RuleTarget, StateTarget, ResourceTarget, PatternTarget>>) {
        if (index != I) return read_target_alternative<I + 1>(index, content, out, c);
        using Alt = std::variant_alternative_t<I, std::variant<EntityTarget, LocationTarget, EventTarget, RelationTarget,
                                                               RuleTarget, StateTarget, ResourceTarget, PatternTarget>>;
        // Read into a local first, so out keeps its old value when reading fails.
        Alt alt{};
        if (!json::read_value(content, alt, c)) return false;
        out = PerceptionTarget(std::move(alt));
        return true;
    } else {
        // Ends the recursion at I = 8; an index from split_variant stays below that, since the
        // name table has eight entries.
        return false;
    }
}
}  // namespace

// The index is not range-checked, so intent must be one of the declared enumerators.
std::string_view intent_name(PerceptionIntent intent) { return kIntentNames[static_cast<std::size_t>(intent)]; }

base::Result<Decision> read_decision(const nlohmann::json& value) { return json::from_value<Decision>(value); }

nlohmann::json write_decision(const Decision& decision) { return to_free_form(decision); }

}  // namespace zelvor::ahp

namespace zelvor::base::json {

using zelvor::ahp::PerceptionIntent;
using zelvor::ahp::PerceptionTarget;
using zelvor::ahp::PlanningStrategy;

bool Codec<PerceptionIntent>::read(ValueRef v, PerceptionIntent& out, ReadContext& c) {
    std::size_t index = 0;
    std::optional<ValueRef> content;
    if (!zelvor::ahp::split_variant(v, zelvor::ahp::kIntentNames, c, index, content)) return false;
    if (content && !zelvor::ahp::is_empty_content(*content)) return c.invalid_type(*content, "unit variant");
    out = static_cast<PerceptionIntent>(index);
    return true;
}

void Codec<PerceptionIntent>::write(Writer& w, PerceptionIntent v) { w.string(zelvor::ahp::intent_name(v)); }

bool Codec<PlanningStrategy>::read(ValueRef v, PlanningStrategy& out, ReadContext& c) {
    std::size_t index = 0;
    std::optional<ValueRef> content;
    if (!zelvor::ahp::split_variant(v, zelvor::ahp::kStrategyNames, c, index, content)) return false;
    auto kind = static_cast<PlanningStrategy::Kind>(index);
    // Only custom carries text: {"custom": "x"} is accepted, while the bare name and non-string
    // content each get their own error.
    if (kind == PlanningStrategy::Kind::custom) {
        if (!content) return c.fail(v, "invalid type: unit variant, expected newtype variant");
        if (content->kind() != Kind::string) return c.invalid_type(*content, "a string");
        out = PlanningStrategy{kind, std::string(content->string())};
        return true;
    }
    if (content && !zelvor::ahp::is_empty_content(*content)) return c.invalid_type(*content, "unit variant");
    out = PlanningStrategy{kind, {}};
    return true;
}

void Codec<PlanningStrategy>::write(Writer& w, const PlanningStrategy& v) {
    auto name = zelvor::ahp::kStrategyNames[static_cast<std::size_t>(v.kind)];
    if (v.kind != PlanningStrategy::Kind::custom) {
        w.string(name);
        return;
    }
    w.begin_object();
    w.key(name);
    w.string(v.custom);
    w.end_object();
}

bool Codec<PerceptionTarget>::read(ValueRef v, PerceptionTarget& out, ReadContext& c) {
    std::size_t index = 0;
    std::optional<ValueRef> content;
    if (!zelvor::ahp::split_variant(v, zelvor::ahp::kTargetNames, c, index, content)) return false;
    if (!content) return c.fail(v, "invalid type: unit variant, expected struct variant");
    return zelvor::ahp::read_target_alternative<0>(index, *content, out, c);
}

void Codec<PerceptionTarget>::write(Writer& w, const PerceptionTarget& v) {
    w.begin_object();
    w.key(zelvor::ahp::kTargetNames[v.index()]);
    // The cast names the std::variant base, as not every standard library lets visit take a
    // derived class.
    std::visit([&](const auto& alt) { json::write_value(w, alt); }, static_cast<const PerceptionTarget::variant&>(v));
    w.end_object();
}

}  // namespace zelvor::base::json
