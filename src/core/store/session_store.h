// core/store — where sessions are kept: the SessionStore interface, a directory of JSON files and
// process memory.
// Owns: SessionStore, FileSessionStore (layout: {dir}/{S}.json, traces/, runs/, verification/,
//       artifacts/{S}/artifacts.json, S = safe_session_id), MemorySessionStore, safe_session_id.
// Not here: the record format (session_data.h), saving and resuming a live session.
//
// The operations block on the file system; a caller on the runtime runs them through spawn_blocking.
// Every file is written beside its target and renamed over it, so a crash of the process leaves either
// the old or the new complete file; the run and trace files gain new elements by an append in place.
// The files of one save (save_session) take effect together through a commit file, finished by the
// next operation on the session when a crash came between. What a save finds unchanged since this
// store wrote it is not written again. Saves of one session are serialised.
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

// Everything one save writes, taken from the session as of one moment.
struct SessionSave {
    SessionData record;                             // its id names the session
    // When set, the record's history, shared with the session rather than copied into the record
    // (whose own messages are then not written).
    std::shared_ptr<const std::vector<llm::Message>> messages;
    std::optional<tools::ArtifactStore> artifacts;  // a handle on the session's live store; none without one
    trace::TraceEventsView traces;
    runs::SavedRuns runs;
    std::vector<verification::VerificationReport> reports;
    std::uint64_t reports_revision = 0;  // of the reports when copied (base::util::next_revision)
};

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
    // The same laid out as a trace sink keeps them (a resume's). This default lays out what
    // load_trace_events gives.
    virtual base::Result<std::optional<trace::TraceEventBlocks>> load_trace_event_blocks(const std::string& id);
    virtual base::Result<void> save_run_records(const std::string& id, const std::vector<runs::RunRecord>& records) = 0;
    virtual base::Result<std::optional<std::vector<runs::RunRecord>>> load_run_records(const std::string& id) = 0;
    // The runs of load_run_records without their events; a later run of one id comes after the earlier.
    // This default reads the records whole.
    virtual base::Result<std::optional<std::vector<runs::RunSnapshot>>> load_run_snapshots(const std::string& id);
    // The events of one run of load_run_records (the last of that id); none when the session holds no
    // such run. This default reads the records whole.
    virtual base::Result<std::optional<std::vector<runs::RunEventRecord>>> load_run_events(const std::string& id,
                                                                                           const std::string& run_id);
    // The same as save_run_records, from the run store's saved runs; a store that knows what it wrote
    // last writes only what changed.
    virtual base::Result<void> save_runs(const std::string& id, const runs::SavedRuns& runs);
    virtual base::Result<void> save_verification_reports(
        const std::string& id, const std::vector<verification::VerificationReport>& reports) = 0;
    virtual base::Result<std::optional<std::vector<verification::VerificationReport>>> load_verification_reports(
        const std::string& id) = 0;
    virtual base::Result<void> health_check() { return {}; }
    virtual std::string_view backend_name() const = 0;
    // Tells the store that the trace list of `generation` (TraceEventsView::generation) was filled with
    // the `count` events its load_trace_events (or load_trace_event_blocks) read last for the session:
    // a store that still holds them as read may add to them on the next save. This default does nothing.
    virtual void adopt_trace_events(const std::string& id, std::uint64_t generation, std::size_t count) {}
    // Whether the run events a save wrote can be read back from the store (load_run_records) for as
    // long as the session lives, so the session need not keep them in memory. False by default.
    virtual bool keeps_run_events() const { return false; }

    // Runs `write` (the save of `kind` for `id`, holding the state of `revision`, a
    // base::util::next_revision number) unless the store wrote that revision last and still holds it
    // as written. This default always writes.
    virtual base::Result<void> save_if_changed(const std::string& id, SavedKind kind, std::uint64_t revision,
                                               const std::function<base::Result<void>()>& write);

    // The five writes of one save: record, artifacts, trace events, run records, verification reports.
    // This default makes them one after another through the operations above, skipping what
    // save_if_changed finds unchanged; the first failure ends the save. The file store commits them
    // together.
    virtual base::Result<void> save_session(const SessionSave& save);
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
    // Both read the run file as this store lays it out, parsing only what they return (a file laid out
    // otherwise is read whole).
    base::Result<std::optional<std::vector<runs::RunSnapshot>>> load_run_snapshots(const std::string& id) override;
    base::Result<std::optional<trace::TraceEventBlocks>> load_trace_event_blocks(const std::string& id) override;
    base::Result<std::optional<std::vector<runs::RunEventRecord>>> load_run_events(const std::string& id,
                                                                                   const std::string& run_id) override;
    base::Result<void> save_runs(const std::string& id, const runs::SavedRuns& runs) override;
    base::Result<void> save_verification_reports(const std::string& id,
                                                 const std::vector<verification::VerificationReport>& reports) override;
    base::Result<std::optional<std::vector<verification::VerificationReport>>> load_verification_reports(
        const std::string& id) override;
    base::Result<void> health_check() override;
    std::string_view backend_name() const override { return "file"; }
    // Runs whose events a session let go of (keep_on_disk) are written from the run file as it is.
    bool keeps_run_events() const override { return true; }
    void adopt_trace_events(const std::string& id, std::uint64_t generation, std::size_t count) override;
    base::Result<void> save_if_changed(const std::string& id, SavedKind kind, std::uint64_t revision,
                                       const std::function<base::Result<void>()>& write) override;
    // The files of the save written whole are written beside their targets first; a commit file naming
    // them all, and holding the bytes of the appends, then makes the save take effect, and the files
    // are moved into place and the appends made. A save that a crash left committed is finished by the
    // next operation on the session; one left uncommitted never happened.
    base::Result<void> save_session(const SessionSave& save) override;

    explicit FileSessionStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

