// memory — the file system side of the file store.
// Owns: whole-file reads, replacing a file through a synced temporary file of its own, files
//       written without a name and then named, the names of temporary files left behind, file
//       identities, directory locks and syncs.
// Not here: what the files hold (store_index.h), the store (file_memory_store.h).
// Uses: base/error.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/fs/beneath.h"

namespace zelvor::memory::files {

using Fd = base::fs::UniqueFd;

// The whole file, or nothing when it does not exist.
base::Result<std::optional<std::string>> read_whole(const std::filesystem::path& path);

enum class WriteStage { write, rename };
struct WriteFailure {
    WriteStage stage;
    base::Error error;
};

// Writes `parts`, one after the other, to a temporary file of its own beside `target`
// ("<target>.<8 hex digits>.tmp"), syncs it to disk and renames it over `target`. The temporary file
// is removed on failure. Given `unsynced`, the file is renamed without the sync and its open handle
// is left there for the caller to sync later: a process that stops after the rename loses nothing,
// only the system's crash may.
std::optional<WriteFailure> write_atomically(const std::filesystem::path& target, const std::vector<std::string>& parts,
                                             Fd* unsynced = nullptr);

// Writes all of `bytes` at `fd`'s position on, again after an interruption; false with errno set.
bool write_all(int fd, std::string_view bytes);

// A file in `dir` that has no name yet (it vanishes when closed unless named), to be written and
// then named by write_unnamed; none where the file system or the platform has no such files, and
// then `unsupported` says whether asking again is of no use.
std::optional<Fd> unnamed_file(const std::filesystem::path& dir, bool* unsupported = nullptr);

// Writes `parts` into `unnamed` (from unnamed_file) and names it `target` when no file has that
// name; otherwise, or where the file cannot be named so, as write_atomically does. The open handle
// is left in `unsynced` for the caller to sync later. `*nameless` is set when unnamed files cannot
// be named on this system (asking for more is of no use). Given `target_dir`, an open handle on
// the directory `target` is in, the name is made there without walking the path again.
std::optional<WriteFailure> write_unnamed(Fd unnamed, const std::filesystem::path& target,
                                          const std::vector<std::string>& parts, Fd& unsynced, bool* nameless = nullptr,
                                          int target_dir = -1);

// Whether write_unnamed first names a file by its handle alone (where the system allows it to this
// process; it then falls back on the file's /proc entry for good). Tests turn it off to take the
// other way.
void set_naming_by_handle(bool allowed);

// Whether a name is that of a temporary file a write of a ".json" file leaves behind when it is
// stopped: "<x>.json.tmp" or "<x>.json.<8 hex digits>.tmp".
bool is_temporary_name(std::string_view name);

// Which file a path names now, and how large it is: a file replaced by a rename is another file.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t size = 0;

    bool same_file(const FileState& o) const { return device == o.device && inode == o.inode; }
    // The same file, unchanged since: what a file only ever replaced whole (index.json) is compared by.
    bool same_version(const FileState& o) const { return same_file(o) && modified_ns == o.modified_ns && size == o.size; }
};
std::optional<FileState> stat_file(const std::filesystem::path& path);
FileState stat_fd(int fd);

// Opens a directory for locking and syncing (a path-only handle allows neither).
base::Result<Fd> open_directory(const std::filesystem::path& dir);

// flock() on `fd`, retried when a signal interrupts it. `op` is LOCK_SH, LOCK_EX or LOCK_UN, with
// LOCK_NB for a try: false when another holder keeps it, or on any other failure (`error` set).
bool lock(int fd, int op, base::Error* error = nullptr);

// An exclusive flock() held until dropped.
class ExclusiveLock {
public:
    static base::Result<ExclusiveLock> take(int fd);
    ExclusiveLock(ExclusiveLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(ExclusiveLock&&) = delete;
    ~ExclusiveLock();

private:
    explicit ExclusiveLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Makes the names created, renamed or removed in the directory durable; failures are ignored (the
// files themselves were synced).
void sync_directory(int fd);

// What every sync of the store goes through: fsync, or fdatasync when `data_only`; false on failure.
// Tests put a function of their own in its place (nullptr puts the system's back).
enum class SyncKind { file, data, directory };
using SyncFunction = bool (*)(int fd, SyncKind kind);
bool sync(int fd, SyncKind kind);
void set_sync_function(SyncFunction f);

}  // namespace zelvor::memory::files
