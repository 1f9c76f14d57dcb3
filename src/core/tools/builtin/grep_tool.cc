#include "core/tools/builtin/grep_tool.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>

#include "base/fs/glob_pattern.h"
#include "common/workspace_path.h"
#include "base/fs/name_glob.h"
#include "base/fs/walker.h"
#include "base/rt/blocking.h"
#include "base/rt/runtime.h"
#include "base/util/utf8.h"
#include "core/tools/builtin/grep_literals.h"
#include "core/tools/builtin/grep_scan.h"
#include "core/tools/builtin/stop_flag.h"
#include "core/tools/builtin/text_file.h"
#include "core/tools/builtin/tool_args.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

constexpr std::string_view kDescription =
    "Search for a pattern in files using ripgrep. Returns matching lines with file paths and line numbers.";

std::atomic<std::size_t> g_searches_in_flight{0};

// Counts a search in flight for as long as it lives.
class InFlight {
public:
    InFlight() { g_searches_in_flight.fetch_add(1, std::memory_order_relaxed); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { g_searches_in_flight.fetch_sub(1, std::memory_order_release); }
};

// The last "\n" in [begin, begin + size), or nullptr.
const char* find_last_newline(const char* begin, std::size_t size) {
#if defined(__GLIBC__)
    return static_cast<const char*>(memrchr(begin, '\n', size));
#else
    for (const char* p = begin + size; p != begin;) {
        if (*--p == '\n') return p;
    }
    return nullptr;
#endif
}

// Newlines in [begin, end), sixteen bytes at a time where SSE2 is at hand, else eight.
std::uint64_t count_newlines(const char* begin, const char* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    std::uint64_t count = 0;
#if defined(__x86_64__)
    const __m128i newline = _mm_set1_epi8('\n');
    while (end - begin >= 16) {
        // Per byte lane, how many blocks had a newline there: at most 255 blocks before it could wrap.
        const std::size_t blocks = std::min<std::size_t>(static_cast<std::size_t>(end - begin) / 16, 255);
        __m128i lanes = _mm_setzero_si128();
        for (std::size_t i = 0; i < blocks; ++i, begin += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, newline));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());  // two 64-bit sums of eight lanes
        count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    while (end - begin >= 8) {
        std::uint64_t word;
        std::memcpy(&word, begin, 8);
        const std::uint64_t x = word ^ (kOnes * '\n');  // zero bytes where the newlines were
        const std::uint64_t zero_bytes = ~(((x & kLow7) + kLow7) | x | kLow7);
        count += static_cast<std::uint64_t>(std::popcount(zero_bytes));
        begin += 8;
    }
    for (; begin != end; ++begin) count += *begin == '\n';
    return count;
}

// Whether searching the whole file at once (with "^"/"$" at line ends and no match allowed to cross a
// newline) finds at least every line that matches on its own. Not so for the text anchors \A and \z,
// which match at each line's ends only when lines are tested one by one, nor when the pattern turns
// off line mode with a flag group such as (?-m). When in doubt, lines are tested one by one.
bool whole_text_search_is_faithful(std::string_view expr) {
    if (expr.find("\\A") != std::string_view::npos || expr.find("\\z") != std::string_view::npos) return false;
    for (std::size_t at = expr.find("(?"); at != std::string_view::npos; at = expr.find("(?", at + 2)) {
        bool minus = false;
        for (std::size_t i = at + 2; i < expr.size() && expr[i] != ')' && expr[i] != ':'; ++i) {
            if (expr[i] == '-') minus = true;
            if (minus && expr[i] == 'm') return false;
        }
    }
    return true;
}

// The compiled expression, used three ways: `line` gives every line its exact verdict; `text`, when
// present, finds candidate lines in a whole file in one pass; `literals`, when present, finds the
// strings one of which every matching line contains, so only the lines holding one go to the regex.
struct Matchers {
    std::unique_ptr<re2::RE2> line;
    std::unique_ptr<re2::RE2> text;
    std::optional<LiteralFinder> literals;
};

re2::RE2::Options regex_options(bool ignore_case) {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    options.set_case_sensitive(!ignore_case);
    return options;
}

Result<Matchers> compile_matchers(const std::string& pattern, bool ignore_case) {
    Matchers m;
    m.line = std::make_unique<re2::RE2>(pattern, regex_options(ignore_case));
    if (!m.line->ok()) return Error(m.line->error(), base::ErrorKind::invalid_input);
    if (whole_text_search_is_faithful(pattern)) {
        re2::RE2::Options options = regex_options(ignore_case);
        options.set_never_nl(true);                   // a match never crosses a line end
        options.set_max_mem(std::int64_t{64} << 20);  // room for the DFA on large files
        auto text = std::make_unique<re2::RE2>("(?m)" + pattern, options);
        if (text->ok()) m.text = std::move(text);
    }
    if (std::optional<RequiredLiterals> literals = required_literals(pattern, ignore_case)) m.literals.emplace(*literals);
    return m;
}

