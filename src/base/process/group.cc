#include "base/process/group.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace zelvor::base::process {

std::string ExitStatus::to_string() const {
    return by_signal_ ? fmt::format("signal {}", value_) : fmt::format("exit code {}", value_);
}

Result<void> ProcessGroup::signal(int sig) {
    std::lock_guard lock(mutex_);
    if (reaped_) return ok();
    if (::kill(-pid_, sig) == -1 && errno != ESRCH) return Error::from_errno(errno);
    return ok();
}

Result<std::optional<ExitStatus>> ProcessGroup::exit_status() {
    std::lock_guard lock(mutex_);
    if (status_) return status_;
    if (reaped_) return Error::from_errno(ECHILD);
    siginfo_t info{};
    // WNOWAIT: look, do not reap (see the class comment).
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
        if (errno != EINTR) return Error::from_errno(errno);
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    status_ = info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status) : ExitStatus::signaled(info.si_status);
    return status_;
}

bool ProcessGroup::try_reap() {
    std::lock_guard lock(mutex_);
    if (reaped_) return true;
    for (;;) {
        pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
        if (r == 0) return false;
        if (r == -1 && errno == EINTR) continue;
        // Reaped, or not our child any more (someone else reaped it): either way it is gone.
        reaped_ = true;
        return true;
    }
}

namespace {

// One thread for the whole process reaps children that were killed while still running. A
// killed child normally dies within milliseconds; one stuck in the kernel is polled slowly
// until it goes.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* r = new Reaper;  // never destroyed: the thread may outlive static teardown
        return *r;
    }

    void add(std::shared_ptr<ProcessGroup> group) {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(group));
        // A forked copy of this process has no reaper thread even if its parent had one.
        if (owner_ != ::getpid()) {
            try {
                std::thread([this] { run(); }).detach();
                owner_ = ::getpid();
            } catch (...) {
                // No thread: the children stay zombies until a later add() succeeds in starting one.
                return;
            }
        }
        wake_.notify_one();
    }

private:
    void run() {
        using namespace std::chrono_literals;
        std::unique_lock lock(mutex_);
        auto delay = 1ms;
        for (;;) {
            if (pending_.empty()) {
                wake_.wait(lock, [&] { return !pending_.empty(); });
                delay = 1ms;
            }
            std::vector<std::shared_ptr<ProcessGroup>> batch = pending_;
            lock.unlock();
            std::vector<ProcessGroup*> done;
            for (const auto& g : batch) {
                if (g->try_reap()) done.push_back(g.get());
            }
            lock.lock();
            std::erase_if(pending_, [&](const auto& g) {
                return std::find(done.begin(), done.end(), g.get()) != done.end();
            });
            if (!pending_.empty()) {
                wake_.wait_for(lock, delay);
                delay = std::min(delay * 2, std::chrono::milliseconds(100));
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<ProcessGroup>> pending_;
    pid_t owner_ = 0;
};

}  // namespace

void kill_and_reap(std::shared_ptr<ProcessGroup> group) {
    (void)group->signal(SIGKILL);
    reap(std::move(group));
}

void reap(std::shared_ptr<ProcessGroup> group) {
    if (group->try_reap()) return;
    Reaper::instance().add(std::move(group));
}

}  // namespace zelvor::base::process
