// core/runs — the runs of a session: what each run is doing, the events recorded for it, and which run
// is current and can be cancelled.
// Owns: RunStatus, RunSnapshot, RunEventRecord, RunRecord, ActiveToolSnapshot and their JSON forms;
//       the kept event text (EventLogText) and SavedRun; InMemoryRunStore; the session's run slots
//       (RunSlots) and the views over them (RunControlState, RunHandle, RunCleanupState).
// Not here: driving runs (the agent loop and the session), persisting run records (core/store).
// Uses: core/agent (AgentEvent), base/.
//
// Locks are held only for one map lookup, copy or append each; no lock is held across a wait, so plain
// shared mutexes serve every worker thread of the runtime.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/fields.h"
#include "base/rt/cancellation_token.h"
#include "core/agent/events.h"

namespace zelvor::core::runs {

namespace json = base::json;

enum class RunStatus { created, planning, executing, verifying, completed, failed, cancelled };
constexpr auto json_enum(RunStatus) {
    return json::enum_names<RunStatus>("created", "planning", "executing", "verifying", "completed", "failed",
                                       "cancelled");
}

// Unix time in milliseconds; 0 when the clock reads before 1970.
std::uint64_t now_ms();

struct RunSnapshot {
    std::string id;
    std::string session_id;
    RunStatus status = RunStatus::created;
    std::string prompt;
    std::uint64_t created_at_ms = 0;
    std::uint64_t updated_at_ms = 0;
    std::optional<std::string> result_text;
    std::optional<std::string> error;
    std::uint64_t event_count = 0;

    // Status created, both times from one clock reading, no result, no error, no events.
    static RunSnapshot make(std::string id, std::string session_id, std::string prompt);

    static constexpr auto fields = json::fields(
        json::required("id", &RunSnapshot::id),
        json::required("session_id", &RunSnapshot::session_id),
        json::required("status", &RunSnapshot::status),
        json::required("prompt", &RunSnapshot::prompt),
        json::required("created_at_ms", &RunSnapshot::created_at_ms),
        json::required("updated_at_ms", &RunSnapshot::updated_at_ms),
        json::optional("result_text", &RunSnapshot::result_text),
        json::optional("error", &RunSnapshot::error),
        json::required("event_count", &RunSnapshot::event_count));

    friend bool operator==(const RunSnapshot&, const RunSnapshot&) = default;
};

struct RunEventRecord {
    std::uint64_t sequence = 0;
    std::uint64_t timestamp_ms = 0;
    agent::AgentEvent event;

    static constexpr auto fields = json::fields(
        json::required("sequence", &RunEventRecord::sequence),
        json::required("timestamp_ms", &RunEventRecord::timestamp_ms),
        json::required("event", &RunEventRecord::event));
};

struct RunRecord {
    RunSnapshot snapshot;
    std::vector<RunEventRecord> events;

    static constexpr auto fields = json::fields(
        json::required("snapshot", &RunRecord::snapshot),
        json::required("events", &RunRecord::events));
};

struct ActiveToolSnapshot {
    std::string id;
    std::string name;
    std::uint64_t started_at_ms = 0;

    static constexpr auto fields = json::fields(
        json::required("id", &ActiveToolSnapshot::id),
        json::required("name", &ActiveToolSnapshot::name),
        json::required("started_at_ms", &ActiveToolSnapshot::started_at_ms));

    friend bool operator==(const ActiveToolSnapshot&, const ActiveToolSnapshot&) = default;
};

// Moves a snapshot on for one event of its run (status, prompt, result text, error). A run that
// completed (its agent_end) or was cancelled stays so: no later event moves it. An error event fails
// the run only for now: a guard's error is followed by more turns when the run goes on.
void apply_event_to_snapshot(RunSnapshot& snapshot, const agent::AgentEvent& event);

// The events of a run as kept: the compact JSON of its records (the items of the "events" array,
// comma-separated, without the brackets). A tool_end whose metadata repeats a long text argument of
// its call (a written file's "after" is its "content") does not hold that text a second time: the
// member is written as "" in `json`, and an entry of `repeats` says which argument to put there, read
// back from the call's tool_input_delta records earlier in `json`.
struct EventLogText {
    // Metadata texts shorter than this are kept as they are.
    static constexpr std::size_t kMinRepeat = 64 * 1024;

    struct Repeat {
        std::size_t at = 0;  // offset in `json` of the member's placeholder ""
        // [begin, end) in `json` of the string literal of each of the call's deltas, in order.
        std::vector<std::pair<std::size_t, std::size_t>> deltas;
        std::string argument;  // the name of the call's argument whose text goes there
    };

