// core/context — ContextProvider: a source of context items, and the fixed-list provider.
// Owns: the provider interface (name, query, on_turn_complete) and StaticContextProvider.
// Not here: merging the results of several providers (assembler.h).
// Uses: base/rt, base/error, context_item.h.
#pragma once
#include <string>
#include <vector>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "core/context/context_item.h"

namespace zelvor::core::context {

// Held as std::shared_ptr<ContextProvider> and shared between sessions and runs: every operation
// may be called by several tasks at once.
class ContextProvider {
public:
    virtual ~ContextProvider() = default;

    virtual std::string name() const = 0;
    virtual rt::Task<base::Result<ContextResult>> query(ContextQuery query) = 0;
    // Told when a run has finished; does nothing by default.
    virtual rt::Task<base::Result<void>> on_turn_complete(std::string session_id, std::string prompt,
                                                          std::string final_answer);
};

// Serves a fixed list of items, in list order, within the query's item and token limits (each
// at least 1). An item that alone exceeds the budget is cut to fit and marked; it never fails.
class StaticContextProvider final : public ContextProvider {
public:
    StaticContextProvider(std::string name, std::vector<ContextItem> items);

    std::string name() const override { return name_; }
    rt::Task<base::Result<ContextResult>> query(ContextQuery query) override;

    // The walk itself; query() returns it.
    ContextResult select(const ContextQuery& query) const;

private:
    std::string name_;
    std::vector<ContextItem> items_;
};

// Appended to an item cut to fit a provider's token budget.
inline constexpr std::string_view kContextTruncatedMarker = "\n\n[context truncated]";

}  // namespace zelvor::core::context
