/*
 * Keeps session records, artifacts, trace events, runs and verification reports in five maps keyed
 * by session id, each guarded by its own shared mutex. Saves pass through put, which replaces the
 * entry under an exclusive lock; loads pass through copy_of, which copies the entry out under a
 * shared lock, so no caller gets a reference into a map. The side maps are filled without checking
 * that a session record exists for the id. Only remove holds two locks at a time.
 */
#include <mutex>

#include "core/store/session_store.h"

namespace zelvor::core::store {

namespace {

// A missing id is a success holding an empty optional, not an error. The returned copy is built
// before the lock is released, so a later save or remove cannot change it.
template <class Map>
auto copy_of(std::shared_mutex& mutex, const Map& map, const std::string& id)
    -> base::Result<std::optional<typename Map::mapped_type>> {
    std::shared_lock lock(mutex);
    auto it = map.find(id);
    if (it == map.end()) return std::optional<typename Map::mapped_type>();
    return std::optional<typename Map::mapped_type>(it->second);
}

template <class Map, class Value>
base::Result<void> put(std::shared_mutex& mutex, Map& map, const std::string& id, const Value& value) {
    std::unique_lock lock(mutex);
    map.insert_or_assign(id, value);
    return {};
}

}  // namespace

base::Result<void> MemorySessionStore::save(const SessionData& session) {
    return put(sessions_mutex_, sessions_, session.id, session);
}

base::Result<std::optional<SessionData>> MemorySessionStore::load(const std::string& id) {
    return copy_of(sessions_mutex_, sessions_, id);
}

base::Result<void> MemorySessionStore::remove(const std::string& id) {
    // Held until the return, so load, list and exists see the session either with its side entries
    // not yet touched or after all four are erased. Erasing an unknown id does nothing, so
    // removing twice succeeds.
    std::unique_lock sessions(sessions_mutex_);
    sessions_.erase(id);
    { std::unique_lock lock(artifacts_mutex_); artifacts_.erase(id); }
    { std::unique_lock lock(traces_mutex_); traces_.erase(id); }
    { std::unique_lock lock(runs_mutex_); runs_.erase(id); }
    { std::unique_lock lock(reports_mutex_); reports_.erase(id); }
    return {};
}

base::Result<std::vector<std::string>> MemorySessionStore::list() {
    std::shared_lock lock(sessions_mutex_);
    std::vector<std::string> ids;
    ids.reserve(sessions_.size());
    // The map is ordered by string comparison, so "s10" is listed before "s2".
    for (const auto& [id, data] : sessions_) ids.push_back(id);
    return ids;
}

base::Result<bool> MemorySessionStore::exists(const std::string& id) {
    std::shared_lock lock(sessions_mutex_);
    // Looks at session records only: an id with saved traces but no record gives false.
    return sessions_.contains(id);
}

// The artifact store is a shared handle: the entry keeps following the session's live store.
base::Result<void> MemorySessionStore::save_artifacts(const std::string& id, const tools::ArtifactStore& artifacts) {
    return put(artifacts_mutex_, artifacts_, id, artifacts);
}

base::Result<std::optional<tools::ArtifactStore>> MemorySessionStore::load_artifacts(const std::string& id) {
    return copy_of(artifacts_mutex_, artifacts_, id);
}

base::Result<void> MemorySessionStore::save_trace_events(const std::string& id,
                                                         const std::vector<trace::TraceEvent>& events) {
    return put(traces_mutex_, traces_, id, events);
}

base::Result<std::optional<std::vector<trace::TraceEvent>>> MemorySessionStore::load_trace_events(const std::string& id) {
    return copy_of(traces_mutex_, traces_, id);
}

base::Result<void> MemorySessionStore::save_run_records(const std::string& id, const std::vector<runs::RunRecord>& records) {
    std::vector<std::shared_ptr<const runs::SavedRun>> saved;
    saved.reserve(records.size());
    // Converted before put takes the lock, so readers of runs_ wait only for the map update.
    for (const runs::RunRecord& record : records) saved.push_back(runs::SavedRun::from_record(record));
    return put(runs_mutex_, runs_, id, runs::SavedRuns(saved));
}

// Saved runs never change, so keeping them shares their text with the session instead of copying it.
base::Result<void> MemorySessionStore::save_runs(const std::string& id, const runs::SavedRuns& runs) {
    return put(runs_mutex_, runs_, id, runs);
}

base::Result<std::optional<std::vector<runs::RunRecord>>> MemorySessionStore::load_run_records(const std::string& id) {
    auto saved = copy_of(runs_mutex_, runs_, id);
    // Only a missing id ends here; an id saved with zero runs goes on and returns an empty vector
    // inside a filled optional.
    if (!saved || !*saved) return std::optional<std::vector<runs::RunRecord>>();
    std::vector<runs::RunRecord> records;
    records.reserve((*saved)->size());
    for (const auto& run : **saved) records.push_back(run->record());
    return std::optional<std::vector<runs::RunRecord>>(std::move(records));
}

base::Result<void> MemorySessionStore::save_verification_reports(
    const std::string& id, const std::vector<verification::VerificationReport>& reports) {
    return put(reports_mutex_, reports_, id, reports);
}

base::Result<std::optional<std::vector<verification::VerificationReport>>>
MemorySessionStore::load_verification_reports(const std::string& id) {
    return copy_of(reports_mutex_, reports_, id);
}

}  // namespace zelvor::core::store