bool line_matches(const re2::RE2& re, std::string_view line) {
    if (line.data() == nullptr) line = std::string_view("", 0);
    return re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

// One matching line: its index and where its text lies (without "\n" and the "\r" before it).
struct Hit {
    std::uint64_t index = 0;
    std::size_t begin = 0;  // first byte of the line
    std::size_t end = 0;    // end of its text
};

// The text of a line that starts at `begin`, and where the next line starts (`size` when none).
struct LineSpan {
    std::size_t end = 0;
    std::size_t next = 0;
};

LineSpan line_from(std::string_view data, std::size_t begin) {
    const void* nl = std::memchr(data.data() + begin, '\n', data.size() - begin);
    if (nl == nullptr) return {data.size(), data.size()};  // a last line without "\n" stays as it is
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - data.data());
    const std::size_t next = end + 1;
    if (end > begin && data[end - 1] == '\r') --end;
    return {end, next};
}

// Produces the matching lines of one file in order.
class HitScanner {
public:
    HitScanner(const Matchers& matchers, std::string_view data) : m_(matchers), data_(data) {
        if (m_.literals) {
            mode_ = Mode::by_literal;
        } else if (m_.text && std::memchr(data.data(), '\r', data.size()) == nullptr) {
            // A "\r" before a line end hides it from "$" in a whole-text search: such files go line by line.
            mode_ = Mode::by_text;
        }
    }

    bool next(Hit& hit) {
        switch (mode_) {
            case Mode::by_literal: return next_by_literal(hit);
            case Mode::by_text: return next_by_text(hit);
            case Mode::by_line: break;
        }
        return next_by_line(hit);
    }

private:
    enum class Mode { by_line, by_text, by_literal };

    bool next_by_line(Hit& hit) {
        while (pos_ < data_.size()) {
            const LineSpan span = line_from(data_, pos_);
            const std::size_t begin = pos_;
            const std::uint64_t index = line_++;
            pos_ = span.next;
            if (line_matches(*m_.line, data_.substr(begin, span.end - begin))) {
                hit = {index, begin, span.end};
                return true;
            }
        }
        return false;
    }

    // The line holding the candidate match at `at`, checked on its own.
    bool take_line_at(std::size_t at, Hit& hit) {
        const char* base = data_.data();
        std::size_t begin = pos_;
        if (at > pos_) {
            if (const char* nl = find_last_newline(base + pos_, at - pos_)) begin = static_cast<std::size_t>(nl - base) + 1;
        }
        line_ += count_newlines(base + pos_, base + begin);
        const LineSpan span = line_from(data_, begin);
        const std::uint64_t index = line_++;
        pos_ = span.next;
        if (!line_matches(*m_.line, data_.substr(begin, span.end - begin))) return false;
        hit = {index, begin, span.end};
        return true;
    }

    bool next_by_literal(Hit& hit) {
        while (pos_ < data_.size()) {
            const std::size_t found = m_.literals->find(data_, pos_);
            if (found == std::string_view::npos) break;
            if (take_line_at(found, hit)) return true;
        }
        pos_ = data_.size();
        return false;
    }

    bool next_by_text(Hit& hit) {
        const re2::StringPiece whole(data_.data(), data_.size());
        while (pos_ < data_.size()) {
            re2::StringPiece found;
            if (!m_.text->Match(whole, pos_, data_.size(), re2::RE2::UNANCHORED, &found, 1)) break;
            const std::size_t at = static_cast<std::size_t>(found.data() - data_.data());
            // An empty match after the final "\n" names no line.
            if (at == data_.size() && data_.back() == '\n') break;
            // The line's own verdict decides; the whole-text search only nominates it.
            if (take_line_at(at, hit)) return true;
        }
        pos_ = data_.size();
        return false;
    }

    const Matchers& m_;
    std::string_view data_;
    Mode mode_ = Mode::by_line;
    std::size_t pos_ = 0;     // where the next line to consider starts
    std::uint64_t line_ = 0;  // its index
};

