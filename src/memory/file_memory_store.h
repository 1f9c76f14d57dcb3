// memory — FileMemoryStore: the long-term memory kept in a directory.
// Owns: the directory layout (index.json, its journal, items/<safe id>.json), safe ids, opening
//       (one store per directory in a process; recovery of a damaged index, of a journal, of item
//       files the index lacks; removal of stale temporary files), the queries, deletion, clearing
//       and pruning, and closing.
// Not here: the item and its JSON form (memory_item.h), index entries and journal lines
//           (store_index.h), the file helpers (store_files.h), the agent memory (core/memory).
// Uses: base/ only.
//
// The directory holds index.json (every entry, a compact JSON array), index.journal (the changes
// made since index.json was written, one line each) and items/ (one pretty-printed file per item).
// A change writes its item file, if any, then appends its line to the journal before the operation
// completes, so its cost does not grow with the store; changes made at the same time share one
// append. Where the file system allows, an item is written into a file made ahead without a name
// and then named, so that a store does not wait for the file to be made. The syncs to disk follow
// in the background (item files first, then the journal): a process that stops loses no completed
// change, a system crash only the last moments; closing waits for them. The journal is folded into
// index.json (rewritten whole) when the store closes with no other store open on the directory,
// when it opens alone, and whenever the journal has outgrown index.json; a store closed cleanly
// leaves index.json alone, holding every entry. The journal stays open between appends while it is
// the file at its path.
//
// One store object serves a directory in a process: opening it again gives the same object while
// it is open. Stores of other processes share the directory safely: every write of the index files
// happens under a lock on the directory after reading what the others appended since, and queries
// catch up with the others' changes first.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/rt/mutex.h"
#include "base/rt/oneshot.h"
#include "memory/memory_store.h"
#include "memory/store_files.h"
#include "memory/store_index.h"
#include "memory/text_search.h"

namespace zelvor::memory {

class FileMemoryStore final : public MemoryStore, public std::enable_shared_from_this<FileMemoryStore> {
public:
    // The store open on `dir` (used as given, not canonicalised) in this process, or a new one:
    // creates `dir/items` as needed, reads index.json and replays the journal, indexes item files
    // the index lacks. An index that cannot be parsed is reported (warning) and kept aside as
    // "index.json.corrupt-<UTC time>"; its items are indexed from their files. With no other store
    // open on the directory, temporary files left by stopped writes are removed and the journal is
    // folded into index.json. The file work runs on the blocking pool.
    static rt::Task<base::Result<std::shared_ptr<FileMemoryStore>>> open(std::filesystem::path dir);

    // Closing: with no other store open on the directory, the journal is folded into index.json.
    ~FileMemoryStore() override;

    // "/" and "\" become "_", then each ".." (left to right, no overlap) becomes "_". Idempotent.
    static std::string safe_id(std::string_view id);

    // Sizes every store of the process works by.
    struct Tuning {
        // The journal is folded into index.json once it is larger than both index.json and this.
        std::uint64_t journal_fold_floor = 64ull << 20;
        // A search is shared out among threads (up to the CPUs, at most 8), one per this many bytes
        // of text to read.
        std::uint64_t search_bytes_per_thread = 16ull << 20;
        // A search (of at most 64 items) reads only the texts whose signature may hold the query,
        // best first (off: every text).
        bool search_signatures = true;
    };
    static void set_tuning(Tuning tuning);
    static Tuning tuning();

    // items/<safe id>.json
    std::filesystem::path item_path(std::string_view id) const;
    const std::filesystem::path& items_dir() const { return items_dir_; }
    const std::filesystem::path& index_path() const { return index_path_; }
    const std::filesystem::path& journal_path() const { return journal_path_; }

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

    // Syncs handed to the background since the process started, and those done: for tests.
    struct SyncCounts {
        std::uint64_t scheduled = 0;
        std::uint64_t done = 0;
    };
    static SyncCounts sync_counts();

    // Waits until everything this store has written is synced to disk.
    void wait_synced();

    // What is on disk as this store last read or wrote it.
    struct OnDisk {
        std::optional<files::FileState> index;    // index.json
        std::uint64_t index_bytes = 0;
        std::optional<files::FileState> journal;  // the journal file
        std::uint64_t journal_read = 0;           // its bytes applied: every complete line
    };
    struct Opened;
    struct Syncs;
    struct Spares;

private:
    enum class Order { relevance, newest, importance };
    struct Pending {
        IndexChange change;
        rt::OneShotSender<base::Result<void>> done;
    };