    std::string json;
    std::vector<Repeat> repeats;  // in ascending `at`

    bool empty() const { return json.empty(); }
    // The whole text, in consecutive pieces: the repeated texts put back, as quoted JSON strings.
    void for_each_piece(const std::function<void(std::string_view)>& piece) const;
    std::string text() const;
};

// One run as it is saved: its snapshot and its events. Never changed once made: the run store makes a
// new one after a change, and shares the event text with it until the run records another event.
// `events` is empty for a run whose events the store they were saved to keeps (keep_on_disk).
struct SavedRun {
    std::shared_ptr<const RunSnapshot> snapshot;
    std::shared_ptr<const EventLogText> events;
    std::uint64_t revision = 0;  // changes whenever the run changes (base::util::next_revision)

    RunRecord record() const;  // the events read back; they were written by this program
    static std::shared_ptr<const SavedRun> from_record(const RunRecord& record);
};

// The saved forms of a session's runs, oldest first, kept in chunks of kChunkRuns runs that copies
// share: a copy costs a pointer a chunk, not one a run, and a change makes anew only the chunks it
// falls in. A chunk never changes once made, and its id is unique in the process, so a store can tell
// a chunk it wrote from any other one without looking at its runs.
class SavedRuns {
public:
    static constexpr std::size_t kChunkRuns = 64;
    struct Chunk {
        std::uint64_t id = 0;
        bool holds_events = false;  // some run of it has its events (not only on disk)
        std::vector<std::shared_ptr<const SavedRun>> runs;
    };

    class const_iterator {
    public:
        using value_type = std::shared_ptr<const SavedRun>;
        using reference = const value_type&;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        const_iterator(const SavedRuns* runs, std::size_t at) : runs_(runs), at_(at) {}
        reference operator*() const { return (*runs_)[at_]; }
        const value_type* operator->() const { return &(*runs_)[at_]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

    private:
        const SavedRuns* runs_ = nullptr;
        std::size_t at_ = 0;
    };

    SavedRuns() = default;
    explicit SavedRuns(const std::vector<std::shared_ptr<const SavedRun>>& runs);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::shared_ptr<const SavedRun>& operator[](std::size_t i) const {
        return chunks_[i / kChunkRuns]->runs[i % kChunkRuns];
    }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    std::size_t chunk_count() const { return chunks_.size(); }
    const Chunk& chunk(std::size_t k) const { return *chunks_[k]; }

    // Takes the list `runs` as it is now, which differs from the one last taken (or given) at most in
    // the places of `changed` and in runs added or dropped at its end: only the chunks these fall in
    // are made anew.
    void refresh(const std::vector<std::shared_ptr<const SavedRun>>& runs, const std::vector<std::size_t>& changed);

private:
    std::shared_ptr<const Chunk> make_chunk(const std::vector<std::shared_ptr<const SavedRun>>& runs, std::size_t k) const;

    std::vector<std::shared_ptr<const Chunk>> chunks_;
    std::size_t size_ = 0;
};

// Reads back the events of one run from where they were saved; none when they cannot be read.
using SavedEventsReader = std::function<std::optional<std::vector<RunEventRecord>>(const std::string& run_id)>;

// The error of a run that a saved session held in progress: it is ended so when the session resumes.
inline constexpr std::string_view kInterruptedRunError = "Run interrupted: the session ended before the run did";
// Whether the run's status is one it ends with (completed, failed or cancelled).
bool has_ended(const RunSnapshot& run);
// Ends every run of `records` that had not ended as failed with kInterruptedRunError; how many it ended.
std::size_t end_interrupted_runs(std::vector<RunRecord>& records);

// Every run of one session: its current snapshot and the events recorded for it, in order. The two
// maps have separate locks; recording an event takes both, each other operation one at a time.
class InMemoryRunStore {
public:
    // A new run ("run-" and a random UUID) with status created and an empty event list.
    RunSnapshot create_run(std::string session_id, std::string prompt);
    // Appends the event (sequence = events so far) and moves the snapshot on, unless the run has
    // ended (then the event is only counted); none for an unknown run.
    std::optional<RunSnapshot> record_event(const std::string& run_id, const agent::AgentEvent& event);
    // As record_event, without copying the snapshot out: false for an unknown run.
    bool append_event(const std::string& run_id, const agent::AgentEvent& event);
    std::optional<RunSnapshot> snapshot(const std::string& run_id) const;
    // Oldest first: by creation time, then in the order the runs were created (or restored).
    std::vector<RunSnapshot> list_runs() const;
    // Empty for an unknown run.
    std::vector<RunEventRecord> events(const std::string& run_id) const;
    // Every run with its events, oldest first; a run without a list gets an empty one.
    std::vector<RunRecord> records() const;
    // The same runs as saved runs, oldest first (runs of one millisecond in creation order); unchanged
    // runs, and chunks of them, give the same objects as last time, so a save can tell what changed. Its
    // cost grows with the runs changed since the last call, not with the runs kept.
    SavedRuns saved_runs() const;
    // Replaces the whole content; a later record of one id wins. Restored runs have ended.
    void replace_records(std::vector<RunRecord> records);
    // The same for runs saved to a store that keeps their events: only the snapshots come into memory,
    // the events are read through `reader` when asked for.
    void restore_on_disk(std::vector<RunSnapshot> runs, SavedEventsReader reader);
    // `written` went to a store that keeps the events: of its runs that have ended and not changed
    // since, the events leave memory and are read back through `reader` when asked for.
    void keep_on_disk(const SavedRuns& written, SavedEventsReader reader);