// Path text as shown: invalid UTF-8 replaced, backslashes turned into "/".
std::string path_text(std::string_view raw) {
    std::string text = base::util::is_valid_utf8(raw) ? std::string(raw) : base::util::decode_utf8_lossy(raw);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// The file's path after the workspace (whole components), else the whole path.
std::string display_path(const std::string& file, const std::string& workspace) {
    std::string_view root = workspace;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (!root.empty() && file.starts_with(root)) {
        std::string_view rest = std::string_view(file).substr(root.size());
        if (rest.empty() || rest.front() == '/' || root == "/") {
            while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
            return std::string(rest);
        }
    }
    return file;
}

// What one file adds to the output: the window of every match, in order, ready to be appended.
struct FileHits {
    std::string text;               // the windows, one after another
    std::vector<std::size_t> ends;  // where each match's window ends in `text`
    // More matches follow that were not kept: the file's own windows already passed the output cap,
    // so the search ends inside this file whatever came before it.
    bool more = false;

    bool matched() const { return !ends.empty(); }
};

// Where the files of a search are opened: beneath its root directory, held open since it was found
// inside the workspace, so that no file is read from elsewhere whatever the tree does meanwhile.
struct SearchRoot {
    std::shared_ptr<const base::fs::UniqueFd> dir;  // null when the root is itself the one file
    std::size_t prefix = 0;  // bytes of the walk's paths before a file's place beneath the root
};

// Searches files one after another on one thread. Each thread has its own: its compiled expression
// and its read buffer are not shared.
class FileSearcher {
public:
    // The search of a file stops early, its matches dropped, once `stop` (or `also_stop`) is raised.
    FileSearcher(Matchers matchers, std::uint64_t context, std::string workspace, SearchRoot root, StopFlag stop,
                 StopFlag also_stop = nullptr)
        : m_(std::move(matchers)),
          context_(context),
          workspace_(std::move(workspace)),
          root_(std::move(root)),
          stop_(std::move(stop)),
          also_stop_(std::move(also_stop)) {}

    // A file the walk found below the root.
    FileHits search(const std::string& path) {
        if (!root_.dir || path.size() < root_.prefix) return FileHits{};
        std::size_t size = 0;
        Result<FileHandle> fd =
            open_regular_beneath(root_.dir->get(), std::string_view(path).substr(root_.prefix), &size);
        if (!fd) return FileHits{};  // unreadable, gone, or not a regular file any more
        return search_open(fd->get(), size, path);
    }

    // A file already open, shown as `path`.
    FileHits search_open(int fd, std::size_t size, const std::string& path) {
        FileHits hits;
        std::optional<std::string_view> data = loader_.load(fd, size, stop_.get(), also_stop_.get());
        if (!data) return hits;  // unreadable, or not UTF-8 text
        HitScanner scanner(m_, *data);
        Hit hit;
        if (!scanner.next(hit)) return hits;
        const std::string shown = display_path(path_text(path), workspace_);
        do {
            if (hits.text.size() > kGrepOutputCap) {
                hits.more = true;
                break;
            }
            if (stopped()) return FileHits{};
            write_window(hits.text, *data, hit, shown);
            hits.ends.push_back(hits.text.size());
        } while (scanner.next(hit));
        return hits;
    }

    // How many bytes the last file searched read.
    std::size_t bytes_read() const { return loader_.bytes_read(); }

    // Also stop once `flag` is raised.
    void also_stop_on(StopFlag flag) { also_stop_ = std::move(flag); }

    bool stopped() const {
        return (stop_ && stop_requested(stop_)) || (also_stop_ && stop_requested(also_stop_));
    }

private:
    // The window of lines around `hit`, each with its marker, then "--" when there is context.
    void write_window(std::string& out, std::string_view data, const Hit& hit, std::string_view shown) {
        // Lines before the match, nearest first.
        before_.clear();
        std::size_t begin = hit.begin;
        for (std::uint64_t k = 0; k < context_ && begin > 0; ++k) {
            const std::size_t nl = begin - 1;  // the "\n" ending the previous line
            std::size_t prev = 0;
            if (nl > 0) {
                if (const char* p = find_last_newline(data.data(), nl)) {
                    prev = static_cast<std::size_t>(p - data.data()) + 1;
                }
            }
            std::size_t end = nl;
            if (end > prev && data[end - 1] == '\r') --end;
            before_.push_back({prev, end});
            begin = prev;
        }
        std::uint64_t number = hit.index + 1 - before_.size();
        for (auto it = before_.rbegin(); it != before_.rend(); ++it) {
            write_line(out, ' ', shown, number++, data.substr(it->first, it->second - it->first));
        }
        write_line(out, '>', shown, number++, data.substr(hit.begin, hit.end - hit.begin));
        std::size_t next = line_from(data, hit.begin).next;
        for (std::uint64_t k = 0; k < context_ && next < data.size(); ++k) {
            const LineSpan span = line_from(data, next);
            write_line(out, ' ', shown, number++, data.substr(next, span.end - next));
            next = span.next;
        }
        if (context_ > 0) out += "--\n";
    }

    static void write_line(std::string& out, char marker, std::string_view shown, std::uint64_t number,
                           std::string_view text) {
        out += marker;
        out += shown;
        out += ':';
        fmt::format_to(std::back_inserter(out), "{}", number);
        out += ": ";
        out += text;
        out += '\n';
    }

    Matchers m_;
    std::uint64_t context_;
    std::string workspace_;
    SearchRoot root_;
    StopFlag stop_;
    StopFlag also_stop_;
    TextFileLoader loader_;
    std::vector<std::pair<std::size_t, std::size_t>> before_;
};

// The output, built from the files' hits in walk order.
class Report {
public:
    // Appends a file's matches, checking the cap before each. False once the cap stopped the search.
    bool add(const FileHits& hits) {
        if (!hits.matched()) return true;
        ++files_;
        std::size_t start = 0;
        for (const std::size_t end : hits.ends) {
            if (out_.size() > kGrepOutputCap) return false;
            ++matches_;
            out_.append(hits.text, start, end - start);
            start = end;
        }
        // The matches left out could not have been written: the output is past the cap already.
        return !hits.more;
    }

    // Bytes written so far.
    std::size_t size() const { return out_.size(); }

    std::string finish(const std::string& pattern) && {
        if (matches_ == 0) return fmt::format("No matches found for pattern: {}", pattern);
        fmt::format_to(std::back_inserter(out_), "\n{} match(es) in {} file(s)", matches_, files_);
        return std::move(out_);
    }

    std::string finish_truncated() && {
        out_ += "\n... (output truncated)\n";
        fmt::format_to(std::back_inserter(out_), "Found {} matches in {} files (output truncated)", matches_, files_);
        return std::move(out_);
    }

private:
    std::string out_;
    std::uint64_t matches_ = 0;
    std::uint64_t files_ = 0;
};

struct GrepRequest {
    std::string pattern;  // as given
    bool ignore_case = false;
    std::string root;
    std::optional<std::string> glob;
    std::uint64_t context = 0;
    std::string workspace;
    std::size_t threads = 1;
    std::size_t files_ahead = 0;  // 0: kFilesAheadPerThread per thread
    SearchRoot search_root;       // filled once the root is open
};

std::size_t default_threads() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kGrepMaxThreads);
}

