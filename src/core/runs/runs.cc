/*
 * Keeps a session's runs in memory, prepares them for saving and cancels the one in progress. An
 * event enters through `record`, which appends it as JSON to the run's log text and then moves the
 * run's snapshot on; `saved_runs` turns the runs changed since its last call into shared,
 * immutable saved forms. Snapshots and log texts are handed out without copying: handing one out
 * sets its `lent` flag, and the next change is made on a copy. After a save, `keep_on_disk` lets
 * go of the texts of ended runs, which then come back through a reader callback. Where store locks
 * nest, the saved lock comes first, then the snapshots lock, then the events lock; the current-run
 * lock of the control classes is taken before any of them.
 */
#include "core/runs/runs.h"

#include <algorithm>
#include <chrono>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/util/revision.h"
#include "base/util/uuid.h"

namespace zelvor::core::runs {

// Milliseconds since the epoch, with the part below a millisecond cut off: 1.2345678 s gives 1000
// + 234 = 1234. A clock set before the epoch gives 0, so the conversion to unsigned can't wrap to
// a huge number.
std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

// Both times come from one clock reading, so a run that nothing has touched has equal creation and
// update times.
RunSnapshot RunSnapshot::make(std::string id, std::string session_id, std::string prompt) {
    RunSnapshot s;
    s.id = std::move(id);
    s.session_id = std::move(session_id);
    s.prompt = std::move(prompt);
    s.created_at_ms = now_ms();
    s.updated_at_ms = s.created_at_ms;
    return s;
}

// Completed and cancelled are final here, but failed is not: an error followed by a new turn puts
// the run back to executing, and the old error text stays until an end event clears it. The caller
// holds the lock on the snapshot; counters and times are left to it.
void apply_event_to_snapshot(RunSnapshot& snapshot, const agent::AgentEvent& event) {
    if (snapshot.status == RunStatus::completed || snapshot.status == RunStatus::cancelled) return;
    const auto& v = static_cast<const agent::AgentEvent::variant&>(event);
    if (const auto* start = std::get_if<agent::StartEvent>(&v)) {
        snapshot.status = RunStatus::executing;
        // A prompt given at creation wins; the event's prompt fills in just for a run created
        // without one.
        if (snapshot.prompt.empty()) snapshot.prompt = start->prompt;
    } else if (std::holds_alternative<agent::TurnStartEvent>(v) || std::holds_alternative<agent::ToolStartEvent>(v) ||
               std::holds_alternative<agent::StepStartEvent>(v)) {
        // Turns, tools and steps that start during planning belong to the planning, so they don't
        // end that status. A start event does.
        if (snapshot.status != RunStatus::planning) snapshot.status = RunStatus::executing;
    } else if (std::holds_alternative<agent::PlanningStartEvent>(v)) {
        snapshot.status = RunStatus::planning;
    } else if (const auto* end = std::get_if<agent::EndEvent>(&v)) {
        snapshot.status = RunStatus::completed;
        snapshot.result_text = end->text;
        // Removes what an error event earlier in the same run left behind, so a completed run
        // shows no error.
        snapshot.error.reset();
    } else if (const auto* error = std::get_if<agent::ErrorEvent>(&v)) {
        snapshot.status = RunStatus::failed;
        snapshot.error = error->message;
    }
}

namespace {

using base::util::next_revision;

constexpr std::string_view kRunsLog = "zelvor_code_core::run";

using Span = std::pair<std::size_t, std::size_t>;

// Writes one record into the log text and notes where, in it, the last string and the left-out
// metadata members went: metadata members named in `leave_out` are written as "".
class RecordWriter final : public base::json::Writer {
public:
    // `w_` appends to the same string that `out_` refers to, so the size of `out_` before a write
    // is the offset at which the next value begins. The string must outlive the writer.
    RecordWriter(std::string& out, std::vector<std::string> leave_out)
        : out_(out), w_(out), leave_out_(std::move(leave_out)) {}

    void null() override { w_.null(); }
    void boolean(bool value) override { w_.boolean(value); }
    void signed_integer(std::int64_t value) override { w_.signed_integer(value); }
    void unsigned_integer(std::uint64_t value) override { w_.unsigned_integer(value); }
    void number(double value) override { w_.number(value); }
    void number(float value) override { w_.number(value); }
    // The span includes the quotes: with 10 bytes in the log, writing hi gives {10, 14}. Keys go
    // through `key` and don't move the span, so after a record it marks the last string value.
    void string(std::string_view value) override {
        const std::size_t begin = out_.size();
        w_.string(value);
        last_string = Span{begin, out_.size()};
    }
    void begin_object() override { w_.begin_object(); }
    void key(std::string_view key) override { w_.key(key); }
    void end_object() override { w_.end_object(); }
    void begin_array() override { w_.begin_array(); }
    void end_array() override { w_.end_array(); }
    // Only tool_end's metadata is a free-form value in a record that leaves members out.
    void value(const nlohmann::json& value) override {
        // Without names to leave out, or for a value that is no object, the text is the same as a
        // plain writer's. Below, just the object's own members are compared with the names; a
        // nested member of the same name is written in full.
        if (leave_out_.empty() || !value.is_object()) {
            w_.value(value);
            return;
        }
        w_.begin_object();
        for (const auto& [name, member] : value.items()) {
            w_.key(name);
            if (std::find(leave_out_.begin(), leave_out_.end(), name) != leave_out_.end()) {
                // The offset must be taken after the key and before the string, so that it points
                // at the opening quote of the placeholder. `for_each_piece` cuts the text there
                // and skips two bytes.
                left_out.emplace_back(name, out_.size());
                w_.string("");
            } else {
                w_.value(member);
            }
        }
        w_.end_object();
    }

