#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/fs/read_shares.h"
#include "base/log/log.h"
#include "base/util/large_buffer.h"
#include "base/util/utf8.h"
#include "core/error/code_error.h"
#include "core/store/session_store.h"
#include "core/store/written_session.h"

namespace zelvor::core::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "zelvor_code_core::store::file_store";

base::Error io_error(const std::error_code& code, std::string message) {
    return base::Error::from_error_code(code).context(std::move(message));
}

base::Error errno_error(int err, std::string message) { return base::Error::from_errno(err).context(std::move(message)); }

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// Control characters (C0, DEL, C1) and the line and paragraph separators: each would break a file
// name or a log line in its own way.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

// Control characters shown as escapes, so an error naming a refused id stays one readable line.
std::string printable_id(std::string_view id) {
    std::string out;
    for (std::size_t i = 0; i < id.size();) {
        const base::util::Utf8Unit unit = base::util::decode_utf8_unit(id, i);
        if (unit.valid && is_control(unit.code_point)) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(unit.code_point));
        } else {
            out.append(id.substr(i, unit.length));
        }
        i += unit.length;
    }
    return out;
}

bool holds_control(std::string_view id) {
    for (std::size_t i = 0; i < id.size();) {
        const base::util::Utf8Unit unit = base::util::decode_utf8_unit(id, i);
        if (unit.valid && is_control(unit.code_point)) return true;
        i += unit.length;
    }
    return false;
}

// A store operation on an id whose file-safe form would name the shared directories themselves, or
// that holds a control character (a NUL cuts the path short at the file calls).
base::Result<std::string> checked_safe_id(std::string_view id) {
    std::string safe = safe_session_id(id);
    if (safe.empty() || safe == "." || holds_control(id)) {
        return CodeError::session(fmt::format("Invalid session id: {}", printable_id(id))).into_error();
    }
    return safe;
}

std::uint64_t nanos_since_epoch() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

struct WriteMessages {
    std::string create_temp;
    std::string write;
    std::string sync;
    std::string rename;
};

// The name of a file written beside `target` before it takes its place: "{target}.{nanos}.{pid}.tmp".
fs::path staged_name(const fs::path& target) {
    fs::path temp = target;
    temp += fmt::format(".{}.{}.tmp", nanos_since_epoch(), static_cast<long>(::getpid()));
    return temp;
}

// Writes `pieces`, one after the other, to the new file `path` (created or truncated). The file stays
// behind on failure.
base::Result<void> write_new_file(const fs::path& path, std::initializer_list<std::string_view> pieces,
                                  const WriteMessages& m) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno_error(errno, fmt::format(fmt::runtime(m.create_temp), path.string()));
    for (std::string_view bytes : pieces) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int err = n < 0 ? errno : EIO;
                ::close(fd);
                return errno_error(err, m.write);
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // No sync here: the rename alone makes the new file whole or absent for every reader and across a
    // crash of this process; syncing every save would cost a disk flush per file on each send, and the
    // system writes the data back by itself.
    if (::close(fd) != 0) return errno_error(errno, m.sync);
    return {};
}

// Pretty JSON text written to a file as it is made, a piece at a time: a large record never stands
// whole in memory, and no large buffer is made afresh for every save.
class FileTextWriter final : public base::json::Writer {
public:
    explicit FileTextWriter(int fd) : fd_(fd), text_(buffer_, base::json::TextWriter::Style::pretty) {
        buffer_.reserve(kPiece + kPiece / 4);
    }

    void null() override { text_.null(), spill(); }
    void boolean(bool value) override { text_.boolean(value), spill(); }
    void signed_integer(std::int64_t value) override { text_.signed_integer(value), spill(); }
    void unsigned_integer(std::uint64_t value) override { text_.unsigned_integer(value), spill(); }
    void number(double value) override { text_.number(value), spill(); }
    void number(float value) override { text_.number(value), spill(); }
    void string(std::string_view value) override { text_.string(value), spill(); }
    void begin_object() override { text_.begin_object(), spill(); }
    void key(std::string_view key) override { text_.key(key), spill(); }
    void end_object() override { text_.end_object(), spill(); }
    void begin_array() override { text_.begin_array(), spill(); }
    void end_array() override { text_.end_array(), spill(); }
    void value(const nlohmann::json& value) override { text_.value(value), spill(); }
    std::optional<TextAt> text_at() const override { return text_.text_at(); }
    // Items written apart go out as they are, after what is waiting.
    void take_items(std::string_view items) override {
        flush();
        write_out(items);
        text_.took_items(!items.empty());
    }

    // What is left goes out; 0, or the errno of the first failed write.
    int finish() {
        flush();
        return error_;
    }

private:
    static constexpr std::size_t kPiece = 1 << 20;

    void spill() {
        if (buffer_.size() >= kPiece) flush();
    }
    void flush() {
        write_out(buffer_);
        buffer_.clear();
    }
    void write_out(std::string_view bytes) {
        std::size_t done = 0;
        while (error_ == 0 && done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    int fd_;
    std::string buffer_;
    base::json::TextWriter text_;
    int error_ = 0;
};

// Writes `record` as pretty JSON to the new file `path` (created or truncated), with `messages` as its
// history when given.
base::Result<void> write_new_record(const fs::path& path, const SessionData& record,
                                    const std::vector<llm::Message>* messages, const WriteMessages& m) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno_error(errno, fmt::format(fmt::runtime(m.create_temp), path.string()));
    int err = 0;
    {
        FileTextWriter writer(fd);
        if (messages != nullptr) {
            base::json::write_replacing(writer, record, &SessionData::messages, *messages);
        } else {
            base::json::write_value(writer, record);
        }
        err = writer.finish();
    }
    if (err != 0) {
        ::close(fd);
        return errno_error(err, m.write);
    }
    if (::close(fd) != 0) return errno_error(errno, m.sync);
    return {};
}

// Writes `pieces` to a temporary file beside `target` and renames it over `target`. The temporary file
// stays behind when a step after its creation fails.
base::Result<void> write_atomically(const fs::path& target, std::initializer_list<std::string_view> pieces,
                                    const WriteMessages& m) {
    const fs::path temp = staged_name(target);
    ZV_TRY(write_new_file(temp, pieces, m));
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) return io_error(ec, m.rename);
    return {};
}

// Puts `bytes` at `offset` of the existing file `path`, which then ends after them. Doing it again
// gives the same file.
base::Result<void> write_at(const fs::path& path, std::uint64_t offset, std::string_view bytes,
                            const std::string& message) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno_error(errno, message);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            return errno_error(err, message);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(offset + bytes.size())) != 0) {
        int err = errno;
        ::close(fd);
        return errno_error(err, message);
    }
    if (::close(fd) != 0) return errno_error(errno, message);
    return {};
}

// The whole file's bytes, into a std::string or a util::LargeBuffer; a directory or an I/O error fails
// with `message` over the cause.
template <class Bytes>
base::Result<Bytes> read_bytes(const fs::path& p, const std::string& message) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error(errno, message);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return errno_error(EISDIR, message);
    }
    // Read straight into the buffer, one byte more than the size seen so the end shows in one pass; a
    // file that grew meanwhile is read on to its end.
    Bytes text;
    std::size_t used = 0;
    text.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
    // A large file (a long session's record) is read in shares on a few threads first.
    if constexpr (std::is_same_v<Bytes, base::util::LargeBuffer>) {
        if (st.st_size > 0 && S_ISREG(st.st_mode)) {
            used = base::fs::read_in_shares(fd, text.data(), static_cast<std::size_t>(st.st_size));
            if (used > 0 && ::lseek(fd, static_cast<off_t>(used), SEEK_SET) < 0) {
                int err = errno;
                ::close(fd);
                return errno_error(err, message);
            }
        }
    }
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
        ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return errno_error(err, message);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    ::close(fd);
    return text;
}

// The error of a text that is not UTF-8, under `message`; none for UTF-8.
std::optional<base::Error> utf8_error(std::string_view text, const std::string& message) {
    auto bad = base::util::validate_utf8(text);
    if (!bad) return std::nullopt;
    return base::Error(fmt::format("stream did not contain valid UTF-8 (invalid byte at offset {})", bad->valid_up_to))
        .context(message);
}

