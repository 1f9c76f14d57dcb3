/*
 * Blocks SIGPIPE on the calling thread, for good or for a scope that takes off a signal raised
 * inside it.
 */
#include "base/rt/sigpipe.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace zelvor::rt {
namespace {

sigset_t pipe_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

SigpipeSuppressor::SigpipeSuppressor() noexcept {
    sigset_t set = pipe_set();
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // One pending from before the scope is not ours to consume and stays pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeSuppressor::~SigpipeSuppressor() {
    // The calls below may overwrite errno, which the caller may still read after its write.
    int saved = errno;
    if (!was_pending_) {
        sigset_t set = pipe_set();
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{0, 0};
            while (sigtimedwait(&set, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
    }
    // Only now: unblocking with the signal still pending would deliver it.
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    errno = saved;
}

void block_sigpipe_on_this_thread() noexcept {
    sigset_t set = pipe_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace zelvor::rt
