/*
 * Wraps the POSIX calls for listing directories, reading small files and looking up paths, and
 * turns their errno into an Error or an `err` output. A Directory owns one DIR stream; read_all
 * drains it into a DirListing, while read_file and id work through the descriptor beneath that
 * stream. Both ways of reading a file end in read_fd, which takes over the descriptor and checks
 * the type on the open file, not on its name. The lookups beneath a directory go through
 * open_beneath, so they share its rules on links and "..". Wherever a cleanup call follows a
 * failure, errno is saved first, because the cleanup may overwrite it.
 */
#include "base/fs/dir_reader.h"

#include "base/fs/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace zelvor::base::fs {
namespace {

FileType type_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return FileType::file;
    if (S_ISDIR(mode)) return FileType::dir;
    if (S_ISLNK(mode)) return FileType::symlink;
    return FileType::other;
}

// nullopt means the file system did not say, which is different from `other`; read_all then asks
// for the mode itself.
std::optional<FileType> type_of_dirent(unsigned char d_type) {
    switch (d_type) {
        case DT_REG: return FileType::file;
        case DT_DIR: return FileType::dir;
        case DT_LNK: return FileType::symlink;
        case DT_UNKNOWN: return std::nullopt;
        default: return FileType::other;
    }
}

// Reads an open descriptor to its end; closes it.
std::optional<std::string> read_fd(int fd, int& err) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        err = errno;
        ::close(fd);
        return std::nullopt;
    }
    // Checked on the descriptor, so the file tested is the file read even if its name is replaced
    // meanwhile.
    if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    // The size is only a hint: the loop reads until read() returns 0, so a file that grows, or
    // that reports size 0 yet has content, is still read to its end.
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            err = errno;
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

// A linear scan that works in any entry order, so sorting first is not needed and does not speed
// it up.
bool DirListing::contains(std::string_view name) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return this->name(e) == name; });
}

// Only the entries move; the name buffer stays as it is, so each offset still finds its name. The
// order is by byte value, so "B" comes before "a".
void DirListing::sort_by_name() {
    std::sort(entries_.begin(), entries_.end(),
              [this](const Entry& a, const Entry& b) { return name(a) < name(b); });
}

// Both must be emptied together, since an entry is only an offset into the names.
void DirListing::clear() {
    names_.clear();
    entries_.clear();
}

// Adding "a" and then "bc" makes the buffer "a\0bc\0" with entries {0, 1} and {2, 2}. Appending
// may move the buffer, so views and pointers obtained earlier from name() or c_name() must not be
// used after an add.
void DirListing::add(std::string_view name, FileType type) {
    Entry e;
    e.offset = static_cast<std::uint32_t>(names_.size());
    e.size = static_cast<std::uint32_t>(name.size());
    e.type = type;
    names_.append(name);
    names_.push_back('\0');
    entries_.push_back(e);
}

Result<Directory> Directory::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        ::close(fd);
        return Error::from_errno(err);
    }
    return Directory(dir);
}

Result<Directory> Directory::open_beneath(int dir_fd, std::string_view relative, bool follow_last) {
    // Qualified with fs:: because the plain name would find this member function instead.
    Result<UniqueFd> fd = fs::open_beneath(dir_fd, relative, O_RDONLY | O_DIRECTORY | (follow_last ? 0 : O_NOFOLLOW));
    if (!fd) return std::move(fd).error();
    DIR* dir = ::fdopendir(fd->get());
    // errno is read before `fd` goes out of scope and closes the descriptor.
    if (dir == nullptr) return Error::from_errno(errno);
    (void)fd->release();  // the stream owns it now
    return Directory(dir);
}

