#include "core/runs/runs.h"

#include <algorithm>
#include <chrono>

#include "base/util/uuid.h"

namespace zelvor::core::runs {

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

RunSnapshot RunSnapshot::make(std::string id, std::string session_id, std::string prompt) {
    RunSnapshot s;
    s.id = std::move(id);
    s.session_id = std::move(session_id);
    s.prompt = std::move(prompt);
    s.created_at_ms = now_ms();
    s.updated_at_ms = s.created_at_ms;
    return s;
}

void apply_event_to_snapshot(RunSnapshot& snapshot, const agent::AgentEvent& event) {
    if (snapshot.status == RunStatus::completed || snapshot.status == RunStatus::cancelled) return;
    const auto& v = static_cast<const agent::AgentEvent::variant&>(event);
    if (const auto* start = std::get_if<agent::StartEvent>(&v)) {
        snapshot.status = RunStatus::executing;
        if (snapshot.prompt.empty()) snapshot.prompt = start->prompt;
    } else if (std::holds_alternative<agent::TurnStartEvent>(v) || std::holds_alternative<agent::ToolStartEvent>(v) ||
               std::holds_alternative<agent::StepStartEvent>(v)) {
        if (snapshot.status != RunStatus::planning) snapshot.status = RunStatus::executing;
    } else if (std::holds_alternative<agent::PlanningStartEvent>(v)) {
        snapshot.status = RunStatus::planning;
    } else if (const auto* end = std::get_if<agent::EndEvent>(&v)) {
        snapshot.status = RunStatus::completed;
        snapshot.result_text = end->text;
        snapshot.error.reset();
    } else if (const auto* error = std::get_if<agent::ErrorEvent>(&v)) {
        snapshot.status = RunStatus::failed;
        snapshot.error = error->message;
    }
}

RunSnapshot InMemoryRunStore::create_run(std::string session_id, std::string prompt) {
    RunSnapshot snapshot = RunSnapshot::make("run-" + base::util::new_uuid_v4(), std::move(session_id), std::move(prompt));
    {
        std::unique_lock lock(snapshots_mutex_);
        snapshots_[snapshot.id] = Entry{snapshot, next_order_++, false};
    }
    {
        std::unique_lock lock(events_mutex_);
        events_[snapshot.id] = {};
    }
    return snapshot;
}

std::optional<RunSnapshot> InMemoryRunStore::record_event(const std::string& run_id, const agent::AgentEvent& event) {
    std::optional<RunSnapshot> out;
    record(run_id, event, &out);
    return out;
}

bool InMemoryRunStore::append_event(const std::string& run_id, const agent::AgentEvent& event) {
    return record(run_id, event, nullptr);
}

bool InMemoryRunStore::record(const std::string& run_id, const agent::AgentEvent& event,
                              std::optional<RunSnapshot>* out) {
    {
        std::unique_lock lock(events_mutex_);
        auto it = events_.find(run_id);
        if (it == events_.end()) return false;
        it->second.push_back(RunEventRecord{it->second.size(), now_ms(), event});
    }
    std::unique_lock lock(snapshots_mutex_);
    auto it = snapshots_.find(run_id);
    if (it == snapshots_.end()) return false;
    RunSnapshot& snapshot = it->second.snapshot;
    if (!it->second.ended) apply_event_to_snapshot(snapshot, event);
    snapshot.event_count += 1;
    snapshot.updated_at_ms = now_ms();
    if (out != nullptr) *out = snapshot;
    return true;
}

std::optional<RunSnapshot> InMemoryRunStore::snapshot(const std::string& run_id) const {
    std::shared_lock lock(snapshots_mutex_);
    auto it = snapshots_.find(run_id);
    if (it == snapshots_.end()) return std::nullopt;
    return it->second.snapshot;
}

std::vector<const InMemoryRunStore::Entry*> InMemoryRunStore::ordered_entries() const {
    std::vector<const Entry*> out;
    out.reserve(snapshots_.size());
    for (const auto& [id, entry] : snapshots_) out.push_back(&entry);
    std::sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) {
        if (a->snapshot.created_at_ms != b->snapshot.created_at_ms) {
            return a->snapshot.created_at_ms < b->snapshot.created_at_ms;
        }
        return a->order < b->order;
    });
    return out;
}

std::vector<RunSnapshot> InMemoryRunStore::list_runs() const {
    std::vector<RunSnapshot> out;
    std::shared_lock lock(snapshots_mutex_);
    std::vector<const Entry*> ordered = ordered_entries();
    out.reserve(ordered.size());
    for (const Entry* entry : ordered) out.push_back(entry->snapshot);
    return out;
}