// A parallel search walks and searches on several threads at once: each lists directories (each
// directory detached from the walk and walked on its own) and searches files, earliest in walk
// order first. The thread that completes the next entry in walk order merges it, and whatever
// follows it that is ready too, so results join the output strictly in walk order and nobody waits
// for them. An entry's place in the walk is the list of its positions in the directories above it,
// so comparing places compares walk order.
using WalkPlace = std::vector<std::uint32_t>;

struct DirSlots;

// One entry of a listed directory: a file to search or a directory to list.
struct WalkSlot {
    std::string path;                                    // a file
    std::shared_ptr<const base::fs::WalkBranch> branch;  // a directory, until it is listed
    std::unique_ptr<DirSlots> dir;                       // a directory, once listed
    std::optional<FileHits> hits;                        // a file, once searched
    bool is_dir = false;
    bool listed = false;
};

// A directory's entries in walk order. Filled once, before anyone else sees it, so slots never move.
struct DirSlots {
    std::vector<WalkSlot> slots;
};

struct SearchTask {
    WalkPlace place;
    WalkSlot* slot = nullptr;
    // Earliest in walk order on top of the heap.
    bool operator<(const SearchTask& other) const { return other.place < place; }
};

// How far the threads may run ahead of the merge, whatever the tree: files taken for searching but
// not merged yet, per thread, and the bytes of their results held meanwhile. Most files add nothing
// to the output, so the count is large: a thread delayed in the next file to merge does not soon
// hold up the others.
constexpr std::size_t kFilesAheadPerThread = 1024;
constexpr std::size_t kHeldBytes = std::size_t{4} << 20;

// A searched file with matches that the merge has not reached yet: what it will add to the output.
struct PendingHits {
    std::size_t bytes = 0;
    bool more = false;  // the file alone passes the cap
};

struct ParallelSearch {
    std::mutex mutex;
    std::condition_variable work_ready;  // a task was queued, room was made, or the search ended
    std::condition_variable left;        // a pool job finished
    std::priority_queue<SearchTask> tasks;
    std::size_t files_ahead = 0;  // file tasks taken, not merged yet
    std::size_t max_files_ahead = 0;
    std::size_t held_bytes = 0;  // of the results searched, not merged yet
    // The files with matches among them, in walk order, and the bytes of output they will add.
    std::map<WalkPlace, PendingHits> pending;
    std::size_t pending_bytes = 0;
    // Where the output will pass the cap, once the files searched show it: the file the search
    // ends in at the latest. Nothing after it needs searching, nor listing.
    std::optional<WalkPlace> last_needed;
    std::size_t threads = 1;
    std::size_t idle = 0;     // threads waiting for work
    std::size_t workers = 0;  // pool jobs not finished

    // The merge: the directories being merged, outermost first, each with the index of its next slot.
    WalkSlot top;
    std::vector<std::pair<WalkSlot*, std::size_t>> open;
    const WalkSlot* frontier = &top;  // the entry the merge waits for
    // The same, readable without the lock: a thread that has just searched it publishes at once
    // rather than at the end of its batch.
    std::atomic<const WalkSlot*> awaited{&top};
    Report report;
    bool truncated = false;
    bool ended = false;  // merged to the end, stopped by the cap, or abandoned
    // Raised when the search ends: pool jobs still searching drop their file.
    StopFlag abandon = make_stop_flag();
    InFlight in_flight;  // until the last thread lets go of the search

    void end() {
        ended = true;
        abandon->store(true, std::memory_order_relaxed);
        tasks = {};
        work_ready.notify_all();
    }
};