// The source is left with a null handle, which the destructor skips, so the stream is closed once.
// A moved-from Directory may only be destroyed or assigned to, since the other methods use the
// handle unchecked.
Directory::Directory(Directory&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) ::closedir(static_cast<DIR*>(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Directory::~Directory() {
    if (handle_ != nullptr) ::closedir(static_cast<DIR*>(handle_));
}

// Reads on from the stream's current position and does not rewind, so a second call after a
// complete one adds nothing.
Result<void> Directory::read_all(DirListing& out) {
    DIR* dir = static_cast<DIR*>(handle_);
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) {
            if (errno != 0) return Error::from_errno(errno);
            return ok();
        }
        std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        std::optional<FileType> type = type_of_dirent(d->d_type);
        if (!type) {
            // Some file systems leave the type out; only then is a lookup needed.
            struct stat st {};
            // If this lookup fails, for example because the entry has just been removed, it is
            // listed as `other` and the listing goes on.
            type = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                       ? type_of_mode(st.st_mode)
                       : FileType::other;
        }
        out.add(name, *type);
    }
}

std::optional<std::string> Directory::read_file(const char* name, bool follow, int& err) const {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer; read_fd then
    // refuses it by type.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    int fd = ::openat(::dirfd(static_cast<DIR*>(handle_)), name, flags);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    return read_fd(fd, err);
}

Result<FileId> Directory::id() const {
    struct stat st {};
    if (::fstat(::dirfd(static_cast<DIR*>(handle_)), &st) != 0) return Error::from_errno(errno);
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<PathStatus> path_status(const std::string& path, bool follow) {
    struct stat st {};
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return Error::from_errno(errno);
    return PathStatus{type_of_mode(st.st_mode),
                      FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
}

Result<PathStatus> open_file_status(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
    return PathStatus{type_of_mode(st.st_mode),
                      FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
}

// With `follow`, the target is opened and its descriptor examined. Without it, the parent
// directory is opened beneath `dir_fd` and the last name is looked up there, so a link is reported
// as a link.
Result<PathStatus> path_status_beneath(int dir_fd, std::string_view relative, bool follow) {
#if defined(O_PATH)
    // O_PATH only locates the file, so no read permission on it is needed and a device or FIFO is
    // not really opened.
    constexpr int kLookup = O_PATH;
#else
    constexpr int kLookup = O_RDONLY | O_NONBLOCK;
#endif
    std::string_view parent;
    std::string_view name = relative;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    // "a/b/c" splits into parent "a/b" and name "c". A plain "c" leaves the parent empty, which
    // open_beneath takes as the directory itself.
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
        parent = name.substr(0, slash);
        name.remove_prefix(slash + 1);
    }
    // These names are no entry of their own to look up. ".." in particular must go through
    // open_beneath, which refuses to climb above `dir_fd`; fstatat would simply follow it.
    if (follow || name.empty() || name == "." || name == "..") {
        Result<UniqueFd> fd = open_beneath(dir_fd, relative, kLookup);
        if (!fd) return std::move(fd).error();
        return open_file_status(fd->get());
    }
    // The entry itself, link or not, in its directory reached beneath.
    Result<UniqueFd> dir = open_beneath(dir_fd, parent, kLookup | O_DIRECTORY);
    if (!dir) return std::move(dir).error();
    // fstatat needs a terminated string, which a view into the middle of a path does not give.
    const std::string entry(name);
    struct stat st {};
    if (::fstatat(dir->get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::from_errno(errno);
    return PathStatus{type_of_mode(st.st_mode),
                      FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
}

Result<std::string> canonical_path(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so it has to be released
    // with free.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return Error::from_errno(errno);
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::optional<std::string> read_small_file(const std::string& path, bool follow, int& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    return read_fd(fd, err);
}

Result<PathStatus> FsAccess::status(const std::string& path, bool follow) const { return path_status(path, follow); }

const FsAccess& plain_fs_access() {
    // Built on first use, which the language makes thread-safe; the reference stays valid until
    // the program exits.
    static const FsAccess plain;
    return plain;
}

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied, because a later change to the environment may invalidate the pointer from getenv. A
    // variable set to "" gives an empty string, not nullopt.
    return std::string(v);
}

}  // namespace zelvor::base::fs
