// base/fs — the operating-system seam of the walkers: open a directory, list it, read a small file
// through it, look up one path. Everything POSIX-specific in this folder lives behind this header.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"

namespace zelvor::base::fs {

enum class FileType { file, dir, symlink, other };

// A file's identity, used to notice a directory that leads back to one of its ancestors.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// The entries of one directory without "." and "..", in the order the file system returned them.
// Names live in one buffer so that listing a directory costs two allocations, not one per entry.
class DirListing {
public:
    struct Entry {
        std::uint32_t offset = 0;  // into the name buffer; each name is followed by a '\0'
        std::uint32_t size = 0;
        FileType type = FileType::other;
    };

    std::size_t size() const { return entries_.size(); }
    const Entry& operator[](std::size_t i) const { return entries_[i]; }
    std::string_view name(const Entry& e) const { return {names_.data() + e.offset, e.size}; }
    const char* c_name(const Entry& e) const { return names_.data() + e.offset; }
    bool contains(std::string_view name) const;
    void sort_by_name();
    void clear();
    void add(std::string_view name, FileType type);

private:
    std::string names_;
    std::vector<Entry> entries_;
};

// An open directory. Reading through it keeps lookups relative and cheap.
class Directory {
public:
    // Opens `path`, following a final symbolic link. Errors carry the OS error (ENOENT, EACCES, ...).
    static Result<Directory> open(const std::string& path);
    // Opens `relative` beneath the open directory `dir_fd` (base/fs/beneath.h: never leaving it,
    // whatever the file system does meanwhile); `follow_last` follows a final symbolic link (one that
    // stays beneath). "" is the directory itself.
    static Result<Directory> open_beneath(int dir_fd, std::string_view relative, bool follow_last);
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

    // Appends every entry to `out`. An entry whose type the directory does not report is looked up
    // without following links. On a read error the entries read so far stay in `out`.
    Result<void> read_all(DirListing& out);
    // The whole content of the regular file `name` in this directory; nullopt (and `err` set to the OS
    // error) when it cannot be read. Anything but a regular file is refused, so a FIFO cannot block us;
    // without `follow` a symbolic link is refused too.
    std::optional<std::string> read_file(const char* name, bool follow, int& err) const;
    Result<FileId> id() const;

private:
    explicit Directory(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;  // DIR*
};

struct PathStatus {
    FileType type = FileType::other;
    FileId id;
};

// Looks `path` up; `follow` follows a final symbolic link. Errors carry the OS error.
Result<PathStatus> path_status(const std::string& path, bool follow);

// Looks `relative` up beneath the open directory `dir_fd`, reached as open_beneath reaches it; with
// `follow` a final symbolic link is followed (while it stays beneath). "" is the directory itself.
Result<PathStatus> path_status_beneath(int dir_fd, std::string_view relative, bool follow);

// The status of an open file.
Result<PathStatus> open_file_status(int fd);

// The absolute path with every symbolic link, "." and ".." resolved.
Result<std::string> canonical_path(const std::string& path);

// The whole content of a regular file; nullopt (and `err` set) when it cannot be read. Anything but
// a regular file is refused; without `follow` so is a symbolic link.
std::optional<std::string> read_small_file(const std::string& path, bool follow, int& err);

// How a walk reaches the file system. The plain one looks every path up as it is; a caller can
// confine a walk by giving one that refuses what lies elsewhere.
class FsAccess {
public:
    virtual ~FsAccess() = default;
    // As Directory::open.
    virtual Result<Directory> open_directory(const std::string& path) const { return Directory::open(path); }
    // As path_status.
    virtual Result<PathStatus> status(const std::string& path, bool follow) const;
};

// The plain access, shared.
const FsAccess& plain_fs_access();

// An environment variable; nullopt when unset.
std::optional<std::string> env_var(const char* name);

}  // namespace zelvor::base::fs
