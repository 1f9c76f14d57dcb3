// base/process — internal: a child's process group and the reaping of its leader.
#pragma once
#include <memory>
#include <mutex>
#include <optional>

#include "base/error/result.h"
#include "base/process/exit_status.h"

namespace zelvor::base::process {

// The group a spawned child leads (group id = the child's pid). Shared by the Child handle, its
// pipes and the background reaper.
//
// The leader is reaped only at the very end (kill_and_reap): until then its id stays taken by
// it, alive or a zombie, so signalling the group can never hit an unrelated process that was
// given the same number.
//
// Live groups (leader not reaped yet) are listed process-wide so that kill_all_process_groups() can
// end them when the process exits.
class ProcessGroup {
public:
    explicit ProcessGroup(int pid);
    ~ProcessGroup();
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;
    int pid() const { return pid_; }
    // True in a forked copy of the process that started it: the group is the original's.
    bool forked() const;

    // Lists the group among the live ones, unless kill_all_process_groups() has run: then false,
    // and the caller must kill it at once.
    bool track();

    // Sends `sig` to every process of the group; does nothing once the leader is reaped, and in a
    // forked copy of this process (the group is the original's, not the copy's).
    Result<void> signal(int sig);
    // The leader's status once it has exited (it stays unreaped); nullopt while it runs.
    Result<std::optional<ExitStatus>> exit_status();
    // Reaps the leader when it has exited; true once reaped (or found already gone).
    bool try_reap();

private:
    const int pid_;
    const int owner_;  // the process that started it
    bool tracked_ = false;
    std::mutex mutex_;
    bool reaped_ = false;
    std::optional<ExitStatus> status_;
};

// Kills the whole group and reaps its leader: at once when it is already dead, otherwise on a
// background thread, so the caller never blocks.
void kill_and_reap(std::shared_ptr<ProcessGroup> group);
// Reaps the leader without signalling the group, now or on the background reaper thread.
void reap(std::shared_ptr<ProcessGroup> group);

}  // namespace zelvor::base::process