// The whole file as UTF-8 text; a directory, an I/O error or bytes that are not UTF-8 fail with
// `message` over the cause.
base::Result<std::string> read_file(const fs::path& p, const std::string& message) {
    auto text = read_bytes<std::string>(p, message);
    if (!text) return text;
    if (auto bad = utf8_error(*text, message)) return std::move(*bad);
    return text;
}

// A JSON file's text read as a T: a text that is not UTF-8 fails under `read_message`, a damaged one
// under `parse_message`. The strict reader takes only UTF-8, so the text is checked for it only when
// the reading failed. `before_cut`, when given, is tried on a damaged text: an earlier text to read
// instead, or none. `quick`, when given, reads the text first where it can, giving what the full
// reader would; where it cannot, the full reader runs.
template <class T>
base::Result<T> read_json_text(std::string_view text, const std::string& read_message, const std::string& parse_message,
                               const std::function<std::optional<std::string>(std::string_view)>& before_cut = {},
                               std::optional<T> (*quick)(std::string_view) = nullptr) {
    if (quick) {
        if (auto value = quick(text)) return std::move(*value);
    }
    auto value = base::json::read<T>(text);
    if (value) return value;
    if (auto bad = utf8_error(text, read_message)) return std::move(*bad);
    if (before_cut) {
        if (auto before = before_cut(text)) {
            if (auto earlier = base::json::read<T>(*before)) return earlier;
        }
    }
    return std::move(value).error().context(parse_message);
}

// The same for the file at `p`, which fails under `read_message` when it cannot be read. The text goes
// into a buffer of its own, not the heap: a session file of some megabytes is read into fresh memory
// on every resume.
template <class T>
base::Result<T> read_json_file(
    const fs::path& p, const std::string& read_message, const std::string& parse_message,
    const std::function<std::optional<std::string>(std::string_view)>& before_cut = {},
    std::optional<T> (*quick)(std::string_view) = nullptr) {
    auto bytes = read_bytes<base::util::LargeBuffer>(p, read_message);
    if (!bytes) return std::move(bytes).error();
    return read_json_text<T>(bytes->view(), read_message, parse_message, before_cut, quick);
}

// The id a session file was saved under, read from the head of the file where this store writes it;
// none when the file is absent or unreadable (then nobody can be overwritten by mistake either way).
std::optional<std::string> saved_session_id(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string head(4096, '\0');
    ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    head.resize(static_cast<std::size_t>(n));
    // Written as `{\n  "id": "<id>",`: read that string token; anything else takes the whole file.
    std::size_t pos = head.find_first_not_of(" \t\r\n");
    if (pos != std::string::npos && head[pos] == '{') pos = head.find_first_not_of(" \t\r\n", pos + 1);
    if (pos != std::string::npos && head.compare(pos, 4, "\"id\"") == 0) {
        pos = head.find_first_not_of(" \t\r\n", pos + 4);
        if (pos != std::string::npos && head[pos] == ':') pos = head.find_first_not_of(" \t\r\n", pos + 1);
        if (pos != std::string::npos && head[pos] == '"') {
            std::size_t end = pos + 1;
            while (end < head.size() && head[end] != '"') end += head[end] == '\\' ? 2 : 1;
            if (end < head.size()) {
                auto id = base::json::read<std::string>(std::string_view(head).substr(pos, end - pos + 1));
                if (id) return std::move(*id);
            }
        }
    }
    auto text = read_file(path, "");
    if (!text) return std::nullopt;
    auto value = base::json::parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find("id");
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> before_unfinished_append(const fs::path& runs_file, std::string_view text);

struct ArrayKind {
    std::string_view create, serialize, write, read, parse;
};
constexpr ArrayKind kTraces{"Failed to create trace directory: {}", "Failed to serialize trace events for session {}",
                            "Failed to write trace events to {}", "Failed to read trace events from {}",
                            "Failed to parse trace events from {}"};
constexpr ArrayKind kRuns{"Failed to create run directory: {}", "Failed to serialize run records for session {}",
                          "Failed to write run records to {}", "Failed to read run records from {}",
                          "Failed to parse run records from {}"};
constexpr ArrayKind kReports{"Failed to create verification report directory: {}",
                             "Failed to serialize verification reports for session {}",
                             "Failed to write verification reports to {}", "Failed to read verification reports from {}",
                             "Failed to parse verification reports from {}"};

template <class T>
base::Result<void> save_array(const fs::path& path, const std::string& id, const std::vector<T>& items,
                              const ArrayKind& k) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return io_error(ec, fmt::format(fmt::runtime(k.create), path.parent_path().string()));
    std::string text = base::json::write_pretty(items);
    std::string write_message = fmt::format(fmt::runtime(k.write), path.string());
    return write_atomically(path, {text}, WriteMessages{write_message, write_message, write_message, write_message});
}

template <class T>
base::Result<std::optional<std::vector<T>>> load_array(const fs::path& path, const ArrayKind& k) {
    if (!path_exists(path)) return std::optional<std::vector<T>>();
    const std::string read_message = fmt::format(fmt::runtime(k.read), path.string());
    std::function<std::optional<std::string>(std::string_view)> before_cut;
    if (&k == &kRuns) before_cut = [&path](std::string_view text) { return before_unfinished_append(path, text); };
    std::optional<std::vector<T>> (*quick)(std::string_view) = nullptr;
    if constexpr (std::is_same_v<T, trace::TraceEvent>) quick = trace::read_written_events;
    auto items = read_json_file<std::vector<T>>(path, read_message, fmt::format(fmt::runtime(k.parse), path.string()),
                                                before_cut, quick);
    if (!items) return std::move(items).error();
    return std::optional<std::vector<T>>(std::move(*items));
}

// Compact JSON text (without blanks, as this program writes it), given in consecutive pieces, put in
// the pretty layout as if written at nesting `depth`: what the pretty writer gives for the same value.
class Reindenter {
public:
    Reindenter(std::string& out, std::size_t depth) : out_(out), depth_(depth) {}

    void feed(std::string_view compact) {
        for (char c : compact) put(c);
    }
    // An opening bracket at the very end is laid out as one followed by an item.
    void finish() {
        if (opened_) open_line();
    }

private:
    void put(char c) {
        if (opened_) {
            if (c == '}' || c == ']') {
                out_.push_back(c);  // an empty container stays on its line
                opened_ = false;
                return;
            }
            open_line();
        }
        if (in_string_) {
            out_.push_back(c);
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            return;
        }
        switch (c) {
            case '"':
                in_string_ = true;
                out_.push_back(c);
                break;
            case '{':
            case '[':
                out_.push_back(c);
                opened_ = true;
                break;
            case '}':
            case ']':
                --depth_;
                new_line();
                out_.push_back(c);
                break;
            case ',':
                out_.push_back(',');
                new_line();
                break;
            case ':':
                out_ += ": ";
                break;
            default:
                out_.push_back(c);
        }
    }
    void open_line() {
        opened_ = false;
        ++depth_;
        new_line();
    }
    void new_line() {
        out_.push_back('\n');
        out_.append(2 * depth_, ' ');
    }

    std::string& out_;
    std::size_t depth_;
    bool in_string_ = false;
    bool escaped_ = false;
    bool opened_ = false;  // an opening bracket was the last character
};

void append_reindented(std::string& out, std::string_view compact, std::size_t depth) {
    Reindenter r(out, depth);
    r.feed(compact);
    r.finish();
}

// One run as an element of the pretty run-record array (nesting 1).
void append_run_element(std::string& out, const runs::SavedRun& run) {
    out += "  {\n    \"snapshot\": ";
    append_reindented(out, base::json::write(*run.snapshot), 2);
    out += ",\n    \"events\": [";
    if (!run.events || run.events->empty()) {
        out += "]";
    } else {
        out += "\n      ";
        Reindenter events(out, 3);
        run.events->for_each_piece([&](std::string_view piece) { events.feed(piece); });
        events.finish();
        out += "\n    ]";
    }
    out += "\n  }";
}

using FileStamp = FileSessionStore::FileIdentity;

// What tells one state of a run from another: every change of a run moves its event count, its status
// or its update time.
std::uint64_t run_fingerprint(const runs::RunSnapshot& run) {
    std::uint64_t h = std::hash<std::string>{}(run.id);
    for (std::uint64_t part : {static_cast<std::uint64_t>(run.status), run.updated_at_ms, run.event_count}) {
        h ^= part + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    }
    return h;
}

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Appending runs rewrites the file's last bytes in place. First the old size goes into this marker, so
// a run file left cut short by a crash mid-append reads as it was before the append.
fs::path append_marker(const fs::path& runs_file) {
    fs::path marker = runs_file;
    marker += ".undo";
    return marker;
}

