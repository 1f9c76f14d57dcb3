#include "memory/store_index.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/json/extent.h"
#include "base/json/json.h"
#include "base/rt/cpus.h"
#include "base/util/unicode.h"

namespace zelvor::memory {
namespace {

// What the vectors of an index read from its file are sized for: the items stored after it was read
// then go in without moving every entry (and every signature) to a larger buffer, which at 100,000
// entries takes tens of milliseconds.
std::size_t with_room(std::size_t n) { return n + n / 4 + 16; }

// A journal line as read: exactly one member is present.
struct JournalRecord {
    std::optional<IndexEntry> put;
    std::optional<std::vector<std::string>> remove;
    std::optional<bool> clear;

    static constexpr std::string_view json_name = "JournalRecord";
    static constexpr auto fields = base::json::fields(base::json::optional("put", &JournalRecord::put),
                                                      base::json::optional("delete", &JournalRecord::remove),
                                                      base::json::optional("clear", &JournalRecord::clear));
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The texts of a JSON array's elements, found by brackets and strings alone (reading each element
// checks the rest); nullopt when the text is no array.
std::optional<std::vector<std::string_view>> split_elements(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    auto skip_blanks = [&] {
        while (p < end && is_blank(*p)) ++p;
    };
    std::vector<std::string_view> out;
    skip_blanks();
    if (p == end || *p != '[') return std::nullopt;
    ++p;
    skip_blanks();
    if (p < end && *p == ']') {
        ++p;
        skip_blanks();
        if (p != end) return std::nullopt;
        return out;
    }
    for (;;) {
        const char* start = p;
        auto past = base::json::value_end(text, static_cast<std::size_t>(p - text.data()));
        if (!past) return std::nullopt;
        p = text.data() + *past;
        const char* last = p;
        while (last > start && is_blank(last[-1])) --last;
        out.emplace_back(start, static_cast<std::size_t>(last - start));
        skip_blanks();
        if (p == end) return std::nullopt;
        if (*p == ',') {
            ++p;
            skip_blanks();
            continue;
        }
        if (*p != ']') return std::nullopt;
        ++p;
        skip_blanks();
        if (p != end) return std::nullopt;
        return out;
    }
}

// Between two entries of a compact index; nowhere else in valid JSON text, since a quote inside a
// string always follows a backslash.
constexpr std::string_view kEntrySeparator = ",{\"id\":\"";
constexpr std::size_t kWindowBytes = 4u << 20;

// A window onto the file: the bytes from `base` on, refilled by pread as the reader moves on.
class FileWindow {
public:
    FileWindow(int fd, std::uint64_t end) : fd_(fd), end_(end), buf_(kWindowBytes, '\0') {}

    // The offset of the first separator at or after `at`, or end when there is none; the bytes from
    // `keep` on stay in the window. False when the file cannot be read.
    bool find_separator(std::uint64_t at, std::uint64_t keep, std::uint64_t& found) {
        std::uint64_t scan = std::max(at, base_);
        for (;;) {
            if (scan < base_ + have_) {
                const char* from = buf_.data() + (scan - base_);
                const void* hit = ::memmem(from, have_ - (scan - base_), kEntrySeparator.data(), kEntrySeparator.size());
                if (hit != nullptr) {
                    found = base_ + static_cast<std::uint64_t>(static_cast<const char*>(hit) - buf_.data());
                    return true;
                }
            }
            if (base_ + have_ >= end_) {
                found = end_;
                return true;
            }
            // A separator may straddle the refill: search its last bytes again.
            scan = std::max(at, base_ + have_ - std::min<std::uint64_t>(have_, kEntrySeparator.size() - 1));
            if (!refill(keep)) return false;
        }
    }

    // The bytes [from, to), which the last find_separator kept in the window.
    std::string_view view(std::uint64_t from, std::uint64_t to) const {
        return std::string_view(buf_.data() + (from - base_), to - from);
    }

