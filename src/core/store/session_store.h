// core/store — where sessions are kept: the SessionStore interface, a directory of JSON files and
// process memory.
// Owns: SessionStore, FileSessionStore (layout: {dir}/{S}.json, traces/, runs/, verification/,
//       artifacts/{S}/artifacts.json, S = safe_session_id), MemorySessionStore, safe_session_id.
// Not here: the record format (session_data.h), saving and resuming a live session.
//
// The operations block on the file system; a caller on the runtime runs them through spawn_blocking.
// Every file is written beside its target and renamed over it, so a crash of the process leaves either
// the old or the new complete file; the run file gains new runs by an append that reads as before when
// it is cut short. What a save finds unchanged since this store wrote it is not written again. Saves of
// one session are serialised.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "core/runs/runs.h"
#include "core/store/session_data.h"
#include "core/tools/artifact_store.h"
#include "core/trace/trace.h"
#include "core/verification/verification.h"

namespace zelvor::core::store {

// "/" and "\" become "_", then every ".." becomes "_". Ids whose safe form is empty or ".", or that hold a
// control character (C0, DEL, C1) or a line or paragraph separator, are refused by the file store ("Invalid session id: {}"); ids that share a safe
// form are refused once the session file holds the other id's record.
std::string safe_session_id(std::string_view id);

// The kinds of a session's records whose save is skipped when they have not changed.
enum class SavedKind { artifacts, trace_events, verification_reports };

class SessionStore {
public:
    virtual ~SessionStore() = default;
    virtual base::Result<void> save(const SessionData& session) = 0;
    virtual base::Result<std::optional<SessionData>> load(const std::string& id) = 0;
    virtual base::Result<void> remove(const std::string& id) = 0;  // "delete"
    virtual base::Result<std::vector<std::string>> list() = 0;
    virtual base::Result<bool> exists(const std::string& id) = 0;
    virtual base::Result<void> save_artifacts(const std::string& id, const tools::ArtifactStore& artifacts) = 0;
    virtual base::Result<std::optional<tools::ArtifactStore>> load_artifacts(const std::string& id) = 0;
    virtual base::Result<void> save_trace_events(const std::string& id, const std::vector<trace::TraceEvent>& events) = 0;
    virtual base::Result<std::optional<std::vector<trace::TraceEvent>>> load_trace_events(const std::string& id) = 0;
    virtual base::Result<void> save_run_records(const std::string& id, const std::vector<runs::RunRecord>& records) = 0;
    virtual base::Result<std::optional<std::vector<runs::RunRecord>>> load_run_records(const std::string& id) = 0;
    // The same as save_run_records, from the run store's saved runs; a store that knows what it wrote
    // last writes only what changed.
    virtual base::Result<void> save_runs(const std::string& id, const runs::SavedRuns& runs);
    virtual base::Result<void> save_verification_reports(
        const std::string& id, const std::vector<verification::VerificationReport>& reports) = 0;
    virtual base::Result<std::optional<std::vector<verification::VerificationReport>>> load_verification_reports(
        const std::string& id) = 0;
    virtual base::Result<void> health_check() { return {}; }
    virtual std::string_view backend_name() const = 0;

    // Runs `write` (the save of `kind` for `id`, holding the state of `revision`, a
    // base::util::next_revision number) unless the store wrote that revision last and still holds it
    // as written. This default always writes.
    virtual base::Result<void> save_if_changed(const std::string& id, SavedKind kind, std::uint64_t revision,
                                               const std::function<base::Result<void>()>& write);
};

class FileSessionStore final : public SessionStore {
public:
    // Creates the directory with its parents.
    static base::Result<std::shared_ptr<FileSessionStore>> open(std::filesystem::path dir);

    std::filesystem::path session_path(std::string_view id) const;
    std::filesystem::path trace_path(std::string_view id) const;
    std::filesystem::path runs_path(std::string_view id) const;
    std::filesystem::path verification_path(std::string_view id) const;