    // A run's status says how it ended, once: these marks are the only way a run ends, and a run that
    // has ended keeps its status, result and error for good.
    //
    // Cancelled, result text and error kept; none (and nothing changes) for an unknown run and for one
    // that has ended or completed, which a cancel can no longer reach.
    std::optional<RunSnapshot> mark_cancelled(const std::string& run_id);
    // Ends the run failed with the message; a cancelled or completed run keeps its status.
    std::optional<RunSnapshot> mark_failed(const std::string& run_id, std::string_view message);
    // Ends the run completed with its result text; a cancelled run stays cancelled.
    std::optional<RunSnapshot> mark_completed(const std::string& run_id, std::string result_text);

private:
    // Ends the run: `settle` sets its status unless it was cancelled or completed; an ended run is
    // left as it is.
    std::optional<RunSnapshot> end_run(const std::string& run_id, const std::function<void(RunSnapshot&)>& settle);
    // Both of the above; the snapshot after the event is copied to `out` when given.
    bool record(const std::string& run_id, const agent::AgentEvent& event, std::optional<RunSnapshot>* out);

    // Set when a reader took a shared part (a log's text, a snapshot) to read it outside the lock; the
    // next change then goes to a copy, so what was handed out is never written again. (The holder count
    // cannot tell: reading it orders nothing with the reader's last access.) A copy starts unlent.
    struct LentFlag {
        mutable std::atomic<bool> lent{false};
        LentFlag() = default;
        LentFlag(const LentFlag&) {}
        LentFlag& operator=(const LentFlag&) {
            lent.store(false, std::memory_order_relaxed);
            return *this;
        }
    };
    // Events are kept as their compact JSON, a few hundred bytes less per event than the values; the
    // text is shared with the saved runs made from it and copied before an append once handed out.
    struct EventLog {
        std::shared_ptr<EventLogText> text;
        LentFlag handed_out;
        std::uint64_t count = 0;
        std::uint64_t revision = 0;
        // Where the tool_input_delta records of each call are, by call id, until its tool_end; the
        // deltas belong to the call of the latest tool_start.
        std::string streaming_call;
        std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> call_deltas;
        bool on_disk = false;  // `text` is empty: the events are where keep_on_disk's reader finds them
    };
    // The events of a log kept on disk, read back (outside the lock); empty when they cannot be read.
    std::vector<RunEventRecord> read_back(const std::string& run_id) const;
    // Appends the event to the log's text (unshared), noting where a call's deltas are and leaving out
    // of its tool_end what repeats them.
    static bool append_logged(EventLog& log, const agent::AgentEvent& event);

    // The snapshot too is shared with the saved runs and copied before a change once handed out.
    struct SnapshotEntry {
        std::shared_ptr<RunSnapshot> snapshot;
        std::uint64_t revision = 0;  // taken again by every change of the snapshot or the events
        std::uint64_t order = 0;     // creation order, for runs of one millisecond
        bool ended = false;          // marked ended (or restored): its status is final
        LentFlag handed_out;         // the snapshot went into a saved run
        bool unsaved = false;        // changed since saved_runs last made its saved form (in unsaved_)

        // The snapshot to change (a copy once it was handed out); the run takes a new revision.
        RunSnapshot& change();
    };

    // The entry to change (a copy of the snapshot once handed out), noted as changed for saved_runs.
    RunSnapshot& change_entry(const std::string& id, SnapshotEntry& entry);
    // Puts in the content of a restore (every run ended) in place of the old one;
    // `reader`, when given, reads the events of runs kept on disk.
    void install(std::unordered_map<std::string, SnapshotEntry> snapshots, std::vector<std::string> unsaved,
                 std::unordered_map<std::string, EventLog> events, std::uint64_t order,
                 std::optional<SavedEventsReader> reader);

