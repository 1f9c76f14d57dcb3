#include "base/process/group.h"

#include "base/process/child.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace zelvor::base::process {

std::string ExitStatus::to_string() const {
    return by_signal_ ? fmt::format("signal {}", value_) : fmt::format("exit code {}", value_);
}

namespace {

// The groups whose leader is not reaped yet. A forked child gets a fresh list (see forget_in_child):
// the parent's children are not its to kill.
struct LiveGroups {
    std::mutex mutex;
    std::unordered_set<ProcessGroup*> groups;
    bool closed = false;  // kill_all_process_groups() has run
};

class Reaper;
std::atomic<LiveGroups*> g_live{nullptr};
std::atomic<Reaper*> g_reaper{nullptr};

// In a forked child the old state stays where it is (its locks may be held by threads that did not
// come along); the child starts afresh.
void forget_in_child() {
    g_live.store(nullptr);
    g_reaper.store(nullptr);
}

void kill_at_exit() { kill_all_process_groups(); }

void install_handlers_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(nullptr, nullptr, &forget_in_child);
        std::atexit(&kill_at_exit);
    });
}

LiveGroups& live_groups() {
    LiveGroups* live = g_live.load(std::memory_order_acquire);
    if (live != nullptr) return *live;
    install_handlers_once();
    auto* fresh = new LiveGroups;  // never destroyed: exit handlers and other threads may use it late
    if (g_live.compare_exchange_strong(live, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *live;
}

void untrack(ProcessGroup* group) {
    LiveGroups& live = live_groups();
    std::lock_guard lock(live.mutex);
    live.groups.erase(group);
}

}  // namespace

ProcessGroup::ProcessGroup(int pid) : pid_(pid), owner_(::getpid()) {}

ProcessGroup::~ProcessGroup() {
    if (tracked_) untrack(this);
}

bool ProcessGroup::forked() const { return owner_ != ::getpid(); }

bool ProcessGroup::track() {
    LiveGroups& live = live_groups();
    std::lock_guard lock(live.mutex);
    if (live.closed) return false;
    live.groups.insert(this);
    tracked_ = true;
    return true;
}

void kill_all_process_groups() noexcept {
    LiveGroups* live = nullptr;
    try {
        live = &live_groups();  // made if this process started none yet, so later spawns are refused too
    } catch (...) {
        return;
    }
    // Exit may come while another thread holds the list for a moment; never hang the exit on it.
    std::unique_lock lock(live->mutex, std::defer_lock);
    for (int i = 0; i < 2000 && !lock.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (!lock.owns_lock()) return;
    live->closed = true;
    for (ProcessGroup* group : live->groups) (void)group->signal(SIGKILL);
}

Result<void> ProcessGroup::signal(int sig) {
    std::lock_guard lock(mutex_);
    if (reaped_ || owner_ != ::getpid()) return ok();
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
    {
        std::lock_guard lock(mutex_);
        if (reaped_) return true;
        for (;;) {
            pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
            if (r == 0) return false;
            if (r == -1 && errno == EINTR) continue;
            // Reaped, or not our child any more (someone else reaped it): either way it is gone.
            reaped_ = true;
            break;
        }
    }
    // Outside our lock: the exit sweep holds the list's lock while it takes ours.
    if (tracked_) untrack(this);
    return true;
}

namespace {

// One thread for the whole process reaps children that were killed while still running. A
// killed child normally dies within milliseconds; one stuck in the kernel is polled slowly
// until it goes.
class Reaper {
public:
    static Reaper& instance() {
        // Never destroyed: the thread may outlive static teardown. Made afresh in a forked child.
        Reaper* r = g_reaper.load(std::memory_order_acquire);
        if (r != nullptr) return *r;
        install_handlers_once();
        auto* fresh = new Reaper;
        if (g_reaper.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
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
