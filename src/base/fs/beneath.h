// base/fs — opening a path so that it cannot leave a given directory, whatever the file system does
// meanwhile. What a caller checked is what it opens: every component is resolved under an open
// directory, never by name from the root again, so swapping a component for a symbolic link that
// points elsewhere, at any moment, cannot carry the open outside.
//
//     base::Result<base::fs::UniqueFd> root = base::fs::open_directory("/work/space");
//     base::Result<base::fs::UniqueFd> fd = base::fs::open_beneath(root->get(), "src/a.txt", O_RDONLY);
//
// Rules: `relative` must be relative; ".." may not climb above the directory; symbolic links are
// followed only when they are relative and stay beneath it (an absolute link is refused, as are the
// kernel's magic links). A refusal is the error EXDEV ("Invalid cross-device link"); a symbolic-link
// loop is ELOOP. Linux resolves with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS); where that is
// missing (older kernels, other systems) the same rules are applied by a walk that opens one component
// at a time with O_NOFOLLOW and expands links itself.
#pragma once
#include <sys/types.h>

#include <string_view>

#include "base/error/result.h"

namespace zelvor::base::fs {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Opens the directory `path` (links followed: it is the trusted root) for use with open_beneath.
Result<UniqueFd> open_directory(const char* path);

// Opens `relative` beneath the directory `dir_fd` with open(2) `flags` (O_CLOEXEC is added) and, when
// creating, `mode`. An empty `relative` or "." opens the directory itself.
Result<UniqueFd> open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode = 0);

// The same, always by the component walk (for tests of the fallback).
Result<UniqueFd> open_beneath_by_walk(int dir_fd, std::string_view relative, int flags, mode_t mode = 0);

}  // namespace zelvor::base::fs
