#include "core/session_runs/persistence.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <limits>
#include <utility>

#include "base/log/log.h"
#include "base/rt/blocking.h"
#include "base/util/clock.h"
#include "core/confirmation/manager.h"
#include "core/error/code_error.h"
#include "core/store/session_store.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"
#include "core/trace/trace.h"

namespace zelvor::core::session_runs {

namespace {

constexpr std::string_view kPersistenceLog = "zelvor_code_core::agent_api::session_persistence";

base::Error session_error(std::string message) { return CodeError::session(std::move(message)).into_error(); }

base::Error internal_error(const base::Error& cause) { return CodeError::internal(cause).into_error(); }

// Reads the events of one saved run of the session back from `store`.
runs::SavedEventsReader saved_events_reader(std::shared_ptr<store::SessionStore> store, std::string session_id) {
    return [store = std::move(store), id = std::move(session_id)](
               const std::string& run_id) -> std::optional<std::vector<runs::RunEventRecord>> {
        auto events = store->load_run_events(id, run_id);
        if (!events || !*events) return std::nullopt;
        return std::move(**events);
    };
}

}  // namespace

SessionPersistenceContext SessionPersistenceContext::from_session(const SessionRuntime& session) {
    SessionPersistenceContext context;
    if (session.config) context.config = session.config();
    context.session_id = session.session_id();
    context.workspace = session.workspace;
    context.model_name = session.model_name ? session.model_name() : std::string("unknown");
    context.tool_executor = session.tool_executor;
    context.trace_sink = session.trace_sink;
    context.run_store = session.slots->run_store;
    context.history = session.history;
    context.verification_reports = session.verification_reports;
    context.store = session.store;
    context.auto_save = session.auto_save;
    context.save_mutex = session.save_mutex;
    context.record_lock = session.record_lock;
    return context;
}

void SessionPersistenceContext::record_result(const agent::AgentResult& result) const {
    history->replace(result.messages);
    if (!result.verification_reports.empty()) verification_reports->append(result.verification_reports);
}

void SessionPersistenceContext::record_result(agent::AgentResult&& result) const {
    history->replace(std::move(result.messages));
    result.messages.clear();
    if (!result.verification_reports.empty()) verification_reports->append(result.verification_reports);
}

std::optional<store::LlmConfigData> model_config_data(std::string_view model_name) {
    std::size_t slash = model_name.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    store::LlmConfigData data;
    data.provider = std::string(model_name.substr(0, slash));
    data.model = std::string(model_name.substr(slash + 1));
    return data;
}

std::optional<std::string> persisted_model_name(std::string_view model_name) {
    if (model_name.empty() || model_name == "unknown") return std::nullopt;
    return std::string(model_name);
}

store::SessionData SessionPersistenceContext::build_record(
    std::vector<llm::Message> messages, std::optional<confirmation::ConfirmationPolicy> confirmation_policy) const {
    store::SessionData record;
    record.id = session_id;
    record.config.name = "";
    record.config.workspace = workspace.string();
    record.config.system_prompt = config.prompt_slots.build();
    record.config.max_context_length = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(config.max_context_tokens, std::numeric_limits<std::uint32_t>::max()));
    record.config.auto_compact = config.auto_compact;
    record.config.auto_compact_threshold = config.auto_compact_threshold;
    record.config.storage_type = config::StorageBackend::file;
    record.config.queue_config = config.queue_config;
    record.config.confirmation_policy = std::move(confirmation_policy);
    if (config.permission_policy) record.config.permission_policy = *config.permission_policy;
    record.config.planning_mode = config.planning_mode;
    record.config.goal_tracking = config.goal_tracking;
    record.state = store::SessionState::active;
    record.messages = std::move(messages);
    record.context_usage = store::ContextUsage{0, 200000, 0.0f, 0};
    record.model_name = persisted_model_name(model_name);
    record.tool_names = store::SessionData::tool_names_from_definitions(config.tools);
    record.thinking_enabled = false;
    record.created_at = base::util::unix_seconds_now();
    record.updated_at = record.created_at;
    record.llm_config = model_config_data(model_name);
    return record;
}