std::vector<RunEventRecord> InMemoryRunStore::events(const std::string& run_id) const {
    std::shared_lock lock(events_mutex_);
    auto it = events_.find(run_id);
    if (it == events_.end()) return {};
    return it->second;
}

std::vector<RunRecord> InMemoryRunStore::records() const {
    std::vector<RunRecord> out;
    {
        std::shared_lock lock(snapshots_mutex_);
        std::vector<const Entry*> ordered = ordered_entries();
        out.reserve(ordered.size());
        for (const Entry* entry : ordered) out.push_back(RunRecord{entry->snapshot, {}});
    }
    {
        std::shared_lock lock(events_mutex_);
        for (auto& record : out) {
            auto it = events_.find(record.snapshot.id);
            if (it != events_.end()) record.events = it->second;
        }
    }
    return out;
}

void InMemoryRunStore::replace_records(std::vector<RunRecord> records) {
    std::unordered_map<std::string, Entry> snapshots;
    std::unordered_map<std::string, std::vector<RunEventRecord>> events;
    std::uint64_t order = 0;
    for (auto& record : records) {
        std::string id = record.snapshot.id;
        events[id] = std::move(record.events);
        // A restored run belongs to an earlier life of the session: nothing runs it any more.
        snapshots[id] = Entry{std::move(record.snapshot), order++, true};
    }
    {
        std::unique_lock lock(snapshots_mutex_);
        snapshots_.swap(snapshots);
        next_order_ = order;
    }
    {
        std::unique_lock lock(events_mutex_);
        events_.swap(events);
    }
    // The old content is freed here, outside the locks.
}

std::optional<RunSnapshot> InMemoryRunStore::mark_cancelled(const std::string& run_id) {
    std::unique_lock lock(snapshots_mutex_);
    auto it = snapshots_.find(run_id);
    if (it == snapshots_.end()) return std::nullopt;
    RunSnapshot& snapshot = it->second.snapshot;
    if (it->second.ended || snapshot.status == RunStatus::completed) return std::nullopt;
    snapshot.status = RunStatus::cancelled;
    snapshot.updated_at_ms = now_ms();
    return snapshot;
}

std::optional<RunSnapshot> InMemoryRunStore::end_run(const std::string& run_id,
                                                     const std::function<void(RunSnapshot&)>& settle) {
    std::unique_lock lock(snapshots_mutex_);
    auto it = snapshots_.find(run_id);
    if (it == snapshots_.end()) return std::nullopt;
    RunSnapshot& snapshot = it->second.snapshot;
    if (it->second.ended) return snapshot;
    it->second.ended = true;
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
    return end_run(run_id, [&result_text](RunSnapshot& snapshot) {
        snapshot.status = RunStatus::completed;
        snapshot.result_text = std::move(result_text);
        snapshot.error.reset();
    });
}

void ActiveTools::insert(std::string id, std::string name, std::uint64_t started_at_ms) {
    std::unique_lock lock(mutex_);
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

std::optional<rt::CancellationToken> installed_token(RunSlots& slots) {
    std::lock_guard lock(slots.cancel_token_mutex);
    return slots.cancel_token;
}

// With the current-run lock held: cancels the run's token and marks the run, unless the run has
// ended; the host's hook is told of each cancel that took effect.
bool cancel_current(RunSlots& slots, const std::string& run_id, const rt::CancellationToken& token) {
    if (!slots.run_store->snapshot(run_id)) {
        token.cancel();  // a run the store does not know (replaced meanwhile): only its token
        return true;
    }
    if (!slots.run_store->mark_cancelled(run_id)) return false;
    token.cancel();
    if (slots.on_cancelled) slots.on_cancelled(run_id, slots.session_id, std::string(kCancelledByHost));
    return true;
}

}  // namespace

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

bool RunControlState::cancel_run(const std::string& run_id) {
    return RunHandle(run_id, slots_).cancel();
}

bool RunHandle::cancel() {
    std::lock_guard lock(slots_->current_run_mutex);
    if (slots_->current_run_id != run_id_) return false;
    std::optional<rt::CancellationToken> token = installed_token(*slots_);
    if (!token) return false;
    return cancel_current(*slots_, run_id_, *token);
}

void RunCleanupState::clear_cancel_token() {
    std::lock_guard lock(slots_->cancel_token_mutex);
    if (slots_->cancel_token && slots_->cancel_token->same_as(own_token_)) slots_->cancel_token.reset();
}

void RunCleanupState::finish() {
    slots_->active_tools->clear();
    std::lock_guard lock(slots_->current_run_mutex);
    if (slots_->current_run_id == run_id_) slots_->current_run_id.reset();
}

}  // namespace zelvor::core::runs
