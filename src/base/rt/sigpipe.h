// base/rt — keeping SIGPIPE from ending the host process.
//
// A write to a socket or pipe whose peer is gone raises SIGPIPE, whose default action ends the whole
// process, and a host (a C program, an embedding interpreter) need not ignore it. The runtime's own
// threads keep it blocked for their whole life; code that may write from other threads wraps the
// write in a SigpipeSuppressor. Process-wide signal settings are never touched.
#pragma once
#include <signal.h>

namespace zelvor::rt {

// Blocks SIGPIPE on the calling thread for the scope. A SIGPIPE that this thread's writes raise
// meanwhile is taken off again before the old mask comes back, so the write just fails with EPIPE.
class SigpipeSuppressor {
public:
    SigpipeSuppressor() noexcept;
    ~SigpipeSuppressor();
    SigpipeSuppressor(const SigpipeSuppressor&) = delete;
    SigpipeSuppressor& operator=(const SigpipeSuppressor&) = delete;

private:
    sigset_t old_mask_;
    bool was_pending_ = false;
};

// Blocks SIGPIPE on the calling thread for good; runtime threads call it when they start.
void block_sigpipe_on_this_thread() noexcept;

}  // namespace zelvor::rt