public:
    // A file as a write left it: a file written again since shows another identity.
    struct FileIdentity {
        std::uint64_t dev = 0, ino = 0, size = 0;
        std::int64_t mtime_ns = 0;
        friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    };

private:
    // One file of a save, written beside its target until the save commits: a whole new file, or the
    // bytes that replace the end of the file from `append_at` on.
    struct StagedWrite {
        std::string relative;  // the target, relative to the store directory
        std::string text;
        const SessionData* record = nullptr;  // written out in pieces instead of `text`
        const std::vector<llm::Message>* messages = nullptr;  // the record's history, when held apart
        std::optional<std::uint64_t> append_at;
        std::string create_message, write_message, rename_message;  // create_message takes the path
        std::function<void(const std::optional<FileIdentity>&)> note;  // told the target as left
    };

    // Ids that map to one file name share files: a write or delete is refused when the session file
    // holds a record of another id. A save that a crash left committed is finished first.
    base::Result<void> check_owner(const std::string& id, std::string_view action);
    // The commit file of a save of several files: "{S}.json.commit".
    std::filesystem::path commit_path(const std::string& safe_id) const;
    // Stages `writes`, commits them and moves them into place (under the session's lock).
    base::Result<void> commit(const std::string& safe_id, std::vector<StagedWrite>& writes);
    // Finishes a save whose commit file is there (under the session's lock).
    base::Result<void> finish_commit(const std::string& safe_id);
    // The same for a reader, which takes the lock only when there is something to finish.
    base::Result<void> finish_commit_before_read(const std::string& safe_id);
    // Whether the file of `key` (a safe id and a kind) is as this store left it holding `revision`.
    bool holds_written(const std::pair<std::string, SavedKind>& key, const std::filesystem::path& path,
                       std::uint64_t revision);
    // Notes what a write of `key` left (none: it failed or the file is gone).
    void note_written(const std::pair<std::string, SavedKind>& key, std::uint64_t revision,
                      const std::optional<FileIdentity>& after);
    // Drops what this store knows of the session's files.
    void forget(const std::string& safe_id);
    base::Result<std::optional<StagedWrite>> plan_artifacts(const std::string& safe_id, const std::string& id,
                                                            const tools::ArtifactStore& artifacts);
    base::Result<std::optional<StagedWrite>> plan_traces(const std::string& safe_id, const std::string& id,
                                                         const trace::TraceEventsView& traces);
    base::Result<std::optional<StagedWrite>> plan_runs(const std::string& safe_id, const std::string& id,
                                                       const runs::SavedRuns& runs);
    base::Result<std::optional<StagedWrite>> plan_reports(const std::string& safe_id, const std::string& id,
                                                          const std::vector<verification::VerificationReport>& reports,
                                                          std::uint64_t revision);
    // The lock that serialises writes of one session's files (save_if_changed holds it around a save).
    std::shared_ptr<std::recursive_mutex> session_lock(const std::string& safe_id);
    // Notes what a load read, for a later save: the trace file as found and how many events it held.
    void note_loaded(const std::string& safe, const std::filesystem::path& path, const FileIdentity& before,
                     const std::vector<trace::TraceEvent>& events);
    void note_trace_file(const std::string& safe, const std::filesystem::path& path, const FileIdentity& before,
                         std::size_t count);
    void note_loaded(const std::string&, const std::filesystem::path&, const FileIdentity&,
                     const std::vector<verification::VerificationReport>&) {}
    // Notes that the run file at `path`, found as `before` and still so, holds runs with these
    // snapshots in file order, unless an append was left unfinished.
    void note_runs_file(const std::string& safe, const std::filesystem::path& path, const FileIdentity& before,
                        const std::vector<const runs::RunSnapshot*>& runs);
    // The file a save of `kind` writes.
    std::filesystem::path saved_path(const std::string& id, SavedKind kind) const;

    // What this store last wrote to a session's run file: the file as it was left (device, inode,
    // size, modification time) and the fingerprints of its runs in file order. While the file is still
    // that file, new runs are appended in place.
private:
    struct RunsFile {
        FileIdentity file;
        std::vector<std::uint64_t> revisions;  // each run's fingerprint, in file order
        // The revision of each run's saved form when written (runs::SavedRun::revision; 0: not known,
        // the file was read): a run with the same one now is unchanged, its fingerprint not made again.
        std::vector<std::uint64_t> states;
        // The ids of the chunks of runs written (runs::SavedRuns::Chunk::id; empty: the file was read).
        std::vector<std::uint64_t> chunks;
    };
    // The same for the trace file: the sink's generation and how many of its events the file holds.
    struct TracesFile {
        FileIdentity file;
        std::uint64_t generation = 0;
        std::size_t count = 0;
    };

    std::filesystem::path dir_;
    std::mutex locks_mutex_;
    std::map<std::string, std::weak_ptr<std::recursive_mutex>> locks_;
    std::mutex runs_files_mutex_;  // taken inside a session's lock
    std::map<std::string, RunsFile> runs_files_;
    std::map<std::string, TracesFile> traces_files_;  // under runs_files_mutex_
    // The trace file as the last load found it, and its event count, until a sink adopts it or the
    // file is written (under runs_files_mutex_).
    std::map<std::string, std::pair<FileIdentity, std::size_t>> loaded_traces_;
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