// The run file as it stood before an append that did not finish, when the marker tells; none otherwise.
std::optional<std::string> before_unfinished_append(const fs::path& runs_file, std::string_view text) {
    std::string size_text;
    {
        std::ifstream in(append_marker(runs_file), std::ios::binary);
        if (!in) return std::nullopt;
        std::getline(in, size_text);
    }
    std::uint64_t old_size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), old_size);
    if (ec != std::errc() || old_size < 2 || old_size > text.size()) return std::nullopt;
    std::string before(text.substr(0, old_size - 2));
    before += old_size == 2 ? "[]" : "\n]";
    return before;
}

}  // namespace

std::string safe_session_id(std::string_view id) {
    std::string first(id);
    for (char& c : first) {
        if (c == '/' || c == '\\') c = '_';
    }
    std::string out;
    out.reserve(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (first[i] == '.' && i + 1 < first.size() && first[i + 1] == '.') {
            out.push_back('_');
            ++i;
        } else {
            out.push_back(first[i]);
        }
    }
    return out;
}

base::Result<std::shared_ptr<FileSessionStore>> FileSessionStore::open(fs::path dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return io_error(ec, fmt::format("Failed to create session directory: {}", dir.string()));
    return std::make_shared<FileSessionStore>(std::move(dir));
}

fs::path FileSessionStore::session_path(std::string_view id) const { return dir_ / (safe_session_id(id) + ".json"); }
fs::path FileSessionStore::trace_path(std::string_view id) const {
    return dir_ / "traces" / (safe_session_id(id) + ".json");
}
fs::path FileSessionStore::runs_path(std::string_view id) const { return dir_ / "runs" / (safe_session_id(id) + ".json"); }
fs::path FileSessionStore::verification_path(std::string_view id) const {
    return dir_ / "verification" / (safe_session_id(id) + ".json");
}

base::Result<void> SessionStore::save_if_changed(const std::string&, SavedKind, std::uint64_t,
                                                 const std::function<base::Result<void>()>& write) {
    return write();
}

fs::path FileSessionStore::saved_path(const std::string& id, SavedKind kind) const {
    switch (kind) {
        case SavedKind::artifacts:
            return dir_ / "artifacts" / safe_session_id(id) / "artifacts.json";
        case SavedKind::trace_events:
            return trace_path(id);
        case SavedKind::verification_reports:
            return verification_path(id);
    }
    return {};
}

// The session's lock is held from the check to the note, so no other save of this store comes between
// the write and what is noted about it.
base::Result<void> FileSessionStore::save_if_changed(const std::string& id, SavedKind kind, std::uint64_t revision,
                                                     const std::function<base::Result<void>()>& write) {
    auto safe = checked_safe_id(id);
    if (!safe) return std::move(safe).error();
    auto lock = session_lock(*safe);
    std::lock_guard guard(*lock);
    const fs::path path = saved_path(id, kind);
    const auto key = std::make_pair(*safe, kind);
    if (holds_written(key, path, revision)) return {};
    base::Result<void> written = write();
    note_written(key, revision, written ? stamp_of(path) : std::nullopt);
    return written;
}

base::Result<void> SessionStore::save_session(const SessionSave& save) {
    const std::string& id = save.record.id;
    if (save.messages) {
        SessionData whole = save.record;
        whole.messages = *save.messages;
        ZV_TRY(this->save(whole));
    } else {
        ZV_TRY(this->save(save.record));
    }
    if (save.artifacts) {
        ZV_TRY(save_if_changed(id, SavedKind::artifacts, save.artifacts->revision(),
                               [&] { return save_artifacts(id, *save.artifacts); }));
    }
    ZV_TRY(save_if_changed(id, SavedKind::trace_events, save.traces.revision(),
                           [&] { return save_trace_events(id, save.traces.to_vector()); }));
    ZV_TRY(save_runs(id, save.runs));
    return save_if_changed(id, SavedKind::verification_reports, save.reports_revision,
                           [&] { return save_verification_reports(id, save.reports); });
}

base::Result<void> SessionStore::save_runs(const std::string& id, const runs::SavedRuns& runs) {
    std::vector<runs::RunRecord> records;
    records.reserve(runs.size());
    for (const auto& run : runs) records.push_back(run->record());
    return save_run_records(id, records);
}

base::Result<std::optional<std::vector<runs::RunSnapshot>>> SessionStore::load_run_snapshots(const std::string& id) {
    auto records = ZV_TRY(load_run_records(id));
    if (!records) return std::optional<std::vector<runs::RunSnapshot>>();
    std::vector<runs::RunSnapshot> snapshots;
    snapshots.reserve(records->size());
    for (runs::RunRecord& record : *records) snapshots.push_back(std::move(record.snapshot));
    return std::optional<std::vector<runs::RunSnapshot>>(std::move(snapshots));
}

base::Result<std::optional<trace::TraceEventBlocks>> SessionStore::load_trace_event_blocks(const std::string& id) {
    auto events = ZV_TRY(load_trace_events(id));
    if (!events) return std::optional<trace::TraceEventBlocks>();
    return std::optional<trace::TraceEventBlocks>(trace::TraceEventBlocks(std::move(*events)));
}

base::Result<std::optional<std::vector<runs::RunEventRecord>>> SessionStore::load_run_events(const std::string& id,
                                                                                             const std::string& run_id) {
    auto records = ZV_TRY(load_run_records(id));
    if (records) {
        for (auto it = records->rbegin(); it != records->rend(); ++it) {
            if (it->snapshot.id == run_id) return std::optional<std::vector<runs::RunEventRecord>>(std::move(it->events));
        }
    }
    return std::optional<std::vector<runs::RunEventRecord>>();
}

base::Result<void> FileSessionStore::check_owner(const std::string& id, std::string_view action) {
    fs::path path = session_path(id);
    const std::string safe = safe_session_id(id);
    ZV_TRY(finish_commit(safe));
    std::optional<FileStamp> stamp = stamp_of(path);
    std::optional<std::string> owner;
    {
        std::lock_guard files(runs_files_mutex_);
        auto it = owners_.find(safe);
        if (it != owners_.end() && stamp && it->second.second == *stamp) owner = it->second.first;
    }
    if (!owner && stamp) {
        owner = saved_session_id(path);
        std::lock_guard files(runs_files_mutex_);
        if (owner) owners_[safe] = {*owner, *stamp};
    }
    if (!owner || *owner == id) return {};
    return CodeError::session(fmt::format("Cannot {} session {}: its file {} holds session {}", action, id,
                                          path.string(), printable_id(*owner)))
        .into_error();
}

std::shared_ptr<std::recursive_mutex> FileSessionStore::session_lock(const std::string& safe_id) {
    std::lock_guard guard(locks_mutex_);
    auto& slot = locks_[safe_id];
    std::shared_ptr<std::recursive_mutex> lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::recursive_mutex>();
        slot = lock;
    }
    return lock;
}

base::Result<void> FileSessionStore::save(const SessionData& session) {
    auto safe = checked_safe_id(session.id);
    if (!safe) return std::move(safe).error();
    fs::path path = session_path(session.id);
    std::string text = base::json::write_pretty(session);
    auto lock = session_lock(*safe);
    std::lock_guard guard(*lock);
    if (auto owned = check_owner(session.id, "save"); !owned) return owned;
    auto result = write_atomically(
        path, {text},
        WriteMessages{"Failed to create temp file: {}", fmt::format("Failed to write session data: {}", session.id),
                      fmt::format("Failed to sync session file: {}", session.id),
                      fmt::format("Failed to rename session file: {}", session.id)});
    if (result) {
        base::log::debug(kLogTarget, "Saved session {} to {}", session.id, path.string());
        if (auto stamp = stamp_of(path)) {
            std::lock_guard files(runs_files_mutex_);
            owners_[*safe] = {session.id, *stamp};
        }
    }
    return result;
}

