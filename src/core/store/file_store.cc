#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/util/utf8.h"
#include "core/error/code_error.h"
#include "core/store/session_store.h"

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

// Writes `bytes` to a temporary file beside `target` and renames it over `target`. The temporary file
// stays behind when a step after its creation fails.
base::Result<void> write_atomically(const fs::path& target, std::string_view bytes, const WriteMessages& m) {
    fs::path temp = target;
    temp += fmt::format(".{}.{}.tmp", nanos_since_epoch(), static_cast<long>(::getpid()));
    // target is "{S}.json"; the temporary name is "{S}.json.{nanos}.{pid}.tmp".
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno_error(errno, fmt::format(fmt::runtime(m.create_temp), temp.string()));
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
    // No sync here: the rename alone makes the new file whole or absent for every reader and across a
    // crash of this process; syncing every save would cost a disk flush per file on each send, and the
    // system writes the data back by itself.
    if (::close(fd) != 0) return errno_error(errno, m.sync);
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) return io_error(ec, m.rename);
    return {};
}

// The whole file as UTF-8 text; a directory, an I/O error or bytes that are not UTF-8 fail with
// `message` over the cause.
base::Result<std::string> read_file(const fs::path& p, const std::string& message) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error(errno, message);
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return errno_error(EISDIR, message);
    }
    if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return errno_error(err, message);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (auto bad = base::util::validate_utf8(text)) {
        return base::Error(fmt::format("stream did not contain valid UTF-8 (invalid byte at offset {})", bad->valid_up_to))
            .context(message);
    }
    return text;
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

std::optional<std::string> before_unfinished_append(const fs::path& runs_file, const std::string& text);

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
    return write_atomically(path, text, WriteMessages{write_message, write_message, write_message, write_message});
}

template <class T>
base::Result<std::optional<std::vector<T>>> load_array(const fs::path& path, const ArrayKind& k) {
    if (!path_exists(path)) return std::optional<std::vector<T>>();
    auto text = read_file(path, fmt::format(fmt::runtime(k.read), path.string()));
    if (!text) return std::move(text).error();
    auto items = base::json::read<std::vector<T>>(*text);
    if (!items && &k == &kRuns) {
        if (auto before = before_unfinished_append(path, *text)) {
            if (auto earlier = base::json::read<std::vector<T>>(*before)) items = std::move(earlier);
        }
    }
    if (!items) return std::move(items).error().context(fmt::format(fmt::runtime(k.parse), path.string()));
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
std::optional<std::string> before_unfinished_append(const fs::path& runs_file, const std::string& text) {
    std::string size_text;
    {
        std::ifstream in(append_marker(runs_file), std::ios::binary);
        if (!in) return std::nullopt;
        std::getline(in, size_text);
    }
    std::uint64_t old_size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), old_size);
    if (ec != std::errc() || old_size < 2 || old_size > text.size()) return std::nullopt;
    std::string before = text.substr(0, old_size - 2);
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
    std::optional<Written> known;
    {
        std::lock_guard files(runs_files_mutex_);
        if (auto it = written_.find(key); it != written_.end()) known = it->second;
    }
    if (known && known->revision == revision && stamp_of(path) == known->file) return {};
    base::Result<void> written = write();
    std::optional<FileStamp> after = written ? stamp_of(path) : std::nullopt;
    std::lock_guard files(runs_files_mutex_);
    if (after) {
        written_[key] = Written{revision, *after};
    } else {
        written_.erase(key);
    }
    return written;
}

base::Result<void> SessionStore::save_runs(const std::string& id, const runs::SavedRuns& runs) {
    std::vector<runs::RunRecord> records;
    records.reserve(runs.size());
    for (const auto& run : runs) records.push_back(run->record());
    return save_run_records(id, records);
}

base::Result<void> FileSessionStore::check_owner(const std::string& id, std::string_view action) {
    fs::path path = session_path(id);
    const std::string safe = safe_session_id(id);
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
        path, text,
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
    if (auto safe = checked_safe_id(id); !safe) return std::move(safe).error();
    fs::path path = session_path(id);
    if (!path_exists(path)) return std::optional<SessionData>();
    auto text = read_file(path, fmt::format("Failed to read session file: {}", path.string()));
    if (!text) return std::move(text).error();
    auto data = base::json::read<SessionData>(*text);
    if (!data) return std::move(data).error().context(fmt::format("Failed to parse session file: {}", path.string()));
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
    if (auto safe = checked_safe_id(id); !safe) return std::move(safe).error();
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
        if (auto safe = checked_safe_id(id); !safe) return std::move(safe).error();                                \
        return load_array<TYPE>(PATH(id), KIND);                                                                   \
    }