// The entries of one detached directory: the files to search and the directories to list.
std::vector<WalkSlot> list_directory(const std::shared_ptr<const base::fs::WalkBranch>& branch) {
    std::vector<WalkSlot> slots;
    base::fs::Walker walker(branch);
    while (const base::fs::WalkEntry* entry = walker.next()) {
        if (entry->is_error()) continue;
        if (std::shared_ptr<const base::fs::WalkBranch> inner = walker.detach()) {
            WalkSlot& slot = slots.emplace_back();
            slot.is_dir = true;
            slot.branch = std::move(inner);
        } else if (entry->type == base::fs::FileType::file) {
            slots.emplace_back().path = entry->path;
        }
    }
    return slots;
}

std::size_t held_size(const FileHits& hits) { return hits.text.size() + hits.ends.size() * sizeof(std::size_t); }

// Merges every entry that is ready, in walk order, up to the first that is not. The directories it
// finishes are handed back, to be freed once the lock is released. Lock held.
void merge_ready(ParallelSearch& state, std::vector<std::unique_ptr<DirSlots>>& merged_dirs) {
    if (state.ended) return;
    if (state.open.empty()) {
        if (!state.top.listed) return;
        state.open.emplace_back(&state.top, 0);
    }
    while (!state.ended) {
        if (state.open.empty()) {
            state.end();  // the whole walk merged
            break;
        }
        auto& [dir, next] = state.open.back();
        if (next == dir->dir->slots.size()) {
            merged_dirs.push_back(std::move(dir->dir));  // merged: its slots are no longer needed
            state.open.pop_back();
            continue;
        }
        WalkSlot& slot = dir->dir->slots[next];
        if (state.frontier != &slot) {
            state.frontier = &slot;
            state.awaited.store(&slot, std::memory_order_release);
        }
        if (slot.is_dir) {
            if (!slot.listed) break;
            ++next;
            state.open.emplace_back(&slot, 0);
            continue;
        }
        if (!slot.hits) break;
        ++next;
        const FileHits hits = std::move(*slot.hits);
        slot.hits.reset();
        --state.files_ahead;
        state.held_bytes -= held_size(hits);
        if (hits.matched()) {
            // The earliest file pending: the merge goes in walk order.
            state.pending_bytes -= state.pending.begin()->second.bytes;
            state.pending.erase(state.pending.begin());
        }
        if (!state.report.add(hits)) {
            state.truncated = true;
            state.end();
        }
    }
}

// What running a task gives: a directory's entries with their tasks, or a file's matches.
struct TaskResult {
    std::unique_ptr<DirSlots> dir;
    std::vector<SearchTask> children;
    FileHits hits;
    // A small directory holding only files, searched by the thread that listed it: the matches of
    // its first files, in its order (the rest are tasks among `children`).
    std::optional<std::vector<FileHits>> leaf;
};

// A directory with at most this many entries, none a directory, is searched by the thread that
// lists it, in one go while its files are small (up to kLeafFileBytes each): it costs the others
// nothing, and trees of many small directories take the search's lock once per directory rather
// than once per file.
constexpr std::size_t kLeafFiles = 16;
constexpr std::size_t kLeafFileBytes = std::size_t{1} << 20;

// A file's matches, or none when it cannot be searched for want of memory (like a file that cannot
// be read).
FileHits search_or_skip(FileSearcher& searcher, const std::string& path) {
    try {
        return searcher.search(path);
    } catch (const std::exception&) {
        return FileHits{};
    }
}

// Runs one task; no lock held. Everything a directory adds is built here, so that publishing it
// holds the lock only briefly. `may_search` lets a small directory's files be searched here too.
TaskResult run_task(const SearchTask& task, FileSearcher& searcher, bool may_search) {
    TaskResult result;
    const WalkSlot& slot = *task.slot;
    if (!slot.is_dir) {
        result.hits = search_or_skip(searcher, slot.path);
        return result;
    }
    try {
        result.dir = std::make_unique<DirSlots>();
        result.dir->slots = list_directory(slot.branch);
    } catch (const std::exception&) {
        // Out of memory for this directory: skipped like one that cannot be read.
        result.dir = std::make_unique<DirSlots>();
        return result;
    }
    const std::vector<WalkSlot>& slots = result.dir->slots;
    std::size_t searched = 0;
    if (may_search && slots.size() <= kLeafFiles &&
        std::none_of(slots.begin(), slots.end(), [](const WalkSlot& s) { return s.is_dir; })) {
        // Searched here while its files are small: a large one ends it, and the files after it
        // are shared out like any others.
        std::vector<FileHits>& leaf = result.leaf.emplace();
        leaf.reserve(slots.size());
        for (const WalkSlot& file : slots) {
            if (searcher.stopped()) break;
            leaf.push_back(search_or_skip(searcher, file.path));
            if (searcher.bytes_read() > kLeafFileBytes) break;
        }
        searched = leaf.size();
    }
    result.children.reserve(slots.size() - searched);
    for (std::size_t i = searched; i < slots.size(); ++i) {
        WalkPlace place;
        place.reserve(task.place.size() + 1);
        place = task.place;
        place.push_back(static_cast<std::uint32_t>(i));
        result.children.push_back({std::move(place), &result.dir->slots[i]});
    }
    return result;
}