base::Result<std::optional<SessionData>> FileSessionStore::load(const std::string& id) {
    auto safe = checked_safe_id(id);
    if (!safe) return std::move(safe).error();
    ZV_TRY(finish_commit_before_read(*safe));
    fs::path path = session_path(id);
    if (!path_exists(path)) return std::optional<SessionData>();
    const std::string read_message = fmt::format("Failed to read session file: {}", path.string());
    auto data = read_json_file<SessionData>(path, read_message,
                                            fmt::format("Failed to parse session file: {}", path.string()), {},
                                            read_written_session);
    if (!data) return std::move(data).error();
    base::log::debug(kLogTarget, "Loaded session {} from {}", id, path.string());
    return std::optional<SessionData>(std::move(*data));
}

base::Result<void> FileSessionStore::remove(const std::string& id) {
    auto safe = checked_safe_id(id);
    if (!safe) return std::move(safe).error();
    auto lock = session_lock(*safe);
    std::lock_guard guard(*lock);
    if (auto owned = check_owner(id, "delete"); !owned) return owned;
    std::error_code ec;
    fs::path path = session_path(id);
    if (path_exists(path)) {
        fs::remove(path, ec);
        if (ec) return io_error(ec, fmt::format("Failed to delete session file: {}", path.string()));
        base::log::debug(kLogTarget, "Deleted session {} from {}", id, path.string());
    }
    fs::path artifacts = dir_ / "artifacts" / *safe;
    if (path_exists(artifacts)) {
        fs::remove_all(artifacts, ec);
        if (ec) {
            return io_error(ec, fmt::format("Failed to delete artifact directory for session {}: {}", id,
                                            artifacts.string()));
        }
    }
    struct Item {
        fs::path path;
        const char* message;
    };
    for (const Item& item : {Item{trace_path(id), "Failed to delete trace file for session {}: {}"},
                             Item{verification_path(id), "Failed to delete verification report file for session {}: {}"},
                             Item{runs_path(id), "Failed to delete run record file for session {}: {}"}}) {
        if (!path_exists(item.path)) continue;
        fs::remove(item.path, ec);
        if (ec) return io_error(ec, fmt::format(fmt::runtime(item.message), id, item.path.string()));
    }
    ::unlink(append_marker(runs_path(id)).c_str());
    std::lock_guard files(runs_files_mutex_);
    runs_files_.erase(*safe);
    owners_.erase(*safe);
    for (SavedKind kind : {SavedKind::artifacts, SavedKind::trace_events, SavedKind::verification_reports}) {
        written_.erase(std::make_pair(*safe, kind));
    }
    return {};
}

base::Result<std::vector<std::string>> FileSessionStore::list() {
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec) return io_error(ec, fmt::format("Failed to read session directory: {}", dir_.string()));
    std::vector<std::string> ids;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return base::Error::from_error_code(ec);
        std::string name = it->path().filename().string();
        std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        if (name.compare(dot + 1, std::string::npos, "json") != 0) continue;
        ids.push_back(name.substr(0, dot));
    }
    if (ec) return base::Error::from_error_code(ec);
    return ids;
}

base::Result<bool> FileSessionStore::exists(const std::string& id) {
    auto safe = checked_safe_id(id);
    if (!safe) return std::move(safe).error();
    (void)finish_commit_before_read(*safe);  // a committed save counts; a failure to finish it shows at load
    return path_exists(session_path(id));
}

base::Result<void> FileSessionStore::save_artifacts(const std::string& id, const tools::ArtifactStore& artifacts) {
    auto safe = checked_safe_id(id);
    if (!safe) return std::move(safe).error();
    fs::path dir = dir_ / "artifacts" / *safe;
    auto lock = session_lock(*safe);
    std::lock_guard guard(*lock);
    if (auto owned = check_owner(id, "save"); !owned) return owned;
    auto result = artifacts.save_to_dir(dir);
    if (!result) {
        return std::move(result).error().context(
            fmt::format("Failed to save artifacts for session {} to {}", id, dir.string()));
    }
    return {};
}

base::Result<std::optional<tools::ArtifactStore>> FileSessionStore::load_artifacts(const std::string& id) {
    auto safe = checked_safe_id(id);
    if (!safe) return std::move(safe).error();
    ZV_TRY(finish_commit_before_read(*safe));
    fs::path dir = dir_ / "artifacts" / *safe;
    if (!path_exists(dir)) return std::optional<tools::ArtifactStore>();
    auto store = tools::ArtifactStore::load_from_dir(dir);
    if (!store) {
        return std::move(store).error().context(
            fmt::format("Failed to load artifacts for session {} from {}", id, dir.string()));
    }
    return std::optional<tools::ArtifactStore>(std::move(*store));
}

#define ZELVOR_ARRAY_OPS(SAVE, LOAD, TYPE, PATH, KIND)                                                            \
    base::Result<void> FileSessionStore::SAVE(const std::string& id, const std::vector<TYPE>& items) {            \
        auto safe = checked_safe_id(id);                                                                           \
        if (!safe) return std::move(safe).error();                                                                 \
        auto lock = session_lock(*safe);                                                                           \
        std::lock_guard guard(*lock);                                                                              \
        if (auto owned = check_owner(id, "save"); !owned) return owned;                                            \
        return save_array(PATH(id), id, items, KIND);                                                              \
    }                                                                                                              \
    base::Result<std::optional<std::vector<TYPE>>> FileSessionStore::LOAD(const std::string& id) {               \
        auto safe = checked_safe_id(id);                                                                           \
        if (!safe) return std::move(safe).error();                                                                 \
        ZV_TRY(finish_commit_before_read(*safe));                                                                  \
        const fs::path path = PATH(id);                                                                            \
        const std::optional<FileStamp> before = stamp_of(path);                                                    \
        auto loaded = load_array<TYPE>(path, KIND);                                                                \
        if (loaded && *loaded && before) note_loaded(*safe, path, *before, **loaded);                              \
        return loaded;                                                                                             \
    }

void FileSessionStore::note_loaded(const std::string& safe, const fs::path& path, const FileIdentity& before,
                                   const std::vector<trace::TraceEvent>& events) {
    note_trace_file(safe, path, before, events.size());
}

void FileSessionStore::note_trace_file(const std::string& safe, const fs::path& path, const FileIdentity& before,
                                       std::size_t count) {
    std::lock_guard files(runs_files_mutex_);
    if (stamp_of(path) == before) {
        loaded_traces_[safe] = {before, count};
    } else {
        loaded_traces_.erase(safe);
    }
}

// The trace file read straight into a sink's blocks where it is in the form this store writes, else
// read as load_trace_events reads it and laid out after.
base::Result<std::optional<trace::TraceEventBlocks>> FileSessionStore::load_trace_event_blocks(const std::string& id) {
    auto safe = checked_safe_id(id);
    if (!safe) return std::move(safe).error();
    ZV_TRY(finish_commit_before_read(*safe));
    const fs::path path = trace_path(id);
    if (!path_exists(path)) return std::optional<trace::TraceEventBlocks>();
    const std::optional<FileStamp> before = stamp_of(path);
    const std::string read_message = fmt::format(fmt::runtime(kTraces.read), path.string());
    auto bytes = read_bytes<base::util::LargeBuffer>(path, read_message);
    if (!bytes) return std::move(bytes).error();
    std::optional<trace::TraceEventBlocks> blocks = trace::read_written_event_blocks(bytes->view());
    if (!blocks) {
        auto events = read_json_text<std::vector<trace::TraceEvent>>(
            bytes->view(), read_message, fmt::format(fmt::runtime(kTraces.parse), path.string()));
        if (!events) return std::move(events).error();
        blocks.emplace(std::move(*events));
    }
    if (before) note_trace_file(*safe, path, *before, blocks->size());
    return blocks;
}

void FileSessionStore::adopt_trace_events(const std::string& id, std::uint64_t generation, std::size_t count) {
    auto safe = checked_safe_id(id);
    if (!safe) return;
    auto lock = session_lock(*safe);
    std::lock_guard guard(*lock);
    std::lock_guard files(runs_files_mutex_);
    auto it = loaded_traces_.find(*safe);
    if (it == loaded_traces_.end()) return;
    auto [file, loaded] = it->second;
    loaded_traces_.erase(it);
    if (loaded == count && stamp_of(trace_path(id)) == file) traces_files_[*safe] = TracesFile{file, generation, count};
}

