#include "memory/file_memory_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/blocking.h"
#include "base/util/unicode.h"
#include "base/util/uuid.h"

namespace zelvor::memory {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::util::UtcTime;

constexpr std::string_view kLogTarget = "zelvor_memory::file_store";

// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> read_whole(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return Error::from_errno(errno);
    }
    struct stat st {};
    std::string out;
    // Sized up front: an index of 100,000 items is tens of megabytes, and growing a string
    // chunk by chunk copies it over and over.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 65536));
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Error::from_errno(err);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return std::optional<std::string>(std::move(out));
}

// A temporary name of its own beside `target`, ending in ".tmp".
fs::path temp_path_for(const fs::path& target) {
    fs::path temp = target;
    temp += "." + base::util::new_uuid_v4().substr(0, 8) + ".tmp";
    return temp;
}

enum class WriteStage { write, rename };
struct WriteFailure {
    WriteStage stage;
    Error error;
};

// Writes `bytes` to a fresh temporary file, flushes it to disk and renames it over `target`.
std::optional<WriteFailure> write_atomically(const fs::path& target, std::string_view bytes) {
    fs::path temp = temp_path_for(target);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return WriteFailure{WriteStage::write, Error::from_errno(errno)};
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return WriteFailure{WriteStage::write, Error::from_errno(err)};
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return WriteFailure{WriteStage::write, Error::from_errno(err)};
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return WriteFailure{WriteStage::rename, Error::from_errno(err)};
    }
    return std::nullopt;
}

Result<std::optional<MemoryItem>> read_item_file(const fs::path& path) {
    auto text = read_whole(path);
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

// Entries for every item file that reads back, oldest first. Unreadable files are reported and
// left where they are.
std::vector<IndexEntry> rebuild_from_items(const fs::path& items_dir, std::size_t& skipped) {
    std::vector<IndexEntry> entries;
    skipped = 0;
    std::error_code ec;
    fs::directory_iterator it(items_dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        std::string name = path.filename().string();
        if (!is_item_file_name(name)) continue;
        auto item = read_item_file(path);
        if (!item || !*item) {
            ++skipped;
            base::log::warn(kLogTarget, "Skipping unreadable memory item {}: {}", path.string(),
                            item ? std::string("file vanished") : item.error().chain());
            continue;
        }
        IndexEntry entry = IndexEntry::from_item(**item);
        entry.id = name.substr(0, name.size() - 5);  // the name queries will look the item up by
        entries.push_back(std::move(entry));
    }
    if (ec) base::log::warn(kLogTarget, "Could not list memory items in {}: {}", items_dir.string(), ec.message());
    std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
        if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
        return a.id < b.id;
    });
    return entries;
}

struct Opened {
    fs::path items_dir;
    fs::path index_path;
    std::vector<IndexEntry> index;
};

Result<Opened> open_blocking(const fs::path& dir) {
    Opened out{dir / "items", dir / "index.json", {}};
    std::error_code ec;
    fs::create_directories(out.items_dir, ec);
    if (ec) {
        return Error::from_error_code(ec).context(
            fmt::format("Failed to create memory directory: {}", out.items_dir.string()));
    }
    auto text = read_whole(out.index_path);
    if (!text) {
        return std::move(text).error().context(fmt::format("Failed to read memory index: {}", out.index_path.string()));
    }
    if (!*text) return out;
    auto parsed = base::json::read<std::vector<IndexEntry>>(**text);
    if (parsed) {
        out.index = std::move(*parsed);
        return out;
    }
    // Never let the next save overwrite a damaged index: keep it aside first.
    fs::path aside = corrupt_aside_path(out.index_path);
    fs::rename(out.index_path, aside, ec);
    if (ec) {
        return Error::from_error_code(ec).context(
            fmt::format("Failed to set aside damaged memory index: {}", out.index_path.string()));
    }
    std::size_t skipped = 0;
    out.index = rebuild_from_items(out.items_dir, skipped);
    base::log::warn(kLogTarget,
                    "Memory index {} could not be read ({}); kept it as {} and rebuilt the index from {} item "
                    "files ({} unreadable)",
                    out.index_path.string(), parsed.error().chain(), aside.string(), out.index.size(), skipped);
    std::string bytes = base::json::write(out.index);
    if (auto failed = write_atomically(out.index_path, bytes)) {
        base::log::warn(kLogTarget, "Could not write the rebuilt memory index {}: {}", out.index_path.string(),
                        failed->error.chain());
    }
    return out;
}

// memmem is markedly faster than std::string::find on a scan over every entry.
bool contains(std::string_view text, std::string_view part) {
    return part.empty() || ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

bool has_any_tag(const IndexEntry& entry, const std::vector<std::string>& tags) {
    for (const auto& tag : entry.tags) {
        if (std::find(tags.begin(), tags.end(), tag) != tags.end()) return true;
    }
    return false;
}

}  // namespace

