// core/context — ContextAssembler: merges the context results of one run into what fits.
// Owns: deduplication by source (or id), the weighted score, per-group and overall item and
//       token budgets, ContextAssembly and its XML rendering.
// Not here: gathering the results (the turn context), the items themselves (context_item.h).
// Uses: context_item.h.
//
// score = relevance + 0.25 × priority + 0.15 × trust + 0.10 × freshness (32-bit, in this order);
// group = "provenance:{p}", else "type:{Type}" without a source, else "source:{scheme}".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context/context_item.h"

namespace zelvor::core::context {

struct ContextAssembly {
    std::vector<ContextItem> items;  // best first
    std::uint64_t total_tokens = 0;   // counted sizes of the kept items
    bool truncated = false;           // some input item is not in `items`

    // Each item's block, joined by one blank line; empty when there are no items.
    std::string to_xml() const;
};

// The budgets are fixed at construction; shareable, assemble() keeps no state.
struct ContextAssembler {
    std::optional<std::uint64_t> max_items_per_group;   // absent: no per-group item limit
    std::optional<std::uint64_t> max_tokens_per_group;  // absent: no per-group token limit
    std::uint64_t max_items = 0;
    std::uint64_t max_tokens = 0;

    // Never fails and never changes its input; the kept items are copies, unchanged.
    ContextAssembly assemble(const std::vector<ContextResult>& results) const;
};

// The assembler's ranking score of one item.
float context_score(const ContextItem& item);

}  // namespace zelvor::core::context
