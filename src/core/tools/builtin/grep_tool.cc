#include "core/tools/builtin/grep_tool.h"

#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs/glob_pattern.h"
#include "base/fs/name_glob.h"
#include "base/fs/walker.h"
#include "base/rt/blocking.h"
#include "base/util/utf8.h"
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

// Newlines in [begin, end), eight bytes at a time.
std::uint64_t count_newlines(const char* begin, const char* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    std::uint64_t count = 0;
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

// Skips a bracket class starting at `i` ("[" ... "]"); returns the index after it, or npos when the
// class does not close.
std::size_t skip_class(std::string_view re, std::size_t i) {
    ++i;
    if (i < re.size() && re[i] == '^') ++i;
    if (i < re.size() && re[i] == ']') ++i;  // a leading "]" stands for itself
    while (i < re.size() && re[i] != ']') {
        if (re[i] == '\\') {
            i += 2;
        } else if (re[i] == '[' && i + 1 < re.size() && re[i + 1] == ':') {
            const std::size_t end = re.find(":]", i + 2);
            if (end == std::string_view::npos) return std::string_view::npos;
            i = end + 2;
        } else {
            ++i;
        }
    }
    return i < re.size() ? i + 1 : std::string_view::npos;
}

// Skips a group starting at `i` ("(" ... ")"), classes and escapes inside included.
std::size_t skip_group(std::string_view re, std::size_t i) {
    int depth = 0;
    while (i < re.size()) {
        const char c = re[i];
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (c == '[') {
            i = skip_class(re, i);
            if (i == std::string_view::npos) return i;
            continue;
        }
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) return i + 1;
        ++i;
    }
    return std::string_view::npos;
}

// A repetition "{m}", "{m,}" or "{m,n}" at `i`: its minimum and length; nothing when `i` holds none.
std::optional<std::pair<int, std::size_t>> repetition_at(std::string_view re, std::size_t i) {
    if (i >= re.size() || re[i] != '{') return std::nullopt;
    std::size_t j = i + 1;
    int min = 0;
    bool digits = false;
    while (j < re.size() && re[j] >= '0' && re[j] <= '9') {
        min = std::min(min * 10 + (re[j] - '0'), 100000);
        digits = true;
        ++j;
    }
    if (!digits) return std::nullopt;
    if (j < re.size() && re[j] == ',') {
        ++j;
        while (j < re.size() && re[j] >= '0' && re[j] <= '9') ++j;
    }
    if (j >= re.size() || re[j] != '}') return std::nullopt;
    return std::make_pair(min, j + 1 - i);
}

// The longest run of bytes that every match of `re` must contain, read off a top-level concatenation
// of plain characters, classes, groups and repetitions. Nothing when unsure (alternation at the top,
// case-insensitive flags, unusual escapes): the caller then scans with the expression alone.
std::optional<std::string> required_literal(std::string_view re) {
    for (std::size_t at = re.find("(?"); at != std::string_view::npos; at = re.find("(?", at + 2)) {
        for (std::size_t i = at + 2; i < re.size() && re[i] != ')' && re[i] != ':'; ++i) {
            if (re[i] == 'i') return std::nullopt;
        }
    }
    std::string best;
    std::string run;
    std::size_t last_char = 0;  // where the last character of `run` starts
    const auto end_run = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    // A repetition after a plain character: with a minimum of 0 the character is not required; either
    // way nothing after it is known to follow it directly.
    const auto repeated = [&](bool optional) {
        if (optional) run.resize(last_char);
        end_run();
    };
    std::size_t i = 0;
    bool after_char = false;  // the previous item was a plain character of `run`
    while (i < re.size()) {
        const char c = re[i];
        if (c == '|') return std::nullopt;
        if (c == '*' || c == '?' || c == '+') {
            if (after_char) repeated(c != '+');
            after_char = false;
            ++i;
            if (i < re.size() && (re[i] == '?' || re[i] == '+')) ++i;  // lazy or possessive mark
            continue;
        }
        if (c == '{') {
            auto rep = repetition_at(re, i);
            if (!rep) return std::nullopt;  // a literal "{": rare, not worth the guesswork
            if (after_char) repeated(rep->first == 0);
            after_char = false;
            i += rep->second;
            if (i < re.size() && re[i] == '?') ++i;
            continue;
        }
        after_char = false;
        if (c == '(') {
            end_run();
            i = skip_group(re, i);
            if (i == std::string_view::npos) return std::nullopt;
            continue;
        }
        if (c == '[') {
            end_run();
            i = skip_class(re, i);
            if (i == std::string_view::npos) return std::nullopt;
            continue;
        }
        if (c == '.' || c == '^' || c == '$') {
            end_run();
            ++i;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= re.size()) return std::nullopt;
            const char e = re[i + 1];
            const bool punct = (e >= '!' && e <= '/') || (e >= ':' && e <= '@') || (e >= '[' && e <= '`') ||
                               (e >= '{' && e <= '~');
            if (!punct) {
                if (e == 'Q' || e == 'x' || e == 'p' || e == 'P') return std::nullopt;
                end_run();  // \d, \s, \b, \A, ...: not a plain character
                i += 2;
                continue;
            }
            last_char = run.size();
            run += e;
            after_char = true;
            i += 2;
            continue;
        }
        // A plain character; a multi-byte one is kept whole.
        const std::size_t length = base::fs::utf8_char_length(re, i);
        last_char = run.size();
        run.append(re.substr(i, length));
        after_char = true;
        i += length;
    }
    end_run();
    if (best.empty()) return std::nullopt;
    return best;
}