IndexEntry IndexEntry::from_item(const MemoryItem& item) {
    return IndexEntry{item.id, base::util::to_lower(item.content), item.tags, item.importance, item.timestamp,
                      item.memory_type};
}

FileMemoryStore::FileMemoryStore(fs::path items_dir, fs::path index_path, std::vector<IndexEntry> index)
    : items_dir_(std::move(items_dir)), index_path_(std::move(index_path)) {
    index_.reserve(index.size());
    for (auto& entry : index) index_.push_back(Row{std::move(entry), {}});
}

rt::Task<Result<std::shared_ptr<FileMemoryStore>>> FileMemoryStore::open(fs::path dir) {
    auto job = rt::spawn_blocking([dir = std::move(dir)] { return open_blocking(dir); });
    Result<Opened> opened = co_await std::move(job);
    if (!opened) co_return std::move(opened).error();
    co_return std::make_shared<FileMemoryStore>(std::move(opened->items_dir), std::move(opened->index_path),
                                                std::move(opened->index));
}

std::string FileMemoryStore::safe_id(std::string_view id) {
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

void FileMemoryStore::reindex_positions() {
    positions_ready_ = true;
    where_.clear();
    where_.reserve(index_.size());
    for (std::size_t i = 0; i < index_.size(); ++i) where_.try_emplace(index_[i].entry.id, i);
}

rt::Mutex& FileMemoryStore::id_lock(std::string_view safe) {
    return id_locks_[std::hash<std::string_view>{}(safe) % id_locks_.size()];
}

rt::Task<Result<void>> FileMemoryStore::store(MemoryItem item) {
    item.id = safe_id(item.id);
    if (!std::isfinite(item.importance)) {
        // Written as null, the item and the whole index would no longer read back.
        co_return Error("importance is not a finite number")
            .context(fmt::format("Failed to serialize memory item: {}", item.id));
    }
    rt::MutexGuard same_id = co_await id_lock(item.id).lock();
    std::string text = base::json::write_pretty(item);
    fs::path path = item_path(item.id);
    auto job = rt::spawn_blocking([path, text = std::move(text)] { return write_atomically(path, text); });
    std::optional<WriteFailure> failed = co_await std::move(job);
    if (failed) {
        std::string what = failed->stage == WriteStage::write ? "Failed to write memory item: {}"
                                                              : "Failed to rename memory item: {}";
        co_return std::move(failed->error).context(fmt::format(fmt::runtime(what), item.id));
    }
    Row row{IndexEntry::from_item(item), {}};
    row.json = base::json::write(row.entry);
    std::uint64_t version = 0;
    {
        rt::RwLockWriteGuard guard = co_await index_lock_.write();
        if (!positions_ready_) reindex_positions();
        auto found = where_.find(row.entry.id);
        if (found != where_.end()) {
            index_[found->second] = std::move(row);
        } else {
            where_.emplace(row.entry.id, index_.size());
            index_.push_back(std::move(row));
        }
        version = ++version_;
    }
    same_id.unlock();
    co_return co_await save_index(version);
}

rt::Task<Result<void>> FileMemoryStore::save_index(std::uint64_t version) {
    rt::MutexGuard serial = co_await save_lock_.lock();
    if (saved_version_ >= version) co_return base::ok();
    std::string bytes;
    std::uint64_t snapshot = 0;
    {
        rt::RwLockReadGuard guard = co_await index_lock_.read();
        std::size_t size = 2;
        for (auto& row : index_) {
            if (row.json.empty()) row.json = base::json::write(row.entry);
            size += row.json.size() + 1;
        }
        bytes.reserve(size);
        bytes += '[';
        for (std::size_t i = 0; i < index_.size(); ++i) {
            if (i > 0) bytes += ',';
            bytes += index_[i].json;
        }
        bytes += ']';
        snapshot = version_;
    }
    auto job = rt::spawn_blocking([path = index_path_, bytes = std::move(bytes)] { return write_atomically(path, bytes); });
    std::optional<WriteFailure> failed = co_await std::move(job);
    if (failed) {
        co_return std::move(failed->error)
            .context(failed->stage == WriteStage::write ? "Failed to write memory index temp file"
                                                        : "Failed to rename memory index");
    }
    saved_version_ = snapshot;
    co_return base::ok();
}

rt::Task<Result<std::optional<MemoryItem>>> FileMemoryStore::retrieve(std::string id) {
    auto job = rt::spawn_blocking([path = item_path(id)] { return read_item_file(path); });
    co_return co_await std::move(job);
}

template <class Select>
std::vector<std::string> FileMemoryStore::pick_ids(Select select, Order order, std::uint64_t limit) const {
    struct Candidate {
        float key;
        std::int64_t time;  // for Order::newest
        std::size_t pos;
    };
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
    std::vector<Candidate> found;
    if (bounded) found.reserve(static_cast<std::size_t>(limit) + 1);
    for (std::size_t i = 0; i < index_.size(); ++i) {
        const IndexEntry& e = index_[i].entry;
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
    std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, found.size()));
    if (!bounded) {
        std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep), found.end(), before);
    }
    std::vector<std::string> ids;
    ids.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) ids.push_back(index_[found[i].pos].entry.id);
    return ids;
}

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

