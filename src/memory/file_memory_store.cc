#include "memory/file_memory_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/blocking.h"
#include "base/rt/cpus.h"
#include "base/rt/runtime.h"
#include "base/util/unicode.h"
#include "memory/text_search.h"

namespace zelvor::memory {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::util::UtcTime;
using files::FileState;

namespace {

constexpr std::string_view kStoreLog = "zelvor_memory::file_store";
constexpr std::string_view kJournalName = "index.journal";

std::atomic<std::uint64_t> g_journal_fold_floor{FileMemoryStore::Tuning{}.journal_fold_floor};
std::atomic<std::uint64_t> g_search_bytes_per_thread{FileMemoryStore::Tuning{}.search_bytes_per_thread};
std::atomic<bool> g_search_signatures{FileMemoryStore::Tuning{}.search_signatures};

Result<std::optional<MemoryItem>> read_item_file(const fs::path& path) {
    auto text = files::read_whole(path);
    if (!text) return std::move(text).error();
    if (!*text) return std::optional<MemoryItem>();
    auto item = base::json::read<MemoryItem>(**text);
    if (!item) return std::move(item).error();
    item->content_lower = base::util::to_lower(item->content);
    return std::optional<MemoryItem>(std::move(*item));
}

// Item files are "<safe id>.json"; the safe id may be empty, which makes the name ".json".
bool is_item_file_name(std::string_view name) { return name.ends_with(".json"); }

// "index.json.corrupt-20260102T030405Z", with "-2", "-3", ... when that name is taken.
fs::path corrupt_aside_path(const fs::path& index_path) {
    std::string stamp = base::util::format_rfc3339(std::chrono::floor<std::chrono::seconds>(base::util::utc_now()));
    std::erase(stamp, '-');
    std::erase(stamp, ':');
    fs::path base = index_path;
    base += ".corrupt-" + stamp;
    fs::path candidate = base;
    std::error_code ec;
    for (int n = 2; fs::exists(candidate, ec); ++n) {
        candidate = base;
        candidate += "-" + std::to_string(n);
    }
    return candidate;
}

// index.json as read: its entries, or, when it does not parse, none, the file kept aside.
struct IndexRead {
    std::vector<IndexEntry> entries;
    std::optional<FileState> state;  // the file read; none when missing or set aside
    std::optional<Error> damage;     // why it did not parse
    fs::path aside;
};

Result<IndexRead> read_index_file(const fs::path& index_path) {
    IndexRead out;
    files::Fd fd(::open(index_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return out;
        return Error::from_errno(errno).context(fmt::format("Failed to read memory index: {}", index_path.string()));
    }
    // The file is only ever replaced whole, by a rename under the directory lock the caller holds.
    out.state = files::stat_fd(fd.get());
    if (auto entries = read_compact_index(fd.get(), out.state->size, rt::available_cpus())) {
        out.entries = std::move(*entries);
        return out;
    }
    // Not as this store writes it: the whole text is read, and says what is wrong if anything is.
    auto text = files::read_whole(index_path);
    if (!text) {
        return std::move(text).error().context(fmt::format("Failed to read memory index: {}", index_path.string()));
    }
    if (!*text) {
        out.state.reset();
        return out;
    }
    auto parsed = parse_index(**text, rt::available_cpus());
    if (parsed) {
        out.entries = std::move(*parsed);
        return out;
    }
    // Never let the next write replace a damaged index: keep it aside first.
    out.damage = std::move(parsed).error();
    out.aside = corrupt_aside_path(index_path);
    std::error_code ec;
    fs::rename(index_path, out.aside, ec);
    if (ec) {
        return Error::from_error_code(ec).context(
            fmt::format("Failed to set aside damaged memory index: {}", index_path.string()));
    }
    out.state.reset();
    return out;
}

// The journal's complete lines from byte `from` on.
struct JournalRead {
    JournalText text;
    std::optional<FileState> state;  // none when there is no journal
};

Result<JournalRead> read_journal(const fs::path& path, std::uint64_t from) {
    JournalRead out;
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return out;
        return Error::from_errno(errno).context(fmt::format("Failed to read memory index: {}", path.string()));
    }
    out.state = files::stat_fd(fd.get());
    std::string bytes(out.state->size > from ? out.state->size - from : 0, '\0');
    std::size_t used = 0;
    while (used < bytes.size()) {
        ssize_t n = ::pread(fd.get(), bytes.data() + used, bytes.size() - used, static_cast<off_t>(from + used));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::from_errno(errno).context(fmt::format("Failed to read memory index: {}", path.string()));
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    out.text = parse_journal(bytes);
    out.text.complete += from;
    if (out.text.unreadable > 0) {
        base::log::warn(kStoreLog, "Skipped {} unreadable lines of the memory index journal {}: {}", out.text.unreadable,
                        path.string(), out.text.first_error ? out.text.first_error->chain() : std::string());
    }
    return out;
}

// Cuts a line that a writer stopped in the middle of off the journal's end, so that the next
// append starts a line of its own. Only under the directory lock: nobody else is appending.
void drop_torn_tail(const fs::path& path, JournalRead& read) {
    if (!read.state || read.state->size <= read.text.complete) return;
    if (::truncate(path.c_str(), static_cast<off_t>(read.text.complete)) == 0) {
        read.state->size = read.text.complete;
    } else {
        base::log::warn(kStoreLog, "Could not cut the unfinished last line off the memory index journal {}: {}",
                        path.string(), Error::from_errno(errno).message());
    }
}

// Appends `lines` to the journal, syncs it and records where it ends. Under the directory lock,
// after a catch-up: `disk` knows every complete line, and anything after them is a torn line.
// Given `kept`, the handle left there by the last append is written through again while it is still
// the file at the journal's path (as the catch-up found it), and the one opened otherwise is left
// there. Given `unsynced`, the data is not synced here: a handle on the journal is left there to
// sync later, and `*created` says whether the directory needs a sync for its new name; none is
// left when `syncs` already holds one on this journal for its next pass, which then covers these
// lines too.
bool journal_sync_pending(FileMemoryStore::Syncs& syncs, std::pair<dev_t, ino_t> journal);

Result<void> append_journal(const fs::path& path, int dir_fd, std::string_view lines, FileMemoryStore::OnDisk& disk,
                            files::Fd* kept = nullptr, files::Fd* unsynced = nullptr, bool* created_out = nullptr,
                            FileMemoryStore::Syncs* syncs = nullptr, bool kept_is_current = false) {
    files::Fd opened;
    int fd = -1;
    FileState state;
    if (kept != nullptr && *kept && disk.journal) {
        // A kept handle is always on the file `disk.journal` describes; current, that is the file at
        // `path` now, as large as the lines applied (just looked at under the directory lock).
        state = kept_is_current ? *disk.journal : files::stat_fd(kept->get());
        if (disk.journal->same_file(state)) fd = kept->get();
    }
    if (fd < 0) {
        opened = files::Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (!opened) return Error::from_errno(errno).context("Failed to write memory index journal");
        fd = opened.get();
        state = files::stat_fd(fd);
    }
    const bool created = !disk.journal || !disk.journal->same_file(state);
    const std::uint64_t start = created ? 0 : disk.journal_read;
    if (state.size != start && ::ftruncate(fd, static_cast<off_t>(start)) != 0) {
        return Error::from_errno(errno).context("Failed to write memory index journal");
    }
    int err = files::write_all(fd, lines) ? 0 : errno;
    // The handle to sync later: the one opened here, or a second one on the file kept open.
    files::Fd later;
    bool covered = false;  // by a handle the syncer holds: asked after the write, so its pass follows it
    if (err == 0 && unsynced != nullptr) {
        covered = kept != nullptr && !created && syncs != nullptr &&
                  journal_sync_pending(*syncs, {state.device, state.inode});
        if (!covered) {
            later = kept != nullptr ? files::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) : std::move(opened);
            if (!later && !files::sync(fd, files::SyncKind::data)) err = errno;  // none to spare: synced now
        }
    } else if (err == 0 && !files::sync(fd, files::SyncKind::data)) {
        err = errno;
    }
    if (err != 0) {
        // No half line is left for the next append to run into.
        (void)::ftruncate(fd, static_cast<off_t>(start));
        return Error::from_errno(err).context("Failed to write memory index journal");
    }
    // Only this store's lines were added (under the directory lock): the size is known.
    state.size = start + lines.size();
    disk.journal = state;
    disk.journal_read = state.size;
    if (kept != nullptr && opened) *kept = std::move(opened);
    if (later) {
        *unsynced = std::move(later);
        if (created_out != nullptr) *created_out = created;
    } else if (created) {
        files::sync_directory(dir_fd);
    }
    return base::ok();
}

// Writes index.json with `bytes` and removes the journal it now holds.
Result<void> write_index(const fs::path& index_path, const fs::path& journal_path, int dir_fd,
                         const std::vector<std::string>& parts, FileMemoryStore::OnDisk& disk) {
    if (auto failed = files::write_atomically(index_path, parts)) {
        return std::move(failed->error)
            .context(failed->stage == files::WriteStage::write ? "Failed to write memory index temp file"
                                                               : "Failed to rename memory index");
    }
    disk.index = files::stat_file(index_path);
    disk.index_bytes = 0;
    for (const auto& part : parts) disk.index_bytes += part.size();
    if (::unlink(journal_path.c_str()) == 0 || errno == ENOENT) {
        disk.journal.reset();
        disk.journal_read = 0;
    } else {
        // Replaying it over the new index changes nothing; the next fold tries again.
        base::log::warn(kStoreLog, "Could not remove the memory index journal {}: {}", journal_path.string(),
                        Error::from_errno(errno).message());
    }
    files::sync_directory(dir_fd);
    return base::ok();
}

// Removes what stopped writes left behind: index.json's temporary files in the store directory and
// the items' in items/. Only when no other store has the directory open: their writes may be
// under way.
void remove_stale_temporaries(const fs::path& dir, const fs::path& items_dir) {
    std::size_t removed = 0;
    for (const bool in_items : {false, true}) {
        DIR* listing = ::opendir((in_items ? items_dir : dir).c_str());
        if (listing == nullptr) continue;
        while (dirent* e = ::readdir(listing)) {
            std::string_view name(e->d_name);
            if (!in_items && !name.starts_with("index.json.")) continue;
            if (!files::is_temporary_name(name)) continue;
            if (::unlinkat(::dirfd(listing), e->d_name, 0) == 0) ++removed;
        }
        ::closedir(listing);
    }
    if (removed > 0) base::log::info(kStoreLog, "Removed {} temporary files left in {}", removed, dir.string());
}

// Entries for the item files the index lacks, oldest first (their names give their ids).
// Unreadable files are reported and left where they are.
std::vector<IndexEntry> entries_missing_from(const fs::path& items_dir, StoreIndex& index, std::size_t& unreadable) {
    std::vector<IndexEntry> found;
    unreadable = 0;
    DIR* listing = ::opendir(items_dir.c_str());
    if (listing == nullptr) {
        base::log::warn(kStoreLog, "Could not list memory items in {}: {}", items_dir.string(),
                        Error::from_errno(errno).message());
        return found;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(listing)) {
        std::string_view name(e->d_name);
        if (!is_item_file_name(name)) continue;
        std::string id(name.substr(0, name.size() - 5));
        if (!index.contains(id)) names.push_back(std::move(id));
    }
    ::closedir(listing);
    for (const std::string& id : names) {
        fs::path path = items_dir / (id + ".json");
        auto item = read_item_file(path);
        if (!item || !*item) {
            if (!item || fs::exists(path)) {
                ++unreadable;
                base::log::warn(kStoreLog, "Skipping unreadable memory item {}: {}", path.string(),
                                item ? std::string("file vanished") : item.error().chain());
            }
            continue;
        }
        IndexEntry entry = IndexEntry::from_item(**item);
        entry.id = id;  // the name queries will look the item up by
        found.push_back(std::move(entry));
    }
    std::sort(found.begin(), found.end(), [](const IndexEntry& a, const IndexEntry& b) {
        if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
        return a.id < b.id;
    });
    return found;
}

bool has_any_tag(const IndexEntry& entry, const std::vector<std::string>& tags) {
    for (const auto& tag : entry.tags) {
        if (std::find(tags.begin(), tags.end(), tag) != tags.end()) return true;
    }
    return false;
}

// The stores open in this process, by directory (device and inode). Never destroyed: stores may
// close while the process ends. A forked child starts with an empty one.
struct StoreRegistry {
    struct Open {
        std::weak_ptr<FileMemoryStore> store;
        const FileMemoryStore* object = nullptr;
    };
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, Open> stores;
    pid_t pid = ::getpid();
    bool exit_handler = false;
};

StoreRegistry* g_store_registry = nullptr;
std::once_flag g_store_registry_once;

void forget_stores_in_child() { g_store_registry = new StoreRegistry; }

StoreRegistry& store_registry() {
    std::call_once(g_store_registry_once, [] {
        g_store_registry = new StoreRegistry;
        pthread_atfork(nullptr, nullptr, &forget_stores_in_child);
    });
    return *g_store_registry;
}

}  // namespace

// What the store wrote without syncing, in the order it must reach the disk: item files before the
// journal lines that name them, names in the directories last. One job drains it at a time.
struct FileMemoryStore::Syncs {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<files::Fd> items;  // item files renamed into place
    std::vector<files::Fd> journals;
    std::optional<std::pair<dev_t, ino_t>> last_journal;  // of journals.back(): one handle per file is enough
    bool items_dir = false;
    bool dir = false;
    bool running = false;
    bool urgent = false;  // someone waits for the syncs: no more gathering
    int syncing = 0;      // passes taken and not yet done
    files::Fd dir_fd;    // the store's directories, held for as long as syncs may need them
    files::Fd items_fd;
};

// Files made ahead, without names, in items/: an item is written into one and then named, so that
// a store does not wait for the file system to make a file (the costliest step of an item's write
// on some). The store that leaves fewer than half of kSpareFiles ready makes more once it has
// replied, off the stores' path (one at a time); a file never named vanishes when closed, whenever and
// however the process ends.
struct FileMemoryStore::Spares {
    std::mutex mutex;
    std::vector<files::Fd> ready;
    pid_t pid = ::getpid();  // a forked child never writes into its parent's files
    bool filling = false;
    bool closed = false;
    bool unsupported = false;  // the file system has no such files, or they cannot be named here
};

namespace {

constexpr std::size_t kSpareFiles = 4;

void fill_spares(const std::shared_ptr<FileMemoryStore::Spares>& spares, const fs::path& items_dir) {
    for (;;) {
        {
            std::lock_guard lock(spares->mutex);
            if (spares->closed || spares->unsupported || spares->ready.size() >= kSpareFiles) {
                spares->filling = false;
                return;
            }
        }
        bool unsupported = false;
        std::optional<files::Fd> made = files::unnamed_file(items_dir, &unsupported);
        std::lock_guard lock(spares->mutex);
        if (!made) {
            spares->unsupported = spares->unsupported || unsupported;
            spares->filling = false;  // the next store asks again
            return;
        }
        if (!spares->closed) spares->ready.push_back(std::move(*made));
    }
}

// A file made ahead for the next item, if one is ready. `fill` is set when few are left: the caller
// then makes more with fill_spares once its own work is done (and no other job does meanwhile).
std::optional<files::Fd> take_spare(FileMemoryStore::Spares& spares, bool& fill) {
    std::optional<files::Fd> out;
    std::lock_guard lock(spares.mutex);
    if (spares.closed || spares.unsupported || spares.pid != ::getpid()) return std::nullopt;
    if (!spares.ready.empty()) {
        out = std::move(spares.ready.back());
        spares.ready.pop_back();
    }
    if (!spares.filling && spares.ready.size() < kSpareFiles / 2) fill = spares.filling = true;
    return out;
}

// Files made ahead cannot be named here: items are written the usual way from now on.
void give_up_spares(FileMemoryStore::Spares& spares) {
    std::lock_guard lock(spares.mutex);
    spares.unsupported = true;
    spares.ready.clear();
}

std::atomic<std::uint64_t> g_syncs_scheduled{0};
std::atomic<std::uint64_t> g_syncs_done{0};

// Fewer item files than this wait unsynced; a writer faster than the disk waits for room.
constexpr std::size_t kMaxUnsyncedItems = 128;
// How long the syncer gathers what follows before it syncs: every sync makes the file system commit
// its journal, and the writes made meanwhile (the next tool call's) wait for that commit.
constexpr auto kSyncGathering = std::chrono::milliseconds(100);

// What one pass syncs.
struct SyncBatch {
    std::vector<files::Fd> items;
    std::vector<files::Fd> journals;
    bool items_dir = false;
    bool dir = false;
};

// Under the lock: takes what is waiting; false when nothing is.
bool take_syncs(FileMemoryStore::Syncs& syncs, SyncBatch& batch) {
    batch.items.swap(syncs.items);
    batch.journals.swap(syncs.journals);
    syncs.last_journal.reset();
    batch.items_dir = std::exchange(syncs.items_dir, false);
    batch.dir = std::exchange(syncs.dir, false);
    if (batch.items.empty() && batch.journals.empty() && !batch.items_dir && !batch.dir) return false;
    ++syncs.syncing;
    syncs.changed.notify_all();  // room for writers waiting on kMaxUnsyncedItems
    return true;
}

// Outside the lock, then under it again (`lock` is relocked on return).
void sync_taken(FileMemoryStore::Syncs& syncs, SyncBatch& batch, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::size_t failed = 0;
    for (const auto& fd : batch.items) failed += files::sync(fd.get(), files::SyncKind::file) ? 0 : 1;
    for (const auto& fd : batch.journals) failed += files::sync(fd.get(), files::SyncKind::data) ? 0 : 1;
    if (batch.items_dir) files::sync_directory(syncs.items_fd.get());
    if (batch.dir) files::sync_directory(syncs.dir_fd.get());
    if (failed > 0) base::log::warn(kStoreLog, "Could not sync {} memory store files to disk", failed);
    g_syncs_done.fetch_add(batch.items.size() + batch.journals.size(), std::memory_order_relaxed);
    batch = SyncBatch{};
    lock.lock();
    --syncs.syncing;
    syncs.changed.notify_all();
}

void drain_syncs(const std::shared_ptr<FileMemoryStore::Syncs>& syncs) {
    std::unique_lock lock(syncs->mutex);
    syncs->changed.wait_for(lock, kSyncGathering,
                            [&] { return syncs->urgent || syncs->items.size() >= kMaxUnsyncedItems; });
    SyncBatch batch;
    while (take_syncs(*syncs, batch)) sync_taken(*syncs, batch, lock);
    syncs->running = false;
    syncs->urgent = false;
    syncs->changed.notify_all();
}

// Whether the syncer holds a handle on `journal` that its next pass has still to sync.
bool journal_sync_pending(FileMemoryStore::Syncs& syncs, std::pair<dev_t, ino_t> journal) {
    std::lock_guard lock(syncs.mutex);
    return !syncs.journals.empty() && syncs.last_journal == journal;
}

// Hands written files to the background syncer, starting it when idle.
// `journal_id` names the file `journal` is open on.
void schedule_syncs(const std::shared_ptr<FileMemoryStore::Syncs>& syncs, std::optional<files::Fd> item,
                    std::optional<files::Fd> journal, bool journal_created = false,
                    std::pair<dev_t, ino_t> journal_id = {}) {
    bool start = false;
    {
        std::unique_lock lock(syncs->mutex);
        if (item) {
            if (syncs->items.size() >= kMaxUnsyncedItems) syncs->changed.notify_all();  // the syncer gathers no longer
            syncs->changed.wait(lock, [&] { return syncs->items.size() < kMaxUnsyncedItems; });
            syncs->items.push_back(std::move(*item));
            syncs->items_dir = true;
            g_syncs_scheduled.fetch_add(1, std::memory_order_relaxed);
        }
        if (journal) {
            const std::pair<dev_t, ino_t> id = journal_id;
            if (!syncs->journals.empty() && syncs->last_journal == id) {
                syncs->journals.back() = std::move(*journal);  // the same file: one sync covers both
            } else {
                syncs->journals.push_back(std::move(*journal));
                syncs->last_journal = id;
                g_syncs_scheduled.fetch_add(1, std::memory_order_relaxed);
            }
            if (journal_created) syncs->dir = true;
        }
        if (!syncs->running) syncs->running = start = true;
    }
    if (!start) return;
    try {
        rt::runtime().run_blocking([syncs] { drain_syncs(syncs); });
    } catch (const std::exception&) {
        drain_syncs(syncs);  // no pool to hand it to: synced here and now
    }
}

}  // namespace

FileMemoryStore::SyncCounts FileMemoryStore::sync_counts() {
    // Done first: a count read later is never below the done one.
    const std::uint64_t done = g_syncs_done.load();
    return SyncCounts{g_syncs_scheduled.load(), done};
}

void FileMemoryStore::wait_synced() {
    // What waits is synced here, not left to the syncer: at the process's end its job may never run.
    std::unique_lock lock(syncs_->mutex);
    syncs_->urgent = true;
    syncs_->changed.notify_all();
    SyncBatch batch;
    for (;;) {
        if (take_syncs(*syncs_, batch)) {
            sync_taken(*syncs_, batch, lock);
        } else if (syncs_->syncing > 0) {
            syncs_->changed.wait(lock);
        } else {
            if (!syncs_->running) syncs_->urgent = false;
            return;
        }
    }
}

struct FileMemoryStore::Opened {
    fs::path items_dir;
    fs::path index_path;
    fs::path journal_path;
    files::Fd dir_fd;
    files::Fd items_fd;
    std::pair<dev_t, ino_t> key;
    StoreIndex index;
    OnDisk disk;
};

// A store still open when the process ends is closed as far as its files go: its journal is
// folded into index.json (when it is alone). The store stays usable for whatever still runs.
void fold_open_stores_at_exit() {
    StoreRegistry& registry = store_registry();
    if (registry.pid != ::getpid()) return;
    std::vector<std::shared_ptr<FileMemoryStore>> open;
    {
        std::lock_guard lock(registry.mutex);
        for (auto& [key, entry] : registry.stores) {
            if (auto store = entry.store.lock()) open.push_back(std::move(store));
        }
    }
    for (auto& store : open) {
        store->fold_if_alone(true);
        store->wait_synced();
    }
}

void FileMemoryStore::set_tuning(Tuning tuning) {
    g_journal_fold_floor.store(tuning.journal_fold_floor);
    g_search_bytes_per_thread.store(tuning.search_bytes_per_thread);
    g_search_signatures.store(tuning.search_signatures);
}

FileMemoryStore::Tuning FileMemoryStore::tuning() {
    return Tuning{g_journal_fold_floor.load(), g_search_bytes_per_thread.load(), g_search_signatures.load()};
}

FileMemoryStore::FileMemoryStore(Opened opened)
    : items_dir_(std::move(opened.items_dir)),
      index_path_(std::move(opened.index_path)),
      journal_path_(std::move(opened.journal_path)),
      dir_fd_(std::move(opened.dir_fd)),
      items_fd_(std::move(opened.items_fd)),
      key_(opened.key),
      index_(std::move(opened.index)),
      disk_(std::move(opened.disk)),
      seen_(disk_),
      syncs_(std::make_shared<Syncs>()),
      spares_(std::make_shared<Spares>()) {
    syncs_->dir_fd = files::Fd(::fcntl(dir_fd_.get(), F_DUPFD_CLOEXEC, 0));
    syncs_->items_fd = files::Fd(::fcntl(items_fd_.get(), F_DUPFD_CLOEXEC, 0));
}

FileMemoryStore::~FileMemoryStore() {
    {
        StoreRegistry& registry = store_registry();
        std::lock_guard lock(registry.mutex);
        auto found = registry.stores.find(key_);
        if (found != registry.stores.end() && found->second.object == this) registry.stores.erase(found);
    }
    {
        std::lock_guard lock(spares_->mutex);
        spares_->closed = true;
        spares_->ready.clear();
    }
    fold_if_alone(false);
    wait_synced();
    // The syncer's job may still be queued or winding down, and its copies of the directories' handles
    // share this store's lock on them: they go now, so that the next store to open is alone at once.
    // Nothing is left for the job to sync, and nothing more can be handed to it.
    std::lock_guard lock(syncs_->mutex);
    syncs_->dir_fd = files::Fd();
    syncs_->items_fd = files::Fd();
}

rt::Task<Result<std::shared_ptr<FileMemoryStore>>> FileMemoryStore::open(fs::path dir) {
    auto job = rt::spawn_blocking([dir = std::move(dir)] { return open_blocking(dir); });
    co_return co_await std::move(job);
}

Result<std::shared_ptr<FileMemoryStore>> FileMemoryStore::open_blocking(const fs::path& dir) {
    Opened opened;
    opened.items_dir = dir / "items";
    opened.index_path = dir / "index.json";
    opened.journal_path = dir / kJournalName;
    std::error_code ec;
    fs::create_directories(opened.items_dir, ec);
    if (ec) {
        return Error::from_error_code(ec).context(
            fmt::format("Failed to create memory directory: {}", opened.items_dir.string()));
    }
    auto dir_fd = files::open_directory(dir);
    auto items_fd = dir_fd ? files::open_directory(opened.items_dir) : Result<files::Fd>(dir_fd.error());
    if (!items_fd) {
        return std::move(items_fd).error().context(fmt::format("Failed to open memory directory: {}", dir.string()));
    }
    opened.dir_fd = std::move(*dir_fd);
    opened.items_fd = std::move(*items_fd);
    const FileState dir_state = files::stat_fd(opened.dir_fd.get());
    opened.key = {dir_state.device, dir_state.inode};

    StoreRegistry& registry = store_registry();
    std::lock_guard registered(registry.mutex);
    if (auto found = registry.stores.find(opened.key); found != registry.stores.end()) {
        if (auto open = found->second.store.lock()) return open;
    }

    // Every open store holds the items directory's lock shared; one that gets it exclusively is alone.
    Error lock_error;
    const bool alone = files::lock(opened.items_fd.get(), LOCK_EX | LOCK_NB);
    if (!alone && !files::lock(opened.items_fd.get(), LOCK_SH, &lock_error)) {
        return lock_error.context(fmt::format("Failed to lock memory directory: {}", dir.string()));
    }
    {
        auto writing = files::ExclusiveLock::take(opened.dir_fd.get());
        if (!writing) {
            return std::move(writing).error().context(fmt::format("Failed to lock memory directory: {}", dir.string()));
        }
        if (alone) remove_stale_temporaries(dir, opened.items_dir);

        auto index = read_index_file(opened.index_path);
        if (!index) return std::move(index).error();
        auto journal = read_journal(opened.journal_path, 0);
        if (!journal) return std::move(journal).error();
        drop_torn_tail(opened.journal_path, *journal);
        opened.disk.index = index->state;
        opened.disk.index_bytes = index->state ? index->state->size : 0;
        opened.disk.journal = journal->state;
        opened.disk.journal_read = journal->text.complete;
        opened.index = StoreIndex(std::move(index->entries));
        for (auto& change : journal->text.changes) opened.index.apply(std::move(change));

        std::size_t unreadable = 0;
        std::vector<IndexEntry> missing = entries_missing_from(opened.items_dir, opened.index, unreadable);
        if (index->damage) {
            base::log::warn(kStoreLog,
                            "Memory index {} could not be read ({}); kept it as {} and rebuilt the index from {} item "
                            "files ({} unreadable)",
                            opened.index_path.string(), index->damage->chain(), index->aside.string(), missing.size(),
                            unreadable);
        } else if (!missing.empty()) {
            base::log::warn(kStoreLog, "Indexed {} memory items of {} that the index lacked", missing.size(),
                            opened.items_dir.string());
        }
        std::string lines;
        for (auto& entry : missing) {
            IndexChange change = IndexChange::put(std::move(entry));
            lines += change.journal_line();
            opened.index.apply(std::move(change));
        }
        // Alone, the journal is folded in now; otherwise the items indexed again join the journal.
        bool written = false;
        if (alone && (opened.disk.journal || !missing.empty() || index->damage)) {
            auto folded = write_index(opened.index_path, opened.journal_path, opened.dir_fd.get(),
                                      opened.index.to_json(rt::available_cpus()), opened.disk);
            written = static_cast<bool>(folded);
            if (!folded) {
                base::log::warn(kStoreLog, "Could not write the memory index {}: {}", opened.index_path.string(),
                                folded.error().chain());
            }
        }
        if (!written && !lines.empty()) {
            auto appended = append_journal(opened.journal_path, opened.dir_fd.get(), lines, opened.disk);
            if (!appended) {
                base::log::warn(kStoreLog, "Could not record the items indexed again: {}", appended.error().chain());
            }
        }
    }
    if (alone) (void)files::lock(opened.items_fd.get(), LOCK_SH);

    std::shared_ptr<FileMemoryStore> store(new FileMemoryStore(std::move(opened)));
    registry.stores[store->key_] = StoreRegistry::Open{store, store.get()};
    if (!registry.exit_handler) {
        registry.exit_handler = true;
        std::atexit([] { fold_open_stores_at_exit(); });
    }
    return store;
}

std::string FileMemoryStore::safe_id(std::string_view id) {
    // Most ids (the generated ones among them) have nothing to replace.
    if (id.find_first_of("/\\") == std::string_view::npos && id.find("..") == std::string_view::npos) {
        return std::string(id);
    }
    std::string slashes(id);
    std::replace(slashes.begin(), slashes.end(), '/', '_');
    std::replace(slashes.begin(), slashes.end(), '\\', '_');
    std::string out;
    out.reserve(slashes.size());
    for (std::size_t i = 0; i < slashes.size(); ++i) {
        if (slashes[i] == '.' && i + 1 < slashes.size() && slashes[i + 1] == '.') {
            out.push_back('_');
            ++i;
        } else {
            out.push_back(slashes[i]);
        }
    }
    return out;
}

fs::path FileMemoryStore::item_path(std::string_view id) const { return items_dir_ / (safe_id(id) + ".json"); }

rt::Mutex& FileMemoryStore::id_lock(std::string_view safe) {
    return id_locks_[std::hash<std::string_view>{}(safe) % id_locks_.size()];
}

// ---- writing ---------------------------------------------------------------------------------

rt::OneShotReceiver<Result<void>> FileMemoryStore::enqueue(IndexChange change, bool write_here) {
    auto [sender, receiver] = rt::oneshot<Result<void>>();
    bool start = false;
    {
        std::lock_guard lock(pending_mutex_);
        pending_.push_back(Pending{std::move(change), std::move(sender)});
        if (!writing_) writing_ = start = true;
    }
    if (!start) return std::move(receiver);
    if (write_here) {
        write_pending(shared_from_this());
        return std::move(receiver);
    }
    try {
        rt::runtime().run_blocking([self = shared_from_this()]() mutable { write_pending(std::move(self)); });
    } catch (const std::exception& e) {
        std::vector<Pending> failed;
        {
            std::lock_guard lock(pending_mutex_);
            failed.swap(pending_);
            writing_ = false;
        }
        for (auto& p : failed) (void)p.done.send(Error(e.what()).context("Failed to write memory index journal"));
    }
    return std::move(receiver);
}

rt::Task<Result<void>> FileMemoryStore::commit(IndexChange change) {
    co_return co_await written(enqueue(std::move(change), false));
}

rt::Task<Result<void>> FileMemoryStore::written(rt::OneShotReceiver<Result<void>> receiver) {
    auto outcome = co_await receiver.recv();
    if (!outcome) co_return std::move(outcome).error();
    co_return std::move(*outcome);
}

void FileMemoryStore::write_pending(std::shared_ptr<FileMemoryStore> self) {
    for (;;) {
        std::vector<Pending> batch;
        {
            std::lock_guard lock(self->pending_mutex_);
            batch.swap(self->pending_);
        }
        Result<void> outcome = base::ok();
        {
            std::lock_guard writer(self->writer_mutex_);
            outcome = self->write_batch(batch);
        }
        bool more = false;
        {
            std::lock_guard lock(self->pending_mutex_);
            more = !self->pending_.empty();
            if (!more) self->writing_ = false;
        }
        // The last batch lets go of the store before its writers hear back: one whose caller then
        // drops the store closes it there and then, not later on this thread.
        if (!more) self.reset();
        for (auto& p : batch) (void)p.done.send(outcome);
        if (!more) return;
    }
}

Result<void> FileMemoryStore::write_batch(std::vector<Pending>& batch) {
    Result<void> outcome = base::ok();
    auto apply_all = [&] {
        std::unique_lock lock(index_mutex_);
        for (auto& p : batch) index_.apply(std::move(p.change));
    };
    auto writing = files::ExclusiveLock::take(dir_fd_.get());
    if (!writing) {
        outcome = std::move(writing).error().context("Failed to lock memory directory");
    } else if (auto caught = catch_up_locked(); !caught) {
        outcome = std::move(caught).error();
    }
    if (outcome) {
        std::string lines;
        for (const auto& change : unsaved_) lines += change.journal_line();
        for (const auto& p : batch) lines += p.change.journal_line();
        files::Fd unsynced;
        bool created = false;
        outcome = append_journal(journal_path_, dir_fd_.get(), lines, disk_, &journal_fd_, &unsynced, &created,
                                 syncs_.get(), /*kept_is_current=*/true);
        if (outcome && unsynced) {
            schedule_syncs(syncs_, std::nullopt, std::move(unsynced), created,
                           {disk_.journal->device, disk_.journal->inode});
        }
    }
    if (!outcome) {
        // Kept in memory as if written; the next write that reaches the journal carries them.
        for (const auto& p : batch) unsaved_.push_back(p.change);
        apply_all();
        note_seen();
        return outcome;
    }
    unsaved_.clear();
    apply_all();
    const std::uint64_t floor = g_journal_fold_floor.load();
    if (fold_wanted_ || disk_.journal_read > std::max(floor, disk_.index_bytes)) {
        if (auto folded = fold_locked(); !folded) {
            base::log::warn(kStoreLog, "Could not fold the memory index journal into {}: {}", index_path_.string(),
                            folded.error().chain());
        }
    }
    note_seen();
    return outcome;
}

Result<void> FileMemoryStore::catch_up_locked() {
    const std::optional<FileState> index_now = files::stat_file(index_path_);
    const bool index_replaced = index_now.has_value() != disk_.index.has_value() ||
                                (index_now && !index_now->same_version(*disk_.index));
    if (index_replaced) {
        // Another store wrote index.json: read it and the journal that goes with it afresh.
        journal_fd_ = files::Fd();  // the journal it held may be gone: not kept open for nothing
        auto index = read_index_file(index_path_);
        if (!index) return std::move(index).error();
        auto journal = read_journal(journal_path_, 0);
        if (!journal) return std::move(journal).error();
        drop_torn_tail(journal_path_, *journal);
        if (index->damage) {
            base::log::warn(kStoreLog, "Memory index {} could not be read ({}); kept it as {} and wrote it again",
                            index_path_.string(), index->damage->chain(), index->aside.string());
            std::unique_lock lock(index_mutex_);
            for (auto& change : journal->text.changes) index_.apply(std::move(change));
            fold_wanted_ = true;
        } else {
            StoreIndex fresh(std::move(index->entries));
            for (auto& change : journal->text.changes) fresh.apply(std::move(change));
            for (const auto& change : unsaved_) fresh.apply(change);
            std::unique_lock lock(index_mutex_);
            index_ = std::move(fresh);
        }
        disk_.index = index->state;
        disk_.index_bytes = index->state ? index->state->size : 0;
        disk_.journal = journal->state;
        disk_.journal_read = journal->text.complete;
        return base::ok();
    }
    const std::optional<FileState> journal_now = files::stat_file(journal_path_);
    if (!journal_now) {
        disk_.journal.reset();
        disk_.journal_read = 0;
        journal_fd_ = files::Fd();
        return base::ok();
    }
    const bool same = disk_.journal && disk_.journal->same_file(*journal_now) && journal_now->size >= disk_.journal_read;
    if (same && journal_now->size == disk_.journal_read) return base::ok();
    if (!same) journal_fd_ = files::Fd();
    // A journal that is not the one read before is read whole: replaying lines already applied
    // leaves the same entries.
    auto journal = read_journal(journal_path_, same ? disk_.journal_read : 0);
    if (!journal) return std::move(journal).error();
    drop_torn_tail(journal_path_, *journal);
    if (!journal->text.changes.empty()) {
        std::unique_lock lock(index_mutex_);
        for (auto& change : journal->text.changes) index_.apply(std::move(change));
    }
    disk_.journal = journal->state;
    disk_.journal_read = journal->text.complete;
    return base::ok();
}

Result<void> FileMemoryStore::fold_locked() {
    std::vector<std::string> parts;
    {
        std::shared_lock lock(index_mutex_);
        parts = index_.to_json(rt::available_cpus());
    }
    auto written = write_index(index_path_, journal_path_, dir_fd_.get(), parts, disk_);
    if (!written) return written;
    if (!disk_.journal) journal_fd_ = files::Fd();  // removed
    unsaved_.clear();
    fold_wanted_ = false;
    return base::ok();
}

void FileMemoryStore::fold_if_alone(bool staying_open) {
    std::lock_guard writer(writer_mutex_);
    if (!files::lock(items_fd_.get(), LOCK_EX | LOCK_NB)) {
        if (staying_open) (void)files::lock(items_fd_.get(), LOCK_SH);
        return;
    }
    {
        auto writing = files::ExclusiveLock::take(dir_fd_.get());
        if (writing) {
            auto caught = catch_up_locked();
            if (!caught) {
                base::log::warn(kStoreLog, "Could not read the memory index files in {}: {}",
                                index_path_.parent_path().string(), caught.error().chain());
            } else if (disk_.journal || !unsaved_.empty() || fold_wanted_) {
                if (auto folded = fold_locked(); !folded) {
                    base::log::warn(kStoreLog, "Could not fold the memory index journal into {}: {}",
                                    index_path_.string(), folded.error().chain());
                }
            }
            note_seen();
        }
    }
    if (staying_open) (void)files::lock(items_fd_.get(), LOCK_SH);
}

void FileMemoryStore::note_seen() {
    std::lock_guard lock(seen_mutex_);
    seen_ = disk_;
}

bool FileMemoryStore::changed_on_disk() const {
    const std::optional<FileState> index_now = files::stat_file(index_path_);
    const std::optional<FileState> journal_now = files::stat_file(journal_path_);
    std::lock_guard lock(seen_mutex_);
    if (index_now.has_value() != seen_.index.has_value()) return true;
    if (index_now && !index_now->same_version(*seen_.index)) return true;
    if (journal_now.has_value() != seen_.journal.has_value()) return true;
    return journal_now && (!journal_now->same_file(*seen_.journal) || journal_now->size != seen_.journal_read);
}

rt::Task<void> FileMemoryStore::refresh() {
    if (!changed_on_disk()) co_return;
    auto job = rt::spawn_blocking([self = shared_from_this()]() mutable {
        {
            std::lock_guard writer(self->writer_mutex_);
            auto writing = files::ExclusiveLock::take(self->dir_fd_.get());
            Result<void> caught = writing ? self->catch_up_locked() : Result<void>(writing.error());
            if (!caught) {
                base::log::warn(kStoreLog, "Could not read the changes to the memory index {}: {}",
                                self->index_path_.string(), caught.error().chain());
            }
            self->note_seen();
        }
        self.reset();  // before the query goes on: see write_pending
    });
    co_await std::move(job);
}

rt::Task<Result<void>> FileMemoryStore::store(MemoryItem item) {
    item.id = safe_id(item.id);
    if (!std::isfinite(item.importance)) {
        // Written as null, the item and the whole index would no longer read back.
        co_return Error("importance is not a finite number")
            .context(fmt::format("Failed to serialize memory item: {}", item.id));
    }
    rt::MutexGuard same_id = co_await id_lock(item.id).lock();
    std::vector<std::string> text{base::json::write_pretty(item)};
    fs::path path = item_path(item.id);
    // One trip to the blocking pool: the item file, then its index change, written by this thread
    // too when no writer is at work. The thread replies first and then makes files for the next
    // items, off this store's path.
    struct Stored {
        std::optional<files::WriteFailure> failed;
        std::optional<rt::OneShotReceiver<Result<void>>> done;
    };
    auto [reply, replied] = rt::oneshot<Stored>();
    auto job = [self = shared_from_this(), path, text = std::move(text),
                change = IndexChange::put(IndexEntry::from_item(item)), reply = std::move(reply),
                spans = base::log::SpanContext::inherit_current()]() mutable {
        base::log::SpanContext::Scope in_task(std::move(spans));
        Stored out;
        bool fill = false;
        try {
            files::Fd unsynced;
            if (std::optional<files::Fd> spare = take_spare(*self->spares_, fill)) {
                bool nameless = false;
                out.failed = files::write_unnamed(std::move(*spare), path, text, unsynced, &nameless, self->items_fd_.get());
                if (nameless) give_up_spares(*self->spares_);
            } else {
                out.failed = files::write_atomically(path, text, &unsynced);
            }
            if (!out.failed) {
                schedule_syncs(self->syncs_, std::move(unsynced), std::nullopt);
                out.done.emplace(self->enqueue(std::move(change), true));
            }
        } catch (const std::exception& e) {
            out.failed = files::WriteFailure{files::WriteStage::write, Error(e.what())};
        }
        std::shared_ptr<Spares> spares = self->spares_;
        fs::path items_dir = self->items_dir_;
        self.reset();  // before the caller hears back: see write_pending
        (void)reply.send(std::move(out));
        if (fill) fill_spares(spares, items_dir);
    };
    try {
        rt::runtime().run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return Error(e.what()).context(fmt::format("Failed to write memory item: {}", item.id));
    }
    auto outcome = co_await replied.recv();
    if (!outcome) co_return std::move(outcome).error().context(fmt::format("Failed to write memory item: {}", item.id));
    Stored stored = std::move(*outcome);
    if (stored.failed) {
        std::string what = stored.failed->stage == files::WriteStage::write ? "Failed to write memory item: {}"
                                                                            : "Failed to rename memory item: {}";
        co_return std::move(stored.failed->error).context(fmt::format(fmt::runtime(what), item.id));
    }
    co_return co_await written(std::move(*stored.done));
}

// ---- reading ---------------------------------------------------------------------------------

rt::Task<Result<std::optional<MemoryItem>>> FileMemoryStore::retrieve(std::string id) {
    auto job = rt::spawn_blocking([path = item_path(id)] { return read_item_file(path); });
    co_return co_await std::move(job);
}

template <class Select>
std::vector<std::string> FileMemoryStore::pick_ids(Select select, Order order, std::uint64_t limit,
                                                   std::size_t threads) const {
    struct Candidate {
        float key;
        std::int64_t time;  // for Order::newest
        std::size_t pos;
    };
    const std::vector<IndexEntry>& entries = index_.entries();
    UtcTime now = base::util::utc_now();
    // Higher first; equal keys keep index order, as a stable sort would.
    auto before = [order](const Candidate& a, const Candidate& b) {
        if (order == Order::newest) {
            if (a.time != b.time) return a.time > b.time;
        } else if (a.key != b.key) {
            return a.key > b.key;
        }
        return a.pos < b.pos;
    };
    // A small limit (recall asks for 5) keeps only the best so far, sorted; a large one sorts
    // every match once at the end.
    const bool bounded = limit <= 64;
    auto scan = [&](std::size_t from, std::size_t to, std::vector<Candidate>& found) {
        if (bounded) found.reserve(static_cast<std::size_t>(limit) + 1);
        for (std::size_t i = from; i < to; ++i) {
            const IndexEntry& e = entries[i];
            if (!select(e)) continue;
            Candidate c{0.0f, 0, i};
            switch (order) {
                case Order::relevance: c.key = relevance_at(e.importance, e.timestamp, now); break;
                case Order::newest: c.time = e.timestamp.time_since_epoch().count(); break;
                case Order::importance: c.key = e.importance; break;
            }
            if (!bounded) {
                found.push_back(c);
                continue;
            }
            if (found.size() == limit && !before(c, found.back())) continue;
            found.insert(std::upper_bound(found.begin(), found.end(), c, before), c);
            if (found.size() > limit) found.pop_back();
        }
    };
    // Ranges of entries scanned side by side, each keeping its own best; merged below.
    threads = std::clamp<std::size_t>(threads, 1, entries.size() / 256 + 1);
    std::vector<std::vector<Candidate>> parts(threads);
    auto scan_part = [&](std::size_t part) {
        scan(entries.size() * part / threads, entries.size() * (part + 1) / threads, parts[part]);
    };
    rt::run_on_threads(threads, scan_part);
    std::vector<Candidate> found = std::move(parts[0]);
    for (std::size_t part = 1; part < threads; ++part) found.insert(found.end(), parts[part].begin(), parts[part].end());
    std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, found.size()));
    if (!bounded || threads > 1) {
        std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep), found.end(), before);
    }
    std::vector<std::string> ids;
    ids.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) ids.push_back(entries[found[i].pos].id);
    return ids;
}

