// Helpers shared by the process tests.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <thread>

namespace zelvor::base::process {

// Orphaned grandchildren are re-parented to this test process rather than to init, so the
// checks below can reap them and see their process group really empty, whatever init does.
inline const bool kSubreaper = [] {
#if defined(__linux__)
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#else
    return false;
#endif
}();

// True once nothing answers to `target` (a pid, or -pgid for a whole group). Reaps only what it
// is pointed at, never the leader of a group whose Child handle still exists.
inline bool gone_eventually(pid_t target) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < deadline;) {
        while (::waitpid(target, nullptr, WNOHANG) > 0) {
        }
        if (::kill(target, 0) == -1 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace zelvor::base::process
