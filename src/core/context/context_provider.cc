/*
 * Answers context queries from a fixed list. The constructor fills in missing token counts, and
 * each query walks the list in order, taking whole items until the item limit or the token budget
 * stops it. The walk is synchronous and writes no member, so concurrent queries need no lock.
 */
#include "core/context/context_provider.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/util/unicode.h"
#include "base/util/utf8.h"

namespace zelvor::core::context {

rt::Task<base::Result<void>> ContextProvider::on_turn_complete(std::string, std::string, std::string) {
    co_return base::ok();
}

StaticContextProvider::StaticContextProvider(std::string name, std::vector<ContextItem> items)
    : name_(std::move(name)), items_(std::move(items)) {
    // The items never change: their sizes are estimated once, not on every query.
    for (auto& item : items_) {
        // A count of 0 means not yet estimated; a count the caller supplied is kept.
        if (item.token_count == 0) item.token_count = estimate_tokens(item.content);
    }
}

rt::Task<base::Result<ContextResult>> StaticContextProvider::query(ContextQuery query) { co_return select(query); }

ContextResult StaticContextProvider::select(const ContextQuery& query) const {
    const std::uint64_t max_items = std::max<std::uint64_t>(query.max_results, 1);
    const std::uint64_t budget = std::max<std::uint64_t>(query.max_tokens, 1);
    ContextResult result(name_);
    std::uint64_t used = 0;
    for (const auto& item : items_) {
        if (result.items.size() >= max_items) break;
        const std::uint64_t size = item.token_count;
        // The sum sticks at the maximum: a wrapped, small total would pass the budget test.
        used = size > std::numeric_limits<std::uint64_t>::max() - used ? std::numeric_limits<std::uint64_t>::max()
                                                                        : used + size;
        if (used <= budget) {
            result.add_item(item);
            continue;
        }
        result.truncated = true;
        // The walk ends at the first item that does not fit. With a budget of 100 and sizes 60, 50
        // and 10, only the 60 is returned.
        if (!result.items.empty()) break;
        // The first item alone is too large: send a cut copy rather than nothing.
        ContextItem cut = item;
        // Allows four bytes per token, so a budget of 10 keeps at most 40 bytes, fewer if the cut
        // would split a UTF-8 character. The division guards the multiplication against overflow.
        if (budget <= std::numeric_limits<std::uint64_t>::max() / 4 && budget * 4 < cut.content.size()) {
            cut.content.resize(base::util::floor_char_boundary(cut.content, static_cast<std::size_t>(budget * 4)));
        }
        cut.content.resize(base::util::trim_end(cut.content).size());
        cut.content += kContextTruncatedMarker;
        cut.token_count = budget;
        result.add_item(std::move(cut));
        break;
    }
    // The item limit leaves the loop without setting the flag, so it is set here.
    if (items_.size() > max_items) result.truncated = true;
    return result;
}

}  // namespace zelvor::core::context
