#include "memory/store_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "base/util/uuid.h"

namespace zelvor::memory::files {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

Result<std::optional<std::string>> read_whole(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        return Error::from_errno(errno);
    }
    struct stat st {};
    std::string out;
    // Sized up front, one byte more than the size seen so that the end shows without growing: an
    // index of 100,000 items is hundreds of megabytes, and growing a string copies it. A file
    // that grew meanwhile, or whose size is not known in advance, is read on to its end.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 4096));
        ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return std::optional<std::string>(std::move(out));
}

bool write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

bool write_parts(int fd, const std::vector<std::string>& parts) {
    return std::all_of(parts.begin(), parts.end(), [fd](const std::string& bytes) { return write_all(fd, bytes); });
}

}  // namespace

std::optional<Fd> unnamed_file(const fs::path& dir, bool* unsupported) {
#ifdef O_TMPFILE
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) return Fd(fd);
    if (unsupported != nullptr) *unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
#else
    (void)dir;
    if (unsupported != nullptr) *unsupported = true;
#endif
    return std::nullopt;
}

namespace {

// Cleared once the system refuses to name a file by its handle alone while its /proc entry works: it
// allows the former to privileged processes, and on recent systems to the process that opened the file.
std::atomic<bool> g_naming_by_handle{true};

}  // namespace

void set_naming_by_handle(bool allowed) { g_naming_by_handle.store(allowed, std::memory_order_relaxed); }

std::optional<WriteFailure> write_unnamed(Fd unnamed, const fs::path& target, const std::vector<std::string>& parts,
                                          Fd& unsynced, bool* nameless, int target_dir) {
    if (!write_parts(unnamed.get(), parts)) return WriteFailure{WriteStage::write, Error::from_errno(errno)};
    const std::string name = target_dir >= 0 ? target.filename().string() : std::string();
    const int at = target_dir >= 0 ? target_dir : AT_FDCWD;
    const char* const where = target_dir >= 0 ? name.c_str() : target.c_str();
    int err = 0;
    bool named = false;
    bool refused = false;  // by handle, as the system may refuse it (ENOENT is how older ones do)
#ifdef AT_EMPTY_PATH
    if (g_naming_by_handle.load(std::memory_order_relaxed)) {
        named = ::linkat(unnamed.get(), "", at, where, AT_EMPTY_PATH) == 0;
        err = named ? 0 : errno;
        refused = err == ENOENT || err == EPERM;
    }
#endif
    if (named) {
        unsynced = std::move(unnamed);
        return std::nullopt;
    }
    // Named through its /proc entry where naming by the handle itself is not allowed.
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
    if (err == 0 || refused) {
        named = ::linkat(AT_FDCWD, self.c_str(), at, where, AT_SYMLINK_FOLLOW) == 0;
        err = named ? 0 : errno;
        // Named so but not by the handle: the handle was refused, not the name; not asked again.
        if (named && refused) g_naming_by_handle.store(false, std::memory_order_relaxed);
    }
    if (named) {
        unsynced = std::move(unnamed);
        return std::nullopt;
    }
    // A file of that name is replaced through a temporary file, as ever; the unnamed one goes.
    if (nameless != nullptr) {
        *nameless = err == EPERM || err == EXDEV || err == EOPNOTSUPP || err == EINVAL ||
                    (err == ENOENT && ::access(self.c_str(), F_OK) != 0);  // no /proc
    }
    return write_atomically(target, parts, &unsynced);
}

std::optional<WriteFailure> write_atomically(const fs::path& target, const std::vector<std::string>& parts,
                                             Fd* unsynced) {
    fs::path temp = target;
    temp += "." + base::util::new_uuid_v4().substr(0, 8) + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return WriteFailure{WriteStage::write, Error::from_errno(errno)};
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return WriteFailure{WriteStage::write, Error::from_errno(err)};
    };
    if (!write_parts(fd, parts)) return fail(errno);
    if (unsynced == nullptr && !sync(fd, SyncKind::file)) return fail(errno);
    if (unsynced != nullptr) {
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return WriteFailure{WriteStage::rename, Error::from_errno(err)};
        }
        *unsynced = Fd(fd);
        return std::nullopt;
    }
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

bool is_temporary_name(std::string_view name) {
    if (!name.ends_with(".tmp")) return false;
    name.remove_suffix(4);
    if (name.ends_with(".json")) return true;
    // "<x>.json.<8 hex digits>"
    if (name.size() < 14) return false;
    std::string_view unique = name.substr(name.size() - 8);
    if (!std::all_of(unique.begin(), unique.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return false;
    }
    return name.substr(0, name.size() - 8).ends_with(".json.");
}

namespace {

FileState state_of(const struct stat& st) {
    FileState out;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out.size = static_cast<std::uint64_t>(st.st_size);
    return out;
}

}  // namespace

FileState stat_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return FileState{};
    return state_of(st);
}

std::optional<FileState> stat_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return state_of(st);
}

Result<Fd> open_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    return Fd(fd);
}

bool lock(int fd, int op, Error* error) {
    for (;;) {
        if (::flock(fd, op) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK && error != nullptr) *error = Error::from_errno(errno);
        return false;
    }
}

Result<ExclusiveLock> ExclusiveLock::take(int fd) {
    Error error;
    if (!lock(fd, LOCK_EX, &error)) return error;
    return ExclusiveLock(fd);
}

ExclusiveLock::~ExclusiveLock() {
    if (fd_ >= 0) lock(fd_, LOCK_UN);
}

void sync_directory(int fd) { (void)sync(fd, SyncKind::directory); }

namespace {

bool system_sync(int fd, SyncKind kind) { return (kind == SyncKind::data ? ::fdatasync(fd) : ::fsync(fd)) == 0; }

std::atomic<SyncFunction> g_sync_function{&system_sync};

}  // namespace

bool sync(int fd, SyncKind kind) { return g_sync_function.load()(fd, kind); }

void set_sync_function(SyncFunction f) { g_sync_function.store(f != nullptr ? f : &system_sync); }

}  // namespace zelvor::memory::files