ZELVOR_ARRAY_OPS(save_trace_events, load_trace_events, trace::TraceEvent, trace_path, kTraces)
ZELVOR_ARRAY_OPS(save_verification_reports, load_verification_reports, verification::VerificationReport,
                 verification_path, kReports)
#undef ZELVOR_ARRAY_OPS

base::Result<std::optional<std::vector<runs::RunRecord>>> FileSessionStore::load_run_records(const std::string& id) {
    auto safe = checked_safe_id(id);
    if (!safe) return std::move(safe).error();
    ZV_TRY(finish_commit_before_read(*safe));
    const fs::path path = runs_path(id);
    const std::optional<FileStamp> before = stamp_of(path);
    auto loaded = load_array<runs::RunRecord>(path, kRuns);
    if (loaded && *loaded && before) {
        std::vector<const runs::RunSnapshot*> snapshots;
        snapshots.reserve((*loaded)->size());
        for (const runs::RunRecord& record : **loaded) snapshots.push_back(&record.snapshot);
        note_runs_file(*safe, path, *before, snapshots);
    }
    return loaded;
}

// A file read whole and unchanged meanwhile holds exactly these runs: the next save of them (after a
// resume) appends to it instead of writing it anew.
void FileSessionStore::note_runs_file(const std::string& safe, const fs::path& path, const FileIdentity& before,
                                      const std::vector<const runs::RunSnapshot*>& runs) {
    if (stamp_of(path) != before || path_exists(append_marker(path))) return;
    std::vector<std::uint64_t> fingerprints;
    fingerprints.reserve(runs.size());
    for (const runs::RunSnapshot* run : runs) fingerprints.push_back(run_fingerprint(*run));
    auto lock = session_lock(safe);
    std::lock_guard guard(*lock);
    std::lock_guard files(runs_files_mutex_);
    if (stamp_of(path) == before) runs_files_[safe] = RunsFile{before, std::move(fingerprints), {}, {}};
}

namespace {

// The first place from `from` on where the four bytes of `marker` stand, or npos: compared sixteen
// places at a time (a run file of some megabytes is searched on every resume).
std::size_t find_marker(std::string_view text, std::string_view marker, std::size_t from) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    const char* data = text.data();
    std::size_t at = from;
    if (marker.size() == 4 && text.size() >= 19) {
        const Bytes none{};
        const Bytes want[4] = {none + static_cast<unsigned char>(marker[0]), none + static_cast<unsigned char>(marker[1]),
                               none + static_cast<unsigned char>(marker[2]), none + static_cast<unsigned char>(marker[3])};
        auto load = [data](std::size_t i) {
            Bytes v;
            std::memcpy(&v, data + i, sizeof v);
            return v;
        };
        for (; at + 19 <= text.size(); at += 16) {
            Bytes found = (load(at) == want[0]) & (load(at + 1) == want[1]) & (load(at + 2) == want[2]) &
                          (load(at + 3) == want[3]);
            std::uint64_t low = 0, high = 0;
            std::memcpy(&low, &found, 8);
            std::memcpy(&high, reinterpret_cast<const char*>(&found) + 8, 8);
            if (low != 0) return at + static_cast<std::size_t>(std::countr_zero(low)) / 8;
            if (high != 0) return at + 8 + static_cast<std::size_t>(std::countr_zero(high)) / 8;
        }
    }
    return text.find(marker, at);
}

// One run of a run file laid out as append_run_element writes it: the texts of its snapshot object and
// of its events array.
struct RunSpan {
    std::string_view snapshot;
    std::string_view events;
};

// What next_run found.
enum class RunStep {
    run,   // a run, with more after it
    last,  // the file's last run
    more,  // the text ends before the run does
    bad,   // the text is laid out otherwise
};

// The run that begins at `pos` of `text` (its first byte, after "[\n" or ",\n"), found by the layout
// alone: lines of a nesting level begin with its indentation and no string holds a line break, so the
// first "\n    }" after a snapshot opens is where it closes, and the first "\n  }" after the events
// open is where the run ends. `text` holds the file's bytes from some place on, up to its end when
// `whole`; a run found in fewer bytes is the one all of them hold, so `more` asks for them (never when
// `whole`). On `run` and `last`, `span` holds the run and `pos` is past it.
RunStep next_run(std::string_view text, std::size_t& pos, bool whole, RunSpan& span) {
    constexpr std::string_view kOpen = "  {\n    \"snapshot\": {";
    constexpr std::string_view kSnapshotClose = "\n    }";
    constexpr std::string_view kEvents = ",\n    \"events\": [";
    constexpr std::string_view kEventsClose = "\n    ]";
    constexpr std::string_view kRunClose = "\n  }";
    const RunStep cut = whole ? RunStep::bad : RunStep::more;
    auto holds = [&](std::size_t at, std::string_view what) { return text.substr(at, what.size()) == what; };
    if (text.size() < pos + kOpen.size()) return cut;
    if (!holds(pos, kOpen)) return RunStep::bad;
    const std::size_t snapshot = pos + kOpen.size() - 1;
    const std::size_t snapshot_close = text.find(kSnapshotClose, snapshot);
    if (snapshot_close == std::string_view::npos) return cut;
    const std::size_t snapshot_end = snapshot_close + kSnapshotClose.size();
    if (text.size() < snapshot_end + kEvents.size()) return cut;
    if (!holds(snapshot_end, kEvents)) return RunStep::bad;
    const std::size_t events = snapshot_end + kEvents.size() - 1;
    const std::size_t run_close = find_marker(text, kRunClose, events);
    if (run_close == std::string_view::npos) return cut;
    const bool empty = run_close == events + 2 && text[events + 1] == ']';
    if (!empty && (run_close < events + 1 + kEventsClose.size() || !holds(run_close - kEventsClose.size(), kEventsClose))) {
        return RunStep::bad;
    }
    const std::size_t next = run_close + kRunClose.size();
    if (text.size() < next + 2) return cut;
    RunStep step = RunStep::bad;
    if (holds(next, ",\n")) {
        step = RunStep::run;
    } else if (holds(next, "\n]")) {
        if (text.size() > next + 2) return RunStep::bad;
        if (!whole) return RunStep::more;  // whether the file ends here
        step = RunStep::last;
    } else {
        return RunStep::bad;
    }
    span = RunSpan{text.substr(snapshot, snapshot_end - snapshot), text.substr(events, run_close - events)};
    pos = next + 2;
    return step;
}

// The bytes a run file is read through: room for one run at least, so that a file of many megabytes is
// not held whole (a resume reads every run's snapshot) and needs no fresh memory of its size.
constexpr std::size_t kRunWindow = std::size_t{256} << 10;

// Calls `each` with every run of the run file at `path`, in file order; the span's texts live during the
// call only. False, with no more calls, when the file is not laid out as this store writes it or `each`
// returns false.
base::Result<bool> for_each_run(const fs::path& path, const std::function<bool(const RunSpan&)>& each) {
    const std::string message = fmt::format(fmt::runtime(kRuns.read), path.string());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error(errno, message);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return errno_error(EISDIR, message);
    const std::size_t size_seen = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    std::string window;
    window.resize(std::min(kRunWindow, size_seen + 1));
    std::size_t used = 0;
    std::size_t pos = 0;  // the first byte not yet taken
    bool whole = false;
    // Moves what is not yet taken to the front and reads on after it, making room when it fills the window.
    auto read_more = [&]() -> base::Result<void> {
        if (pos > 0) {
            std::memmove(window.data(), window.data() + pos, used - pos);
            used -= pos;
            pos = 0;
        }
        if (used == window.size()) window.resize(std::max(window.size() * 2, kRunWindow));
        for (;;) {
            const ssize_t n = ::read(fd, window.data() + used, window.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno_error(errno, message);
            if (n == 0) whole = true;
            used += static_cast<std::size_t>(n);
            return {};
        }
    };
    while (!whole && used < 3) ZV_TRY(read_more());
    const std::string_view head(window.data(), std::min<std::size_t>(used, 2));
    if (whole && used == 2 && head == "[]") return true;
    if (head != "[\n") return false;
    pos = 2;
    for (;;) {
        std::size_t at = pos;
        RunSpan span;
        const RunStep step = next_run(std::string_view(window.data(), used), at, whole, span);
        if (step == RunStep::more) {
            ZV_TRY(read_more());
            continue;
        }
        if (step == RunStep::bad || !each(span)) return false;
        pos = at;
        if (step == RunStep::last) return true;
    }
}

}  // namespace