// Records a searched file's matches until the merge takes them, and where the output will pass the
// cap when these matches show it. The merge writes a file's matches while the output is within the
// cap, so the search ends in the first file with matches that finds the output past it, or in a
// file that alone passes it. Lock held.
void note_pending(ParallelSearch& state, const WalkPlace& place, const FileHits& hits) {
    state.pending.emplace(place, PendingHits{hits.text.size(), hits.more});
    state.pending_bytes += hits.text.size();
    if (state.report.size() + state.pending_bytes <= kGrepOutputCap && !hits.more) return;
    // Files merged later do not move the end: they add what was counted here.
    if (state.last_needed && *state.last_needed < place) return;
    std::size_t out = state.report.size();
    for (const auto& [at, pending] : state.pending) {
        if (out > kGrepOutputCap || pending.more) {
            state.last_needed = at;
            return;
        }
        out += pending.bytes;
    }
}

// Makes a task's result visible to the merge and its new tasks to every thread. Lock held.
void publish(ParallelSearch& state, const SearchTask& task, TaskResult&& result) {
    WalkSlot& slot = *task.slot;
    if (!slot.is_dir) {
        state.held_bytes += held_size(result.hits);
        if (result.hits.matched()) note_pending(state, task.place, result.hits);
        slot.hits = std::move(result.hits);
        return;
    }
    if (result.leaf) {
        WalkPlace place = task.place;
        place.push_back(0);
        for (std::size_t i = 0; i < result.leaf->size(); ++i) {
            FileHits& hits = (*result.leaf)[i];
            ++state.files_ahead;
            state.held_bytes += held_size(hits);
            if (hits.matched()) {
                place.back() = static_cast<std::uint32_t>(i);
                note_pending(state, place, hits);
            }
            result.dir->slots[i].hits = std::move(hits);
        }
    }
    for (SearchTask& child : result.children) state.tasks.push(std::move(child));
    slot.branch.reset();
    slot.dir = result.dir ? std::move(result.dir) : std::make_unique<DirSlots>();
    slot.listed = true;
}

// Whether the next task may be taken: the one the merge waits for always; none past the file the
// search will end in; otherwise a directory always, a file while few results wait for the merge.
bool has_room(const ParallelSearch& state) {
    if (state.tasks.empty()) return false;
    const SearchTask& next = state.tasks.top();
    if (next.slot == state.frontier) return true;
    if (state.last_needed && *state.last_needed < next.place) return false;
    if (next.slot->is_dir) return true;
    return state.files_ahead < state.max_files_ahead && state.held_bytes < kHeldBytes;
}

// Takes the search's lock. It is held for a few microseconds at a time, so a thread that finds it
// taken tries again for a while before it sleeps: on a busy machine a sleeping thread may wait a
// whole time slice to run again once the lock is free.
void lock_search(std::unique_lock<std::mutex>& lock) {
    constexpr int kTries = 256;
    for (int i = 0; i < kTries; ++i) {
        if (lock.try_lock()) return;
#if defined(__x86_64__)
        _mm_pause();
#endif
    }
    lock.lock();
}

// How many sleeping threads the work left in the queue can keep busy. Lock held.
std::size_t sleepers_to_wake(const ParallelSearch& state) {
    return has_room(state) ? std::min(state.idle, state.tasks.size()) : 0;
}

// Wakes sleepers once the lock is released: a thread woken while it is held would only wait for it.
void wake_sleepers(ParallelSearch& state, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) state.work_ready.notify_one();
}

// Files taken at once: the lock is taken once per batch, not once per file, while there is plenty
// to share; one at a time when work runs short.
constexpr std::size_t kMaxBatch = 32;

