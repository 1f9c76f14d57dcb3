// memory — FileMemoryStore: the long-term memory kept in a directory.
// Owns: the directory layout (index.json, items/<safe id>.json), IndexEntry, safe ids, opening
//       with recovery of a damaged index, the queries, deletion, clearing and pruning.
// Not here: the item and its JSON form (memory_item.h), the agent memory (core/memory).
// Uses: base/ only.
//
// The index is read once when the store opens and is authoritative from then on; every change
// writes the item file (if any), then the whole index, each through a temporary file of its own
// and a rename, before the operation completes. Index writes are serialised, and one write
// covers every change made before it took its snapshot, so many concurrent stores share writes.
// No lock is held across file input or output except the write-serialising one.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/rt/mutex.h"
#include "base/rt/rw_lock.h"
#include "memory/memory_store.h"

namespace zelvor::memory {

// One row of index.json; members in this order.
struct IndexEntry {
    std::string id;             // the sanitised id
    std::string content_lower;  // the whole content, lower-cased
    std::vector<std::string> tags;
    float importance = 0.0f;
    base::util::UtcTime timestamp{};
    MemoryType memory_type = MemoryType::episodic;

    static constexpr std::string_view json_name = "IndexEntry";
    static constexpr auto fields = base::json::fields(
        base::json::required("id", &IndexEntry::id),
        base::json::required("content_lower", &IndexEntry::content_lower),
        base::json::required("tags", &IndexEntry::tags),
        base::json::required("importance", &IndexEntry::importance),
        base::json::required("timestamp", &IndexEntry::timestamp).with<TimestampCodec>(),
        base::json::required("memory_type", &IndexEntry::memory_type));

    static IndexEntry from_item(const MemoryItem& item);
    friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

class FileMemoryStore final : public MemoryStore {
public:
    // Opens the store in `dir` (used as given, not canonicalised), creating `dir/items` as needed.
    // A missing index starts empty. An index that cannot be parsed is reported (warning), kept
    // aside as "index.json.corrupt-<UTC time>" and rebuilt from the item files that read back.
    // The file work runs on the blocking pool.
    static rt::Task<base::Result<std::shared_ptr<FileMemoryStore>>> open(std::filesystem::path dir);

    // "/" and "\" become "_", then each ".." (left to right, no overlap) becomes "_". Idempotent.
    static std::string safe_id(std::string_view id);

    // items/<safe id>.json
    std::filesystem::path item_path(std::string_view id) const;
    const std::filesystem::path& items_dir() const { return items_dir_; }
    const std::filesystem::path& index_path() const { return index_path_; }

    rt::Task<base::Result<void>> store(MemoryItem item) override;
    rt::Task<base::Result<std::optional<MemoryItem>>> retrieve(std::string id) override;
    rt::Task<base::Result<std::vector<MemoryItem>>> search(std::string query, std::uint64_t limit) override;
    rt::Task<base::Result<std::vector<MemoryItem>>> search_by_tags(std::vector<std::string> tags,
                                                                   std::uint64_t limit) override;
    rt::Task<base::Result<std::vector<MemoryItem>>> get_recent(std::uint64_t limit) override;
    rt::Task<base::Result<std::vector<MemoryItem>>> get_important(float threshold, std::uint64_t limit) override;
    rt::Task<base::Result<void>> delete_(std::string id) override;
    rt::Task<base::Result<void>> clear() override;
    rt::Task<base::Result<std::uint64_t>> count() override;
    rt::Task<base::Result<std::uint64_t>> prune(PruneConfig config) override;

    // Use open(); public for std::make_shared.
    FileMemoryStore(std::filesystem::path items_dir, std::filesystem::path index_path, std::vector<IndexEntry> index);

private:
    enum class Order { relevance, newest, importance };

    // Positions of the first `limit` entries that pass `select`, in `order`; under the read lock.
    template <class Select>
    std::vector<std::string> pick_ids(Select select, Order order, std::uint64_t limit) const;
    rt::Task<base::Result<std::vector<MemoryItem>>> fetch_sorted(std::vector<std::string> ids, Order order);
    // Writes the index unless a write that started after change `version` has already done so.
    rt::Task<base::Result<void>> save_index(std::uint64_t version);
    // Removes the item files in order, then the index entries of those removed, then saves once.
    // The first failing removal ends it with that error.
    rt::Task<base::Result<void>> delete_ids(std::vector<std::string> ids);
    void reindex_positions();  // under the write lock
    rt::Mutex& id_lock(std::string_view safe);

    std::filesystem::path items_dir_;
    std::filesystem::path index_path_;

    // An index entry with its compact JSON, kept so that a save only joins texts. The text is
    // empty until first needed; it is set by writers under the write lock, or filled in by the
    // one save in progress (saves are serialised) under the read lock, which nothing else reads.
    struct Row {
        IndexEntry entry;
        std::string json;
    };

    mutable rt::RwLock index_lock_;
    std::vector<Row> index_;                               // guarded by index_lock_
    // id -> position in index_, built when a store first needs it; guarded likewise.
    std::unordered_map<std::string, std::size_t> where_;
    bool positions_ready_ = false;
    std::uint64_t version_ = 0;                            // changes made so far; guarded likewise

    rt::Mutex save_lock_;             // one index write at a time
    std::uint64_t saved_version_ = 0;  // the newest change on disk; guarded by save_lock_

    // Stores of one safe id keep their item file and index entry in step.
    std::array<rt::Mutex, 16> id_locks_;
};

}  // namespace zelvor::memory