base::Result<std::optional<std::vector<runs::RunSnapshot>>> FileSessionStore::load_run_snapshots(const std::string& id) {
    auto safe = checked_safe_id(id);
    if (!safe) return std::move(safe).error();
    ZV_TRY(finish_commit_before_read(*safe));
    const fs::path path = runs_path(id);
    if (!path_exists(path)) return std::optional<std::vector<runs::RunSnapshot>>();
    const std::optional<FileStamp> before = stamp_of(path);
    // Left mid-append, not laid out as written here, or with a snapshot that does not read, the file is
    // read whole.
    if (path_exists(append_marker(path))) return SessionStore::load_run_snapshots(id);
    std::vector<runs::RunSnapshot> snapshots;
    const bool read = ZV_TRY(for_each_run(path, [&](const RunSpan& span) {
        auto snapshot = base::json::read<runs::RunSnapshot>(span.snapshot);
        if (snapshot) snapshots.push_back(std::move(*snapshot));
        return static_cast<bool>(snapshot);
    }));
    if (!read) return SessionStore::load_run_snapshots(id);
    if (before) {
        std::vector<const runs::RunSnapshot*> kept;
        kept.reserve(snapshots.size());
        for (const runs::RunSnapshot& snapshot : snapshots) kept.push_back(&snapshot);
        note_runs_file(*safe, path, *before, kept);
    }
    return std::optional<std::vector<runs::RunSnapshot>>(std::move(snapshots));
}

base::Result<std::optional<std::vector<runs::RunEventRecord>>> FileSessionStore::load_run_events(
    const std::string& id, const std::string& run_id) {
    auto safe = checked_safe_id(id);
    if (!safe) return std::move(safe).error();
    ZV_TRY(finish_commit_before_read(*safe));
    const fs::path path = runs_path(id);
    if (!path_exists(path)) return std::optional<std::vector<runs::RunEventRecord>>();
    if (path_exists(append_marker(path))) return SessionStore::load_run_events(id, run_id);
    // A run id found twice: the later run is the one read back.
    std::optional<std::string> found;
    const bool read = ZV_TRY(for_each_run(path, [&](const RunSpan& span) {
        auto snapshot = base::json::read<runs::RunSnapshot>(span.snapshot);
        if (snapshot && snapshot->id == run_id) found.emplace(span.events);
        return static_cast<bool>(snapshot);
    }));
    if (!read) return SessionStore::load_run_events(id, run_id);
    if (!found) return std::optional<std::vector<runs::RunEventRecord>>();
    auto events = base::json::read<std::vector<runs::RunEventRecord>>(*found);
    // Read whole, the error names its place in the file.
    if (!events) return SessionStore::load_run_events(id, run_id);
    return std::optional<std::vector<runs::RunEventRecord>>(std::move(*events));
}

base::Result<void> FileSessionStore::save_run_records(const std::string& id, const std::vector<runs::RunRecord>& records) {
    std::vector<std::shared_ptr<const runs::SavedRun>> saved;
    saved.reserve(records.size());
    for (const runs::RunRecord& record : records) saved.push_back(runs::SavedRun::from_record(record));
    return save_runs(id, runs::SavedRuns(saved));
}

// The run file is the pretty array of every run. Runs that this store wrote to the file before, still
// there unchanged, are left alone: new runs after them are appended in place; any other change writes
// the whole file anew.
base::Result<void> FileSessionStore::save_runs(const std::string& id, const runs::SavedRuns& saved) {
    auto safe = checked_safe_id(id);
    if (!safe) return std::move(safe).error();
    auto lock = session_lock(*safe);
    std::lock_guard guard(*lock);
    if (auto owned = check_owner(id, "save"); !owned) return owned;
    std::optional<StagedWrite> write = ZV_TRY(plan_runs(*safe, id, saved));
    if (!write) return {};
    std::vector<StagedWrite> writes;
    writes.push_back(std::move(*write));
    return commit(*safe, writes);
}

namespace {

// A message used as a format pattern that takes nothing: braces of ids or paths stay as they are.
std::string literal_pattern(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        if (c == '{' || c == '}') out.push_back(c);
    }
    return out;
}

// The bytes of a pretty array file holding `count` elements, from the element `from` on: the whole file
// (`append` false), or what replaces its closing bracket and the line break before it.
template <class Element>
std::string array_text(std::size_t from, std::size_t count, bool append, const Element& element) {
    std::string text;
    if (append) {
        text = from == 0 ? "[\n" : ",\n";
    } else {
        text = count == 0 ? "[" : "[\n";
    }
    for (std::size_t i = from; i < count; ++i) {
        if (i > from) text += ",\n";
        element(text, i);
    }
    text += count == 0 ? "]" : "\n]";
    return text;
}

bool is_inside_store(const fs::path& relative) {
    if (relative.empty() || !relative.is_relative()) return false;
    for (const auto& part : relative) {
        if (part == "..") return false;
    }
    return true;
}

}  // namespace

base::Result<std::optional<FileSessionStore::StagedWrite>> FileSessionStore::plan_runs(const std::string& safe,
                                                                                       const std::string& id,
                                                                                       const runs::SavedRuns& saved) {
    const fs::path path = runs_path(id);
    const std::string write_message = fmt::format(fmt::runtime(kRuns.write), path.string());
    std::optional<FileStamp> stamp = stamp_of(path);
    std::optional<RunsFile> known;  // the file as this store left it, when it still is
    {
        std::lock_guard files(runs_files_mutex_);
        auto it = runs_files_.find(safe);
        if (it != runs_files_.end() && stamp && *stamp == it->second.file) known = it->second;
    }
    // A run whose saved form is the one written keeps its fingerprint, and a chunk of runs that is the
    // one written keeps all of theirs: a save of a session of many runs does not go through every run.
    std::vector<std::uint64_t> revisions;
    std::vector<std::uint64_t> states;
    std::vector<std::uint64_t> chunks;
    revisions.reserve(saved.size());
    states.reserve(saved.size());
    chunks.reserve(saved.chunk_count());
    for (std::size_t k = 0; k < saved.chunk_count(); ++k) {
        const runs::SavedRuns::Chunk& chunk = saved.chunk(k);
        chunks.push_back(chunk.id);
        const std::size_t first = k * runs::SavedRuns::kChunkRuns;
        const std::size_t last = first + chunk.runs.size();
        if (known && k < known->chunks.size() && known->chunks[k] == chunk.id && last <= known->states.size()) {
            revisions.insert(revisions.end(), known->revisions.begin() + static_cast<std::ptrdiff_t>(first),
                             known->revisions.begin() + static_cast<std::ptrdiff_t>(last));
            states.insert(states.end(), known->states.begin() + static_cast<std::ptrdiff_t>(first),
                          known->states.begin() + static_cast<std::ptrdiff_t>(last));
            continue;
        }
        for (std::size_t i = first; i < last; ++i) {
            const std::uint64_t state = saved[i]->revision;
            const bool same = known && state != 0 && i < known->states.size() && known->states[i] == state;
            revisions.push_back(same ? known->revisions[i] : run_fingerprint(*saved[i]->snapshot));
            states.push_back(state);
        }
    }

    std::size_t kept = 0;
    bool append = false;
    std::uint64_t old_size = 0;
    if (known && known->revisions.size() <= revisions.size() &&
        std::equal(known->revisions.begin(), known->revisions.end(), revisions.begin())) {
        kept = known->revisions.size();
        append = true;
        old_size = known->file.size;
    }
    if (append && kept == revisions.size()) return std::optional<StagedWrite>();  // nothing changed
    if (!append) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return io_error(ec, fmt::format(fmt::runtime(kRuns.create), path.parent_path().string()));
    }
    // Runs whose events the session let go of are written as the file holds them.
    std::unordered_map<std::string, std::shared_ptr<const runs::SavedRun>> from_file;
    for (std::size_t i = kept; i < saved.size(); ++i) {
        if (saved[i]->events) continue;
        if (from_file.empty()) {
            auto stored = load_array<runs::RunRecord>(path, kRuns);
            if (!stored) return std::move(stored).error().context(write_message);
            if (*stored) {
                for (const runs::RunRecord& record : **stored) {
                    from_file[record.snapshot.id] = runs::SavedRun::from_record(record);
                }
            }
        }
        auto it = from_file.find(saved[i]->snapshot->id);
        if (it == from_file.end()) {
            return base::Error(fmt::format("the events of run {} are not in the run file", saved[i]->snapshot->id))
                .context(write_message);
        }
        it->second = std::make_shared<const runs::SavedRun>(
            runs::SavedRun{saved[i]->snapshot, it->second->events, saved[i]->revision});
    }
    StagedWrite write;
    write.relative = "runs/" + safe + ".json";
    write.text = array_text(kept, saved.size(), append, [&](std::string& out, std::size_t i) {
        append_run_element(out, saved[i]->events ? *saved[i] : *from_file.at(saved[i]->snapshot->id));
    });
    if (append) write.append_at = old_size - 2;
    write.create_message = literal_pattern(write_message);
    write.write_message = write.rename_message = write_message;
    write.note = [this, safe, revisions = std::move(revisions), states = std::move(states), chunks = std::move(chunks),
                  whole = !append, path](const std::optional<FileStamp>& after) mutable {
        if (whole) ::unlink(append_marker(path).c_str());  // an old append's marker means nothing now
        std::lock_guard files(runs_files_mutex_);
        if (after) {
            runs_files_[safe] = RunsFile{*after, std::move(revisions), std::move(states), std::move(chunks)};
        } else {
            runs_files_.erase(safe);
        }
    };
    return std::optional<StagedWrite>(std::move(write));
}