namespace {

// Threads for a search through `bytes` of text.
std::size_t search_threads(std::size_t bytes) {
    const std::uint64_t per_thread = std::max<std::uint64_t>(g_search_bytes_per_thread.load(), 1);
    return static_cast<std::size_t>(std::min<std::uint64_t>({rt::available_cpus(), 8, bytes / per_thread + 1}));
}

}  // namespace

rt::Task<Result<std::vector<MemoryItem>>> FileMemoryStore::fetch_sorted(std::vector<std::string> ids, Order order) {
    std::vector<fs::path> paths;
    paths.reserve(ids.size());
    for (const auto& id : ids) paths.push_back(item_path(id));
    auto job = rt::spawn_blocking([paths = std::move(paths)]() -> Result<std::vector<MemoryItem>> {
        std::vector<MemoryItem> items;
        for (const auto& path : paths) {
            auto item = read_item_file(path);
            if (!item) return std::move(item).error();
            if (*item) items.push_back(std::move(**item));  // deleted meanwhile: skipped
        }
        return items;
    });
    Result<std::vector<MemoryItem>> items = co_await std::move(job);
    if (!items) co_return items;
    UtcTime now = base::util::utc_now();
    switch (order) {
        case Order::relevance:
            std::stable_sort(items->begin(), items->end(), [now](const MemoryItem& a, const MemoryItem& b) {
                return relevance_at(a.importance, a.timestamp, now) > relevance_at(b.importance, b.timestamp, now);
            });
            break;
        case Order::newest:
            std::stable_sort(items->begin(), items->end(),
                             [](const MemoryItem& a, const MemoryItem& b) { return a.timestamp > b.timestamp; });
            break;
        case Order::importance:
            std::stable_sort(items->begin(), items->end(),
                             [](const MemoryItem& a, const MemoryItem& b) { return a.importance > b.importance; });
            break;
    }
    co_return items;
}