    explicit FileMemoryStore(Opened opened);
    static base::Result<std::shared_ptr<FileMemoryStore>> open_blocking(const std::filesystem::path& dir);

    // Queues the change for the writer and waits until it is written.
    rt::Task<base::Result<void>> commit(IndexChange change);
    // Queues the change; with no writer at work, starts one on the blocking pool, or, `write_here`
    // (on the blocking pool already), writes the queue on this thread before returning.
    rt::OneShotReceiver<base::Result<void>> enqueue(IndexChange change, bool write_here);
    static rt::Task<base::Result<void>> written(rt::OneShotReceiver<base::Result<void>> receiver);
    // The writer, on the blocking pool: writes what is queued, batch after batch, until nothing is.
    static void write_pending(std::shared_ptr<FileMemoryStore> self);
    // Under writer_mutex_: catches up, appends the batch (and what failed to reach the journal
    // before), applies it in memory whatever the outcome, folds the journal when it has grown.
    base::Result<void> write_batch(std::vector<Pending>& batch);
    // Under writer_mutex_ and the directory lock: applies what other stores wrote since last read.
    base::Result<void> catch_up_locked();
    // Under writer_mutex_ and the directory lock: writes index.json from memory, drops the journal.
    base::Result<void> fold_locked();
    // Closing, or the process ending: folds the journal when no other store has the directory open.
    void fold_if_alone(bool staying_open);
    friend void fold_open_stores_at_exit();

    // Queries first catch up when other stores changed the files since this one read them.
    rt::Task<void> refresh();
    bool changed_on_disk() const;
    void note_seen();  // under writer_mutex_

    // The ids of the first `limit` entries that pass `select`, in `order`, scanned by up to
    // `threads` threads; under index_mutex_.
    template <class Select>
    std::vector<std::string> pick_ids(Select select, Order order, std::uint64_t limit, std::size_t threads = 1) const;
    // The ids of the best `limit` entries whose text holds the needle, as pick_ids gives them,
    // passing over the texts whose signature rules it out and reading the others best first;
    // under index_mutex_.
    std::vector<std::string> best_matches(const Needle& needle, std::uint64_t limit) const;
    rt::Task<base::Result<std::vector<MemoryItem>>> fetch_sorted(std::vector<std::string> ids, Order order);
    // Removes the item files in order, then the index entries of those removed. The first failing
    // removal ends it with that error.
    rt::Task<base::Result<void>> delete_ids(std::vector<std::string> ids);
    rt::Mutex& id_lock(std::string_view safe);

    std::filesystem::path items_dir_;
    std::filesystem::path index_path_;
    std::filesystem::path journal_path_;
    files::Fd dir_fd_;    // locked exclusively while the index files are read for changes or written
    files::Fd items_fd_;  // locked shared while open: a store that can lock it exclusively is alone
    std::pair<dev_t, ino_t> key_;

    // Held only while the entries are read or changed, never across file input or output.
    mutable std::shared_mutex index_mutex_;
    StoreIndex index_;

    std::mutex pending_mutex_;
    std::vector<Pending> pending_;  // guarded by pending_mutex_
    bool writing_ = false;          // a writer is running; guarded likewise

    std::mutex writer_mutex_;             // one writer of the index files at a time
    OnDisk disk_;                         // guarded by writer_mutex_
    files::Fd journal_fd_;                // the journal as last appended to; guarded likewise
    std::vector<IndexChange> unsaved_;    // applied in memory, not yet in the journal; guarded likewise
    bool fold_wanted_ = false;            // index.json needs writing whatever the journal; likewise

    mutable std::mutex seen_mutex_;
    OnDisk seen_;  // a copy of disk_ for queries to compare the files with; guarded by seen_mutex_

    // Files written but not yet synced, synced by a job of their own on the blocking pool.
    std::shared_ptr<Syncs> syncs_;
    // Files without names made ahead in items/ for the next items to be written into.
    std::shared_ptr<Spares> spares_;

    // Stores of one safe id keep their item file and index entry in step.
    std::array<rt::Mutex, 16> id_locks_;
};

}  // namespace zelvor::memory