// The trace file gains the events recorded since this store wrote it, in place, while it is still the
// file as left and the sink's list was not replaced; otherwise it is written whole.
base::Result<std::optional<FileSessionStore::StagedWrite>> FileSessionStore::plan_traces(
    const std::string& safe, const std::string& id, const trace::TraceEventsView& traces) {
    const fs::path path = trace_path(id);
    const std::string write_message = fmt::format(fmt::runtime(kTraces.write), path.string());
    std::size_t from = 0;
    bool append = false;
    std::uint64_t old_size = 0;
    {
        std::optional<FileStamp> stamp = stamp_of(path);
        std::lock_guard files(runs_files_mutex_);
        auto it = traces_files_.find(safe);
        if (it != traces_files_.end() && stamp && *stamp == it->second.file &&
            it->second.generation == traces.generation() && it->second.count <= traces.size()) {
            from = it->second.count;
            append = true;
            old_size = it->second.file.size;
        }
    }
    if (append && from == traces.size()) return std::optional<StagedWrite>();
    if (!append) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return io_error(ec, fmt::format(fmt::runtime(kTraces.create), path.parent_path().string()));
    }
    StagedWrite write;
    write.relative = "traces/" + safe + ".json";
    std::string compact;
    write.text = array_text(from, traces.size(), append, [&](std::string& out, std::size_t i) {
        compact.clear();
        base::json::TextWriter writer(compact);
        base::json::write_value(writer, traces[i]);
        out += "  ";
        append_reindented(out, compact, 1);
    });
    if (append) write.append_at = old_size - 2;
    write.create_message = literal_pattern(write_message);
    write.write_message = write.rename_message = write_message;
    write.note = [this, safe, generation = traces.generation(), count = traces.size()](
                     const std::optional<FileStamp>& after) {
        std::lock_guard files(runs_files_mutex_);
        loaded_traces_.erase(safe);
        if (after) {
            traces_files_[safe] = TracesFile{*after, generation, count};
        } else {
            traces_files_.erase(safe);
        }
    };
    return std::optional<StagedWrite>(std::move(write));
}

bool FileSessionStore::holds_written(const std::pair<std::string, SavedKind>& key, const fs::path& path,
                                     std::uint64_t revision) {
    std::optional<FileStamp> stamp = stamp_of(path);
    std::lock_guard files(runs_files_mutex_);
    auto it = written_.find(key);
    return it != written_.end() && it->second.revision == revision && stamp == it->second.file;
}

void FileSessionStore::note_written(const std::pair<std::string, SavedKind>& key, std::uint64_t revision,
                                    const std::optional<FileIdentity>& after) {
    std::lock_guard files(runs_files_mutex_);
    if (after) {
        written_[key] = Written{revision, *after};
    } else {
        written_.erase(key);
    }
}

base::Result<std::optional<FileSessionStore::StagedWrite>> FileSessionStore::plan_artifacts(
    const std::string& safe, const std::string& id, const tools::ArtifactStore& artifacts) {
    const std::uint64_t revision = artifacts.revision();  // before the copy: a newer copy is written again
    const fs::path dir = dir_ / "artifacts" / safe;
    const fs::path path = dir / tools::kArtifactManifestName;
    const auto key = std::make_pair(safe, SavedKind::artifacts);
    if (holds_written(key, path, revision)) return std::optional<StagedWrite>();
    const std::string message = fmt::format("Failed to save artifacts for session {} to {}", id, dir.string());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return io_error(ec, message);
    StagedWrite write;
    write.relative = "artifacts/" + safe + "/" + std::string(tools::kArtifactManifestName);
    write.text = base::json::write_pretty(tools::ArtifactStoreSnapshot{artifacts.ordered_artifacts()});
    write.create_message = literal_pattern(message);
    write.write_message = write.rename_message = message;
    write.note = [this, key, revision](const std::optional<FileStamp>& after) { note_written(key, revision, after); };
    return std::optional<StagedWrite>(std::move(write));
}

base::Result<std::optional<FileSessionStore::StagedWrite>> FileSessionStore::plan_reports(
    const std::string& safe, const std::string& id, const std::vector<verification::VerificationReport>& reports,
    std::uint64_t revision) {
    const fs::path path = verification_path(id);
    const auto key = std::make_pair(safe, SavedKind::verification_reports);
    if (holds_written(key, path, revision)) return std::optional<StagedWrite>();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return io_error(ec, fmt::format(fmt::runtime(kReports.create), path.parent_path().string()));
    const std::string write_message = fmt::format(fmt::runtime(kReports.write), path.string());
    StagedWrite write;
    write.relative = "verification/" + safe + ".json";
    write.text = base::json::write_pretty(reports);
    write.create_message = literal_pattern(write_message);
    write.write_message = write.rename_message = write_message;
    write.note = [this, key, revision](const std::optional<FileStamp>& after) { note_written(key, revision, after); };
    return std::optional<StagedWrite>(std::move(write));
}

base::Result<void> FileSessionStore::save_session(const SessionSave& save) {
    const std::string& id = save.record.id;
    auto safe = checked_safe_id(id);
    if (!safe) return std::move(safe).error();
    auto lock = session_lock(*safe);
    std::lock_guard guard(*lock);
    if (auto owned = check_owner(id, "save"); !owned) return owned;

    std::vector<StagedWrite> writes;
    {
        StagedWrite record;
        record.relative = *safe + ".json";
        record.record = &save.record;
        if (save.messages) record.messages = save.messages.get();
        record.create_message = "Failed to create temp file: {}";
        record.write_message = fmt::format("Failed to write session data: {}", id);
        record.rename_message = fmt::format("Failed to rename session file: {}", id);
        record.note = [this, safe = *safe, id](const std::optional<FileStamp>& after) {
            if (!after) return;
            std::lock_guard files(runs_files_mutex_);
            owners_[safe] = {id, *after};
        };
        writes.push_back(std::move(record));
    }
    if (save.artifacts) {
        if (auto write = ZV_TRY(plan_artifacts(*safe, id, *save.artifacts))) writes.push_back(std::move(*write));
    }
    if (auto write = ZV_TRY(plan_traces(*safe, id, save.traces))) writes.push_back(std::move(*write));
    if (auto write = ZV_TRY(plan_runs(*safe, id, save.runs))) writes.push_back(std::move(*write));
    if (auto write = ZV_TRY(plan_reports(*safe, id, save.reports, save.reports_revision))) {
        writes.push_back(std::move(*write));
    }
    ZV_TRY(commit(*safe, writes));
    base::log::debug(kLogTarget, "Saved session {} to {}", id, session_path(id).string());
    return {};
}

fs::path FileSessionStore::commit_path(const std::string& safe) const { return dir_ / (safe + ".json.commit"); }

void FileSessionStore::forget(const std::string& safe) {
    std::lock_guard files(runs_files_mutex_);
    runs_files_.erase(safe);
    traces_files_.erase(safe);
    loaded_traces_.erase(safe);
    owners_.erase(safe);
    for (SavedKind kind : {SavedKind::artifacts, SavedKind::trace_events, SavedKind::verification_reports}) {
        written_.erase(std::make_pair(safe, kind));
    }
}

