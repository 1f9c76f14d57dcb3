// core/session_runs — what a session's runs need of the session: its history, report list, run slots,
// hook executor, persistence settings and the builders of each run's loop and work.
// Owns: SharedHistory, SharedReports, SessionRuntime (the session's run-facing state), EventStream.
// Not here: the session itself (it builds one SessionRuntime and hands it to SessionConversation).
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/channel.h"
#include "base/rt/mutex.h"
#include "base/rt/rt.h"
#include "base/rt/task.h"
#include "base/util/revision.h"
#include "core/agent/events.h"
#include "core/agent/loop/agent_loop.h"
#include "core/agent/loop/config.h"
#include "core/llm/types.h"
#include "core/runs/runs.h"
#include "core/tools/tool.h"
#include "core/verification/verification.h"

namespace zelvor::core::hooks {
class HookExecutor;
}
namespace zelvor::core::store {
class SessionStore;
}
namespace zelvor::core::trace {
class InMemoryTraceSink;
}
namespace zelvor::core::tools {
class ToolExecutor;
}

namespace zelvor::core::session_runs {

// A list behind a blocking read-write lock, taken only to copy, view, replace or append: never across
// a wait. A view shares the list as it stood without copying it; the list a view holds never changes
// (a replace puts a new list in place; an append while a view is held appends to a copy).
template <typename T>
class SharedList {
public:
    SharedList() = default;
    explicit SharedList(std::vector<T> items) : items_(std::make_shared<std::vector<T>>(std::move(items))) {}

    std::vector<T> copy() const {
        std::shared_lock lock(mutex_);
        return *items_;
    }
    std::shared_ptr<const std::vector<T>> view() const {
        std::shared_lock lock(mutex_);
        return items_;
    }
    // Changes with every replace or append (base::util::next_revision).
    std::uint64_t revision() const {
        std::shared_lock lock(mutex_);
        return revision_;
    }
    std::size_t size() const {
        std::shared_lock lock(mutex_);
        return items_->size();
    }
    // The old list is freed after the lock is released (or with the last view of it).
    void replace(std::vector<T> items) {
        auto fresh = std::make_shared<std::vector<T>>(std::move(items));
        {
            std::unique_lock lock(mutex_);
            items_.swap(fresh);
            revision_ = base::util::next_revision();
        }
    }
    void append(std::vector<T> items) {
        std::shared_ptr<std::vector<T>> viewed;
        std::unique_lock lock(mutex_);
        // Under the lock no view can be taken, so a list held by nobody else stays that way.
        if (items_.use_count() > 1) {
            viewed = items_;
            items_ = std::make_shared<std::vector<T>>(*viewed);
        }
        items_->insert(items_->end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        revision_ = base::util::next_revision();
    }

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<std::vector<T>> items_ = std::make_shared<std::vector<T>>();
    std::uint64_t revision_ = 0;
};

using SharedHistory = SharedList<llm::Message>;
using SharedReports = SharedList<verification::VerificationReport>;

// The work of one prompt run: pre-analysis, style, the direct loop or the planning route.
using ExecuteWithSession = std::function<rt::Task<base::Result<agent::AgentResult>>(
    const agent::AgentLoop& loop, std::string session_id, std::vector<llm::Message> history, std::string prompt,
    agent::OptionalEventSender event_tx, rt::CancellationToken cancel_token)>;

// Answers a slash command: none when the prompt is not one, else the command's output text.
using CommandDispatch = std::function<std::optional<std::string>(const std::string& prompt)>;

// The session's state that runs, saves and verification work on. Built once by the session; the shared
// parts are the session's own objects, so every view sees the live state.
struct SessionRuntime {
    std::shared_ptr<runs::RunSlots> slots;                            // session id, run store, tools, slots
    std::shared_ptr<SharedHistory> history = std::make_shared<SharedHistory>();
    std::shared_ptr<SharedReports> verification_reports = std::make_shared<SharedReports>();
    std::shared_ptr<hooks::HookExecutor> hook_executor;              // may be empty
    std::optional<std::string> init_warning;

    // Persistence and verification.
    std::function<agent::AgentConfig()> config;                      // the session's loop config, read per use
    std::filesystem::path workspace;
    // The "provider/model" later runs use, read per use (/model changes it); empty or "unknown" when
    // the session has none.
    std::function<std::string()> model_name;
    std::shared_ptr<tools::ToolExecutor> tool_executor;              // its registry owns the artifact store
    tools::ToolContext tool_context;
    std::shared_ptr<trace::InMemoryTraceSink> trace_sink;
    std::shared_ptr<store::SessionStore> store;                      // may be empty
    bool auto_save = false;
    // Saves of this session run one at a time, so an older save never overwrites a newer one.
    std::shared_ptr<rt::Mutex> save_mutex = std::make_shared<rt::Mutex>();
    // Held to end a run together with what it leaves in the history, and by a save to read the
    // history and the run records as of one moment; only for those copies and marks, never across a wait.
    std::shared_ptr<std::mutex> record_lock = std::make_shared<std::mutex>();
    // Runs of this session take their turn, in the order they were asked for: a run starts from the
    // history the one before it left, and only one run at a time is current and cancellable.
    std::shared_ptr<rt::Mutex> run_turn = std::make_shared<rt::Mutex>();

    // A fresh loop for one run (config copy, client, executor, tool context, current tools).
    std::function<std::unique_ptr<agent::AgentLoop>()> build_agent_loop;
    // The entry of a prompt run; when empty, runs go straight to the main loop (execute_loop).
    ExecuteWithSession execute_with_session;
    // May be empty: then no prompt is a command.
    CommandDispatch dispatch_command;

    const std::string& session_id() const { return slots->session_id; }
};

// What a streamed prompt hands its caller: the events, and a handle that completes once the run has
// been recorded, auto-saved and released. Dropping the handle stops only the wait, never the run.
// Events come once the run's turn has come (an earlier run of the session has ended).
struct EventStream;

// Cancels one streamed run, whether it has started or still waits for its turn: a stream cancelled before
// its turn came ends without running ("Operation cancelled by user"). Thread-safe; holds the session's
// run slots only weakly, so a caller keeping it does not keep the session.
class StreamCancel {
public:
    explicit StreamCancel(std::weak_ptr<runs::RunSlots> slots) : slots_(std::move(slots)) {}

    void cancel();
    bool cancelled() const;
    // The stream's run has started (current, with its token installed): when the stream was cancelled
    // before, the run is cancelled now and false returned.
    bool started(const std::string& run_id);

private:
    void cancel_run(const std::string& run_id) const;

    mutable std::mutex mutex_;
    std::weak_ptr<runs::RunSlots> slots_;
    std::string run_id_;
    bool cancelled_ = false;
};

struct EventStream {
    rt::Receiver<agent::AgentEvent> events;
    rt::JoinHandle<void> finished;
    std::shared_ptr<StreamCancel> cancel;  // none for a slash command's answer
};

}  // namespace zelvor::core::session_runs