    // Reads on from where the window ends, first dropping what lies before `keep`.
    bool refill(std::uint64_t keep) {
        if (have_ == 0) {
            base_ = keep;
        } else if (keep > base_) {
            const std::size_t drop = static_cast<std::size_t>(keep - base_);
            std::memmove(buf_.data(), buf_.data() + drop, have_ - drop);
            have_ -= drop;
            base_ = keep;
        }
        if (have_ == buf_.size()) buf_.resize(buf_.size() * 2);  // one entry larger than the window
        const std::uint64_t want = std::min<std::uint64_t>(buf_.size() - have_, end_ - (base_ + have_));
        std::size_t got = 0;
        while (got < want) {
            ssize_t n = ::pread(fd_, buf_.data() + have_ + got, static_cast<std::size_t>(want - got),
                                static_cast<off_t>(base_ + have_ + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // an error, or the file grew shorter meanwhile
            got += static_cast<std::size_t>(n);
        }
        have_ += got;
        return true;
    }

private:
    int fd_;
    std::uint64_t end_;
    std::string buf_;
    std::uint64_t base_ = 0;
    std::size_t have_ = 0;
};

// The entries whose separating comma lies in [from, to) of the file (the first entry, just after the
// opening bracket, belongs to the range from 0). `end` is the offset of the closing bracket.
bool read_compact_range(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t end, std::vector<IndexEntry>& out) {
    FileWindow window(fd, end);
    std::uint64_t start = 1;
    if (from > 0) {
        std::uint64_t comma = 0;
        if (!window.find_separator(from, from, comma)) return false;
        if (comma >= to) return true;  // no entry begins in this range
        start = comma + 1;
    }
    for (;;) {
        std::uint64_t next = 0;
        if (!window.find_separator(start + 1, start, next)) return false;
        auto entry = base::json::read<IndexEntry>(window.view(start, next));
        if (!entry) return false;
        out.push_back(std::move(*entry));
        if (next >= end || next >= to) return true;
        start = next + 1;
    }
}

// The parts' entries in order, each part let go of once moved, with room for more.
std::vector<IndexEntry> joined(std::vector<std::vector<IndexEntry>>& parts) {
    std::size_t n = 0;
    for (const auto& part : parts) n += part.size();
    std::vector<IndexEntry> out;
    out.reserve(with_room(n));
    for (auto& part : parts) {
        std::move(part.begin(), part.end(), std::back_inserter(out));
        std::vector<IndexEntry>().swap(part);
    }
    return out;
}

}  // namespace

IndexEntry IndexEntry::from_item(const MemoryItem& item) {
    return IndexEntry{item.id, base::util::to_lower(item.content), item.tags, item.importance, item.timestamp,
                      item.memory_type};
}

std::string IndexChange::journal_line() const {
    std::string line;
    switch (kind) {
        case Kind::put:
            line = "{\"put\":" + base::json::write(entry) + "}\n";
            break;
        case Kind::remove:
            line = "{\"delete\":" + base::json::write(ids) + "}\n";
            break;
        case Kind::clear:
            line = "{\"clear\":true}\n";
            break;
    }
    return line;
}

base::Result<IndexChange> IndexChange::from_journal_line(std::string_view line) {
    auto record = base::json::read<JournalRecord>(line);
    if (!record) return std::move(record).error();
    const int present = (record->put ? 1 : 0) + (record->remove ? 1 : 0) + (record->clear ? 1 : 0);
    if (present != 1 || (record->clear && !*record->clear)) {
        return base::Error("a journal line holds exactly one of put, delete and clear (true)");
    }
    if (record->put) return put(std::move(*record->put));
    if (record->remove) return remove(std::move(*record->remove));
    return clear();
}

StoreIndex::StoreIndex(std::vector<IndexEntry> entries) : entries_(std::move(entries)) {
    for (const auto& e : entries_) content_bytes_ += e.content_lower.size();
    const std::size_t n = entries_.size();
    entries_.reserve(with_room(n));
    signatures_.reserve(with_room(n));
    signatures_.resize(n);
    // The signatures in ranges side by side; the positions, for an index large enough to be worth
    // it, by one more thread meanwhile.
    const std::size_t threads = std::clamp<std::size_t>(rt::available_cpus(), 1, n / 1024 + 1);
    const bool positions_aside = threads > 1;
    rt::run_on_threads(positions_aside ? threads + 1 : threads, [&](std::size_t part) {
        if (part == threads) {
            find_positions();
            return;
        }
        for (std::size_t i = n * part / threads; i < n * (part + 1) / threads; ++i) {
            signatures_.set(i, TextSignature::of(entries_[i].content_lower));
        }
    });
    if (!positions_aside) find_positions();
}

void StoreIndex::find_positions() {
    where_.clear();
    where_.reserve(with_room(entries_.size()));
    for (std::size_t i = 0; i < entries_.size(); ++i) where_.try_emplace(entries_[i].id, i);
}

void StoreIndex::put(IndexEntry entry) {
    auto [at, added] = where_.try_emplace(entry.id, entries_.size());
    content_bytes_ += entry.content_lower.size();
    TextSignature signature = TextSignature::of(entry.content_lower);
    if (added) {
        entries_.push_back(std::move(entry));
        signatures_.push_back(signature);
    } else {
        content_bytes_ -= entries_[at->second].content_lower.size();
        entries_[at->second] = std::move(entry);
        signatures_.set(at->second, signature);
    }
}

void StoreIndex::apply(IndexChange&& change) {
    switch (change.kind) {
        case IndexChange::Kind::put:
            put(std::move(change.entry));
            break;
        case IndexChange::Kind::remove: {
            std::unordered_set<std::string> gone(change.ids.begin(), change.ids.end());
            std::size_t kept = 0;
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                if (gone.count(entries_[i].id) > 0) {
                    content_bytes_ -= entries_[i].content_lower.size();
                    continue;
                }
                if (kept != i) {
                    entries_[kept] = std::move(entries_[i]);
                    signatures_.move(i, kept);
                }
                ++kept;
            }
            if (kept != entries_.size()) {
                entries_.resize(kept);
                signatures_.resize(kept);
                find_positions();
            }
            break;
        }
        case IndexChange::Kind::clear:
            entries_.clear();
            signatures_.clear();
            where_.clear();
            content_bytes_ = 0;
            break;
    }
}

void StoreIndex::apply(const IndexChange& change) {
    IndexChange copy = change;
    apply(std::move(copy));
}

bool StoreIndex::contains(const std::string& id) const { return where_.count(id) > 0; }

std::vector<std::string> StoreIndex::to_json(std::size_t threads) const {
    const std::size_t n = entries_.size();
    threads = std::clamp<std::size_t>(threads, 1, n / 256 + 1);
    std::vector<std::string> parts(threads);
    rt::run_on_threads(threads, [&](std::size_t part) {
        const std::size_t from = n * part / threads;
        const std::size_t to = n * (part + 1) / threads;
        std::string& out = parts[part];
        // Sized once: growing a string of hundreds of megabytes copies it over and over.
        std::size_t estimate = 2;
        for (std::size_t i = from; i < to; ++i) estimate += entries_[i].content_lower.size() + entries_[i].id.size() + 160;
        out.reserve(estimate);
        if (part == 0) out += '[';
        for (std::size_t i = from; i < to; ++i) {
            if (i > 0) out += ',';
            base::json::TextWriter writer(out);
            base::json::write_value(writer, entries_[i]);
        }
        if (part + 1 == threads) out += ']';
    });
    return parts;
}

base::Result<std::vector<IndexEntry>> parse_index(std::string_view text, std::size_t threads) {
    std::optional<std::vector<std::string_view>> elements = split_elements(text);
    // Not an array: the whole text's reading says why.
    if (!elements) return base::json::read<std::vector<IndexEntry>>(text);
    const std::size_t n = elements->size();
    // A range of at least a few hundred entries per thread: fewer are not worth a thread.
    threads = std::clamp<std::size_t>(threads, 1, n / 256 + 1);
    std::vector<std::vector<IndexEntry>> parts(threads);
    std::vector<std::optional<base::Error>> errors(threads);
    auto read_range = [&](std::size_t part) {
        const std::size_t from = n * part / threads;
        const std::size_t to = n * (part + 1) / threads;
        parts[part].reserve(to - from);
        for (std::size_t i = from; i < to; ++i) {
            auto entry = base::json::read<IndexEntry>((*elements)[i]);
            if (!entry) {
                errors[part] = std::move(entry).error().context(fmt::format("index entry {}", i + 1));
                return;
            }
            parts[part].push_back(std::move(*entry));
        }
    };
    rt::run_on_threads(threads, read_range);
    for (auto& error : errors) {
        if (error) return std::move(*error);
    }
    return joined(parts);
}

std::optional<std::vector<IndexEntry>> read_compact_index(int fd, std::uint64_t size, std::size_t threads,
                                                          std::uint64_t least_per_thread) {
    // "[{"id":"...}]": an opening bracket, entries, a closing bracket, nothing else.
    char head[8] = {};
    char tail[2] = {};
    if (size < sizeof head + sizeof tail || ::pread(fd, head, sizeof head, 0) != sizeof head ||
        ::pread(fd, tail, sizeof tail, static_cast<off_t>(size - sizeof tail)) != sizeof tail) {
        return std::nullopt;
    }
    if (std::string_view(head, sizeof head) != "[{\"id\":\"" || std::string_view(tail, sizeof tail) != "}]") {
        return std::nullopt;
    }
    const std::uint64_t end = size - 1;
    // Ranges of a few megabytes at least: fewer bytes are not worth a thread.
    const std::uint64_t most = size / std::max<std::uint64_t>(least_per_thread, 1) + 1;
    threads = static_cast<std::size_t>(std::clamp<std::uint64_t>(threads, 1, most));
    std::vector<std::vector<IndexEntry>> parts(threads);
    std::vector<char> read_well(threads, 0);
    auto read_part = [&](std::size_t part) {
        const std::uint64_t from = end * part / threads;
        const std::uint64_t to = end * (part + 1) / threads;
        read_well[part] = read_compact_range(fd, from, to, end, parts[part]) ? 1 : 0;
    };
    rt::run_on_threads(threads, read_part);
    if (std::find(read_well.begin(), read_well.end(), 0) != read_well.end()) return std::nullopt;
    return joined(parts);
}

JournalText parse_journal(std::string_view text) {
    JournalText out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t feed = text.find('\n', at);
        if (feed == std::string_view::npos) break;  // a line being written, or cut short
        std::string_view line = text.substr(at, feed - at);
        at = feed + 1;
        out.complete = at;
        if (line.empty()) continue;
        auto change = IndexChange::from_journal_line(line);
        if (!change) {
            ++out.unreadable;
            if (!out.first_error) out.first_error = std::move(change).error();
            continue;
        }
        out.changes.push_back(std::move(*change));
    }
    return out;
}

}  // namespace zelvor::memory