// Takes and runs tasks until the search ends, or ends it when the call is abandoned (`call_stop`).
// The calling thread of the search (`caller`) also looks at that flag while it waits for work.
void run_worker(ParallelSearch& state, FileSearcher& searcher, const StopFlag& call_stop, bool caller) {
    // How often the calling thread, waiting for work, looks at its stop flag.
    constexpr std::chrono::milliseconds kStopPoll{20};
    std::vector<SearchTask> batch;
    std::vector<TaskResult> results;
    std::vector<std::unique_ptr<DirSlots>> merged_dirs;  // freed with the lock released
    std::unique_lock lock(state.mutex, std::defer_lock);
    lock_search(lock);
    while (!state.ended) {
        if (stop_requested(call_stop)) {
            state.end();
            break;
        }
        if (!has_room(state)) {
            ++state.idle;
            if (caller) {
                state.work_ready.wait_for(lock, kStopPoll);
            } else {
                state.work_ready.wait(lock);
            }
            --state.idle;
            continue;
        }
        const std::size_t limit = std::clamp<std::size_t>(state.tasks.size() / (2 * state.threads), 1, kMaxBatch);
        batch.clear();
        // A directory goes alone: its entries are work for every thread as soon as it is listed.
        const bool may_search = state.files_ahead + kLeafFiles <= state.max_files_ahead && state.held_bytes < kHeldBytes;
        while (batch.size() < limit && has_room(state)) {
            const bool is_dir = state.tasks.top().slot->is_dir;
            if (is_dir && !batch.empty()) break;
            batch.push_back(state.tasks.top());
            state.tasks.pop();
            if (is_dir) break;
            ++state.files_ahead;
        }
        std::size_t wake = sleepers_to_wake(state);
        lock.unlock();
        wake_sleepers(state, wake);
        merged_dirs.clear();
        results.clear();
        std::size_t published = 0;
        for (const SearchTask& task : batch) {
            if (searcher.stopped()) break;
            results.push_back(run_task(task, searcher, may_search));
            if (results.size() < batch.size() && task.slot == state.awaited.load(std::memory_order_acquire)) {
                // The merge waits for this one: it goes in now, not after the rest of the batch.
                lock_search(lock);
                if (state.ended) break;
                for (; published < results.size(); ++published) publish(state, batch[published], std::move(results[published]));
                merge_ready(state, merged_dirs);
                wake = sleepers_to_wake(state);
                lock.unlock();
                wake_sleepers(state, wake);
                merged_dirs.clear();
            }
        }
        if (!lock.owns_lock()) lock_search(lock);
        if (state.ended) break;  // the slots may be gone
        for (; published < results.size(); ++published) publish(state, batch[published], std::move(results[published]));
        merge_ready(state, merged_dirs);
    }
}

// Ends the search when it returns, however it returns, and waits until no pool job uses it.
class EndOnExit {
public:
    explicit EndOnExit(ParallelSearch& state) : state_(state) {}
    EndOnExit(const EndOnExit&) = delete;
    EndOnExit& operator=(const EndOnExit&) = delete;
    ~EndOnExit() {
        std::unique_lock lock(state_.mutex);
        if (!state_.ended) state_.end();
        state_.left.wait(lock, [&] { return state_.workers == 0; });
    }

private:
    ParallelSearch& state_;
};

// The walk, the search and the merge on `threads` threads: pool jobs and this one. `root` is the
// branch of the walk's root directory.
ToolOutput search_parallel(const GrepRequest& request, std::shared_ptr<const base::fs::WalkBranch> root,
                           FileSearcher& own, const StopFlag& stop) {
    auto state = std::make_shared<ParallelSearch>();
    state->threads = request.threads;
    state->max_files_ahead = request.files_ahead != 0 ? request.files_ahead : kFilesAheadPerThread * request.threads;
    state->top.is_dir = true;
    state->top.branch = std::move(root);
    state->tasks.push({WalkPlace{}, &state->top});
    const EndOnExit end_on_exit(*state);
    own.also_stop_on(state->abandon);
    for (std::size_t i = 1; i < request.threads; ++i) {
        {
            std::lock_guard lock(state->mutex);
            ++state->workers;
        }
        try {
            // Each helper compiles its own expression (they are not shared), on its own thread.
            rt::runtime().run_blocking([state, request, stop] {
                try {
                    if (Result<Matchers> matchers = compile_matchers(request.pattern, request.ignore_case)) {
                        FileSearcher searcher(std::move(*matchers), request.context, path_text(request.workspace),
                                              request.search_root, stop, state->abandon);
                        run_worker(*state, searcher, stop, false);
                    }
                } catch (const std::exception&) {
                }
                std::lock_guard lock(state->mutex);
                --state->workers;
                state->left.notify_all();
            });
        } catch (const std::exception&) {
            // No pool thread to be had: fewer helpers, or this thread alone.
            std::lock_guard lock(state->mutex);
            --state->workers;
            break;
        }
    }

    run_worker(*state, own, stop, true);
    std::lock_guard lock(state->mutex);
    if (state->truncated) return ToolOutput::success(std::move(state->report).finish_truncated());
    return ToolOutput::success(std::move(state->report).finish(request.pattern));
}

