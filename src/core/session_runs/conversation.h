// core/session_runs — a session's conversation operations: send and stream a prompt (also with
// attachments), cancel and close, the run queries, and save.
// Owns: SessionConversation. The session holds one and forwards to it.
//
//     auto runtime = std::make_shared<SessionRuntime>(...);    // the session's run-facing state
//     SessionConversation conversation(runtime);
//     auto result = co_await conversation.send("fix the test", std::nullopt);
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "core/agent/loop/config.h"
#include "core/llm/types.h"
#include "core/runs/runs.h"
#include "core/session_runs/session_runtime.h"

namespace zelvor::core::session_runs {

// What a blocking run's result holds besides its text: its messages (also the session's history after
// a run on it), or none, for a caller that reads only the text (they move into the history).
enum class ResultMessages { returned, left_in_history };

class SessionConversation {
public:
    explicit SessionConversation(std::shared_ptr<const SessionRuntime> session);

    const SessionRuntime& session() const { return *session_; }

    // One prompt, waiting for its result. A slash command is answered without a run. The runs of a
    // session take their turn: a run waits until the one before it has ended.
    rt::Task<base::Result<agent::AgentResult>> send(std::string prompt,
                                                    std::optional<std::vector<llm::Message>> history,
                                                    ResultMessages messages = ResultMessages::returned);
    // The same run with its events streamed; returns at once. On an idle session the run is current
    // (and cancellable) when this returns; otherwise it starts when its turn comes.
    rt::Task<EventStream> stream(std::string prompt, std::optional<std::vector<llm::Message>> history);
    // No slash-command check: the prompt and its attachments go to the model.
    rt::Task<base::Result<agent::AgentResult>> send_with_attachments(std::string prompt,
                                                                     std::vector<llm::Attachment> attachments,
                                                                     std::optional<std::vector<llm::Message>> history,
                                                                     ResultMessages messages = ResultMessages::returned);
    rt::Task<EventStream> stream_with_attachments(std::string prompt, std::vector<llm::Attachment> attachments,
                                                  std::optional<std::vector<llm::Message>> history);

    // True when a run was in progress and was cancelled; false once the run has ended (then nothing
    // changes).
    bool cancel();
    // cancel(), result dropped; the session stays usable.
    void close();
    // True when `run_id` is the current run and was cancelled.
    bool cancel_run(const std::string& run_id);

    std::vector<runs::RunSnapshot> runs() const;
    std::vector<runs::RunEventRecord> run_events(const std::string& run_id) const;
    std::optional<runs::RunSnapshot> run_snapshot(const std::string& run_id) const;
    std::optional<runs::RunSnapshot> current_run() const;
    std::vector<runs::ActiveToolSnapshot> active_tools() const;

    // Writes the session to its store (nothing without one).
    rt::Task<base::Result<void>> save();

private:
    std::shared_ptr<const SessionRuntime> session_;
};

// The result a slash command's output gives: its text, the messages, zero usage, no reports.
agent::AgentResult command_result(std::string text, std::vector<llm::Message> messages);
// A finished two-event stream (text_delta, agent_end) for a command's output.
EventStream command_stream(std::string text);

}  // namespace zelvor::core::session_runs
