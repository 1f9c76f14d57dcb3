// memory — one remembered piece of text, its relevance, and the settings stores are pruned by.
// Owns: MemoryItem and its JSON form, MemoryType, RelevanceConfig, PruneConfig, relevance_at.
// Not here: the store interface (memory_store.h), the file store (file_memory_store.h), the
//           three-tier agent memory (core/memory).
// Uses: base/ only.
//
//     MemoryItem item = MemoryItem::create("use ripgrep for search").with_importance(0.8f).with_tag("tip");
//     std::string text = base::json::write_pretty(item);   // members in declared order
//     Result<MemoryItem> back = base::json::read<MemoryItem>(text);
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fields.h"
#include "base/json/read_context.h"
#include "base/json/writer.h"
#include "base/util/clock.h"

namespace zelvor::memory {

enum class MemoryType { episodic, semantic, procedural, working };

constexpr auto json_enum(MemoryType) {
    return base::json::enum_names<MemoryType>("episodic", "semantic", "procedural", "working");
}

// RFC 3339 in UTC ending in "Z" when written; any offset when read.
struct TimestampCodec {
    static bool read(base::json::ValueRef value, base::util::UtcTime& out, base::json::ReadContext& c);
    static void write(base::json::Writer& w, const base::util::UtcTime& t);
};

// 0.7 × importance + 0.3 × exp(−age in days ÷ 30) in 32-bit arithmetic, the age taken in whole
// seconds (truncated toward zero; negative for a timestamp in the future). Nothing is clamped.
float relevance_at(float importance, base::util::UtcTime timestamp, base::util::UtcTime now);

struct MemoryItem {
    std::string id;
    std::string content;
    base::util::UtcTime timestamp{};
    float importance = 0.5f;
    std::vector<std::string> tags;  // in the order added; duplicates allowed
    MemoryType memory_type = MemoryType::episodic;
    std::map<std::string, std::string> metadata;
    std::uint32_t access_count = 0;                      // carried through storage, never changed here
    std::optional<base::util::UtcTime> last_accessed;  // likewise
    // Lower-case copy of `content` for searching; in memory only (empty after a JSON read).
    std::string content_lower;

    static constexpr std::string_view json_name = "MemoryItem";
    static constexpr auto fields = base::json::fields(
        base::json::required("id", &MemoryItem::id), base::json::required("content", &MemoryItem::content),
        base::json::required("timestamp", &MemoryItem::timestamp).with<TimestampCodec>(),
        base::json::required("importance", &MemoryItem::importance),
        base::json::required("tags", &MemoryItem::tags),
        base::json::required("memory_type", &MemoryItem::memory_type),
        base::json::required("metadata", &MemoryItem::metadata),
        base::json::required("access_count", &MemoryItem::access_count),
        base::json::optional("last_accessed", &MemoryItem::last_accessed).with<TimestampCodec>().write_null());

    // A fresh random version-4 id, the current time, importance 0.5, episodic, nothing else.
    static MemoryItem create(std::string content);

    MemoryItem with_tag(std::string tag) &&;
    MemoryItem with_metadata(std::string key, std::string value) &&;
    // Clamped to 0..1. A NaN or infinity leaves the importance as it is: it would be written as
    // null and the stored item could not be read back.
    MemoryItem with_importance(float importance) &&;

    // relevance_at(importance, timestamp, now) at the current time.
    float relevance_score() const;

    friend bool operator==(const MemoryItem&, const MemoryItem&) = default;
};

// The weights of the relevance score; the defaults are the ones relevance_at uses.
struct RelevanceConfig {
    float decay_days = 30.0f;
    float importance_weight = 0.7f;
    float recency_weight = 0.3f;

    friend bool operator==(const RelevanceConfig&, const RelevanceConfig&) = default;
};

// What a store's prune removes: entries older than max_age_days whose importance is below
// min_importance, then all but the max_items most relevant (0 switches that limit off).
struct PruneConfig {
    std::uint64_t max_items = 0;
    std::uint32_t max_age_days = 0;
    float min_importance = 0.0f;

    friend bool operator==(const PruneConfig&, const PruneConfig&) = default;
};

}  // namespace zelvor::memory
