// core/tools/builtin — file access shared by the file tools: reading text files that must be UTF-8,
// replacing a file's content without ever leaving it half written, and serialising writers of one file.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error/result.h"
#include "base/fs/beneath.h"
#include "base/util/utf8.h"

namespace zelvor::core::tools::builtin {

// The error text of a file that is not valid UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Where the first problem in `bytes` is, or nothing when all of it is UTF-8. Same answer as
// base::util::validate_utf8, with a fast path over runs of ASCII.
std::optional<base::util::Utf8Error> find_utf8_error(std::string_view bytes);

// An open file descriptor, closed on destruction.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Opens `path` for reading, following links. A directory fails with the OS's "Is a directory";
// anything else that is not a regular file (a FIFO, a device) is refused, so reading never blocks
// waiting for a writer. `size`, when given, receives the file's size.
base::Result<FileHandle> open_regular_file(const char* path, std::size_t* size = nullptr);
inline base::Result<FileHandle> open_regular_file(const std::filesystem::path& path, std::size_t* size = nullptr) {
    return open_regular_file(path.c_str(), size);
}

// Reads up to `capacity` bytes at `out`, retrying short reads and EINTR; 0 at end of file.
base::Result<std::size_t> read_some(int fd, char* out, std::size_t capacity);

// Files of the workspace are opened beneath the workspace directory (base/fs/beneath.h): `path` is
// the canonical path a resolution inside `workspace` gave, and it is opened by walking down from the
// workspace directory held open, so a component swapped for a link to elsewhere after the check
// cannot carry the open outside. A path that would leave fails with "path leaves the workspace".

// `path` opened beneath `workspace` with open(2) `flags`.
base::Result<FileHandle> open_in_workspace(const std::filesystem::path& workspace, const std::filesystem::path& path,
                                           int flags, mode_t mode = 0);

// open_regular_file beneath `workspace`: never blocks on a FIFO, refuses what is not a regular file.
base::Result<FileHandle> open_regular_in_workspace(const std::filesystem::path& workspace,
                                                   const std::filesystem::path& path, std::size_t* size = nullptr);

// open_regular_file for `relative` beneath the open directory `dir_fd`; a final link is not followed.
base::Result<FileHandle> open_regular_beneath(int dir_fd, std::string_view relative, std::size_t* size = nullptr);

// The workspace directory held open, for the tools that list and search it: a path is located (its
// links, "." and ".." resolved), and what was located is then opened beneath the directory held, so
// a component swapped for a link to elsewhere in between cannot carry the open outside.
class WorkspaceDir {
public:
    static base::Result<WorkspaceDir> open(const std::filesystem::path& workspace);

    const std::filesystem::path& canonical() const { return canonical_; }
    int fd() const { return fd_->get(); }
    const std::shared_ptr<const base::fs::UniqueFd>& shared_fd() const { return fd_; }

    // Where `path` (which must exist) really is, relative to the workspace ("" for the workspace
    // itself). Errors: the OS error, or "path leaves the workspace".
    base::Result<std::filesystem::path> locate(const std::filesystem::path& path) const;
    // `relative` opened beneath the workspace with open(2) `flags`; a place that turns out to be
    // outside by the time of the open is "path leaves the workspace" too.
    base::Result<base::fs::UniqueFd> open_relative(const std::filesystem::path& relative, int flags) const;
    // locate, then open_relative.
    base::Result<base::fs::UniqueFd> open_located(const std::filesystem::path& path, int flags) const;

private:
    std::filesystem::path canonical_;
    std::shared_ptr<const base::fs::UniqueFd> fd_;
};

// Whether `error` is the refusal of a path that leaves the workspace.
bool leaves_workspace_error(const base::Error& error);

// The whole file, opened beneath `workspace`, which must be UTF-8 (error text kNotUtf8 otherwise).
base::Result<std::string> read_text_in_workspace(const std::filesystem::path& workspace, const std::filesystem::path& path);

// Reads what is left of an open file; the size is a hint.
base::Result<std::string> read_rest(int fd, std::size_t size_hint);

// Makes the directory `dir` (absolute, in the workspace) in its parent opened beneath `workspace`.
// Errors are the OS's (EEXIST when something of that name is there).
base::Result<void> make_directory_in_workspace(const std::filesystem::path& workspace, const std::filesystem::path& dir);

// Replaces the content of `target` (created when missing) with `text`. The bytes go to a temporary
// file in the target's own directory, are flushed and then renamed over it within that directory, so
// readers see the old or the new content, never a mix, and a failed write leaves the old file intact.
// The directory is opened beneath `workspace`, and the rename replaces the name itself, never what a
// link put there meanwhile points to. An existing file keeps its permission bits; a link inside the
// workspace keeps pointing where it pointed and its target gets the content. Anything that is not a
// regular file (a FIFO, a device) is refused without opening it.
base::Result<void> replace_file_content(const std::filesystem::path& workspace, const std::filesystem::path& target,
                                        std::string_view text);

// Serialises read-modify-write cycles on one file across concurrent tool calls. Hold the returned
// lock for the whole cycle. `path` should be the file's canonical path.
class FileLock {
public:
    static FileLock acquire(const std::filesystem::path& path);
    FileLock(FileLock&&) noexcept = default;
    ~FileLock();

private:
    FileLock(std::string key, std::shared_ptr<std::mutex> mutex);
    std::string key_;
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace zelvor::core::tools::builtin
