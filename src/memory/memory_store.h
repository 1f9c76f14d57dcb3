// memory — MemoryStore: the interface every long-term memory store implements.
// Owns: the ten asynchronous operations and what callers may rely on.
// Not here: items (memory_item.h), the file-backed store (file_memory_store.h).
// Uses: base/rt, base/error, memory_item.h.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "memory/memory_item.h"

namespace zelvor::memory {

// Held as std::shared_ptr<MemoryStore>; every operation may be called by many tasks at once.
class MemoryStore {
public:
    virtual ~MemoryStore() = default;

    // Keeps the item; an item whose id is already stored replaces it.
    virtual rt::Task<base::Result<void>> store(MemoryItem item) = 0;
    // The stored item of that id, or none.
    virtual rt::Task<base::Result<std::optional<MemoryItem>>> retrieve(std::string id) = 0;
    // At most `limit` items matching the query text, best first.
    virtual rt::Task<base::Result<std::vector<MemoryItem>>> search(std::string query, std::uint64_t limit) = 0;
    // At most `limit` items carrying one of the tags, best first.
    virtual rt::Task<base::Result<std::vector<MemoryItem>>> search_by_tags(std::vector<std::string> tags,
                                                                           std::uint64_t limit) = 0;
    // At most `limit` items, newest first.
    virtual rt::Task<base::Result<std::vector<MemoryItem>>> get_recent(std::uint64_t limit) = 0;
    // At most `limit` items of importance at least `threshold`, most important first.
    virtual rt::Task<base::Result<std::vector<MemoryItem>>> get_important(float threshold, std::uint64_t limit) = 0;
    // The item is gone afterwards; an unknown id is no error.
    virtual rt::Task<base::Result<void>> delete_(std::string id) = 0;
    // No item is left.
    virtual rt::Task<base::Result<void>> clear() = 0;
    // The number of stored items.
    virtual rt::Task<base::Result<std::uint64_t>> count() = 0;
    // Removes what the configuration marks; the number removed.
    virtual rt::Task<base::Result<std::uint64_t>> prune(PruneConfig config) = 0;
};

}  // namespace zelvor::memory