    // Lock order: saved_mutex_, then snapshots_mutex_, then events_mutex_.
    mutable std::shared_mutex snapshots_mutex_;
    mutable std::unordered_map<std::string, SnapshotEntry> snapshots_;
    std::uint64_t next_order_ = 0;
    mutable std::vector<std::string> unsaved_;  // ids of runs changed since saved_runs, first change first
    mutable std::shared_mutex events_mutex_;
    std::unordered_map<std::string, EventLog> events_;
    SavedEventsReader reader_;  // under events_mutex_
    // The saved form of every run, oldest first, as saved_runs last gave it, where each run is in it,
    // and the same list as saved_runs hands it out.
    mutable std::mutex saved_mutex_;
    mutable std::vector<std::shared_ptr<const SavedRun>> saved_list_;
    mutable std::unordered_map<std::string, std::size_t> saved_at_;
    mutable SavedRuns saved_chunks_;
};

// The session's table of tool calls in progress: tool-call id -> (name, start time).
class ActiveTools {
public:
    void insert(std::string id, std::string name, std::uint64_t started_at_ms);
    void remove(const std::string& id);
    void clear();
    // By start time, then id in byte order.
    std::vector<ActiveToolSnapshot> list() const;

private:
    struct Entry {
        std::string name;
        std::uint64_t started_at_ms = 0;
    };
    mutable std::shared_mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// Told of every run the host cancels (the session's hook executor, when it has one).
using RunCancelledHook = std::function<void(const std::string& run_id, const std::string& session_id,
                                            const std::string& reason)>;

// The run state one session shares with its run control, event sinks and run lifecycles.
struct RunSlots {
    std::string session_id;
    std::shared_ptr<InMemoryRunStore> run_store = std::make_shared<InMemoryRunStore>();
    std::shared_ptr<ActiveTools> active_tools = std::make_shared<ActiveTools>();
    RunCancelledHook on_cancelled;  // may be empty

    // Lock order: current_run_mutex before the store's locks; cancel_token_mutex is never held while
    // another lock is taken.
    std::mutex current_run_mutex;
    std::optional<std::string> current_run_id;
    std::mutex cancel_token_mutex;
    std::optional<rt::CancellationToken> cancel_token;
};

class RunHandle;

// Starts, inspects and cancels the runs of one session.
class RunControlState {
public:
    explicit RunControlState(std::shared_ptr<RunSlots> slots) : slots_(std::move(slots)) {}

    // Creates the run in the store and makes it current with its cancellation token installed, in one
    // step: once current_run() shows the run, cancel() reaches it.
    RunHandle start_run(std::string prompt, rt::CancellationToken token);
    // The current run's snapshot, or none when idle.
    std::optional<RunSnapshot> current_run() const;
    // Cancels the installed token and marks the current run cancelled; false when no token is
    // installed or the current run has ended (its end is kept and the token left alone).
    bool cancel();
    // Cancels only when `run_id` is the current run, a token is installed and the run has not ended.
    bool cancel_run(const std::string& run_id);

private:
    std::shared_ptr<RunSlots> slots_;
};

class RunHandle {
public:
    RunHandle(std::string run_id, std::shared_ptr<RunSlots> slots) : run_id_(std::move(run_id)), slots_(std::move(slots)) {}
    const std::string& run_id() const { return run_id_; }
    bool cancel();

private:
    std::string run_id_;
    std::shared_ptr<RunSlots> slots_;
};

// Held by one run's lifecycle: removes its token and cleans up when the run ends. Only this run's own
// token and run id are ever removed, so a newer run stays cancellable.
class RunCleanupState {
public:
    // `token` is the run's token, installed by RunControlState::start_run.
    RunCleanupState(std::string run_id, std::shared_ptr<RunSlots> slots, rt::CancellationToken token)
        : run_id_(std::move(run_id)), slots_(std::move(slots)), own_token_(std::move(token)) {}

    const std::string& run_id() const { return run_id_; }
    const std::shared_ptr<InMemoryRunStore>& run_store() const { return slots_->run_store; }
    // Empties the slot only while it still holds this run's token: no cancel reaches the run after.
    void clear_cancel_token();
    // Empties the active-tool table, and the current-run slot while it still names this run.
    void finish();

private:
    std::string run_id_;
    std::shared_ptr<RunSlots> slots_;
    rt::CancellationToken own_token_;
};

}  // namespace zelvor::core::runs
