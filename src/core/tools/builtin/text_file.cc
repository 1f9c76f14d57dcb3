/*
 * Gives the file tools checked access to files under a workspace directory. A path is first
 * reduced to a relative one by comparing names with the canonical workspace, then opened relative
 * to a held directory descriptor. Reads check the file type and then the UTF-8 of the whole
 * content. Replacement resolves final links itself, writes a temporary sibling and renames it into
 * place, with an in-place write when the directory refuses new files. Writers of one path can
 * queue on a process-wide table of mutexes, which callers acquire themselves around their read and
 * write.
 */
#include "core/tools/builtin/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "base/fs/beneath.h"
#include "base/util/uuid.h"

namespace zelvor::core::tools::builtin {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

std::optional<base::util::Utf8Error> find_utf8_error(std::string_view bytes) {
    const char* data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (i < n) {
        // Most text is ASCII: test sixteen bytes at a time until a byte with the high bit shows up.
        while (i + 16 <= n) {
            // Copying into integers avoids unaligned loads. With 20 ASCII bytes, one step takes
            // sixteen and the byte loop below takes the other four.
            std::uint64_t a, b;
            std::memcpy(&a, data + i, 8);
            std::memcpy(&b, data + i + 8, 8);
            if (((a | b) & kHighBits) != 0) break;
            i += 16;
        }
        while (i < n && static_cast<unsigned char>(data[i]) < 0x80) ++i;
        if (i == n) break;
        // Here i sits on a byte of 0x80 or above. For the bytes 61 C3 A9 the scan stops at 1, and
        // the two-byte unit moves it to 3, the end.
        const base::util::Utf8Unit unit = base::util::decode_utf8_unit(bytes, i);
        if (!unit.valid) return base::util::Utf8Error{i, unit.length, unit.incomplete};
        i += unit.length;
    }
    return std::nullopt;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

Result<FileHandle> open_regular_file(const char* path, std::size_t* size) {
    // Non-blocking open: a FIFO must not stall us until some writer appears.
    FileHandle fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return Error::from_errno(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return Error("not a regular file", base::ErrorKind::invalid_input);
    if (size != nullptr) *size = static_cast<std::size_t>(st.st_size);
    return fd;
}

// Short reads add up until the buffer is full or the file ends, so a result below capacity means
// end of file: with capacity 10, reads of 6 and then 0 return 6. After an error the count of bytes
// already read is not reported.
Result<std::size_t> read_some(int fd, char* out, std::size_t capacity) {
    std::size_t done = 0;
    while (done < capacity) {
        const ssize_t n = ::read(fd, out + done, capacity - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

namespace {

#if defined(O_PATH)
// This handle serves as the base directory for the *at calls; with O_PATH, opening it needs no
// read permission on the directory itself.
constexpr int kDirectoryHandle = O_PATH | O_DIRECTORY;
#else
constexpr int kDirectoryHandle = O_RDONLY | O_DIRECTORY;
#endif

// leaves_workspace_error recognises the refusal by comparing this text, so both sides must keep
// using the one constant.
constexpr std::string_view kLeavesWorkspace = "path leaves the workspace";

Error leaves_workspace() { return Error(std::string(kLeavesWorkspace), base::ErrorKind::invalid_input); }

// `path` below the canonical form of `workspace`, as a relative path ("" for the workspace itself).
Result<fs::path> below_workspace(const fs::path& canonical_workspace, const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // A trailing slash leaves an empty last component, so "/ws/a/" is cut to "/ws/a"; the root "/"
    // is left alone.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
    // This works on names alone and resolves no links. Against "/ws", "/ws/a/../b" gives "b",
    // "/ws" gives "." and "/wsx/a" gives "../wsx/a", which is refused. The result is empty when no
    // relative form exists, such as an absolute path against a relative one.
    fs::path relative = normal.lexically_relative(canonical_workspace);
    if (relative.empty()) return leaves_workspace();
    if (relative == ".") return fs::path();
    // Comparing the first component rather than a string prefix keeps a file named "..notes"
    // acceptable.
    if (*relative.begin() == "..") return leaves_workspace();
    return relative;
}

struct Root {
    fs::path canonical;
    base::fs::UniqueFd fd;
};

Result<Root> open_root(const fs::path& workspace) {
    std::error_code ec;
    fs::path canonical = fs::canonical(workspace, ec);
    if (ec) return Error::from_error_code(ec);
    base::fs::UniqueFd fd = ZV_TRY(base::fs::open_directory(canonical.c_str()));
    return Root{std::move(canonical), std::move(fd)};
}

Result<FileHandle> open_under(const Root& root, const fs::path& path, int flags, mode_t mode) {
    fs::path relative = ZV_TRY(below_workspace(root.canonical, path));
    Result<base::fs::UniqueFd> fd = base::fs::open_beneath(root.fd.get(), relative.native(), flags, mode);
    if (!fd) {
        if (fd.error().os_error().value() == EXDEV) return leaves_workspace();
        return std::move(fd).error();
    }
    // release() hands the descriptor over, so exactly one of the two owners closes it.
    return FileHandle(fd->release());
}

// Takes the handle by value, so a refused file is closed on return. The size is written only after
// the checks have passed.
Result<FileHandle> check_regular(FileHandle fd, std::size_t* size) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return Error("not a regular file", base::ErrorKind::invalid_input);
    if (size != nullptr) *size = static_cast<std::size_t>(st.st_size);
    return fd;
}

}  // namespace

Result<FileHandle> open_regular_beneath(int dir_fd, std::string_view relative, std::size_t* size) {
    // Non-blocking open: a FIFO must not stall us until some writer appears.
    Result<base::fs::UniqueFd> fd = base::fs::open_beneath(dir_fd, relative, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) return std::move(fd).error();
    return check_regular(FileHandle(fd->release()), size);
}

Result<WorkspaceDir> WorkspaceDir::open(const fs::path& workspace) {
    Root root = ZV_TRY(open_root(workspace));
    WorkspaceDir dir;
    dir.canonical_ = std::move(root.canonical);
    // Shared ownership lets copies of the WorkspaceDir, and holders of shared_fd(), use one
    // descriptor that closes with the last of them.
    dir.fd_ = std::make_shared<const base::fs::UniqueFd>(std::move(root.fd));
    return dir;
}

Result<fs::path> WorkspaceDir::locate(const fs::path& path) const {
    std::error_code ec;
    // canonical() resolves links before the name comparison, so a link inside the workspace that
    // points outside is refused here.
    const fs::path real = fs::canonical(path, ec);
    if (ec) return Error::from_error_code(ec);
    return below_workspace(canonical_, real);
}

Result<base::fs::UniqueFd> WorkspaceDir::open_relative(const fs::path& relative, int flags) const {
    Result<base::fs::UniqueFd> fd = base::fs::open_beneath(fd_->get(), relative.native(), flags);
    if (!fd && fd.error().os_error().value() == EXDEV) return leaves_workspace();
    return fd;
}

Result<base::fs::UniqueFd> WorkspaceDir::open_located(const fs::path& path, int flags) const {
    const fs::path relative = ZV_TRY(locate(path));
    return open_relative(relative, flags);
}

bool leaves_workspace_error(const Error& error) { return error.message() == kLeavesWorkspace; }

Result<FileHandle> open_in_workspace(const fs::path& workspace, const fs::path& path, int flags, mode_t mode) {
    Root root = ZV_TRY(open_root(workspace));
    return open_under(root, path, flags, mode);
}

Result<FileHandle> open_regular_in_workspace(const fs::path& workspace, const fs::path& path, std::size_t* size) {
    // Non-blocking open: a FIFO must not stall us until some writer appears.
    FileHandle fd = ZV_TRY(open_in_workspace(workspace, path, O_RDONLY | O_NONBLOCK));
    return check_regular(std::move(fd), size);
}

Result<std::string> read_rest(int fd, std::size_t size_hint) {
    std::string text;
    // The size is a hint: the file may grow or shrink while we read it.
    text.resize(size_hint + 1);
    // The extra byte in the buffer lets a file of exactly the hinted size reach end of file
    // without growing it, and makes a hint of 0 start from one byte, which doubling can enlarge.
    std::size_t used = 0;
    for (;;) {
        // The buffer must have room before each read: a capacity of 0 would return 0 and be
        // mistaken for end of file.
        if (used == text.size()) text.resize(text.size() * 2);
        const std::size_t got = ZV_TRY(read_some(fd, text.data() + used, text.size() - used));
        if (got == 0) break;
        used += got;
    }
    text.resize(used);
    return text;
}

Result<std::string> read_text_in_workspace(const fs::path& workspace, const fs::path& path) {
    std::size_t size = 0;
    FileHandle fd = ZV_TRY(open_regular_in_workspace(workspace, path, &size));
    std::string text = ZV_TRY(read_rest(fd.get(), size));
    if (find_utf8_error(text)) return Error(std::string(kNotUtf8), base::ErrorKind::invalid_input);
    return text;
}

namespace {

Result<void> write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return base::ok();
}

// In place, for a file whose directory we may not create files in.
Result<void> overwrite_in_place(int dir, const std::string& name, std::string_view text) {
    // O_TRUNC is left out so that the type check comes before anything is cut; ftruncate empties
    // the file afterwards.
    FileHandle fd(::openat(dir, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Error::from_errno(errno);
    fd = ZV_TRY(check_regular(std::move(fd), nullptr));
    if (::ftruncate(fd.get(), 0) != 0) return Error::from_errno(errno);
    return write_all(fd.get(), text);
}

// The directory holding `target` (opened beneath the workspace) and the name in it, with links of
// that name followed while they stay in the workspace.
struct Place {
    FileHandle dir;
    std::string name;
    // While this is false the name was not found, and st describes nothing.
    bool exists = false;
    struct stat st {};
};

Result<Place> locate(const Root& root, fs::path target) {
    // Each round follows one link and checks the new target against the workspace again. The bound
    // ends cycles: a link to b that links back to a finishes with ELOOP.
    for (int hop = 0; hop < 40; ++hop) {
        fs::path relative = ZV_TRY(below_workspace(root.canonical, target));
        if (relative.empty() || !relative.has_filename()) return Error::from_errno(EISDIR);
        Place place;
        place.name = relative.filename().native();
        place.dir = ZV_TRY(open_under(root, root.canonical / relative.parent_path(), kDirectoryHandle, 0));
        if (::fstatat(place.dir.get(), place.name.c_str(), &place.st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A missing name is a valid result. For a link to a file not yet created, the second
            // round returns the missing name, so the file is created there and the link stays.
            if (errno != ENOENT) return Error::from_errno(errno);
            return place;
        }
        if (!S_ISLNK(place.st.st_mode)) {
            place.exists = true;
            return place;
        }
        std::string link(4096, '\0');
        const ssize_t n = ::readlinkat(place.dir.get(), place.name.c_str(), link.data(), link.size());
        if (n < 0) return Error::from_errno(errno);
        // readlinkat writes no terminator, so the returned count sets the length.
        link.resize(static_cast<std::size_t>(n));
        // A link is written through, to where it points, as opening it for writing would.
        fs::path pointed(link);
        // A relative link counts from its own directory: "../x" read at "/ws/d/l" becomes
        // "/ws/d/../x", which the next round reduces to "x".
        target = pointed.is_absolute() ? pointed : (root.canonical / relative.parent_path() / pointed);
    }
    return Error::from_errno(ELOOP);
}

}  // namespace

Result<void> make_directory_in_workspace(const fs::path& workspace, const fs::path& dir) {
    Root root = ZV_TRY(open_root(workspace));
    fs::path relative = ZV_TRY(below_workspace(root.canonical, dir));
    if (relative.empty()) return Error::from_errno(EEXIST);
    // Only the last component is created; a missing parent makes this open fail.
    FileHandle parent = ZV_TRY(open_under(root, root.canonical / relative.parent_path(), kDirectoryHandle, 0));
    if (::mkdirat(parent.get(), relative.filename().c_str(), 0777) != 0) return Error::from_errno(errno);
    return base::ok();
}

Result<void> replace_file_content(const fs::path& workspace, const fs::path& target, std::string_view text) {
    Root root = ZV_TRY(open_root(workspace));
    Place place = ZV_TRY(locate(root, target));
    const int dir = place.dir.get();
    if (place.exists && S_ISDIR(place.st.st_mode)) return Error::from_errno(EISDIR);
    if (place.exists && !S_ISREG(place.st.st_mode)) return Error("not a regular file", base::ErrorKind::invalid_input);

    // The temporary file shares the target's directory so that the rename stays within one
    // filesystem; O_EXCL below rejects a name already taken.
    const std::string temp = "." + place.name + ".tmp-" + base::util::new_uuid_v4();
    // An existing 0664 file under umask 022 would be created as 0644, which is why fchmod applies
    // the mode again. A new file keeps 0666 less the umask.
    const mode_t mode = place.exists ? (place.st.st_mode & 07777) : 0666;
    FileHandle fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        const int err = errno;
        if (place.exists && (err == EACCES || err == EPERM)) return overwrite_in_place(dir, place.name, text);
        return Error::from_errno(err);
    }
    // The error number arrives by value, so the close and unlink here cannot overwrite it.
    const auto fail = [&](int err) -> Result<void> {
        fd = FileHandle();
        ::unlinkat(dir, temp.c_str(), 0);
        return Error::from_errno(err);
    };
    // The creation mode passed the umask; an existing file keeps exactly the bits it had.
    if (place.exists && ::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (auto written = write_all(fd.get(), text); !written) return fail(written.error().os_error().value());
    // Flushing before the rename keeps the target's name from pointing at content that has not yet
    // been written out.
    if (::fsync(fd.get()) != 0) return fail(errno);
    fd = FileHandle();
    if (::renameat(dir, temp.c_str(), dir, place.name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        return Error::from_errno(err);
    }
    return base::ok();
}

namespace {

struct LockTable {
    std::mutex mutex;
    struct Slot {
        std::shared_ptr<std::mutex> lock;
        // Counts the FileLocks that hold or wait for this mutex, and is changed only under the
        // table's mutex.
        std::size_t users = 0;
    };
    std::unordered_map<std::string, Slot> slots;
};

LockTable& lock_table() {
    static LockTable* table = new LockTable();  // never destroyed: locks may be released at exit
    return *table;
}

}  // namespace

// Blocks until the file's mutex is free. mutex_ must be declared before lock_, which is
// initialised from it.
FileLock::FileLock(std::string key, std::shared_ptr<std::mutex> mutex)
    : key_(std::move(key)), mutex_(std::move(mutex)), lock_(*mutex_) {}

FileLock FileLock::acquire(const fs::path& path) {
    LockTable& table = lock_table();
    std::shared_ptr<std::mutex> mutex;
    {
        std::lock_guard guard(table.mutex);
        LockTable::Slot& slot = table.slots[path.native()];
        if (!slot.lock) slot.lock = std::make_shared<std::mutex>();
        ++slot.users;
        mutex = slot.lock;
    }
    // The table's mutex is released before this wait. Held across it, it would stop the current
    // holder's destructor from finishing, and other paths from being locked.
    return FileLock(path.native(), std::move(mutex));
}

FileLock::~FileLock() {
    if (!mutex_) return;  // moved from
    if (lock_.owns_lock()) lock_.unlock();
    LockTable& table = lock_table();
    std::lock_guard guard(table.mutex);
    auto it = table.slots.find(key_);
    // The slot goes with its last user. If A holds and B waits, users is 2; A's release leaves 1
    // and the slot stays. Erasing it then would give a third caller a fresh mutex, letting it run
    // alongside B.
    if (it != table.slots.end() && --it->second.users == 0) table.slots.erase(it);
}

}  // namespace zelvor::core::tools::builtin