rt::Task<base::Result<void>> SessionPersistenceContext::save() const {
    if (!store) co_return base::ok();
    std::optional<rt::MutexGuard> serialised;
    if (save_mutex) serialised.emplace(co_await save_mutex->lock());

    // The history and the run records as of one moment: a run ends together with what it leaves in
    // the history (under the same lock), so a run saved as ended has its exchange in the saved history.
    auto parts = std::make_shared<store::SessionSave>();
    {
        std::unique_lock<std::mutex> same_moment;
        if (record_lock) same_moment = std::unique_lock<std::mutex>(*record_lock);
        parts->messages = history->view();  // shared as it stands: a long history is not copied
        parts->reports_revision = verification_reports->revision();
        parts->reports = verification_reports->copy();
        if (trace_sink) parts->traces = trace_sink->view();
        parts->runs = run_store->saved_runs();
    }

    std::optional<confirmation::ConfirmationPolicy> policy;
    if (config.confirmation_manager) {
        policy = co_await config.confirmation_manager->policy();
    } else if (config.confirmation_policy) {
        policy = *config.confirmation_policy;
    }
    parts->record = build_record({}, std::move(policy));
    if (tool_executor) parts->artifacts = tool_executor->registry()->artifact_store();

    // The writes go on one blocking thread: one hand-off for the whole save.
    auto write_all = [target = store, parts]() -> base::Result<void> { return target->save_session(*parts); };
    auto written = rt::spawn_blocking(std::move(write_all));
    if (auto saved = co_await std::move(written); !saved) co_return internal_error(saved.error());

    // Ended runs the store now holds need not stay in memory: their events are read back when asked for.
    if (store->keeps_run_events()) run_store->keep_on_disk(parts->runs, saved_events_reader(store, session_id));

    base::log::debug(kPersistenceLog, "Session {} saved", session_id);
    co_return base::ok();
}

rt::Task<void> SessionPersistenceContext::auto_save_if_enabled() const {
    if (!auto_save) co_return;
    base::Result<void> saved = co_await save();
    if (!saved) {
        base::log::warn(kPersistenceLog, "Auto-save failed for session {}: {}", session_id,
                  CodeError::from_error(saved.error()).to_string());
    }
}

// The store's errors go in whole (the file and what is wrong with it), not only their outer message.
base::Result<store::SessionData> load_session_data(store::SessionStore& store, const std::string& session_id) {
    base::Result<std::optional<store::SessionData>> loaded = store.load(session_id);
    if (!loaded) return session_error(fmt::format("Failed to load session {}: {}", session_id, loaded.error().chain()));
    if (!*loaded) return session_error(fmt::format("Session not found: {}", session_id));
    return std::move(**loaded);
}