std::vector<std::string> FileMemoryStore::best_matches(const Needle& needle, std::uint64_t limit) const {
    struct Candidate {
        float key;
        std::size_t pos;
    };
    // Lower relevance, or the same and later in index order: what pick_ids puts after.
    auto worse = [](const Candidate& a, const Candidate& b) {
        if (a.key != b.key) return a.key < b.key;
        return a.pos > b.pos;
    };
    const std::vector<IndexEntry>& entries = index_.entries();
    const SignatureColumns& signatures = index_.signatures();
    SignatureColumns::Probe probe = SignatureColumns::probe(needle.signature());
    signatures.order_for_scan(probe);
    const UtcTime now = base::util::utc_now();
    std::vector<Candidate> heap;
    // The texts that cannot hold the needle are ruled out by their signatures.
    for (std::size_t i : signatures.matching(probe)) {
        heap.push_back(Candidate{relevance_at(entries[i].importance, entries[i].timestamp, now), i});
    }
    std::make_heap(heap.begin(), heap.end(), worse);
    // The best first: once `limit` of them hold the needle, no other text is read.
    std::vector<std::size_t> found;
    const std::size_t keep = static_cast<std::size_t>(limit);
    // Past this many, the needle is rare among the best: the rest are read side by side instead.
    std::size_t budget = std::max(keep * 8 + 64, heap.size() / 8);
    while (!heap.empty() && found.size() < keep && budget-- > 0) {
        std::pop_heap(heap.begin(), heap.end(), worse);
        const Candidate best = heap.back();
        heap.pop_back();
        if (needle.found_in(entries[best.pos].content_lower)) found.push_back(best.pos);
    }
    if (found.size() < keep && !heap.empty()) {
        // Few of the best hold it: the rest, all worse than those read, are read side by side.
        std::size_t bytes = 0;
        for (const Candidate& c : heap) bytes += entries[c.pos].content_lower.size();
        const std::size_t threads = std::clamp<std::size_t>(search_threads(bytes), 1, heap.size() / 256 + 1);
        std::vector<std::vector<Candidate>> parts(threads);
        rt::run_on_threads(threads, [&](std::size_t part) {
            for (std::size_t i = heap.size() * part / threads; i < heap.size() * (part + 1) / threads; ++i) {
                if (needle.found_in(entries[heap[i].pos].content_lower)) parts[part].push_back(heap[i]);
            }
        });
        std::vector<Candidate> more;
        for (auto& part : parts) more.insert(more.end(), part.begin(), part.end());
        const std::size_t room = std::min(keep - found.size(), more.size());
        std::partial_sort(more.begin(), more.begin() + static_cast<std::ptrdiff_t>(room), more.end(),
                          [&](const Candidate& a, const Candidate& b) { return worse(b, a); });
        for (std::size_t i = 0; i < room; ++i) found.push_back(more[i].pos);
    }
    std::vector<std::string> ids;
    ids.reserve(found.size());
    for (std::size_t pos : found) ids.push_back(entries[pos].id);
    return ids;
}