ZELVOR_ARRAY_OPS(save_trace_events, load_trace_events, trace::TraceEvent, trace_path, kTraces)
ZELVOR_ARRAY_OPS(save_verification_reports, load_verification_reports, verification::VerificationReport,
                 verification_path, kReports)
#undef ZELVOR_ARRAY_OPS

base::Result<std::optional<std::vector<runs::RunRecord>>> FileSessionStore::load_run_records(const std::string& id) {
    if (auto safe = checked_safe_id(id); !safe) return std::move(safe).error();
    return load_array<runs::RunRecord>(runs_path(id), kRuns);
}

base::Result<void> FileSessionStore::save_run_records(const std::string& id, const std::vector<runs::RunRecord>& records) {
    runs::SavedRuns saved;
    saved.reserve(records.size());
    for (const runs::RunRecord& record : records) saved.push_back(runs::SavedRun::from_record(record));
    return save_runs(id, saved);
}

// The run file is the pretty array of every run. Runs that this store wrote to the file before, still
// there unchanged, are left alone: new runs after them are appended in place (marker first, so a cut
// append reads as before); any other change writes the whole file anew.
base::Result<void> FileSessionStore::save_runs(const std::string& id, const runs::SavedRuns& saved) {
    auto safe = checked_safe_id(id);
    if (!safe) return std::move(safe).error();
    auto lock = session_lock(*safe);
    std::lock_guard guard(*lock);
    if (auto owned = check_owner(id, "save"); !owned) return owned;

    const fs::path path = runs_path(id);
    const std::string write_message = fmt::format(fmt::runtime(kRuns.write), path.string());
    std::vector<std::uint64_t> revisions;
    revisions.reserve(saved.size());
    for (const auto& run : saved) revisions.push_back(run->revision);

    std::optional<RunsFile> known;
    {
        std::lock_guard files(runs_files_mutex_);
        auto it = runs_files_.find(*safe);
        if (it != runs_files_.end()) known = it->second;
    }
    std::optional<FileStamp> stamp = stamp_of(path);
    std::size_t kept = 0;
    bool append = false;
    if (known && stamp && *stamp == known->file && known->revisions.size() <= revisions.size() &&
        std::equal(known->revisions.begin(), known->revisions.end(), revisions.begin())) {
        kept = known->revisions.size();
        append = true;
    }
    if (append && kept == revisions.size()) return {};  // nothing changed

    std::string text;
    if (append) {
        text = kept == 0 ? "[\n" : ",\n";
    } else {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return io_error(ec, fmt::format(fmt::runtime(kRuns.create), path.parent_path().string()));
        text = saved.empty() ? "[" : "[\n";
    }
    for (std::size_t i = kept; i < saved.size(); ++i) {
        if (i > kept) text += ",\n";
        append_run_element(text, *saved[i]);
    }
    text += saved.empty() ? "]" : "\n]";

    if (append) {
        const std::uint64_t old_size = known->file.size;
        const fs::path marker = append_marker(path);
        int mfd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (mfd < 0) return errno_error(errno, write_message);
        std::string size_text = std::to_string(old_size) + "\n";
        bool marked = ::write(mfd, size_text.data(), size_text.size()) == static_cast<ssize_t>(size_text.size());
        ::close(mfd);
        if (!marked) return errno_error(EIO, write_message);
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno_error(errno, write_message);
        std::size_t done = 0;
        const off_t offset = static_cast<off_t>(old_size - 2);
        while (done < text.size()) {
            ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int err = n < 0 ? errno : EIO;
                ::close(fd);
                return errno_error(err, write_message);
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        ::unlink(marker.c_str());
    } else {
        auto written = write_atomically(path, text, WriteMessages{write_message, write_message, write_message, write_message});
        if (!written) {
            std::lock_guard files(runs_files_mutex_);
            runs_files_.erase(*safe);
            return written;
        }
        ::unlink(append_marker(path).c_str());  // the whole file is new: an old marker means nothing
    }

    std::optional<FileStamp> after = stamp_of(path);
    std::lock_guard files(runs_files_mutex_);
    if (!after) {
        runs_files_.erase(*safe);
    } else {
        runs_files_[*safe] = RunsFile{*after, std::move(revisions)};
    }
    return {};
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