namespace {

// What a restore reads besides the record, in the order it puts it into the session.
struct StoredState {
    base::Result<std::optional<tools::ArtifactStore>> artifacts;
    // Laid out as the session's sink keeps them by the thread that read them.
    base::Result<std::optional<trace::TraceEventBlocks>> traces;
    // Read where the ended runs may stay in the store (its snapshots only); else the records are read
    // whole when the state is restored.
    std::optional<base::Result<std::optional<std::vector<runs::RunSnapshot>>>> snapshots;
    base::Result<std::optional<std::vector<verification::VerificationReport>>> reports;
};

StoredState read_stored_state(store::SessionStore& store, const std::string& id, bool snapshots) {
    // Members are initialised in order: the store is read as the restore goes.
    return StoredState{
        store.load_artifacts(id),
        store.load_trace_event_blocks(id),
        snapshots ? std::make_optional(store.load_run_snapshots(id)) : std::nullopt,
        store.load_verification_reports(id),
    };
}

base::Result<void> restore_stored_state(const SessionRuntime& session, store::SessionStore& store,
                                        store::SessionData record, StoredState stored) {
    const std::string& id = record.id;
    session.history->replace(std::move(record.messages));

    auto& artifacts = stored.artifacts;
    if (!artifacts) {
        return session_error(fmt::format("Failed to load artifacts for session {}: {}", id, artifacts.error().chain()));
    }
    if (*artifacts && session.tool_executor) {
        tools::ArtifactStore live = session.tool_executor->registry()->artifact_store();
        for (auto& artifact : (*artifacts)->ordered_artifacts()) live.put(std::move(artifact));
    }

    auto& traces = stored.traces;
    if (!traces) {
        return session_error(
            fmt::format("Failed to load trace events for session {}: {}", id, traces.error().chain()));
    }
    // Restored from the store the session saves to, the session can leave what it read in that store.
    const bool own_store = session.store.get() == &store;
    if (*traces && session.trace_sink) {
        const std::size_t count = (*traces)->size();
        const std::uint64_t generation = session.trace_sink->replace_blocks(std::move(**traces));
        // The next save adds to the trace file instead of writing it anew.
        if (own_store) store.adopt_trace_events(id, generation, count);
    }

    auto restore_reports = [&]() -> base::Result<void> {
        auto& reports = stored.reports;
        if (!reports) {
            return session_error(
                fmt::format("Failed to load verification reports for session {}: {}", id, reports.error().chain()));
        }
        if (*reports) session.verification_reports->replace(std::move(**reports));
        return base::ok();
    };

    // Runs that ended stay where the store keeps them but for their snapshots, read back when asked
    // for: a session of many runs resumes without reading every run's events.
    if (own_store && store.keeps_run_events()) {
        if (!stored.snapshots) stored.snapshots = store.load_run_snapshots(id);
        auto& snapshots = *stored.snapshots;
        if (!snapshots) {
            return session_error(
                fmt::format("Failed to load run records for session {}: {}", id, snapshots.error().chain()));
        }
        if (!*snapshots) return restore_reports();
        if (std::all_of((*snapshots)->begin(), (*snapshots)->end(), runs::has_ended)) {
            session.slots->run_store->restore_on_disk(std::move(**snapshots), saved_events_reader(session.store, id));
            return restore_reports();
        }
    }
    auto run_records = store.load_run_records(id);
    if (!run_records) {
        return session_error(
            fmt::format("Failed to load run records for session {}: {}", id, run_records.error().chain()));
    }
    if (*run_records) {
        // A run still going when the session was saved has nothing left to run it: it ends failed now,
        // and is stored so.
        if (runs::end_interrupted_runs(**run_records) > 0) {
            if (auto stored_runs = store.save_run_records(id, **run_records); !stored_runs) {
                base::log::warn(kPersistenceLog, "Failed to store the interrupted runs of session {}: {}", id,
                                stored_runs.error().chain());
            }
        }
        session.slots->run_store->replace_records(std::move(**run_records));
    }
    return restore_reports();
}

}  // namespace

struct RestoreReads::Pending {
    std::shared_ptr<store::SessionStore> store;
    std::string id;
    std::future<StoredState> state;
};

RestoreReads::RestoreReads(std::shared_ptr<store::SessionStore> store, std::string session_id) {
    auto pending = std::make_unique<Pending>();
    pending->store = std::move(store);
    pending->id = std::move(session_id);
    try {
        pending->state = std::async(std::launch::async, [target = pending->store, id = pending->id] {
            return read_stored_state(*target, id, target->keeps_run_events());
        });
    } catch (const std::system_error&) {
        return;  // no thread to be had: the restore reads in turn
    }
    pending_ = std::move(pending);
}

RestoreReads::RestoreReads() = default;
RestoreReads::RestoreReads(RestoreReads&&) noexcept = default;
RestoreReads& RestoreReads::operator=(RestoreReads&&) noexcept = default;
RestoreReads::~RestoreReads() = default;

base::Result<void> restore_persisted_session_state(const SessionRuntime& session, store::SessionStore& store,
                                                   store::SessionData record) {
    const bool snapshots = session.store.get() == &store && store.keeps_run_events();
    StoredState stored = read_stored_state(store, record.id, snapshots);
    return restore_stored_state(session, store, std::move(record), std::move(stored));
}

base::Result<void> restore_persisted_session_state(const SessionRuntime& session, store::SessionStore& store,
                                                   store::SessionData record, RestoreReads reads) {
    if (!reads.pending_ || reads.pending_->store.get() != &store || reads.pending_->id != record.id) {
        reads = RestoreReads();  // read for another session or store: waited for, then left
        return restore_persisted_session_state(session, store, std::move(record));
    }
    StoredState stored = reads.pending_->state.get();
    if (stored.snapshots && session.store.get() != &store) stored.snapshots.reset();
    return restore_stored_state(session, store, std::move(record), std::move(stored));
}

}  // namespace zelvor::core::session_runs