rt::Task<Result<std::vector<MemoryItem>>> FileMemoryStore::search(std::string query, std::uint64_t limit) {
    if (limit == 0) co_return std::vector<MemoryItem>();
    co_await refresh();
    const Needle needle(base::util::to_lower(query));
    std::vector<std::string> ids;
    {
        std::shared_lock lock(index_mutex_);
        if (g_search_signatures.load() && limit <= 64) {
            ids = best_matches(needle, limit);
        } else {
            ids = pick_ids([&](const IndexEntry& e) { return needle.found_in(e.content_lower); }, Order::relevance,
                           limit, search_threads(index_.content_bytes()));
        }
    }
    co_return co_await fetch_sorted(std::move(ids), Order::relevance);
}

rt::Task<Result<std::vector<MemoryItem>>> FileMemoryStore::search_by_tags(std::vector<std::string> tags,
                                                                          std::uint64_t limit) {
    if (limit == 0 || tags.empty()) co_return std::vector<MemoryItem>();
    co_await refresh();
    std::vector<std::string> ids;
    {
        std::shared_lock lock(index_mutex_);
        ids = pick_ids([&](const IndexEntry& e) { return has_any_tag(e, tags); }, Order::relevance, limit);
    }
    co_return co_await fetch_sorted(std::move(ids), Order::relevance);
}

