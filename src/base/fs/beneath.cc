#include "base/fs/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace zelvor::base::fs {
namespace {

// Links expanded while resolving one path before giving up (the kernel's own bound).
constexpr int kMaxLinkHops = 40;

#if defined(O_PATH)
constexpr int kDirectoryHandle = O_PATH | O_DIRECTORY;
#else
constexpr int kDirectoryHandle = O_RDONLY | O_DIRECTORY;
#endif

Error errno_error(int err) { return Error::from_errno(err); }

// Splits on "/", leaving out empty and "." components.
void push_components(std::string_view path, std::deque<std::string>& out, bool at_front) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (at_front) {
        out.insert(out.begin(), parts.begin(), parts.end());
    } else {
        out.insert(out.end(), parts.begin(), parts.end());
    }
}

// When `name` in `dir` is a symbolic link, puts its target's components in front of `pending`
// (resolution goes on from `dir`) and returns 0; otherwise the error to report (`fallback` when the
// entry is not a link after all).
int expand_link(int dir, const std::string& name, std::deque<std::string>& pending, int& hops, int fallback) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISLNK(st.st_mode)) return fallback;
    if (++hops > kMaxLinkHops) return ELOOP;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
        if (n < 0) return errno == EINVAL ? fallback : errno;  // replaced by something else meanwhile
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    if (target.empty()) return ENOENT;
    if (target.front() == '/') return EXDEV;  // an absolute link leaves the directory by definition
    push_components(target, pending, /*at_front=*/true);
    return 0;
}

#if defined(__linux__) && defined(SYS_openat2)
std::atomic<bool> openat2_missing{false};

// The descriptor, or -1 with errno set; ENOSYS when the kernel (or a sandbox) has no openat2.
int try_openat2(int dir_fd, const std::string& path, int flags, mode_t mode) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN: a rename raced with ".." resolution; the kernel asks us to try again.
        if (errno != EAGAIN || attempt >= 8) return -1;
    }
}
#endif

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<UniqueFd> open_directory(const char* path) {
    const int fd = ::open(path, kDirectoryHandle | O_CLOEXEC);
    if (fd < 0) return errno_error(errno);
    return UniqueFd(fd);
}

Result<UniqueFd> open_beneath_by_walk(int dir_fd, std::string_view relative, int flags, mode_t mode) {
    if (relative.find('\0') != std::string_view::npos) return errno_error(EINVAL);
    if (relative.starts_with('/')) return errno_error(EXDEV);
    std::deque<std::string> pending;
    push_components(relative, pending, /*at_front=*/false);
    std::vector<UniqueFd> opened;  // the directories walked into below dir_fd, innermost last
    auto current = [&] { return opened.empty() ? dir_fd : opened.back().get(); };
    int hops = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (opened.empty()) return errno_error(EXDEV);
            opened.pop_back();
            continue;
        }
        if (!pending.empty()) {
            const int fd = ::openat(current(), name.c_str(), kDirectoryHandle | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                opened.emplace_back(fd);
                continue;
            }
            const int err = errno;
            if (err != ENOTDIR && err != ELOOP) return errno_error(err);
            if (const int failed = expand_link(current(), name, pending, hops, err); failed != 0) {
                return errno_error(failed);
            }
            continue;
        }
        // The last component: opened without following, so a link is seen and expanded here.
        const int fd = ::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            UniqueFd out(fd);
#if defined(O_PATH)
            // O_PATH opens a link itself instead of failing on it.
            struct stat st {};
            if ((flags & O_PATH) != 0 && (flags & O_NOFOLLOW) == 0 && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
                if (const int failed = expand_link(current(), name, pending, hops, ELOOP); failed != 0) {
                    return errno_error(failed);
                }
                continue;
            }
#endif
            return out;
        }
        const int err = errno;
        if ((flags & O_NOFOLLOW) != 0 || (err != ELOOP && err != ENOTDIR && err != EMLINK)) return errno_error(err);
        if (const int failed = expand_link(current(), name, pending, hops, err); failed != 0) {
            return errno_error(failed);
        }
    }
    // Nothing left to open by name ("" or "a/.."): the directory reached itself.
    const int fd = ::openat(current(), ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return errno_error(errno);
    return UniqueFd(fd);
}

Result<UniqueFd> open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode) {
    if (relative.find('\0') != std::string_view::npos) return errno_error(EINVAL);
#if defined(__linux__) && defined(SYS_openat2)
    if (!openat2_missing.load(std::memory_order_relaxed)) {
        const std::string path = relative.empty() ? std::string(".") : std::string(relative);
        const int fd = try_openat2(dir_fd, path, flags, mode);
        if (fd >= 0) return UniqueFd(fd);
        const int err = errno;
        if (err != ENOSYS) return errno_error(err);
        openat2_missing.store(true, std::memory_order_relaxed);
    }
#endif
    return open_beneath_by_walk(dir_fd, relative, flags, mode);
}

}  // namespace zelvor::base::fs
