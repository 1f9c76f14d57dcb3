// core/session_runs — saving a live session to its store, auto-saving after a run, and resuming.
// Owns: SessionPersistenceContext (record a run's result, save, auto-save), loading a saved record
//       and restoring it into the run-facing state (load_session_data, restore_persisted_session_state),
//       and the model fields of a saved record.
// Not here: completing the session options from a record (core/session).
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "core/agent/loop/config.h"
#include "core/confirmation/policy.h"
#include "core/session_runs/session_runtime.h"
#include "core/store/session_data.h"

namespace zelvor::core::session_runs {

// A detached view of one session: copies of its small values and its shared state, so that a run's
// finaliser can record and save after the caller has gone.
struct SessionPersistenceContext {
    agent::AgentConfig config;
    std::string session_id;
    std::filesystem::path workspace;
    std::string model_name;
    std::shared_ptr<tools::ToolExecutor> tool_executor;
    std::shared_ptr<trace::InMemoryTraceSink> trace_sink;
    std::shared_ptr<runs::InMemoryRunStore> run_store;
    std::shared_ptr<SharedHistory> history;
    std::shared_ptr<SharedReports> verification_reports;
    std::shared_ptr<store::SessionStore> store;
    bool auto_save = false;
    std::shared_ptr<rt::Mutex> save_mutex;
    std::shared_ptr<std::mutex> record_lock;  // see SessionRuntime::record_lock

    static SessionPersistenceContext from_session(const SessionRuntime& session);

    // The result's messages become the history; its reports join the session's list. Given the result to
    // keep, its messages move into the history (a long history is not copied once more).
    void record_result(const agent::AgentResult& result) const;
    void record_result(agent::AgentResult&& result) const;
    // Record, artifacts, trace events, run records, verification reports, in this order; the first
    // store failure ends the save (kind internal, with the store's error as cause).
    rt::Task<base::Result<void>> save() const;
    // Saves when auto-save is on; a failure is only logged.
    rt::Task<void> auto_save_if_enabled() const;

    // The record a save writes, built from `history` and the confirmation policy of the moment.
    store::SessionData build_record(std::vector<llm::Message> history,
                                    std::optional<confirmation::ConfirmationPolicy> confirmation_policy) const;
};

// The provider and model of a "provider/model" name; none without a "/".
std::optional<store::LlmConfigData> model_config_data(std::string_view model_name);
// None for "" and "unknown".
std::optional<std::string> persisted_model_name(std::string_view model_name);

// The saved record of `session_id`; errors are of the session kind ("Session not found: {}", ...).
base::Result<store::SessionData> load_session_data(store::SessionStore& store, const std::string& session_id);

// The reads of a resume besides the record (artifacts, trace events, run records, verification
// reports), started on a thread of its own as soon as the session is named, so they go on while the
// record is read. Destroying it waits for the reads to end.
class RestoreReads {
public:
    RestoreReads();  // nothing started: the restore reads in turn
    RestoreReads(std::shared_ptr<store::SessionStore> store, std::string session_id);
    RestoreReads(RestoreReads&&) noexcept;
    RestoreReads& operator=(RestoreReads&&) noexcept;
    ~RestoreReads();

private:
    struct Pending;
    std::unique_ptr<Pending> pending_;
    friend base::Result<void> restore_persisted_session_state(const SessionRuntime&, store::SessionStore&,
                                                              store::SessionData, RestoreReads);
};

// Puts the record's history and the stored artifacts, trace events, run records and verification
// reports into the new session, in this order; the first failed load fails the whole resume (the
// loads are reported in that order also when read ahead).
base::Result<void> restore_persisted_session_state(const SessionRuntime& session, store::SessionStore& store,
                                                   store::SessionData record);
// The same with what `reads` read ahead from `store` for the record's session (read in turn when
// it was started for another store or session).
base::Result<void> restore_persisted_session_state(const SessionRuntime& session, store::SessionStore& store,
                                                   store::SessionData record, RestoreReads reads);

}  // namespace zelvor::core::session_runs
