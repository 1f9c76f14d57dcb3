// memory — the file store's index: its entries, the changes made to it, and their texts.
// Owns: IndexEntry (one row of index.json), IndexChange (one line of the index journal), StoreIndex
//       (the entries in index order with their positions by id), reading index.json in parallel,
//       and writing and reading journal lines.
// Not here: files, locks and the store's operations (file_memory_store.h).
// Uses: base/json, memory_item.h.
//
// index.json is a compact JSON array of entries. The journal beside it holds one compact JSON
// object per line, each a change made since index.json was written:
//     {"put":{<entry>}}         the entry replaces the one of its id in place, or is appended
//     {"delete":["id",...]}     every entry of these ids is removed
//     {"clear":true}            every entry is removed
// Replaying a journal over the entries it already went into leaves the same entries (only an id
// removed and stored again may take another place), so a journal left behind by a writer that
// stopped between writing index.json and removing the journal does no harm.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error/result.h"
#include "memory/memory_item.h"
#include "memory/text_search.h"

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

struct IndexChange {
    enum class Kind { put, remove, clear };
    Kind kind = Kind::put;
    IndexEntry entry;              // put
    std::vector<std::string> ids;  // remove: compared byte for byte

    static IndexChange put(IndexEntry entry) { return {Kind::put, std::move(entry), {}}; }
    static IndexChange remove(std::vector<std::string> ids) { return {Kind::remove, {}, std::move(ids)}; }
    static IndexChange clear() { return {Kind::clear, {}, {}}; }

    // The journal line, ending in a line feed.
    std::string journal_line() const;
    // One journal line without its line feed.
    static base::Result<IndexChange> from_journal_line(std::string_view line);
};

// The entries in index order: the order in which their ids were first stored.
class StoreIndex {
public:
    StoreIndex() = default;
    explicit StoreIndex(std::vector<IndexEntry> entries);

    void apply(const IndexChange& change);
    void apply(IndexChange&& change);
    bool contains(const std::string& id) const;

    const std::vector<IndexEntry>& entries() const { return entries_; }
    // Each entry's content_lower signature, at the entry's position.
    const SignatureColumns& signatures() const { return signatures_; }
    std::size_t size() const { return entries_.size(); }
    // The bytes of every entry's content_lower together: what a search reads.
    std::size_t content_bytes() const { return content_bytes_; }
    // index.json's text, a compact JSON array, in parts to be written one after the other: ranges of
    // entries written side by side by up to `threads` threads.
    std::vector<std::string> to_json(std::size_t threads = 1) const;

private:
    void put(IndexEntry entry);
    void find_positions();  // where_ anew, from entries_

    std::vector<IndexEntry> entries_;
    SignatureColumns signatures_;
    // id -> position of its first entry.
    std::unordered_map<std::string, std::size_t> where_;
    std::size_t content_bytes_ = 0;
};

// Reads index.json's text as a JSON array of entries, `threads` ranges of entries at a time.
base::Result<std::vector<IndexEntry>> parse_index(std::string_view text, std::size_t threads);

// Reads the entries of an index file of `size` bytes straight from the open file, a range of the
// file per thread, each through a small buffer of its own, when the file is in the compact form
// this store writes (no blanks, each entry starting with its "id"). Nothing when it is not, or does
// not read: parse_index then reads the whole text and says why. What it gives is what parse_index
// would. A thread gets at least `least_per_thread` bytes.
std::optional<std::vector<IndexEntry>> read_compact_index(int fd, std::uint64_t size, std::size_t threads,
                                                          std::uint64_t least_per_thread = 4u << 20);

// The complete lines of a journal text: the changes, and where the last complete line ends (a
// writer stopped half-way leaves a line without its line feed; it is not a change). A complete
// line that does not read is skipped and counted in `unreadable`.
struct JournalText {
    std::vector<IndexChange> changes;
    std::size_t complete = 0;
    std::size_t unreadable = 0;
    std::optional<base::Error> first_error;
};
JournalText parse_journal(std::string_view text);

}  // namespace zelvor::memory