ToolOutput run_grep(GrepRequest request, const StopFlag& stop) {
    const InFlight in_flight;
    Result<Matchers> matchers = compile_matchers(request.pattern, request.ignore_case);
    if (!matchers) {
        return ToolOutput::error(
            fmt::format("Invalid regex pattern '{}': {}", request.pattern, matchers.error().message()));
    }
    // The root is found inside the workspace and opened beneath it; everything searched is then
    // reached beneath the root. A root that is missing, or that is not inside, holds nothing.
    const auto nothing_found = [&] { return ToolOutput::success(Report().finish(request.pattern)); };
    Result<WorkspaceDir> workspace = WorkspaceDir::open(request.workspace);
    if (!workspace) return nothing_found();
    Result<base::fs::UniqueFd> root = workspace->open_located(request.root, O_RDONLY | O_NONBLOCK);
    if (!root) return nothing_found();
    Result<base::fs::PathStatus> root_status = base::fs::open_file_status(root->get());
    if (!root_status) return nothing_found();
    if (root_status->type == base::fs::FileType::file) {
        // A root that is a file is just that file.
        FileSearcher searcher(std::move(*matchers), request.context, path_text(request.workspace), SearchRoot{}, stop);
        struct stat st {};
        const std::size_t size = ::fstat(root->get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
        Report report;
        if (!report.add(searcher.search_open(root->get(), size, request.root))) {
            return ToolOutput::success(std::move(report).finish_truncated());
        }
        return ToolOutput::success(std::move(report).finish(request.pattern));
    }
    if (root_status->type != base::fs::FileType::dir) return nothing_found();
    request.search_root.dir = std::make_shared<const base::fs::UniqueFd>(std::move(*root));
    request.search_root.prefix = request.root.size() + (request.root.ends_with('/') ? 0 : 1);

    base::fs::WalkOptions options;
    options.include_hidden = true;
    options.follow_links = false;
    options.root_dir = request.search_root.dir;
    if (request.glob) {
        // An invalid glob filters nothing.
        if (Result<base::fs::NameGlob> glob = base::fs::NameGlob::compile(*request.glob)) {
            options.file_filter = [glob = std::move(*glob)](std::string_view name) { return glob.matches(name); };
        }
    }
    FileSearcher searcher(std::move(*matchers), request.context, path_text(request.workspace), request.search_root,
                          stop);
    base::fs::Walker walker(request.root, std::move(options));

    Report report;
    while (const base::fs::WalkEntry* entry = walker.next()) {
        if (request.threads > 1) {
            // A directory root: its walk and search go to the pool (a file root is searched here).
            if (std::shared_ptr<const base::fs::WalkBranch> root = walker.detach()) {
                return search_parallel(request, std::move(root), searcher, stop);
            }
        }
        if (stop_requested(stop)) break;
        if (entry->is_error() || entry->type != base::fs::FileType::file) continue;
        if (!report.add(searcher.search(entry->path))) return ToolOutput::success(std::move(report).finish_truncated());
    }
    return ToolOutput::success(std::move(report).finish(request.pattern));
}

class GrepTool final : public Tool {
public:
    std::string name() const override { return "grep"; }
    std::string description() const override { return std::string(kDescription); }

    nlohmann::json parameters() const override {
        return {
            {"type", "object"},
            {"additionalProperties", false},
            {"required", nlohmann::json::array({"pattern"})},
            {"properties",
             {
                 {"pattern",
                  {{"type", "string"},
                   {"description",
                    "Required. Regular expression pattern to search for. Always provide this exact field name: "
                    "'pattern'."}}},
                 {"path",
                  {{"type", "string"}, {"description", "Optional. Directory or file to search in. Default: workspace root."}}},
                 {"glob",
                  {{"type", "string"},
                   {"description", "Optional. Glob pattern to filter files, for example '*.rs' or '*.{ts,tsx}'."}}},
                 {"context",
                  {{"type", "integer"},
                   {"description", "Optional. Number of context lines to show before and after matches."}}},
                 {"-i", {{"type", "boolean"}, {"description", "Optional. Case insensitive search."}}},
             }},
            {"examples",
             nlohmann::json::array({
                 {{"pattern", "TODO"}},
                 {{"pattern", "fn main"}, {"path", "src"}, {"glob", "*.rs"}, {"context", 2}},
             })},
        };
    }

    rt::Task<Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const override {
        std::optional<std::string> pattern = string_arg(args, "pattern");
        if (!pattern) co_return ToolOutput::error("pattern parameter is required");

        GrepRequest request;
        request.pattern = std::move(*pattern);
        request.ignore_case = flag_arg(args, "-i");
        Result<fs::path> root = search_base(context.workspace, string_arg(args, "path"));
        if (!root) co_return ToolOutput::error(root.error().message());
        request.root = root->native();
        request.glob = string_arg(args, "glob");
        request.context = count_arg(args, "context").value_or(0);
        request.workspace = context.workspace.native();
        request.threads = default_threads();

        auto grep = [request = std::move(request)](const StopFlag& stop) { return run_grep(request, stop); };
        co_return co_await search_on_blocking_pool(std::move(grep), "Search failed");
    }
};

}  // namespace

std::shared_ptr<Tool> make_grep_tool() { return std::make_shared<GrepTool>(); }

ToolOutput run_grep_search(const GrepSearch& search, const std::filesystem::path& workspace) {
    GrepRequest request;
    request.pattern = search.pattern;
    request.ignore_case = search.ignore_case;
    request.root = (search.path ? workspace / fs::path(*search.path) : workspace).native();
    request.glob = search.glob;
    request.context = search.context;
    request.workspace = workspace.native();
    request.threads = search.threads == 0 ? default_threads() : search.threads;
    request.files_ahead = search.files_ahead;
    return run_grep(request, search.stop ? search.stop : make_stop_flag());
}

std::size_t grep_searches_in_flight() { return g_searches_in_flight.load(std::memory_order_acquire); }

}  // namespace zelvor::core::tools::builtin
