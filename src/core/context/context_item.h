// core/context — the pieces of context that travel into the system prompt.
// Owns: ContextType, ContextItem (scoring metadata, XML block), ContextQuery, ContextResult,
//       estimate_tokens.
// Not here: context sources (context_provider.h), fitting items into budgets (assembler.h).
// Uses: base/util, nlohmann::json.
//
// None of these has a JSON form: they live in memory only. Builders take the item by value and
// return it changed, so calls chain:
//     ContextItem hint = ContextItem("project_hint", ContextType::resource, "Python project")
//                            .with_source("zelvor://project-hint").with_provenance("workspace_marker");
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor::core::context {

enum class ContextType { memory, resource, skill };

// "Memory", "Resource", "Skill": the XML type attribute and the assembler's group keys.
std::string_view context_type_name(ContextType type);

// Reserved metadata keys, each written only by its builder.
inline constexpr std::string_view kPriorityKey = "zelvor.context.priority";
inline constexpr std::string_view kTrustKey = "zelvor.context.trust";
inline constexpr std::string_view kFreshnessKey = "zelvor.context.freshness";
inline constexpr std::string_view kProvenanceKey = "zelvor.context.provenance";

// The number of words (maximal runs of non-White_Space characters), at least 1.
std::uint64_t estimate_tokens(std::string_view content);

struct ContextItem {
    std::string id;
    ContextType context_type = ContextType::resource;
    std::string content;
    std::uint64_t token_count = 0;  // as the producer measured it; 0 = unknown
    float relevance = 0.0f;
    std::optional<std::string> source;  // usually a URI
    std::map<std::string, nlohmann::json, std::less<>> metadata;

    ContextItem() = default;
    ContextItem(std::string id, ContextType type, std::string content);

    ContextItem with_relevance(float value) &&;  // clamped to 0..1
    ContextItem with_source(std::string value) &&;
    // Clamped to 0..1 and kept as the 32-bit value widened to a JSON double.
    ContextItem with_priority(float value) &&;
    ContextItem with_trust(float value) &&;
    ContextItem with_freshness(float value) &&;
    ContextItem with_provenance(std::string value) &&;

    // The reserved entry when it holds a JSON number (clamped to 0..1), else 0.
    float priority() const;
    float trust() const;
    float freshness() const;
    // The reserved entry when it holds a JSON string.
    std::optional<std::string> provenance() const;

    // <context source="..." type="...">\n{content}\n</context>; nothing is escaped and the
    // source attribute appears only when there is a source.
    std::string to_xml() const;

    friend bool operator==(const ContextItem&, const ContextItem&) = default;
};

struct ContextQuery {
    std::string query;
    std::vector<ContextType> context_types{ContextType::resource};
    std::uint64_t max_results = 10;
    std::uint64_t max_tokens = 4000;
    std::optional<std::string> session_id;
    std::map<std::string, nlohmann::json, std::less<>> params;

    ContextQuery() = default;
    explicit ContextQuery(std::string text) : query(std::move(text)) {}

    ContextQuery with_session_id(std::string id) &&;
};

// What one provider returns.
struct ContextResult {
    std::string provider;
    std::vector<ContextItem> items;
    std::uint64_t total_tokens = 0;
    bool truncated = false;  // the provider left items out or cut one

    ContextResult() = default;
    explicit ContextResult(std::string provider_name) : provider(std::move(provider_name)) {}

    // Appends the item and adds its token_count as stored (no estimate is made).
    void add_item(ContextItem item);
};

}  // namespace zelvor::core::context