    base::Result<void> save(const SessionData& session) override;
    base::Result<std::optional<SessionData>> load(const std::string& id) override;
    base::Result<void> remove(const std::string& id) override;
    base::Result<std::vector<std::string>> list() override;
    base::Result<bool> exists(const std::string& id) override;
    base::Result<void> save_artifacts(const std::string& id, const tools::ArtifactStore& artifacts) override;
    base::Result<std::optional<tools::ArtifactStore>> load_artifacts(const std::string& id) override;
    base::Result<void> save_trace_events(const std::string& id, const std::vector<trace::TraceEvent>& events) override;
    base::Result<std::optional<std::vector<trace::TraceEvent>>> load_trace_events(const std::string& id) override;
    base::Result<void> save_run_records(const std::string& id, const std::vector<runs::RunRecord>& records) override;
    base::Result<std::optional<std::vector<runs::RunRecord>>> load_run_records(const std::string& id) override;
    base::Result<void> save_runs(const std::string& id, const runs::SavedRuns& runs) override;
    base::Result<void> save_verification_reports(const std::string& id,
                                                 const std::vector<verification::VerificationReport>& reports) override;
    base::Result<std::optional<std::vector<verification::VerificationReport>>> load_verification_reports(
        const std::string& id) override;
    base::Result<void> health_check() override;
    std::string_view backend_name() const override { return "file"; }
    base::Result<void> save_if_changed(const std::string& id, SavedKind kind, std::uint64_t revision,
                                       const std::function<base::Result<void>()>& write) override;

    explicit FileSessionStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

private:
    // Ids that map to one file name share files: a write or delete is refused when the session file
    // holds a record of another id.
    base::Result<void> check_owner(const std::string& id, std::string_view action);
    // The lock that serialises writes of one session's files (save_if_changed holds it around a save).
    std::shared_ptr<std::recursive_mutex> session_lock(const std::string& safe_id);
    // The file a save of `kind` writes.
    std::filesystem::path saved_path(const std::string& id, SavedKind kind) const;

    // What this store last wrote to a session's run file: the file as it was left (device, inode,
    // size, modification time) and the revisions of its runs in file order. While the file is still
    // that file, new runs are appended in place.
public:
    // A file as a write left it: a file written again since shows another identity.
    struct FileIdentity {
        std::uint64_t dev = 0, ino = 0, size = 0;
        std::int64_t mtime_ns = 0;
        friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    };

private:
    struct RunsFile {
        FileIdentity file;
        std::vector<std::uint64_t> revisions;
    };

    std::filesystem::path dir_;
    std::mutex locks_mutex_;
    std::map<std::string, std::weak_ptr<std::recursive_mutex>> locks_;
    std::mutex runs_files_mutex_;  // taken inside a session's lock
    std::map<std::string, RunsFile> runs_files_;
    // What save_if_changed wrote last, by safe id and kind: the revision and the file as left.
    struct Written {
        std::uint64_t revision = 0;
        FileIdentity file;
    };
    std::map<std::pair<std::string, SavedKind>, Written> written_;  // under runs_files_mutex_
    // Whose record each session file held when last read or written, by safe id (under the same lock).
    std::map<std::string, std::pair<std::string, FileIdentity>> owners_;
};

class MemorySessionStore final : public SessionStore {
public:
    base::Result<void> save(const SessionData& session) override;
    base::Result<std::optional<SessionData>> load(const std::string& id) override;
    base::Result<void> remove(const std::string& id) override;
    base::Result<std::vector<std::string>> list() override;
    base::Result<bool> exists(const std::string& id) override;
    base::Result<void> save_artifacts(const std::string& id, const tools::ArtifactStore& artifacts) override;
    base::Result<std::optional<tools::ArtifactStore>> load_artifacts(const std::string& id) override;
    base::Result<void> save_trace_events(const std::string& id, const std::vector<trace::TraceEvent>& events) override;
    base::Result<std::optional<std::vector<trace::TraceEvent>>> load_trace_events(const std::string& id) override;
    base::Result<void> save_run_records(const std::string& id, const std::vector<runs::RunRecord>& records) override;
    base::Result<std::optional<std::vector<runs::RunRecord>>> load_run_records(const std::string& id) override;
    base::Result<void> save_runs(const std::string& id, const runs::SavedRuns& runs) override;
    base::Result<void> save_verification_reports(const std::string& id,
                                                 const std::vector<verification::VerificationReport>& reports) override;
    base::Result<std::optional<std::vector<verification::VerificationReport>>> load_verification_reports(
        const std::string& id) override;
    std::string_view backend_name() const override { return "memory"; }

private:
    // Lock order: sessions first (held through remove), then the others one at a time.
    std::shared_mutex sessions_mutex_, artifacts_mutex_, traces_mutex_, runs_mutex_, reports_mutex_;
    std::map<std::string, SessionData> sessions_;
    std::map<std::string, tools::ArtifactStore> artifacts_;
    std::map<std::string, std::vector<trace::TraceEvent>> traces_;
    std::map<std::string, runs::SavedRuns> runs_;  // shared with the run store that saved them
    std::map<std::string, std::vector<verification::VerificationReport>> reports_;
};

}  // namespace zelvor::core::store
