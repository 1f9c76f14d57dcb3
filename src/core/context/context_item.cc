/*
 * Holds the pieces of context that the assembler ranks and renders. The with_ builders fill an
 * item in one chain; the three weights and the provenance go into the JSON metadata map, from
 * which priority(), trust(), freshness() and provenance() read them back. That map is a public
 * member and can hold other values, so the readers check the JSON type each time and fall back to
 * 0 or nothing.
 */
#include "core/context/context_item.h"

#include <algorithm>
#include <utility>

#include "base/util/unicode.h"

namespace zelvor::core::context {
namespace {

float clamp_unit(float value) { return std::clamp(value, 0.0f, 1.0f); }

float unit_number(const std::map<std::string, nlohmann::json, std::less<>>& metadata, std::string_view key) {
    auto found = metadata.find(key);
    if (found == metadata.end() || !found->second.is_number()) return 0.0f;
    float value = 0.0f;
    // The unsigned test must come first, since is_number_integer() is true for unsigned values
    // too: 2^63 read as int64 would turn negative and clamp to 0 instead of 1.
    if (found->second.is_number_unsigned()) {
        value = static_cast<float>(found->second.get<std::uint64_t>());
    } else if (found->second.is_number_integer()) {
        value = static_cast<float>(found->second.get<std::int64_t>());
    } else {
        value = static_cast<float>(found->second.get<double>());
    }
    return clamp_unit(value);
}

}  // namespace

std::string_view context_type_name(ContextType type) {
    switch (type) {
        case ContextType::memory: return "Memory";
        case ContextType::resource: return "Resource";
        case ContextType::skill: return "Skill";
    }
    // Reached only by a value outside the enumerators.
    return "Resource";
}

std::uint64_t estimate_tokens(std::string_view content) {
    return std::max<std::uint64_t>(1, base::util::count_white_space_separated(content));
}

ContextItem::ContextItem(std::string item_id, ContextType type, std::string text)
    : id(std::move(item_id)), context_type(type), content(std::move(text)) {}

ContextItem ContextItem::with_relevance(float value) && {
    relevance = clamp_unit(value);
    // Moves the item out into the returned value, so callers must go on with the result; the same
    // holds for the other builders.
    return std::move(*this);
}

ContextItem ContextItem::with_source(std::string value) && {
    source = std::move(value);
    return std::move(*this);
}

ContextItem ContextItem::with_priority(float value) && {
    // Widening to double is exact, so unit_number() casts back to the same float; a repeated call
    // replaces the earlier value.
    metadata.insert_or_assign(std::string(kPriorityKey), static_cast<double>(clamp_unit(value)));
    return std::move(*this);
}

ContextItem ContextItem::with_trust(float value) && {
    metadata.insert_or_assign(std::string(kTrustKey), static_cast<double>(clamp_unit(value)));
    return std::move(*this);
}

ContextItem ContextItem::with_freshness(float value) && {
    metadata.insert_or_assign(std::string(kFreshnessKey), static_cast<double>(clamp_unit(value)));
    return std::move(*this);
}

ContextItem ContextItem::with_provenance(std::string value) && {
    metadata.insert_or_assign(std::string(kProvenanceKey), std::move(value));
    return std::move(*this);
}

float ContextItem::priority() const { return unit_number(metadata, kPriorityKey); }
float ContextItem::trust() const { return unit_number(metadata, kTrustKey); }
float ContextItem::freshness() const { return unit_number(metadata, kFreshnessKey); }

std::optional<std::string> ContextItem::provenance() const {
    auto found = metadata.find(kProvenanceKey);
    if (found == metadata.end() || !found->second.is_string()) return std::nullopt;
    return found->second.get<std::string>();
}

std::string ContextItem::to_xml() const {
    std::string out = "<context";
    if (source) {
        out += " source=\"";
        out += *source;
        out += '"';
    }
    out += " type=\"";
    out += context_type_name(context_type);
    out += "\">\n";
    out += content;
    out += "\n</context>";
    return out;
}

ContextQuery ContextQuery::with_session_id(std::string id) && {
    session_id = std::move(id);
    return std::move(*this);
}

void ContextResult::add_item(ContextItem item) {
    // Read before the item is moved below. An unknown count of 0 adds nothing here, while the
    // assembler estimates a size for the same item.
    total_tokens += item.token_count;
    items.push_back(std::move(item));
}

}  // namespace zelvor::core::context
