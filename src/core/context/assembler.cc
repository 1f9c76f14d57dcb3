/*
 * Picks the best-scoring context items that fit the item and token budgets. assemble() flattens
 * all results, keeps one candidate per key, sorts the survivors and admits them greedily, charging
 * each to the overall totals and to its group. Scores are compared through integer keys, so the
 * ranking stays well defined even for NaN. Sorting must follow deduplication, because the key map
 * holds positions in the unsorted list.
 */
#include "core/context/assembler.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zelvor::core::context {
namespace {

// Orders floats as IEEE 754 totalOrder does: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int32_t total_order_key(float value) {
    std::int32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // Negative floats grow in magnitude as their bits grow, so the lower 31 bits are flipped to
    // reverse them: -0 (0x80000000) becomes -1, just below +0 at 0.
    return bits < 0 ? bits ^ 0x7fffffff : bits;
}

struct Candidate {
    ContextItem item;
    std::int32_t score = 0;      // total-order keys
    std::int32_t relevance = 0;
    std::uint64_t size = 0;
};

Candidate candidate_of(const ContextItem& item) {
    return Candidate{item, total_order_key(context_score(item)), total_order_key(item.relevance),
                     item.token_count != 0 ? item.token_count : estimate_tokens(item.content)};
}

std::string group_key(const ContextItem& item) {
    if (auto provenance = item.provenance()) return "provenance:" + *provenance;
    if (!item.source) return "type:" + std::string(context_type_name(item.context_type));
    std::string_view source = *item.source;
    return "source:" + std::string(source.substr(0, source.find(':')));
}

bool exceeds(std::uint64_t used, std::uint64_t size, std::uint64_t budget) {
    // Written without used + size, which could wrap. The first test keeps budget - size from going
    // below zero: used 80, size 30, budget 100 gives 80 > 70, too much.
    return size > budget || used > budget - size;
}

struct Group {
    std::uint64_t items = 0;
    std::uint64_t tokens = 0;
};

}  // namespace

float context_score(const ContextItem& item) {
    float score = item.relevance + 0.25f * item.priority();
    score = score + 0.15f * item.trust();
    return score + 0.10f * item.freshness();
}

std::string ContextAssembly::to_xml() const {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += items[i].to_xml();
    }
    return out;
}

ContextAssembly ContextAssembler::assemble(const std::vector<ContextResult>& results) const {
    std::vector<Candidate> distinct;
    std::unordered_map<std::string, std::size_t> by_key;
    std::size_t seen = 0;
    for (const auto& result : results) {
        for (const auto& item : result.items) {
            ++seen;
            // Sources and ids share one key space, so an item without a source whose id equals
            // another item's source is a duplicate of it.
            const std::string& key = item.source ? *item.source : item.id;
            auto [at, fresh] = by_key.try_emplace(key, distinct.size());
            Candidate c = candidate_of(item);
            if (fresh) {
                distinct.push_back(std::move(c));
                continue;
            }
            Candidate& stored = distinct[at->second];
            // Replacing in place keeps the stored position valid; on a full tie the earlier item
            // stays.
            if (c.score > stored.score || (c.score == stored.score && c.relevance > stored.relevance)) {
                stored = std::move(c);
            }
        }
    }

    ContextAssembly out;
    out.truncated = seen > distinct.size();
    std::stable_sort(distinct.begin(), distinct.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.relevance != b.relevance) return a.relevance > b.relevance;
        if (a.size != b.size) return a.size < b.size;
        return a.item.id < b.item.id;
    });

    std::unordered_map<std::string, Group> groups;
    for (auto& c : distinct) {
        if (out.items.size() >= max_items) {
            out.truncated = true;
            break;
        }
        if (exceeds(out.total_tokens, c.size, max_tokens)) {
            out.truncated = true;
            // A smaller item further down may still fit, so the scan goes on, whereas a full item
            // count ends it.
            continue;
        }
        Group& group = groups[group_key(c.item)];
        if (max_items_per_group && group.items >= *max_items_per_group) {
            out.truncated = true;
            continue;
        }
        if (max_tokens_per_group && exceeds(group.tokens, c.size, *max_tokens_per_group)) {
            out.truncated = true;
            continue;
        }
        group.items += 1;
        group.tokens += c.size;
        out.total_tokens += c.size;
        out.items.push_back(std::move(c.item));
    }
    return out;
}

}  // namespace zelvor::core::context