    Span last_string{0, 0};
    std::vector<std::pair<std::string, std::size_t>> left_out;  // member name, offset of its ""

private:
    std::string& out_;
    base::json::TextWriter w_;
    std::vector<std::string> leave_out_;
};

// One record of a run's event log: its compact JSON, after a comma unless it is the first. An event
// nested deeper than JSON text may be (a model's arguments at the reader's own limit, inside the
// record) cannot be kept: the log is left as it was and false returned.
bool append_event_json(std::string& log, std::uint64_t sequence, const agent::AgentEvent& event,
                       RecordWriter* writer = nullptr) {
    // Measured before the comma goes in, so that undoing a failed record takes its comma away too.
    const std::size_t before = log.size();
    try {
        if (!log.empty()) log.push_back(',');
        // The record has its own clock reading, which can differ slightly from the `updated_at_ms`
        // the snapshot gets later.
        const RunEventRecord record{sequence, now_ms(), event};
        if (writer != nullptr) {
            base::json::write_value(*writer, record);
        } else {
            base::json::TextWriter w(log);
            base::json::write_value(w, record);
        }
        return true;
    } catch (const base::json::DepthError&) {
        // The writer may have put down half a record when it meets the depth limit. What a
        // RecordWriter noted by then points into text that is gone, so callers return on false
        // without using it.
        log.resize(before);
        return false;
    }
}

// The arguments of the call whose tool_input_delta records have their texts at `deltas` in `json`;
// none unless they make a JSON object.
std::optional<nlohmann::json> call_arguments(std::string_view json, const std::vector<Span>& deltas) {
    // Each span holds a quoted JSON string, which is decoded by itself; the decoded pieces may
    // break the arguments anywhere, so parsing waits until they are joined. For example, "{\"a\":"
    // and "1}" join to {"a":1}.
    std::string text;
    for (const auto& [begin, end] : deltas) {
        auto piece = base::json::read<std::string>(json.substr(begin, end - begin));
        if (!piece) return std::nullopt;
        text += *piece;
    }
    auto value = base::json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

// The text of argument `name` of that call; none when it has no such text member.
std::optional<std::string> argument_text(std::string_view json, const std::vector<Span>& deltas, const std::string& name) {
    // The arguments are parsed anew on each call and belong to this function, so the text can be
    // moved out of them below instead of copied.
    std::optional<nlohmann::json> arguments = call_arguments(json, deltas);
    if (!arguments) return std::nullopt;
    auto it = arguments->find(name);
    if (it == arguments->end() || !it->is_string()) return std::nullopt;
    return std::move(it->get_ref<std::string&>());
}

// The members of a tool_end's metadata that repeat a text argument of the call, each with the name of
// that argument; only texts of at least kMinRepeat bytes are looked at.
std::vector<std::pair<std::string, std::string>> repeated_arguments(std::string_view json, const std::vector<Span>& deltas,
                                                                    const nlohmann::json& metadata) {
    // Finds which members need not be stored twice. If the call had an argument `content` with a
    // long text and the metadata has a member `after` with the same text, the result holds the
    // pair (after, content).
    std::vector<std::pair<std::string, std::string>> out;
    if (deltas.empty() || !metadata.is_object()) return out;
    std::optional<nlohmann::json> arguments;
    for (const auto& [name, member] : metadata.items()) {
        if (!member.is_string() || member.get_ref<const std::string&>().size() < EventLogText::kMinRepeat) continue;
        // Parsing the arguments waits for the first member long enough to matter, so a tool end
        // with just short texts costs no parse.
        if (!arguments) arguments = call_arguments(json, deltas);
        // Nothing has been found yet at this point, so unreadable arguments give an empty list and
        // the record is written in full.
        if (!arguments) return out;
        for (const auto& [argument, given] : arguments->items()) {
            if (given == member) {
                out.emplace_back(name, argument);
                // One source is enough: a member equal to two arguments is listed once, with the
                // first of them.
                break;
            }
        }
    }
    return out;
}

void read_log_into(std::string& out, const EventLogText& log) {
    log.for_each_piece([&](std::string_view piece) { out += piece; });
}

std::vector<RunEventRecord> read_event_log(const EventLogText& log) {
    if (log.empty()) return {};
    std::string text;
    // Room for the stored text and the two brackets; arguments put back in place of their
    // placeholders can make it grow further.
    text.reserve(log.json.size() + 2);
    text.push_back('[');
    read_log_into(text, log);
    text.push_back(']');
    // The log was written by this program from valid events, so it reads back.
    auto events = base::json::read<std::vector<RunEventRecord>>(text);
    return events ? std::move(*events) : std::vector<RunEventRecord>();
}

// The counterpart of `read_event_log`: records separated by commas, without the surrounding
// brackets. Every text is written out, so a log made from the result starts with an empty list of
// repeats.
std::string write_event_log(const std::vector<RunEventRecord>& events) {
    std::string log;
    for (const RunEventRecord& record : events) {
        if (!log.empty()) log.push_back(',');
        base::json::TextWriter w(log);
        base::json::write_value(w, record);
    }
    return log;
}

// Used where a reference to a log is needed but the run has a null text.
const EventLogText kNoEvents;

// A run that has not ended is saved as in progress, whatever its events made its status for now: its
// end and what it leaves in the history are recorded in one step later, and a save shows both or neither.
std::shared_ptr<const RunSnapshot> saved_snapshot(std::shared_ptr<const RunSnapshot> snapshot, bool ended) {
    // A cancelled run passes through unchanged even before it has ended. A run that an end event
    // made completed, but that `end_run` has not settled, is saved as executing without its
    // result.
    if (ended || !snapshot || (snapshot->status != RunStatus::completed && snapshot->status != RunStatus::failed)) {
        return snapshot;
    }
    // Changed on a copy, because the snapshot is shared with the live store and must keep its real
    // status.
    auto in_progress = std::make_shared<RunSnapshot>(*snapshot);
    in_progress->status = RunStatus::executing;
    in_progress->result_text.reset();
    in_progress->error.reset();
    return in_progress;
}

}  // namespace

// Hands out the log with its left-out texts put back. With 100 bytes of JSON and one repeat at 40,
// the pieces are bytes 0 to 40, the quoted argument, then bytes 42 to 100. This needs `repeats` in
// ascending order of `at`, which holds because records and their members are appended in order.
void EventLogText::for_each_piece(const std::function<void(std::string_view)>& piece) const {
    const std::string_view all(json);
    std::size_t done = 0;
    for (const Repeat& repeat : repeats) {
        piece(all.substr(done, repeat.at - done));
        // Checked when the record was made: the deltas before it have not changed since.
        std::optional<std::string> text = argument_text(all, repeat.deltas, repeat.argument);
        std::string quoted;
        // Without a readable argument an empty string is written, so the surrounding JSON stays
        // well formed.
        base::json::append_string(quoted, text ? *text : std::string_view());
        // `quoted` lives for one round of the loop, so the callback must copy what it wants to
        // keep.
        piece(quoted);
        done = repeat.at + 2;  // past the placeholder ""
    }
    piece(all.substr(done));
}

std::string EventLogText::text() const {
    std::string out;
    read_log_into(out, *this);
    return out;
}

// Null events give a record with an empty list, also for a run whose events are on disk;
// `InMemoryRunStore::records` fills those in afterwards.
RunRecord SavedRun::record() const {
    return RunRecord{snapshot ? *snapshot : RunSnapshot{}, read_event_log(events ? *events : kNoEvents)};
}

std::shared_ptr<const SavedRun> SavedRun::from_record(const RunRecord& record) {
    return std::make_shared<const SavedRun>(SavedRun{std::make_shared<const RunSnapshot>(record.snapshot),
                                                     std::make_shared<const EventLogText>(
                                                         EventLogText{write_event_log(record.events), {}}),
                                                     next_revision()});
}

// Judges by status alone. This differs from the `ended` flag of a store entry, which is set by
// `end_run` or a restore: a failed status can still change while that flag is unset.
bool has_ended(const RunSnapshot& run) {
    return run.status == RunStatus::completed || run.status == RunStatus::failed || run.status == RunStatus::cancelled;
}

// Fails each record that was still under way, and returns how many there were. Records with a
// final status, failed ones included, keep their error and times.
std::size_t end_interrupted_runs(std::vector<RunRecord>& records) {
    std::size_t ended = 0;
    const std::uint64_t now = now_ms();
    for (RunRecord& record : records) {
        RunSnapshot& snapshot = record.snapshot;
        if (has_ended(snapshot)) continue;
        snapshot.status = RunStatus::failed;
        snapshot.error = std::string(kInterruptedRunError);
        // Keeps the time from going back when the clock did: at now = 1000, a record last updated
        // at 1500 keeps 1500.
        snapshot.updated_at_ms = std::max(now, snapshot.updated_at_ms);
        ++ended;
    }
    return ended;
}

// Copy on write for a snapshot; the caller holds the snapshots lock exclusively. A lent snapshot
// may be being read by the holder of a saved run, so the entry moves to a copy nobody else has yet
// and the flag is cleared. Relaxed order is enough, because the mutex already orders the accesses
// to the flag.
RunSnapshot& InMemoryRunStore::SnapshotEntry::change() {
    if (handed_out.lent.load(std::memory_order_relaxed)) {
        snapshot = std::make_shared<RunSnapshot>(*snapshot);
        handed_out.lent.store(false, std::memory_order_relaxed);
    }
    // Each change gets a new revision, even when nothing was copied: `keep_on_disk` compares it to
    // tell whether what was written is still current.
    revision = next_revision();
    return *snapshot;
}

// Changes to a live entry go through here, since `saved_runs` looks just at the ids in `unsaved_`.
// The flag keeps an id from being queued twice, however many events arrive between two saves.
RunSnapshot& InMemoryRunStore::change_entry(const std::string& id, SnapshotEntry& entry) {
    if (!entry.unsaved) {
        entry.unsaved = true;
        unsaved_.push_back(id);
    }
    return entry.change();
}

RunSnapshot InMemoryRunStore::create_run(std::string session_id, std::string prompt) {
    RunSnapshot snapshot = RunSnapshot::make("run-" + base::util::new_uuid_v4(), std::move(session_id), std::move(prompt));
    {
        std::unique_lock lock(snapshots_mutex_);
        // The entry starts out marked as unsaved, and its id is queued by hand below. If the two
        // disagreed, `change_entry` would take the run as queued and it would not be saved.
        snapshots_[snapshot.id] =
            SnapshotEntry{std::make_shared<RunSnapshot>(snapshot), next_revision(), next_order_++, false, {}, true};
        unsaved_.push_back(snapshot.id);
    }
    {
        std::unique_lock lock(events_mutex_);
        // Added after the snapshot, under its own lock. A `saved_runs` between the two steps finds
        // no log and saves the run with an empty one.
        events_[snapshot.id] = EventLog{std::make_shared<EventLogText>(), {}, 0, next_revision(), {}, {}};
    }
    return snapshot;
}

std::optional<RunSnapshot> InMemoryRunStore::record_event(const std::string& run_id, const agent::AgentEvent& event) {
    std::optional<RunSnapshot> out;
    record(run_id, event, &out);
    return out;
}

// Like `record_event` but without copying the snapshot out, which matters for frequent events such
// as streamed text.
bool InMemoryRunStore::append_event(const std::string& run_id, const agent::AgentEvent& event) {
    return record(run_id, event, nullptr);
}

// Appends one event and stores a tool's long texts once: the spans of a call's input deltas are
// collected, and metadata at its end that repeats an argument is replaced by a placeholder and a
// reference to those spans. The caller holds the events lock and has made sure the text is not
// lent. False means the log is unchanged.
bool InMemoryRunStore::append_logged(EventLog& log, const agent::AgentEvent& event) {
    std::string& json = log.text->json;
    const auto& v = static_cast<const agent::AgentEvent::variant&>(event);
    if (const auto* start = std::get_if<agent::ToolStartEvent>(&v)) {
        // Input deltas are credited to the call that started last. Starting an id again empties
        // its list, so spans of two calls with one id are never joined.
        log.streaming_call = start->id;
        log.call_deltas[start->id].clear();
    } else if (std::holds_alternative<agent::ToolInputDeltaEvent>(v) && !log.streaming_call.empty()) {
        // No names are left out here; this writer serves to learn where the delta's text lies in
        // the log.
        RecordWriter writer(json, {});
        if (!append_event_json(json, log.count, event, &writer)) return false;
        log.call_deltas[log.streaming_call].push_back(writer.last_string);  // the delta is the record's last text
        return true;
    } else if (const auto* end = std::get_if<agent::ToolEndEvent>(&v)) {
        // Taken out of the map whether or not anything repeats, so the spans of a finished call
        // don't pile up and a second end with the same id finds none.
        auto deltas = log.call_deltas.extract(end->id);
        if (deltas && end->metadata) {
            auto repeats = repeated_arguments(json, deltas.mapped(), *end->metadata);
            if (!repeats.empty()) {
                std::vector<std::string> members;
                for (const auto& [member, argument] : repeats) members.push_back(member);
                RecordWriter writer(json, std::move(members));
                if (!append_event_json(json, log.count, event, &writer)) return false;
                for (const auto& [member, at] : writer.left_out) {
                    for (const auto& [name, argument] : repeats) {
                        // The repeat gets its own copy of the spans, independent of `call_deltas`.
                        // Their offsets stay right because the log grows just at its end.
                        if (name == member) log.text->repeats.push_back(EventLogText::Repeat{at, deltas.mapped(), argument});
                    }
                }
                return true;
            }
        }
    }
    // The plain path: tool starts, deltas before any call has started, tool ends that repeat
    // nothing, and the other events.
    return append_event_json(json, log.count, event);
}

bool InMemoryRunStore::record(const std::string& run_id, const agent::AgentEvent& event,
                              std::optional<RunSnapshot>* out) {
    // The snapshots lock is held from before the append until the run is marked changed: a run whose
    // events moved on is already marked for saved_runs, so no saved form made later lags behind what
    // events() returned.
    std::optional<std::string> read_from_disk;
    // Runs at most twice. If the events are on disk, the first round reads them without the locks
    // and the second starts over from the lookup, since the run may have been replaced or brought
    // back meanwhile; in the latter case the text read here goes unused.
    for (;;) {
        std::unique_lock snapshots_lock(snapshots_mutex_);
        std::unique_lock events_lock(events_mutex_);
        auto it = events_.find(run_id);
        if (it == events_.end()) return false;
        if (it->second.on_disk) {
            // An event after the run's events went to disk (rare): they come back first, read
            // outside the locks.
            if (!read_from_disk) {
                // Both locks must go before `read_back`, which takes the events lock itself and
                // then calls a reader that may be slow.
                events_lock.unlock();
                snapshots_lock.unlock();
                read_from_disk = write_event_log(read_back(run_id));
                continue;
            }
            // The text read back holds its repeated arguments in full, hence the empty list of
            // repeats.
            it->second.text = std::make_shared<EventLogText>(EventLogText{std::move(*read_from_disk), {}});
            it->second.on_disk = false;
        }
        EventLog& log = it->second;
        // A reader or a saved run may still hold the text: append to a copy of it.
        if (!log.text || log.handed_out.lent.load(std::memory_order_relaxed)) {
            // The copy takes the repeats along; their offsets hold for it, as its JSON is
            // identical.
            log.text = std::make_shared<EventLogText>(log.text ? *log.text : EventLogText{});
            log.handed_out.lent.store(false, std::memory_order_relaxed);
        }
        if (append_logged(log, event)) {
            // The count is also the next record's sequence number, so an event that could not be
            // kept leaves no gap in the log.
            log.count += 1;
        } else {
            base::log::warn(kRunsLog, "Run event too deeply nested to record", {{"run_id", run_id},
                            {"event", std::string(agent::event_type_name(event))}});
        }
        log.revision = next_revision();
        events_lock.unlock();

        auto entry = snapshots_.find(run_id);
        // A log without a snapshot counts as an unknown run, though the event has been appended by
        // then.
        if (entry == snapshots_.end()) return false;
        RunSnapshot& snapshot = change_entry(entry->first, entry->second);
        // Once a run has ended, late events are still logged and counted but can't change its
        // outcome, for example an error arriving after `mark_completed`.
        if (!entry->second.ended) apply_event_to_snapshot(snapshot, event);
        // Counts events that arrived, including one too deeply nested for the log, so it can be
        // higher than the number of records.
        snapshot.event_count += 1;
        snapshot.updated_at_ms = now_ms();
        if (out != nullptr) *out = snapshot;
        return true;
    }
}

std::optional<RunSnapshot> InMemoryRunStore::snapshot(const std::string& run_id) const {
    std::shared_lock lock(snapshots_mutex_);
    auto it = snapshots_.find(run_id);
    if (it == snapshots_.end()) return std::nullopt;
    return *it->second.snapshot;
}

// Sorts by creation number first and then stably by time, so runs of the same millisecond stay in
// creation order. Runs 0, 1 and 2 created at 500, 500 and 400 come out as 2, 0, 1. The snapshots
// are copied under the lock and sorted outside it.
std::vector<RunSnapshot> InMemoryRunStore::list_runs() const {
    std::vector<std::pair<std::uint64_t, RunSnapshot>> ordered;
    {
        std::shared_lock lock(snapshots_mutex_);
        ordered.reserve(snapshots_.size());
        for (const auto& [id, entry] : snapshots_) ordered.emplace_back(entry.order, *entry.snapshot);
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<RunSnapshot> out;
    out.reserve(ordered.size());
    for (auto& [order, snapshot] : ordered) out.push_back(std::move(snapshot));
    std::stable_sort(out.begin(), out.end(),
                     [](const RunSnapshot& a, const RunSnapshot& b) { return a.created_at_ms < b.created_at_ms; });
    return out;
}

// Call without the events lock, which is taken here to copy the reader; the reader itself runs
// unlocked. A missing reader or a failed read gives an empty list and a warning, so callers can't
// tell it from a run without events.
std::vector<RunEventRecord> InMemoryRunStore::read_back(const std::string& run_id) const {
    SavedEventsReader reader;
    {
        std::shared_lock lock(events_mutex_);
        reader = reader_;
    }
    std::optional<std::vector<RunEventRecord>> events = reader ? reader(run_id) : std::nullopt;
    if (!events) {
        base::log::warn(kRunsLog, "The saved events of a run could not be read back", {{"run_id", run_id}});
        return {};
    }
    return std::move(*events);
}

// Call once `written` has been stored, with a reader that can find it again. It works in three
// steps under separate locks: choose the runs, drop their live texts, then drop the texts from the
// saved forms.
void InMemoryRunStore::keep_on_disk(const SavedRuns& written, SavedEventsReader reader) {
    std::vector<std::string> kept;
    {
        std::shared_lock lock(snapshots_mutex_);
        // Chunks whose runs all have their events elsewhere already hold nothing to let go of.
        for (std::size_t k = 0; k < written.chunk_count(); ++k) {
            const SavedRuns::Chunk& chunk = written.chunk(k);
            if (!chunk.holds_events) continue;
            for (const auto& run : chunk.runs) {
                if (!run || !run->snapshot || !run->events) continue;
                auto it = snapshots_.find(run->snapshot->id);
                // An equal revision means the run has not changed since the saved form was made,
                // and a run that has not ended would soon need its text again.
                if (it != snapshots_.end() && it->second.ended && it->second.revision == run->revision) {
                    kept.push_back(it->first);
                }
            }
        }
    }
    // Without a run to release, the new reader is not installed and the former one stays in use.
    if (kept.empty()) return;
    std::vector<std::shared_ptr<EventLogText>> freed;  // let go of outside the locks
    std::vector<std::string> released;
    {
        std::unique_lock lock(events_mutex_);
        // Set under the same lock as the `on_disk` flags, so whoever sees a run as on disk also
        // finds the reader that can load it.
        reader_ = std::move(reader);
        for (const std::string& id : kept) {
            auto it = events_.find(id);
            if (it == events_.end() || it->second.on_disk) continue;
            freed.push_back(std::move(it->second.text));
            it->second.text.reset();
            // These spans are offsets into the text just given up and would mean nothing in one
            // read back later.
            it->second.call_deltas.clear();
            it->second.on_disk = true;
            released.push_back(id);
        }
    }
    // The saved forms let go of the text too, unless the run changed since (then it is made anew).
    std::lock_guard saved_lock(saved_mutex_);
    std::vector<std::size_t> places;
    for (const std::string& id : released) {
        auto at = saved_at_.find(id);
        if (at == saved_at_.end()) continue;
        std::shared_ptr<const SavedRun>& run = saved_list_[at->second];
        if (!run->events) continue;
        // Saved runs are immutable and may be held by earlier callers of `saved_runs`, so the
        // place gets a new object. The revision stays, as the run's content is the same.
        auto without = std::make_shared<const SavedRun>(SavedRun{run->snapshot, nullptr, run->revision});
        run = std::move(without);
        places.push_back(at->second);
    }
    if (!places.empty()) saved_chunks_.refresh(saved_list_, places);
}

std::vector<RunEventRecord> InMemoryRunStore::events(const std::string& run_id) const {
    std::shared_ptr<const EventLogText> log;
    {
        std::shared_lock lock(events_mutex_);
        auto it = events_.find(run_id);
        if (it == events_.end()) return {};
        if (it->second.on_disk) {
            // `read_back` locks this same mutex, so the lock must be released first.
            lock.unlock();
            return read_back(run_id);
        }
        log = it->second.text;
        // Marked before the lock goes, so an append that follows sees the flag and leaves this
        // text alone. The flag is atomic, so a shared lock is enough to set it.
        it->second.handed_out.lent.store(true, std::memory_order_relaxed);
    }
    // Read outside the lock; an append meanwhile goes to a copy.
    return read_event_log(log ? *log : kNoEvents);
}

// Built from the saved forms, so a run that has not ended appears as in progress, as it would in a
// save.
std::vector<RunRecord> InMemoryRunStore::records() const {
    SavedRuns saved = saved_runs();
    std::vector<RunRecord> out;
    out.reserve(saved.size());
    for (const auto& run : saved) {
        out.push_back(run->record());
        // Null events in a saved run mean that they are on disk; a run that merely has none
        // carries an empty text.
        if (!run->events) out.back().events = read_back(run->snapshot->id);
    }
    return out;
}

// Starts from size 0, so no chunk can be kept and all of them are made.
SavedRuns::SavedRuns(const std::vector<std::shared_ptr<const SavedRun>>& runs) { refresh(runs, {}); }

// Makes the chunk for places k * kChunkRuns onwards. With chunks of 4 and 9 runs, chunk 2 covers
// places 8 to 9 and holds one run. Its new id sets it apart from the chunk it replaces.
std::shared_ptr<const SavedRuns::Chunk> SavedRuns::make_chunk(const std::vector<std::shared_ptr<const SavedRun>>& runs,
                                                            std::size_t k) const {
    auto chunk = std::make_shared<Chunk>();
    chunk->id = next_revision();
    const std::size_t from = k * kChunkRuns;
    const std::size_t to = std::min(runs.size(), from + kChunkRuns);
    chunk->runs.assign(runs.begin() + static_cast<std::ptrdiff_t>(from), runs.begin() + static_cast<std::ptrdiff_t>(to));
    // True as soon as one run still has its text in memory.
    for (const auto& run : chunk->runs) chunk->holds_events = chunk->holds_events || (run && run->events);
    return chunk;
}

// Brings the chunks in line with `runs`, where `changed` names the places replaced since last
// time. Chunks are replaced and not edited, because copies of this object share them.
void SavedRuns::refresh(const std::vector<std::shared_ptr<const SavedRun>>& runs, const std::vector<std::size_t>& changed) {
    // Rounds up, so a partly filled last chunk counts: 9 runs in chunks of 4 need 3.
    const std::size_t chunks = (runs.size() + kChunkRuns - 1) / kChunkRuns;
    // The chunks full both before and now hold the same places; the others are made anew.
    const std::size_t kept = std::min({size_ / kChunkRuns, runs.size() / kChunkRuns, chunks_.size()});
    chunks_.resize(chunks);
    for (std::size_t k = kept; k < chunks; ++k) chunks_[k] = make_chunk(runs, k);
    for (std::size_t at : changed) {
        const std::size_t k = at / kChunkRuns;
        // Places from `kept` on are already up to date. The comparison also saves work when
        // several changed runs share a chunk: the first makes it anew, and the rest then find
        // their run in it.
        if (k < kept && chunks_[k]->runs[at % kChunkRuns] != runs[at]) chunks_[k] = make_chunk(runs, k);
    }
    size_ = runs.size();
}

// The saved lock is held throughout, so calls run one after another. Snapshots and texts are
// collected under separate locks; an event recorded in between marks its run as unsaved again, and
// the next call makes that run anew.
SavedRuns InMemoryRunStore::saved_runs() const {
    // Only the runs changed since the last call are made anew; the others keep their saved form and
    // their place.
    std::lock_guard saved_lock(saved_mutex_);
    struct Changed {
        std::string id;
        std::shared_ptr<const RunSnapshot> snapshot;
        std::uint64_t revision;
        bool ended;
        std::shared_ptr<const EventLogText> events;
        bool on_disk = false;
    };
    std::vector<Changed> changed;
    {
        std::unique_lock lock(snapshots_mutex_);
        changed.reserve(unsaved_.size());
        for (std::string& id : unsaved_) {
            auto it = snapshots_.find(id);
            if (it == snapshots_.end()) continue;
            SnapshotEntry& entry = it->second;
            // From here on a change queues the run for the next save. The snapshot is marked as
            // lent in the same step, so that change goes to a copy and not into this save.
            entry.unsaved = false;
            entry.handed_out.lent.store(true, std::memory_order_relaxed);
            changed.push_back(Changed{std::move(id), entry.snapshot, entry.revision, entry.ended, nullptr});
        }
        unsaved_.clear();
    }
    // Nothing to do: the copy returned shares its chunks with the previous result.
    if (changed.empty()) return saved_chunks_;
    {
        std::shared_lock lock(events_mutex_);
        for (Changed& run : changed) {
            auto it = events_.find(run.id);
            if (it == events_.end()) continue;
            run.on_disk = it->second.on_disk;
            if (!it->second.text) continue;
            it->second.handed_out.lent.store(true, std::memory_order_relaxed);
            run.events = it->second.text;
        }
    }
    bool in_order = true;
    std::vector<std::size_t> places;  // of runs replaced in place
    for (Changed& run : changed) {
        // Keeps the two cases apart for readers of the saved form: null means on disk, an empty
        // text means no events.
        if (!run.events && !run.on_disk) run.events = std::make_shared<const EventLogText>();
        auto made = std::make_shared<const SavedRun>(
            SavedRun{saved_snapshot(run.snapshot, run.ended), std::move(run.events), run.revision});
        // For a new run the place is the end of the list, where it is appended below; for a known
        // run the number is ignored and its old place is returned.
        auto [at, added] = saved_at_.try_emplace(run.id, saved_list_.size());
        if (added) {
            // Runs come in creation order; a clock that went back calls for a sort by time.
            if (!saved_list_.empty() && saved_list_.back()->snapshot->created_at_ms > made->snapshot->created_at_ms) {
                in_order = false;
            }
            saved_list_.push_back(std::move(made));
        } else {
            // A run's creation time doesn't change with its events, so replacing it in place keeps
            // the list in order.
            saved_list_[at->second] = std::move(made);
            places.push_back(at->second);
        }
    }
    if (!in_order) {
        std::stable_sort(saved_list_.begin(), saved_list_.end(), [](const auto& a, const auto& b) {
            return a->snapshot->created_at_ms < b->snapshot->created_at_ms;
        });
        // The sort can move any run, so all places are numbered again and, below, all chunks are
        // made from scratch.
        for (std::size_t i = 0; i < saved_list_.size(); ++i) saved_at_[saved_list_[i]->snapshot->id] = i;
        saved_chunks_ = SavedRuns(saved_list_);
    } else {
        saved_chunks_.refresh(saved_list_, places);
    }
    return saved_chunks_;
}

namespace {

// The entry of a restored run: it belongs to an earlier life of the session, so nothing runs it.
template <class Entry>
void restored_entry(Entry& entry, const std::string& id, RunSnapshot snapshot, std::uint64_t order,
                    std::vector<std::string>& unsaved) {
    // Fills the entry and queues it for saving, so the first `saved_runs` after a restore covers
    // the restored runs.
    entry.snapshot = std::make_shared<RunSnapshot>(std::move(snapshot));
    entry.revision = next_revision();
    entry.order = order;
    // Events that come for a restored run are logged but leave its status as it was restored.
    entry.ended = true;
    // If two restored runs share an id, the later one takes over the entry and the id is queued
    // once.
    if (!entry.unsaved) {
        entry.unsaved = true;
        unsaved.push_back(id);
    }
}

}  // namespace

// The new maps are built before any lock is taken, so readers see the old runs until `install`
// swaps them out.
void InMemoryRunStore::replace_records(std::vector<RunRecord> records) {
    std::unordered_map<std::string, SnapshotEntry> snapshots;
    std::vector<std::string> unsaved;
    std::unordered_map<std::string, EventLog> events;
    std::uint64_t order = 0;
    for (auto& record : records) {
        // Copied first, because the snapshot is moved away below while the id is still needed.
        std::string id = record.snapshot.id;
        std::uint64_t count = record.events.size();
        events[id] = EventLog{std::make_shared<EventLogText>(EventLogText{write_event_log(record.events), {}}), {},
                             count, next_revision(), {}, {}};
        restored_entry(snapshots[id], id, std::move(record.snapshot), order++, unsaved);
    }
    install(std::move(snapshots), std::move(unsaved), std::move(events), order, std::nullopt);
}

// Restores the snapshots without reading any events: each log is marked as on disk and is loaded
// through `reader` when first asked for.
void InMemoryRunStore::restore_on_disk(std::vector<RunSnapshot> runs, SavedEventsReader reader) {
    std::unordered_map<std::string, SnapshotEntry> snapshots;
    std::vector<std::string> unsaved;
    std::unordered_map<std::string, EventLog> events;
    std::uint64_t order = 0;
    for (auto& run : runs) {
        std::string id = run.id;
        EventLog& log = events[id];
        log = EventLog{};
        // New events continue the numbering from the restored count: a run restored with 12 events
        // gives the next one sequence 12.
        log.count = run.event_count;
        log.revision = next_revision();
        log.on_disk = true;
        restored_entry(snapshots[id], id, std::move(run), order++, unsaved);
    }
    install(std::move(snapshots), std::move(unsaved), std::move(events), order, std::move(reader));
}

// Puts a complete set of runs in place of the old one. `unsaved` must name all the new runs, since
// the saved forms are emptied here and are rebuilt from that list.
void InMemoryRunStore::install(std::unordered_map<std::string, SnapshotEntry> snapshots,
                               std::vector<std::string> unsaved, std::unordered_map<std::string, EventLog> events,
                               std::uint64_t order, std::optional<SavedEventsReader> reader) {
    std::vector<std::shared_ptr<const SavedRun>> old_list;
    SavedRuns old_chunks;
    {
        // Taken in saved_runs' order, so no saved_runs comes between the new runs and their saved forms.
        std::lock_guard saved_lock(saved_mutex_);
        {
            std::unique_lock lock(snapshots_mutex_);
            snapshots_.swap(snapshots);
            next_order_ = order;
            unsaved_.swap(unsaved);
        }
        {
            std::unique_lock lock(events_mutex_);
            events_.swap(events);
            // Without a new reader the former one stays in place.
            if (reader) reader_ = std::move(*reader);
        }
        old_list.swap(saved_list_);
        std::swap(old_chunks, saved_chunks_);
        saved_at_.clear();
    }
    // The old content is freed here, outside the locks.
}

// Gives none for an unknown run and for one that has ended or completed, which tells the caller
// that the cancel had no effect. The run isn't ended by this: `end_run` does that later and keeps
// the cancelled status.
std::optional<RunSnapshot> InMemoryRunStore::mark_cancelled(const std::string& run_id) {
    std::unique_lock lock(snapshots_mutex_);
    auto it = snapshots_.find(run_id);
    if (it == snapshots_.end()) return std::nullopt;
    if (it->second.ended || it->second.snapshot->status == RunStatus::completed) return std::nullopt;
    RunSnapshot& snapshot = change_entry(it->first, it->second);
    snapshot.status = RunStatus::cancelled;
    snapshot.updated_at_ms = now_ms();
    return snapshot;
}

// Ends a run once. `settle` sets the outcome and runs under the snapshots lock, so it must not
// call back into the store.
std::optional<RunSnapshot> InMemoryRunStore::end_run(const std::string& run_id,
                                                     const std::function<void(RunSnapshot&)>& settle) {
    std::unique_lock lock(snapshots_mutex_);
    auto it = snapshots_.find(run_id);
    if (it == snapshots_.end()) return std::nullopt;
    SnapshotEntry& entry = it->second;
    // A second end changes nothing and returns the outcome the first one left.
    if (entry.ended) return *entry.snapshot;
    entry.ended = true;
    RunSnapshot& snapshot = change_entry(it->first, entry);
    // A status reached before the end wins: a run cancelled while it was finishing stays
    // cancelled, and one completed by its end event stays completed even if `mark_failed` follows.
    if (snapshot.status != RunStatus::cancelled && snapshot.status != RunStatus::completed) settle(snapshot);
    snapshot.updated_at_ms = now_ms();
    return snapshot;
}

std::optional<RunSnapshot> InMemoryRunStore::mark_failed(const std::string& run_id, std::string_view message) {
    return end_run(run_id, [message](RunSnapshot& snapshot) {
        snapshot.status = RunStatus::failed;
        snapshot.error = std::string(message);
    });
}

std::optional<RunSnapshot> InMemoryRunStore::mark_completed(const std::string& run_id, std::string result_text) {
    // Capturing by reference is fine because `settle` is called before `end_run` returns. The text
    // is moved out just when the outcome is really set.
    return end_run(run_id, [&result_text](RunSnapshot& snapshot) {
        snapshot.status = RunStatus::completed;
        snapshot.result_text = std::move(result_text);
        snapshot.error.reset();
    });
}

void ActiveTools::insert(std::string id, std::string name, std::uint64_t started_at_ms) {
    std::unique_lock lock(mutex_);
    // Starting a tool again under an id still listed replaces its name and time.
    entries_[std::move(id)] = Entry{std::move(name), started_at_ms};
}

void ActiveTools::remove(const std::string& id) {
    std::unique_lock lock(mutex_);
    entries_.erase(id);
}

void ActiveTools::clear() {
    std::unique_lock lock(mutex_);
    entries_.clear();
}

std::vector<ActiveToolSnapshot> ActiveTools::list() const {
    std::vector<ActiveToolSnapshot> out;
    {
        std::shared_lock lock(mutex_);
        for (const auto& [id, e] : entries_) out.push_back(ActiveToolSnapshot{id, e.name, e.started_at_ms});
    }
    // The map is ordered by id already, so a stable sort by time keeps ids ascending within one time.
    std::stable_sort(out.begin(), out.end(), [](const ActiveToolSnapshot& a, const ActiveToolSnapshot& b) {
        return a.started_at_ms < b.started_at_ms;
    });
    return out;
}

namespace {

constexpr std::string_view kCancelledByHost = "cancelled by host";

// Returns a copy, so the token can be cancelled after the token lock has been released.
std::optional<rt::CancellationToken> installed_token(RunSlots& slots) {
    std::lock_guard lock(slots.cancel_token_mutex);
    return slots.cancel_token;
}

// With the current-run lock held: cancels the run's token and marks the run, unless the run has
// ended; the host's hook is told of each cancel that took effect.
bool cancel_current(RunSlots& slots, const std::string& run_id, const rt::CancellationToken& token) {
    // Without a snapshot there is no status to set and no hook is called, but whatever still runs
    // on the token should stop.
    if (!slots.run_store->snapshot(run_id)) {
        token.cancel();  // a run the store does not know (replaced meanwhile): only its token
        return true;
    }
    // Marked before the token fires: the run may react at once and call `end_run`, which then
    // already finds the cancelled status. A run that can't be marked keeps its token untouched.
    if (!slots.run_store->mark_cancelled(run_id)) return false;
    token.cancel();
    // The hook runs with the current-run lock held, so a start or cancel on another thread waits
    // until it returns.
    if (slots.on_cancelled) slots.on_cancelled(run_id, slots.session_id, std::string(kCancelledByHost));
    return true;
}

}  // namespace

// One lock covers creating the run and installing its token and id, so a cancel meets either the
// former run with its token or the new run with its own. The former token is replaced without
// being cancelled.
RunHandle RunControlState::start_run(std::string prompt, rt::CancellationToken token) {
    std::lock_guard lock(slots_->current_run_mutex);
    RunSnapshot snapshot = slots_->run_store->create_run(slots_->session_id, std::move(prompt));
    {
        std::lock_guard token_lock(slots_->cancel_token_mutex);
        slots_->cancel_token = std::move(token);
    }
    slots_->current_run_id = snapshot.id;
    return RunHandle(snapshot.id, slots_);
}

std::optional<RunSnapshot> RunControlState::current_run() const {
    std::lock_guard lock(slots_->current_run_mutex);
    if (!slots_->current_run_id) return std::nullopt;
    return slots_->run_store->snapshot(*slots_->current_run_id);
}

// False without a token. A token without a current run is still cancelled, which covers work that
// goes on after `finish` has cleared the id.
bool RunControlState::cancel() {
    std::lock_guard lock(slots_->current_run_mutex);
    std::optional<rt::CancellationToken> token = installed_token(*slots_);
    if (!token) return false;
    if (!slots_->current_run_id) {
        token->cancel();
        return true;
    }
    return cancel_current(*slots_, *slots_->current_run_id, *token);
}

// Goes through a handle, so an id other than the current run's gives false.
bool RunControlState::cancel_run(const std::string& run_id) {
    return RunHandle(run_id, slots_).cancel();
}

bool RunHandle::cancel() {
    std::lock_guard lock(slots_->current_run_mutex);
    // Checked under the lock, so a handle kept from an earlier run can't cancel the one that
    // followed it. With no current run the comparison also fails and the answer is false.
    if (slots_->current_run_id != run_id_) return false;
    std::optional<rt::CancellationToken> token = installed_token(*slots_);
    if (!token) return false;
    return cancel_current(*slots_, run_id_, *token);
}

void RunCleanupState::clear_cancel_token() {
    std::lock_guard lock(slots_->cancel_token_mutex);
    // If a later run has installed its own token by now, it stays; otherwise that run could no
    // longer be cancelled.
    if (slots_->cancel_token && slots_->cancel_token->same_as(own_token_)) slots_->cancel_token.reset();
}

void RunCleanupState::finish() {
    slots_->active_tools->clear();
    std::lock_guard lock(slots_->current_run_mutex);
    // The id is cleared just while it is still this run's, so a late cleanup leaves a newer run in
    // place. The outcome in the store isn't touched here.
    if (slots_->current_run_id == run_id_) slots_->current_run_id.reset();
}

}  // namespace zelvor::core::runs
