// base/process — internal: the platform seam. Everything that differs between Linux and other
// systems lives behind these names; platform_linux.cc implements them with pidfds, pipe2 and
// glibc's posix_spawn close-range action. Another system supplies its own file (for example a
// kqueue EVFILT_PROC watch and POSIX_SPAWN_CLOEXEC_DEFAULT).
#pragma once
#include <spawn.h>

#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error/result.h"
#include "base/rt/task.h"

namespace zelvor::base::process::platform {

// Lets the runtime wait for a child's exit without reaping it.
class ExitWatch {
public:
    static Result<ExitWatch> open(const rt::Executor& executor, int pid);

    // Completes with an empty error code once the process has exited (possibly spuriously
    // earlier: callers re-check), or with operation_aborted when cancelled.
    template <typename Token>
    auto async_wait(Token&& token) {
        return descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                      std::forward<Token>(token));
    }

private:
    explicit ExitWatch(boost::asio::posix::stream_descriptor descriptor) : descriptor_(std::move(descriptor)) {}
    boost::asio::posix::stream_descriptor descriptor_;  // a pidfd: readable once the process exited
};

// Adds the actions that keep every descriptor but 0, 1 and 2 out of the child.
Result<void> close_other_fds(posix_spawn_file_actions_t* actions);

// A pipe whose both ends are close-on-exec from the start (no window for another thread's spawn
// to inherit them): fds[0] reads, fds[1] writes.
Result<void> open_pipe(int fds[2]);

}  // namespace zelvor::base::process::platform
