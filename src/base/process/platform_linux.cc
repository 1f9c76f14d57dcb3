#if defined(__linux__)
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/process/platform.h"

namespace zelvor::base::process::platform {

Result<ExitWatch> ExitWatch::open(const rt::Executor& executor, int pid) {
    // Kernel 5.3+. The descriptor is close-on-exec and becomes readable when the process exits.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return Error::from_errno(errno);
    boost::system::error_code ec;
    boost::asio::posix::stream_descriptor descriptor(executor);
    descriptor.assign(static_cast<int>(fd), ec);
    if (ec) {
        ::close(static_cast<int>(fd));
        return Error::from_errno(ec.value());
    }
    return ExitWatch(std::move(descriptor));
}

Result<void> close_other_fds(posix_spawn_file_actions_t* actions) {
    // Descriptors opened by other threads or libraries without close-on-exec must not leak
    // into the child either.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions, 3); rc != 0) return Error::from_errno(rc);
    return ok();
}

Result<void> open_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno);
    return ok();
}

}  // namespace zelvor::base::process::platform
#endif