// A save takes effect when its commit file is in place: before, every file of the save stands beside
// its target and nothing of the session has changed; after, every file can be moved into place again
// until all are, so a crash at any point leaves the old save or the new one.
//
// The commit file is one line of JSON, {"writes": [...]}, then the bytes of the appends. An entry names
// its target and either the file staged for it ("staged", moved into place whole) or where the file's
// new end goes ("append_at") and how many of the bytes after the line it takes ("inline", in entry
// order). Putting an append again gives the same file, so a commit found after a crash is done again
// whole. Commit files of earlier versions stage their appends ("staged" with "append_at") and hold no
// line break; they are finished likewise.
base::Result<void> FileSessionStore::commit(const std::string& safe, std::vector<StagedWrite>& writes) {
    if (writes.empty()) return {};
    auto stage = [](const StagedWrite& write, const fs::path& file) {
        WriteMessages messages{write.create_message, write.write_message, write.write_message, write.rename_message};
        return write.record ? write_new_record(file, *write.record, write.messages, messages)
                            : write_new_file(file, {write.text}, messages);
    };
    if (writes.size() == 1 && !writes[0].append_at) {
        // One whole file: its rename is the commit.
        StagedWrite& write = writes[0];
        const fs::path target = dir_ / write.relative;
        const fs::path file = staged_name(target);
        auto written = stage(write, file);
        std::error_code ec;
        if (written) fs::rename(file, target, ec);
        if (!written || ec) {
            forget(safe);
            return written ? io_error(ec, write.rename_message) : written;
        }
        write.note(stamp_of(target));
        return {};
    }

    std::vector<std::optional<fs::path>> staged(writes.size());
    auto drop_staged = [&] {
        for (const std::optional<fs::path>& p : staged) {
            if (p) ::unlink(p->c_str());
        }
        forget(safe);
    };
    nlohmann::json entries = nlohmann::json::array();
    std::string appended;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const StagedWrite& write = writes[i];
        if (write.append_at) {
            // Its bytes go into the commit file: no file of its own to make and remove.
            entries.push_back({{"target", write.relative}, {"append_at", *write.append_at}, {"inline", write.text.size()}});
            appended += write.text;
            continue;
        }
        const fs::path target = dir_ / write.relative;
        fs::path file = staged_name(target);
        auto written = stage(write, file);
        staged[i] = file;
        if (!written) {
            drop_staged();
            return written;
        }
        entries.push_back({{"staged", (fs::path(write.relative).parent_path() / file.filename()).string()},
                           {"target", write.relative}});
    }
    const std::string commit_message = fmt::format("Failed to commit the save of session {}", safe);
    const std::string head = nlohmann::json{{"writes", std::move(entries)}}.dump();  // compact: no line break
    auto committed = write_atomically(commit_path(safe), {head, "\n", appended},
                                      WriteMessages{literal_pattern(commit_message), commit_message, commit_message,
                                                    commit_message});
    if (!committed) {
        drop_staged();
        return committed;
    }

    // The save has taken effect; what a failure leaves undone here the next operation finishes.
    for (std::size_t i = 0; i < writes.size(); ++i) {
        StagedWrite& write = writes[i];
        const fs::path target = dir_ / write.relative;
        if (write.append_at) {
            auto moved = write_at(target, *write.append_at, write.text, write.write_message);
            if (!moved) {
                forget(safe);
                return moved;
            }
        } else {
            std::error_code ec;
            fs::rename(*staged[i], target, ec);
            if (ec) {
                forget(safe);
                return io_error(ec, write.rename_message);
            }
        }
        write.note(stamp_of(target));
    }
    ::unlink(commit_path(safe).c_str());
    return {};
}

namespace {

// One write of a commit file, checked: a target inside the store and a staged file inside it, or the
// place of an append and its bytes.
struct CommitEntry {
    fs::path target;
    std::optional<fs::path> staged;
    std::optional<std::uint64_t> append_at;
    std::optional<std::string_view> bytes;  // the append's, in the commit file
};

// The writes of a commit file's text; none when the text is not laid out as a commit writes it.
// Entries that name no target inside the store are passed over, as they always were.
std::optional<std::vector<CommitEntry>> commit_entries(std::string_view text) {
    const std::size_t line_end = text.find('\n');
    const std::string_view line = text.substr(0, line_end);
    std::string_view appended = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
    auto record = base::json::parse(line);
    if (!record || !record->is_object() || !record->contains("writes") || !(*record)["writes"].is_array()) {
        return std::nullopt;
    }
    std::vector<CommitEntry> out;
    for (const auto& entry : (*record)["writes"]) {
        if (!entry.is_object()) continue;
        const auto append_at = entry.find("append_at");
        const bool appends = append_at != entry.end() && append_at->is_number_unsigned();
        const auto target = entry.find("target");
        const bool has_target = target != entry.end() && target->is_string();
        const auto inline_size = entry.find("inline");
        if (inline_size != entry.end()) {
            // The bytes of later entries follow this one's: one that cannot be read makes the rest unknown.
            if (!inline_size->is_number_unsigned() || !appends) return std::nullopt;
            const std::uint64_t size = inline_size->get<std::uint64_t>();
            if (size > appended.size()) return std::nullopt;
            const std::string_view bytes = appended.substr(0, size);
            appended.remove_prefix(size);
            if (!has_target || !is_inside_store(target->get<std::string>())) continue;
            out.push_back(CommitEntry{target->get<std::string>(), std::nullopt, append_at->get<std::uint64_t>(), bytes});
            continue;
        }
        const auto staged = entry.find("staged");
        if (staged == entry.end() || !staged->is_string() || !has_target) continue;
        const fs::path staged_relative = staged->get<std::string>(), target_relative = target->get<std::string>();
        if (!is_inside_store(staged_relative) || !is_inside_store(target_relative)) continue;
        out.push_back(CommitEntry{target_relative, staged_relative,
                                  appends ? std::optional<std::uint64_t>(append_at->get<std::uint64_t>()) : std::nullopt,
                                  std::nullopt});
    }
    if (!appended.empty()) return std::nullopt;  // bytes that no entry takes
    return out;
}

}  // namespace

base::Result<void> FileSessionStore::finish_commit(const std::string& safe) {
    const fs::path journal = commit_path(safe);
    if (!path_exists(journal)) return {};
    forget(safe);
    const std::string message = fmt::format("Failed to finish the last save of session {}", safe);
    auto text = read_file(journal, message);
    if (!text) return std::move(text).error();
    const std::optional<std::vector<CommitEntry>> entries = commit_entries(*text);
    if (!entries) {
        // Renamed into place whole, so never cut short: a file of another shape is none of ours to follow.
        ::unlink(journal.c_str());
        return {};
    }
    for (const CommitEntry& entry : *entries) {
        const fs::path target = dir_ / entry.target;
        if (entry.bytes) {
            ZV_TRY(write_at(target, *entry.append_at, *entry.bytes, message));
            continue;
        }
        const fs::path staged = dir_ / *entry.staged;
        if (!path_exists(staged)) continue;  // moved into place before the crash
        if (entry.append_at) {
            auto bytes = read_file(staged, message);
            if (!bytes) return std::move(bytes).error();
            ZV_TRY(write_at(target, *entry.append_at, *bytes, message));
            ::unlink(staged.c_str());
        } else {
            std::error_code ec;
            fs::rename(staged, target, ec);
            if (ec) return io_error(ec, message);
        }
    }
    ::unlink(journal.c_str());
    return {};
}

base::Result<void> FileSessionStore::finish_commit_before_read(const std::string& safe) {
    if (!path_exists(commit_path(safe))) return {};
    auto lock = session_lock(safe);
    std::lock_guard guard(*lock);
    return finish_commit(safe);
}

base::Result<void> FileSessionStore::health_check() {
    fs::path probe = dir_ / ".health_check";
    {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        out << "ok";
        out.flush();
        if (!out) return errno_error(errno ? errno : EACCES, fmt::format("Store directory not writable: {}", dir_.string()));
    }
    std::error_code ec;
    fs::remove(probe, ec);
    return {};
}

}  // namespace zelvor::core::store