// How common a byte is in source code and prose, roughly: higher is more common. Used to pick the byte
// of a required text that a memchr scan stops at least often.
int byte_commonness(unsigned char c) {
    if (c == ' ' || c == '\n') return 255;
    if (c >= 'a' && c <= 'z') return std::string_view("etaoinsrhldcum").find(static_cast<char>(c)) != std::string_view::npos ? 200 : 120;
    if (c == '\t' || c == '_' || c == '(' || c == ')' || c == ';' || c == ',' || c == '.' || c == '=' || c == '*' ||
        c == '/' || c == '"' || c == '-' || c == ':' || c == '{' || c == '}') {
        return 150;
    }
    if (c >= '0' && c <= '9') return 80;
    if (c >= 'A' && c <= 'Z') return 60;
    if (c < 0x80) return 40;
    return 10;
}

// The compiled expression, used three ways: `line` gives every line its exact verdict; `text`, when
// present, finds candidate lines in a whole file in one pass; `literal`, when present, is a piece of
// text every matching line contains, so a file without it is passed over without running the regex.
struct Matchers {
    std::unique_ptr<re2::RE2> line;
    std::unique_ptr<re2::RE2> text;
    std::string literal;
    std::size_t rare_at = 0;  // the literal's least common byte, where memchr looks first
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
    if (!ignore_case) {
        // One byte would nominate too many lines to beat the regex scan.
        if (auto literal = required_literal(pattern); literal && literal->size() >= 2) {
            m.literal = std::move(*literal);
            for (std::size_t i = 1; i < m.literal.size(); ++i) {
                const auto c = static_cast<unsigned char>(m.literal[i]);
                if (byte_commonness(c) < byte_commonness(static_cast<unsigned char>(m.literal[m.rare_at]))) m.rare_at = i;
            }
        }
    }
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
        if (!m_.literal.empty()) {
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

    // The next occurrence of the required text at or after `from`: memchr for its rarest byte, then a
    // compare. When that byte turns out to be common in this file, memmem takes over.
    const char* find_literal(std::size_t from) {
        const std::string& literal = m_.literal;
        const char* base = data_.data();
        const char* end = base + data_.size();
        const char* scan = base + from + m_.rare_at;
        while (!use_memmem_ && scan < end) {
            const void* found = std::memchr(scan, m_.literal[m_.rare_at], static_cast<std::size_t>(end - scan));
            if (found == nullptr) return nullptr;
            const char* start = static_cast<const char*>(found) - m_.rare_at;
            if (static_cast<std::size_t>(end - start) >= literal.size() &&
                std::memcmp(start, literal.data(), literal.size()) == 0) {
                return start;
            }
            scan = static_cast<const char*>(found) + 1;
            if (++false_hits_ > 16 && false_hits_ * 256 > static_cast<std::size_t>(scan - base)) {
                use_memmem_ = true;
                from = static_cast<std::size_t>(start + 1 - base);
            }
        }
        if (!use_memmem_ || from >= data_.size()) return nullptr;
        return static_cast<const char*>(memmem(base + from, data_.size() - from, literal.data(), literal.size()));
    }

    bool next_by_literal(Hit& hit) {
        while (pos_ < data_.size()) {
            const char* found = find_literal(pos_);
            if (found == nullptr) break;
            if (take_line_at(static_cast<std::size_t>(found - data_.data()), hit)) return true;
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
    bool use_memmem_ = false;
    std::size_t false_hits_ = 0;
    std::size_t pos_ = 0;     // where the next line to consider starts
    std::uint64_t line_ = 0;  // its index
};

// A growing read buffer reused from file to file, never zero-filled.
class FileBuffer {
public:
    // The file's bytes, or nothing when it cannot be read.
    std::optional<std::string_view> load(const std::string& path) {
        std::size_t size = 0;
        Result<FileHandle> fd = open_regular_file(path.c_str(), &size);
        if (!fd) return std::nullopt;
        // One byte more than announced, so that the end of the file is seen without another round.
        std::size_t used = 0;
        reserve(size + 1);
        for (;;) {
            if (used == capacity_) reserve(capacity_ * 2, used);
            Result<std::size_t> got = read_some(fd->get(), data_.get() + used, capacity_ - used);
            if (!got) return std::nullopt;
            if (*got == 0) break;
            used += *got;
        }
        return std::string_view(data_.get(), used);
    }

private:
    void reserve(std::size_t wanted, std::size_t keep = 0) {
        if (wanted <= capacity_) return;
        std::size_t capacity = std::max<std::size_t>(wanted, 64 * 1024);
        std::unique_ptr<char[]> bigger(new char[capacity]);
        if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
        data_ = std::move(bigger);
        capacity_ = capacity;
    }

    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
};

struct GrepRequest {
    std::string pattern;  // as given
    bool ignore_case = false;
    std::string root;
    std::optional<std::string> glob;
    std::uint64_t context = 0;
    std::string workspace;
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

class Report {
public:
    explicit Report(std::uint64_t context) : context_(context) {}

    bool full() const { return out_.size() > kGrepOutputCap; }

    void start_file() { ++files_; }

    // The window of lines around `hit`, each with its marker, then "--" when there is context.
    void write_match(std::string_view data, const Hit& hit, std::string_view shown) {
        ++matches_;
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
            write_line(' ', shown, number++, data.substr(it->first, it->second - it->first));
        }
        write_line('>', shown, number++, data.substr(hit.begin, hit.end - hit.begin));
        std::size_t next = line_from(data, hit.begin).next;
        for (std::uint64_t k = 0; k < context_ && next < data.size(); ++k) {
            const LineSpan span = line_from(data, next);
            write_line(' ', shown, number++, data.substr(next, span.end - next));
            next = span.next;
        }
        if (context_ > 0) out_ += "--\n";
    }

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
    void write_line(char marker, std::string_view shown, std::uint64_t number, std::string_view text) {
        out_ += marker;
        out_ += shown;
        out_ += ':';
        fmt::format_to(std::back_inserter(out_), "{}", number);
        out_ += ": ";
        out_ += text;
        out_ += '\n';
    }

    std::uint64_t context_;
    std::string out_;
    std::uint64_t matches_ = 0;
    std::uint64_t files_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> before_;
};

ToolOutput run_grep(const GrepRequest& request, const StopFlag& stop) {
    Result<Matchers> matchers = compile_matchers(request.pattern, request.ignore_case);
    if (!matchers) {
        return ToolOutput::error(
            fmt::format("Invalid regex pattern '{}': {}", request.pattern, matchers.error().message()));
    }

    base::fs::WalkOptions options;
    options.include_hidden = true;
    options.follow_links = false;
    if (request.glob) {
        // An invalid glob filters nothing.
        if (Result<base::fs::NameGlob> glob = base::fs::NameGlob::compile(*request.glob)) {
            options.file_filter = [glob = std::move(*glob)](std::string_view name) { return glob.matches(name); };
        }
    }
    const std::string workspace = path_text(request.workspace);

    Report report(request.context);
    FileBuffer buffer;
    base::fs::Walker walker(request.root, std::move(options));
    while (const base::fs::WalkEntry* entry = walker.next()) {
        if (stop_requested(stop)) break;
        if (entry->is_error() || entry->type != base::fs::FileType::file) continue;
        std::optional<std::string_view> data;
        try {
            data = buffer.load(entry->path);
        } catch (const std::bad_alloc&) {
            buffer = FileBuffer();  // too large to hold: skipped like any unreadable file
        }
        if (!data) continue;

        HitScanner scanner(*matchers, *data);
        Hit hit;
        if (!scanner.next(hit)) continue;
        // Only a file that is text as a whole is reported; checked once a match makes it matter.
        if (find_utf8_error(*data)) continue;
        report.start_file();
        const std::string shown = display_path(path_text(entry->path), workspace);
        do {
            if (report.full()) return ToolOutput::success(std::move(report).finish_truncated());
            report.write_match(*data, hit, shown);
        } while (scanner.next(hit));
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
        std::optional<std::string> path = string_arg(args, "path");
        request.root = (path ? context.workspace / fs::path(*path) : context.workspace).native();
        request.glob = string_arg(args, "glob");
        request.context = count_arg(args, "context").value_or(0);
        request.workspace = context.workspace.native();

        // The walk and the reads block: they run on the blocking pool and stop when the call is abandoned.
        StopFlag stop = make_stop_flag();
        RaiseOnExit raise_on_exit(stop);
        auto job = rt::spawn_blocking([request = std::move(request), stop]() -> ToolOutput {
            try {
                return run_grep(request, stop);
            } catch (const std::exception& e) {
                return ToolOutput::error(fmt::format("Search failed: {}", e.what()));
            }
        });
        co_return co_await std::move(job);
    }
};

}  // namespace

std::shared_ptr<Tool> make_grep_tool() { return std::make_shared<GrepTool>(); }

}  // namespace zelvor::core::tools::builtin