rt::Task<Result<std::vector<MemoryItem>>> FileMemoryStore::get_recent(std::uint64_t limit) {
    if (limit == 0) co_return std::vector<MemoryItem>();
    co_await refresh();
    std::vector<std::string> ids;
    {
        std::shared_lock lock(index_mutex_);
        ids = pick_ids([](const IndexEntry&) { return true; }, Order::newest, limit);
    }
    co_return co_await fetch_sorted(std::move(ids), Order::newest);
}

rt::Task<Result<std::vector<MemoryItem>>> FileMemoryStore::get_important(float threshold, std::uint64_t limit) {
    if (limit == 0) co_return std::vector<MemoryItem>();
    co_await refresh();
    std::vector<std::string> ids;
    {
        std::shared_lock lock(index_mutex_);
        ids = pick_ids([threshold](const IndexEntry& e) { return e.importance >= threshold; }, Order::importance,
                       limit);
    }
    co_return co_await fetch_sorted(std::move(ids), Order::importance);
}

rt::Task<Result<std::uint64_t>> FileMemoryStore::count() {
    co_await refresh();
    std::shared_lock lock(index_mutex_);
    co_return static_cast<std::uint64_t>(index_.size());
}

// ---- removing --------------------------------------------------------------------------------

rt::Task<Result<void>> FileMemoryStore::delete_ids(std::vector<std::string> ids) {
    std::vector<fs::path> paths;
    paths.reserve(ids.size());
    for (const auto& id : ids) paths.push_back(item_path(id));
    // How many files were dealt with before the first failure, and that failure.
    auto job = rt::spawn_blocking([paths = std::move(paths)]() -> std::pair<std::size_t, std::optional<Error>> {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (::unlink(paths[i].c_str()) != 0 && errno != ENOENT) return {i, Error::from_errno(errno)};
        }
        return {paths.size(), std::nullopt};
    });
    auto [removed, failure] = co_await std::move(job);
    if (removed == 0 && failure) co_return *failure;  // nothing changed: the index stays as it is
    std::vector<std::string> gone;
    gone.reserve(removed);
    for (std::size_t i = 0; i < removed; ++i) gone.push_back(safe_id(ids[i]));
    Result<void> saved = co_await commit(IndexChange::remove(std::move(gone)));
    if (failure) co_return *failure;
    co_return saved;
}

