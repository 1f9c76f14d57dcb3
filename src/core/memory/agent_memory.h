// core/memory — AgentMemory: a session's working, short-term and long-term memory.
// Owns: MemoryConfig, MemoryStats, remembering tool successes and failures, recall, the
//       optional background prune task, and turning recalled items into context.
// Not here: items and stores (memory/), fitting context into the prompt (core/context).
// Uses: memory/, core/context, base/rt.
//
// The short-term and working tiers each sit behind their own asynchronous read-write lock; only
// stats() holds both, short-term first. No lock of this class is held while the store works.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "base/json/fields.h"
#include "base/rt/rw_lock.h"
#include "base/rt/task.h"
#include "core/context/context_item.h"
#include "memory/memory_store.h"

namespace zelvor::core::memory {

using zelvor::memory::MemoryItem;
using zelvor::memory::MemoryStore;
using zelvor::memory::PruneConfig;
using zelvor::memory::RelevanceConfig;

struct MemoryConfig {
    std::optional<PruneConfig> prune;        // present: prune the store every prune_interval_secs
    std::uint64_t max_short_term = 100;
    std::uint64_t max_working = 10;          // kept, consulted by nothing here
    std::uint64_t prune_interval_secs = 3600;  // 0 counts as 1
    RelevanceConfig relevance;               // kept, consulted by nothing here
};

struct MemoryStats {
    std::uint64_t long_term_count = 0;
    std::uint64_t short_term_count = 0;
    std::uint64_t working_count = 0;

    static constexpr auto fields =
        base::json::fields(base::json::required("long_term_count", &MemoryStats::long_term_count),
                           base::json::required("short_term_count", &MemoryStats::short_term_count),
                           base::json::required("working_count", &MemoryStats::working_count));
    friend bool operator==(const MemoryStats&, const MemoryStats&) = default;
};

// Shared by reference counting; every operation may be called by many tasks at once.
class AgentMemory {
public:
    // Empty working and short-term tiers over `store`. With `config.prune` present a detached
    // task prunes the store one period from now and every period after; it keeps the store alive.
    static std::shared_ptr<AgentMemory> with_config(std::shared_ptr<MemoryStore> store, MemoryConfig config);

    // Stores the item, then appends it to the short-term queue (dropping the oldest beyond the
    // cap). When storing fails neither tier changes and the store's error comes back.
    rt::Task<base::Result<void>> remember(MemoryItem item);
    // "Success: {prompt}\nTools: {a, b}\nResult: {result}", importance 0.8, tags success and
    // pattern, procedural, metadata prompt and tools ("a,b").
    rt::Task<base::Result<void>> remember_success(std::string prompt, std::vector<std::string> tool_names,
                                                  std::string result);
    // "Failure: {prompt}\nError: {error}\nAttempted tools: {a, b}", importance 0.9, tags failure
    // and avoid, episodic, metadata prompt and error.
    rt::Task<base::Result<void>> remember_failure(std::string prompt, std::string error,
                                                  std::vector<std::string> tool_names);

    // The long-term store's search, search_by_tags and get_recent.
    rt::Task<base::Result<std::vector<MemoryItem>>> recall_similar(std::string query, std::uint64_t limit);
    rt::Task<base::Result<std::vector<MemoryItem>>> recall_by_tags(std::vector<std::string> tags, std::uint64_t limit);
    rt::Task<base::Result<std::vector<MemoryItem>>> get_recent(std::uint64_t limit);

    rt::Task<std::vector<MemoryItem>> get_working();
    rt::Task<void> clear_working();
    rt::Task<std::vector<MemoryItem>> get_short_term();  // oldest first
    rt::Task<void> clear_short_term();

    rt::Task<base::Result<MemoryStats>> stats();

    const std::shared_ptr<MemoryStore>& long_term() const { return long_term_; }
    const MemoryConfig& config() const { return config_; }

    // Use with_config(); public for std::make_shared.
    AgentMemory(std::shared_ptr<MemoryStore> store, MemoryConfig config);

private:
    struct ShortTerm {
        rt::RwLock lock;
        std::deque<MemoryItem> items;
    };
    struct Working {
        rt::RwLock lock;
        std::vector<MemoryItem> items;
    };

    std::shared_ptr<MemoryStore> long_term_;
    std::shared_ptr<ShortTerm> short_term_;
    std::shared_ptr<Working> working_;
    MemoryConfig config_;
};

// One Memory context item per memory item, in order: content, relevance from the item's score
// (clamped), size bytes ÷ 4 (at least 1), source "memory://{id}", provenance long_term_memory,
// priority 0.35, trust 0.7, freshness 0.5.
context::ContextResult memory_items_to_context_result(std::string provider, std::vector<MemoryItem> items);

}  // namespace zelvor::core::memory
