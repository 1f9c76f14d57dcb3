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
        if (snapshot.status == RunStatus::cancelled) return;
        snapshot.status = RunStatus::completed;
        snapshot.result_text = end->text;
        snapshot.error.reset();
    } else if (const auto* error = std::get_if<agent::ErrorEvent>(&v)) {
        if (snapshot.status == RunStatus::cancelled) return;
        snapshot.status = RunStatus::failed;
        snapshot.error = error->message;
    }
}

RunSnapshot InMemoryRunStore::create_run(std::string session_id, std::string prompt) {
    RunSnapshot snapshot = RunSnapshot::make("run-" + base::util::new_uuid_v4(), std::move(session_id), std::move(prompt));
    {
        std::unique_lock lock(snapshots_mutex_);
        snapshots_[snapshot.id] = snapshot;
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
    apply_event_to_snapshot(it->second, event);
    it->second.event_count += 1;
    it->second.updated_at_ms = now_ms();
    if (out != nullptr) *out = it->second;
    return true;
}

std::optional<RunSnapshot> InMemoryRunStore::snapshot(const std::string& run_id) const {
    std::shared_lock lock(snapshots_mutex_);
    auto it = snapshots_.find(run_id);
    if (it == snapshots_.end()) return std::nullopt;
    return it->second;
}

std::vector<RunSnapshot> InMemoryRunStore::list_runs() const {
    std::vector<RunSnapshot> out;
    {
        std::shared_lock lock(snapshots_mutex_);
        out.reserve(snapshots_.size());
        for (const auto& [id, s] : snapshots_) out.push_back(s);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const RunSnapshot& a, const RunSnapshot& b) { return a.created_at_ms < b.created_at_ms; });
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
        out.reserve(snapshots_.size());
        for (const auto& [id, s] : snapshots_) out.push_back(RunRecord{s, {}});
    }
    {
        std::shared_lock lock(events_mutex_);
        for (auto& record : out) {
            auto it = events_.find(record.snapshot.id);
            if (it != events_.end()) record.events = it->second;
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const RunRecord& a, const RunRecord& b) {
        return a.snapshot.created_at_ms < b.snapshot.created_at_ms;
    });
    return out;
}

void InMemoryRunStore::replace_records(std::vector<RunRecord> records) {
    std::unordered_map<std::string, RunSnapshot> snapshots;
    std::unordered_map<std::string, std::vector<RunEventRecord>> events;
    for (auto& record : records) {
        std::string id = record.snapshot.id;
        events[id] = std::move(record.events);
        snapshots[id] = std::move(record.snapshot);
    }
    {
        std::unique_lock lock(snapshots_mutex_);
        snapshots_.swap(snapshots);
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
    it->second.status = RunStatus::cancelled;
    it->second.updated_at_ms = now_ms();
    return it->second;
}

std::optional<RunSnapshot> InMemoryRunStore::mark_failed(const std::string& run_id, std::string_view message) {
    std::unique_lock lock(snapshots_mutex_);
    auto it = snapshots_.find(run_id);
    if (it == snapshots_.end()) return std::nullopt;
    if (it->second.status == RunStatus::cancelled) return it->second;
    it->second.status = RunStatus::failed;
    it->second.error = std::string(message);
    it->second.updated_at_ms = now_ms();
    return it->second;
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

void mark_and_report(RunSlots& slots, const std::string& run_id) {
    if (!slots.run_store->mark_cancelled(run_id)) return;
    if (slots.on_cancelled) slots.on_cancelled(run_id, slots.session_id, std::string(kCancelledByHost));
}

}  // namespace

RunHandle RunControlState::start_run(std::string prompt) {
    std::lock_guard lock(slots_->current_run_mutex);
    RunSnapshot snapshot = slots_->run_store->create_run(slots_->session_id, std::move(prompt));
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
    token->cancel();
    if (slots_->current_run_id) mark_and_report(*slots_, *slots_->current_run_id);
    return true;
}

bool RunControlState::cancel_run(const std::string& run_id) {
    return RunHandle(run_id, slots_).cancel();
}

bool RunHandle::cancel() {
    std::lock_guard lock(slots_->current_run_mutex);
    if (slots_->current_run_id != run_id_) return false;
    std::optional<rt::CancellationToken> token = installed_token(*slots_);
    if (!token) return false;
    token->cancel();
    mark_and_report(*slots_, run_id_);
    return true;
}

void RunCleanupState::set_cancel_token(rt::CancellationToken token) {
    own_token_ = token;
    std::lock_guard lock(slots_->cancel_token_mutex);
    slots_->cancel_token = std::move(token);
}

void RunCleanupState::clear_cancel_token() {
    if (!own_token_) return;
    std::lock_guard lock(slots_->cancel_token_mutex);
    if (slots_->cancel_token && slots_->cancel_token->same_as(*own_token_)) slots_->cancel_token.reset();
}

void RunCleanupState::finish() {
    slots_->active_tools->clear();
    std::lock_guard lock(slots_->current_run_mutex);
    if (slots_->current_run_id == run_id_) slots_->current_run_id.reset();
}

}  // namespace zelvor::core::runs