rt::Task<Result<void>> FileMemoryStore::delete_(std::string id) {
    std::vector<std::string> ids{safe_id(id)};
    co_return co_await delete_ids(std::move(ids));
}

rt::Task<Result<void>> FileMemoryStore::clear() {
    auto job = rt::spawn_blocking([dir = items_dir_]() -> std::optional<Error> {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (!is_item_file_name(it->path().filename().string())) continue;
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
        if (ec) return Error::from_error_code(ec);
        return std::nullopt;
    });
    std::optional<Error> failed = co_await std::move(job);
    if (failed) co_return *failed;
    co_return co_await commit(IndexChange::clear());
}

rt::Task<Result<std::uint64_t>> FileMemoryStore::prune(PruneConfig config) {
    UtcTime now = base::util::utc_now();
    // max_age_days reaches back at most about 11.7 million years; UtcTime's span is far shorter,
    // so a cutoff before its start means that nothing is old enough.
    const __int128 cutoff_nanos = static_cast<__int128>(now.time_since_epoch().count()) -
                                  static_cast<__int128>(config.max_age_days) * 86400 * 1'000'000'000;
    std::optional<UtcTime> cutoff;
    if (cutoff_nanos >= std::numeric_limits<std::int64_t>::min()) {
        cutoff = UtcTime(std::chrono::nanoseconds(static_cast<std::int64_t>(cutoff_nanos)));
    }
    co_await refresh();

    std::vector<std::string> old;
    if (cutoff) {
        std::shared_lock lock(index_mutex_);
        for (const auto& e : index_.entries()) {
            if (e.importance < config.min_importance && e.timestamp < *cutoff) old.push_back(e.id);
        }
    }
    std::uint64_t removed = old.size();
    if (!old.empty()) {
        Result<void> done = co_await delete_ids(std::move(old));
        if (!done) co_return std::move(done).error();
    }
    if (config.max_items == 0) co_return removed;

    std::vector<std::string> surplus;
    {
        std::shared_lock lock(index_mutex_);
        const std::vector<IndexEntry>& entries = index_.entries();
        if (entries.size() > config.max_items) {
            std::vector<std::size_t> order(entries.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::vector<float> score(entries.size());
            for (std::size_t i = 0; i < entries.size(); ++i) {
                score[i] = relevance_at(entries[i].importance, entries[i].timestamp, now);
            }
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
            for (std::size_t i = static_cast<std::size_t>(config.max_items); i < order.size(); ++i) {
                surplus.push_back(entries[order[i]].id);
            }
        }
    }
    removed += surplus.size();
    if (!surplus.empty()) {
        Result<void> done = co_await delete_ids(std::move(surplus));
        if (!done) co_return std::move(done).error();
    }
    co_return removed;
}

}  // namespace zelvor::memory
