/*
 * Builds memory items, scores them and turns their timestamps into JSON strings and back. An item
 * starts in create and moves through the with_ steps, each consuming the one before. Scoring reads
 * the clock once and leaves the arithmetic to relevance_at, which depends on its arguments alone.
 */
#include "memory/memory_item.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/util/unicode.h"
#include "base/util/uuid.h"

namespace zelvor::memory {

bool TimestampCodec::read(base::json::ValueRef value, base::util::UtcTime& out, base::json::ReadContext& c) {
    if (value.kind() != base::json::Kind::string) return c.invalid_type(value, "a string");
    auto parsed = base::util::parse_rfc3339(value.string());
    // A failed parse returns before the assignment, so out keeps its old value.
    if (!parsed) return c.fail(value, parsed.error().message());
    out = *parsed;
    return true;
}

void TimestampCodec::write(base::json::Writer& w, const base::util::UtcTime& t) {
    w.string(base::util::format_rfc3339(t));
}

float relevance_at(float importance, base::util::UtcTime timestamp, base::util::UtcTime now) {
    std::int64_t nanos = 0;
    std::int64_t age_seconds = 0;
    if (!__builtin_sub_overflow(now.time_since_epoch().count(), timestamp.time_since_epoch().count(), &nanos)) {
        age_seconds = nanos / 1'000'000'000;  // truncates toward zero
    } else {
        // Far ends of UtcTime's span: take the difference in 128 bits.
        __int128 wide = static_cast<__int128>(now.time_since_epoch().count()) -
                        static_cast<__int128>(timestamp.time_since_epoch().count());
        // Dividing before narrowing makes the result fit 64 bits again.
        age_seconds = static_cast<std::int64_t>(wide / 1'000'000'000);
    }
    // Negated so that age decays: 30 days give exp(-1), about 0.368, and importance 0.5 then
    // scores 0.35 + 0.11 = 0.46. A future timestamp lifts recency above 1.
    float days = -static_cast<float>(age_seconds) / 86400.0f;
    float recency = std::exp(days / 30.0f);
    return 0.7f * importance + 0.3f * recency;
}

MemoryItem MemoryItem::create(std::string content) {
    MemoryItem item;
    // Must precede the move, which empties content.
    item.content_lower = base::util::to_lower(content);
    item.content = std::move(content);
    item.id = base::util::new_uuid_v4();
    item.timestamp = base::util::utc_now();
    return item;
}

MemoryItem MemoryItem::with_tag(std::string tag) && {
    tags.push_back(std::move(tag));
    return std::move(*this);
}

MemoryItem MemoryItem::with_metadata(std::string key, std::string value) && {
    // A repeated key replaces its value, whereas with_tag keeps duplicates.
    metadata.insert_or_assign(std::move(key), std::move(value));
    return std::move(*this);
}

MemoryItem MemoryItem::with_importance(float value) && {
    // Tested first because std::clamp passes a NaN through.
    if (std::isfinite(value)) importance = std::clamp(value, 0.0f, 1.0f);
    return std::move(*this);
}

float MemoryItem::relevance_score() const { return relevance_at(importance, timestamp, base::util::utc_now()); }

}  // namespace zelvor::memory