rt::Task<Result<std::vector<MemoryItem>>> FileMemoryStore::search(std::string query, std::uint64_t limit) {
    if (limit == 0) co_return std::vector<MemoryItem>();
    std::string lowered = base::util::to_lower(query);
    std::vector<std::string> ids;
    {
        rt::RwLockReadGuard guard = co_await index_lock_.read();
        ids = pick_ids([&](const IndexEntry& e) { return contains(e.content_lower, lowered); }, Order::relevance, limit);
    }
    co_return co_await fetch_sorted(std::move(ids), Order::relevance);
}

rt::Task<Result<std::vector<MemoryItem>>> FileMemoryStore::search_by_tags(std::vector<std::string> tags,
                                                                          std::uint64_t limit) {
    if (limit == 0 || tags.empty()) co_return std::vector<MemoryItem>();
    std::vector<std::string> ids;
    {
        rt::RwLockReadGuard guard = co_await index_lock_.read();
        ids = pick_ids([&](const IndexEntry& e) { return has_any_tag(e, tags); }, Order::relevance, limit);
    }
    co_return co_await fetch_sorted(std::move(ids), Order::relevance);
}

rt::Task<Result<std::vector<MemoryItem>>> FileMemoryStore::get_recent(std::uint64_t limit) {
    if (limit == 0) co_return std::vector<MemoryItem>();
    std::vector<std::string> ids;
    {
        rt::RwLockReadGuard guard = co_await index_lock_.read();
        ids = pick_ids([](const IndexEntry&) { return true; }, Order::newest, limit);
    }
    co_return co_await fetch_sorted(std::move(ids), Order::newest);
}

rt::Task<Result<std::vector<MemoryItem>>> FileMemoryStore::get_important(float threshold, std::uint64_t limit) {
    if (limit == 0) co_return std::vector<MemoryItem>();
    std::vector<std::string> ids;
    {
        rt::RwLockReadGuard guard = co_await index_lock_.read();
        ids = pick_ids([threshold](const IndexEntry& e) { return e.importance >= threshold; }, Order::importance,
                       limit);
    }
    co_return co_await fetch_sorted(std::move(ids), Order::importance);
}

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
    std::unordered_set<std::string> gone;
    for (std::size_t i = 0; i < removed; ++i) gone.insert(safe_id(ids[i]));
    std::uint64_t version = 0;
    {
        rt::RwLockWriteGuard guard = co_await index_lock_.write();
        auto end = std::remove_if(index_.begin(), index_.end(), [&](const Row& r) { return gone.count(r.entry.id) > 0; });
        if (end != index_.end()) {
            index_.erase(end, index_.end());
            positions_ready_ = false;
        }
        version = ++version_;
    }
    Result<void> saved = co_await save_index(version);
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
    std::uint64_t version = 0;
    {
        rt::RwLockWriteGuard guard = co_await index_lock_.write();
        index_.clear();
        where_.clear();
        positions_ready_ = true;
        version = ++version_;
    }
    co_return co_await save_index(version);
}

rt::Task<Result<std::uint64_t>> FileMemoryStore::count() {
    rt::RwLockReadGuard guard = co_await index_lock_.read();
    co_return static_cast<std::uint64_t>(index_.size());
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

    std::vector<std::string> old;
    if (cutoff) {
        rt::RwLockReadGuard guard = co_await index_lock_.read();
        for (const auto& row : index_) {
            const IndexEntry& e = row.entry;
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
        rt::RwLockReadGuard guard = co_await index_lock_.read();
        if (index_.size() > config.max_items) {
            std::vector<std::size_t> order(index_.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::vector<float> score(index_.size());
            for (std::size_t i = 0; i < index_.size(); ++i) {
                score[i] = relevance_at(index_[i].entry.importance, index_[i].entry.timestamp, now);
            }
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
            for (std::size_t i = static_cast<std::size_t>(config.max_items); i < order.size(); ++i) {
                surplus.push_back(index_[order[i]].entry.id);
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
