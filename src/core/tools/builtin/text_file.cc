#include "core/tools/builtin/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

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
            std::uint64_t a, b;
            std::memcpy(&a, data + i, 8);
            std::memcpy(&b, data + i + 8, 8);
            if (((a | b) & kHighBits) != 0) break;
            i += 16;
        }
        while (i < n && static_cast<unsigned char>(data[i]) < 0x80) ++i;
        if (i == n) break;
        const base::util::Utf8Unit unit = base::util::decode_utf8_unit(bytes, i);
        if (!unit.valid) return base::util::Utf8Error{i, unit.length, unit.incomplete};
        i += unit.length;
    }
    return std::nullopt;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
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

Result<std::string> read_text_file(const fs::path& path) {
    std::size_t size = 0;
    FileHandle fd = ZV_TRY(open_regular_file(path, &size));
    std::string text;
    // The size is a hint: the file may grow or shrink while we read it.
    text.resize(size + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
        const std::size_t got = ZV_TRY(read_some(fd.get(), text.data() + used, text.size() - used));
        if (got == 0) break;
        used += got;
    }
    text.resize(used);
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
Result<void> overwrite_in_place(const fs::path& path, std::string_view text) {
    FileHandle fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) return Error::from_errno(errno);
    return write_all(fd.get(), text);
}

}  // namespace

Result<void> replace_file_content(const fs::path& target, std::string_view text) {
    fs::path real = target;
    struct stat st {};
    bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path resolved = fs::canonical(target, ec);
        if (ec) {
            // A dangling link: write where it points, as opening it for writing would.
            fs::path link_target = fs::read_symlink(target, ec);
            if (ec) return Error::from_error_code(ec);
            resolved = link_target.is_absolute() ? link_target : target.parent_path() / link_target;
            exists = false;
        } else {
            exists = ::stat(resolved.c_str(), &st) == 0;
        }
        real = std::move(resolved);
    }
    if (exists && S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
    if (exists && !S_ISREG(st.st_mode)) return Error("not a regular file", base::ErrorKind::invalid_input);

    fs::path temp = real.parent_path() / ("." + real.filename().string() + ".tmp-" + base::util::new_uuid_v4());
    const mode_t mode = exists ? (st.st_mode & 07777) : 0666;
    FileHandle fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) {
        const int err = errno;
        if (exists && (err == EACCES || err == EPERM)) return overwrite_in_place(real, text);
        return Error::from_errno(err);
    }
    const auto fail = [&](int err) -> Result<void> {
        fd = FileHandle();
        ::unlink(temp.c_str());
        return Error::from_errno(err);
    };
    // The creation mode passed the umask; an existing file keeps exactly the bits it had.
    if (exists && ::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (auto written = write_all(fd.get(), text); !written) return fail(written.error().os_error().value());
    if (::fsync(fd.get()) != 0) return fail(errno);
    fd = FileHandle();
    if (::rename(temp.c_str(), real.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return Error::from_errno(err);
    }
    return base::ok();
}

namespace {

struct LockTable {
    std::mutex mutex;
    struct Slot {
        std::shared_ptr<std::mutex> lock;
        std::size_t users = 0;
    };
    std::unordered_map<std::string, Slot> slots;
};

LockTable& lock_table() {
    static LockTable* table = new LockTable();  // never destroyed: locks may be released at exit
    return *table;
}

}  // namespace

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
    return FileLock(path.native(), std::move(mutex));
}

FileLock::~FileLock() {
    if (!mutex_) return;  // moved from
    if (lock_.owns_lock()) lock_.unlock();
    LockTable& table = lock_table();
    std::lock_guard guard(table.mutex);
    auto it = table.slots.find(key_);
    if (it != table.slots.end() && --it->second.users == 0) table.slots.erase(it);
}

}  // namespace zelvor::core::tools::builtin
