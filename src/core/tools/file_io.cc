/*
 * Reads a whole regular file and replaces a file through a temporary one, reporting failures as
 * results. Both functions work on raw descriptors, so each exit path has to close its descriptor
 * itself, and errno must be taken before close or unlink can change it.
 */
#include "core/tools/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/util/uuid.h"

namespace zelvor::core::tools::detail {

base::Result<std::string> read_whole_file(const std::filesystem::path& path) {
    // Non-blocking, and only a regular file: a FIFO would otherwise hold the thread until a writer
    // came, for ever if none does.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return base::Error::from_errno(errno);
    // Zeroed so that a failed fstat leaves st_mode at 0, which is how the branch below tells that
    // failure from a file of the wrong type.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        const bool is_dir = S_ISDIR(st.st_mode);
        const bool stat_failed = st.st_mode == 0;
        ::close(fd);
        if (stat_failed) return base::Error::from_errno(err);
        if (is_dir) return base::Error::from_errno(EISDIR);
        return base::Error("not a regular file", base::ErrorKind::invalid_input);
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return base::Error::from_errno(err);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

base::Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view text) {
    std::filesystem::path temp = target;
    temp += ".tmp-" + base::util::new_uuid_v4();
    // The temporary file sits in the target's directory, so the rename stays within one file
    // system. O_EXCL makes an existing name an error instead of overwriting it.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return base::Error::from_errno(errno);
    auto fail = [&](int err, bool close_fd) -> base::Result<void> {
        if (close_fd) ::close(fd);
        ::unlink(temp.c_str());
        return base::Error::from_errno(err);
    };
    std::size_t done = 0;
    // write may take only part of the text: of 10 bytes it may accept 4, and the next pass offers
    // the other 6. Empty text skips the loop and yields an empty file.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno, true);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno, true);
    // The descriptor is not closed a second time after a failed close, since its number could
    // already belong to another file.
    if (::close(fd) != 0) return fail(errno, false);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno, false);
    return base::ok();
}

}  // namespace zelvor::core::tools::detail
