// A session's run-facing state over a scripted model client or scripted run entries, a counting store
// and a recording hook executor, for the session-run tests.
#pragma once
#include <atomic>
#include <functional>
#include <future>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "core/hooks/engine.h"
#include "core/session_runs/conversation.h"
#include "core/session_runs/session_runtime.h"
#include "core/store/session_store.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"
#include "core/trace/trace.h"
#include "support/scripted_model.h"
#include "support/temp_tree.h"

namespace zelvor::core::session_runs::testing {

// Assembles a session's run-facing state from recording and scripted parts, so tests can steer a
// run and inspect what it left behind. A Harness wires one SessionRuntime to a counting store,
// recording hooks, a tool executor and a loop builder, then puts a SessionConversation on top.
// Prompts go through a real loop over the scripted client, or, after script_runs, to a ScriptedRun
// looked up by prompt. Runs and tests may be on different threads, so flags are atomic, recordings
// sit behind a mutex, and cancellation tokens double as go signals. The helper at the top turns a
// failed blocking call into an exception, while a Result inside the task's value is returned for
// the test to check.
template <typename T>
T wait(rt::Task<T> task) {
    base::Result<T> out = rt::block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().message());
    return std::move(out).value();
}

using agent::testing::drain;
using agent::testing::kinds;

// Reads the stream to its end, then waits until the run was recorded, saved and released.
inline std::vector<agent::AgentEvent> read_all(EventStream stream) {
    // Only the event receiver is moved out of the stream, so `finished` can still be joined
    // afterwards.
    auto events = wait(drain(std::move(stream.events)));
    (void)rt::block_on(stream.finished.join());
    return events;
}

// Counts saves and can fail one kind of write.
class CountingStore final : public store::SessionStore {
public:
    // The inner store must not be null: every operation ends in a call on it unless a failure is
    // injected first.
    explicit CountingStore(std::shared_ptr<store::SessionStore> inner) : inner_(std::move(inner)) {}
    // Counts session records only; writes of artifacts, traces, runs and reports leave it alone.
    std::atomic<int> saves{0};
    std::atomic<bool> fail_artifacts{false};
    // Set it before a run can save, since nothing guards the assignment against a write on another
    // thread.
    std::function<void()> before_save;  // runs on the writing thread, before each record write

    base::Result<void> save(const store::SessionData& s) override {
        // Counted before the write, so an attempt the inner store rejects is included, and a test
        // blocking in before_save already sees the new count.
        ++saves;
        if (before_save) before_save();
        return inner_->save(s);
    }
    base::Result<std::optional<store::SessionData>> load(const std::string& id) override { return inner_->load(id); }
    base::Result<void> remove(const std::string& id) override { return inner_->remove(id); }
    base::Result<std::vector<std::string>> list() override { return inner_->list(); }
    base::Result<bool> exists(const std::string& id) override { return inner_->exists(id); }
    base::Result<void> save_artifacts(const std::string& id, const tools::ArtifactStore& a) override {
        // Returns before the inner store is touched, so the artifacts it held stay as they were.
        // The flag is read on each call and can be switched between saves.
        if (fail_artifacts) return base::Error("disk full").context("Failed to write artifacts");
        return inner_->save_artifacts(id, a);
    }
    base::Result<std::optional<tools::ArtifactStore>> load_artifacts(const std::string& id) override {
        return inner_->load_artifacts(id);
    }
    base::Result<void> save_trace_events(const std::string& id, const std::vector<trace::TraceEvent>& e) override {
        return inner_->save_trace_events(id, e);
    }
    base::Result<std::optional<std::vector<trace::TraceEvent>>> load_trace_events(const std::string& id) override {
        return inner_->load_trace_events(id);
    }
    base::Result<void> save_run_records(const std::string& id, const std::vector<runs::RunRecord>& r) override {
        return inner_->save_run_records(id, r);
    }
    base::Result<std::optional<std::vector<runs::RunRecord>>> load_run_records(const std::string& id) override {
        return inner_->load_run_records(id);
    }
    base::Result<void> save_runs(const std::string& id, const runs::SavedRuns& r) override {
        return inner_->save_runs(id, r);
    }
    // Whether `write` runs at all is left to the inner store; the wrapper passes the revision
    // through unchanged and adds no count.
    base::Result<void> save_if_changed(const std::string& id, store::SavedKind kind, std::uint64_t revision,
                                       const std::function<base::Result<void>()>& write) override {
        return inner_->save_if_changed(id, kind, revision, write);
    }
    base::Result<void> save_verification_reports(const std::string& id,
                                                 const std::vector<verification::VerificationReport>& r) override {
        return inner_->save_verification_reports(id, r);
    }
    base::Result<std::optional<std::vector<verification::VerificationReport>>> load_verification_reports(
        const std::string& id) override {
        return inner_->load_verification_reports(id);
    }
    std::string_view backend_name() const override { return inner_->backend_name(); }

private:
    std::shared_ptr<store::SessionStore> inner_;
};

// Records what it is told. With `hold_at` set, the observer of a run stops at the first event of that
// kind, after the event was recorded in the run store and before anything later is, until `release`.
class RecordingHooks final : public hooks::HookExecutor {
public:
    std::string debug_string() const override { return "RecordingHooks"; }
    // Answers every hook with continue, so this executor never stops or alters a run through its
    // hook results.
    rt::Task<hooks::HookResult> fire(const hooks::HookEvent&) override { co_return hooks::HookResult::continue_with(); }
    rt::Task<void> record_agent_event(const agent::AgentEvent& event, std::string run_id, std::string) override {
        bool hold = false;
        {
            // The lock ends with this block, before the wait below. Held across the suspension, it
            // would block event_count and cancelled_copy for as long as the run is held, and the
            // coroutine might resume on a thread that does not own the mutex.
            std::lock_guard lock(mutex);
            events.emplace_back(run_id, std::string(agent::event_type_name(event)));
            if (hold_at && *hold_at == agent::event_type_name(event)) {
                // Cleared on the first match, so a run with several events of that kind stops once
                // and the later ones pass.
                hold_at.reset();
                hold = true;
            }
        }
        if (!hold) co_return;
        // Raised only after the event was recorded, so a test that polls for it can rely on
        // `events` containing the event.
        holding = true;
        co_await release.cancelled();
        holding = false;
    }
    rt::Task<void> record_run_cancelled(std::string run_id, std::string session_id, std::string reason) override {
        std::lock_guard lock(mutex);
        // One line per cancellation, in the form run|session|reason.
        cancelled.push_back(run_id + "|" + session_id + "|" + reason);
        co_return;
    }
    // Returns a copy so the caller can compare it without holding the lock.
    std::vector<std::string> cancelled_copy() {
        std::lock_guard lock(mutex);
        return cancelled;
    }
    std::size_t event_count() {
        std::lock_guard lock(mutex);
        return events.size();
    }

    // Guards `events`, `cancelled` and `hold_at`. A test that sets `hold_at` while a run is going
    // must take it too.
    std::mutex mutex;
    // Pairs of run id and event type name, in the order they were reported.
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> cancelled;
    std::optional<std::string> hold_at;
    std::atomic<bool> holding{false};
    rt::CancellationToken release;
};

// One scripted run entry: sends its events, optionally waits to be released or cancelled, sends the
// events after the wait, then
// succeeds with "done:{prompt}" (and its agent_end) or fails with `fail` around the cause "root cause";
// cancelled while it waited (and without `fail`), it ends as the loop does: "Operation cancelled by user".
struct ScriptedRun {
    std::vector<agent::AgentEvent> events;
    bool hold = false;
    std::vector<agent::AgentEvent> events_after_hold;
    // Cancelling this token lets a held run go on to its normal end; it is separate from the run's
    // own token, whose cancellation ends the run as cancelled.
    rt::CancellationToken release;
    // Cancelled while it waited, the run stays (as a run still cleaning up would) until `leave` is.
    bool linger = false;
    rt::CancellationToken leave;
    std::optional<std::string> fail;
    // The test thread reads these three while the run writes them.
    std::atomic<int> started{0};
    std::atomic<bool> saw_cancel{false};
    std::atomic<std::size_t> history_size{0};  // messages the run started from
};

// The arguments are taken by value because the coroutine outlives the call that creates it; the
// shared script keeps its flags readable after the run ends.
inline rt::Task<base::Result<agent::AgentResult>> scripted_run(std::shared_ptr<ScriptedRun> script,
                                                               std::vector<llm::Message> history, std::string prompt,
                                                               agent::OptionalEventSender tx,
                                                               rt::CancellationToken token) {
    // Stored before `started` goes up, so a test that waits for `started` finds the size already
    // set.
    script->history_size = history.size();
    ++script->started;
    for (const auto& event : script->events) co_await agent::send_event(tx, event);
    while (script->hold && !script->release.is_cancelled() && !token.is_cancelled()) {
        co_await rt::sleep(std::chrono::milliseconds(2));
    }
    // Sampled once, after the wait. A cancellation arriving later is not noticed, and a run
    // without `hold` records here whether it was cancelled while sending its first events.
    script->saw_cancel = token.is_cancelled();
    while (script->linger && script->saw_cancel && !script->leave.is_cancelled()) {
        co_await rt::sleep(std::chrono::milliseconds(2));
    }
    for (const auto& event : script->events_after_hold) co_await agent::send_event(tx, event);
    // A scripted failure wins over a cancellation, so a held run with both set reports `fail`.
    if (script->fail) co_return base::Error("root cause").context(*script->fail);
    // Without `hold` a cancelled run still finishes with success, which models a run that
    // completed before it could react.
    if (script->hold && script->saw_cancel) co_return base::Error::cancelled(std::string(agent::kCancelledByUser));
    agent::AgentResult result;
    result.text = "done:" + prompt;
    // The result carries the whole conversation, not just the new part: starting from one message
    // it holds three, with the prompt and the answer added.
    result.messages = history;
    result.messages.push_back(llm::Message::user(prompt));
    llm::Message answer;
    answer.role = "assistant";
    answer.content.push_back(llm::ContentBlock::Text{result.text});
    result.messages.push_back(std::move(answer));
    agent::EndEvent end;
    end.text = result.text;
    // Sent before the result is returned, so a stream reader gets the end event first. The two
    // error exits above send no event of their own.
    co_await agent::send_event(tx, agent::AgentEvent(std::move(end)));
    co_return result;
}

// The task holds the hooks: it may run after the harness is gone.
inline rt::Task<void> tell_cancelled(std::shared_ptr<RecordingHooks> hooks, std::string run_id, std::string session_id,
                                     std::string reason) {
    co_await hooks->record_run_cancelled(std::move(run_id), std::move(session_id), std::move(reason));
}

class Harness {
public:
    // By default each harness has its own memory store. Passing one store to two harnesses lets
    // the second load what the first saved.
    explicit Harness(std::shared_ptr<store::SessionStore> inner = std::make_shared<store::MemorySessionStore>(),
                     std::string session_id = "s1", std::uint64_t max_artifacts = 100) {
        executor =
            tools::ToolExecutor::new_with_options(workspace.root().string(), std::nullopt, max_artifacts, 10'000'000);
        // The registry and the runtime share one sink, so traces from tools and from the session
        // land in the same place.
        executor->registry()->set_trace_sink(traces);
        store = std::make_shared<CountingStore>(std::move(inner));
        auto rt_state = std::make_shared<SessionRuntime>();
        rt_state->slots = std::make_shared<runs::RunSlots>();
        rt_state->slots->session_id = session_id;
        // The callback cannot await, so it starts a detached task and returns at once. The
        // cancellation may therefore be recorded a moment later, and tests should poll for it. The
        // captured pointer keeps the recorder alive for that task.
        rt_state->slots->on_cancelled = [h = hooks](const std::string& run_id, const std::string& session_id,
                                                    const std::string& reason) {
            rt::spawn_detached(tell_cancelled(h, run_id, session_id, reason));
        };
        rt_state->hook_executor = hooks;
        // Returns the defaults, not `loop_config`: a change to that field reaches runs only
        // through the loop builder below.
        rt_state->config = [] { return agent::AgentConfig::defaults(); };
        rt_state->workspace = workspace.root();
        rt_state->model_name = [] { return std::string("openai/gpt-test"); };
        rt_state->tool_executor = executor;
        rt_state->tool_context = tools::ToolContext(workspace.root());
        rt_state->trace_sink = traces;
        rt_state->store = store;
        rt_state->auto_save = true;
        // Reads the harness members on each call, so replacing `loop_config` or clearing
        // `tool_turn` between prompts affects the next loop. It captures `this`, so it must not be
        // called once the harness is gone.
        rt_state->build_agent_loop = [this] {
            auto loop = std::make_unique<agent::AgentLoop>();
            loop->config = loop_config;
            loop->tool_context = tools::ToolContext(workspace.root());
            loop->llm_client = client;
            loop->tool_executor = executor;
            loop->tool_turn_runner = tool_turn;
            return loop;
        };
        runtime = rt_state;
        conversation = std::make_unique<SessionConversation>(runtime);
    }

    // Routes prompts to scripted run entries instead of the model.
    void script_runs() {
        runtime->execute_with_session = [this](const agent::AgentLoop&, std::string, std::vector<llm::Message> history,
                                               std::string prompt, agent::OptionalEventSender tx,
                                               rt::CancellationToken token) {
            // Looked up in its own statement because the prompt is moved in the next one, and
            // arguments have no fixed evaluation order. A prompt without a script throws
            // std::out_of_range.
            std::shared_ptr<ScriptedRun> script = scripts.at(prompt);
            return scripted_run(std::move(script), std::move(history), std::move(prompt), std::move(tx),
                                std::move(token));
        };
    }
    std::shared_ptr<ScriptedRun> add_script(const std::string& prompt) {
        auto script = std::make_shared<ScriptedRun>();
        // Adding the same prompt again replaces the script for later runs; a run already started
        // keeps the old one. The map has no lock, so add scripts before sending prompts.
        scripts[prompt] = script;
        return script;
    }

    // Declared first, so the directory exists before the constructor body uses its root and is
    // destroyed after the other members.
    zelvor::testing::TempTree workspace;
    agent::AgentConfig loop_config = agent::AgentConfig::defaults();  // each run's loop configuration
    std::shared_ptr<agent::testing::ScriptedClient> client = std::make_shared<agent::testing::ScriptedClient>();
    // Stands in for the tool-call pipeline; reset it to run the real one.
    std::shared_ptr<agent::testing::ScriptedToolTurn> tool_turn = std::make_shared<agent::testing::ScriptedToolTurn>();
    std::shared_ptr<tools::ToolExecutor> executor;
    std::shared_ptr<trace::InMemoryTraceSink> traces = std::make_shared<trace::InMemoryTraceSink>();
    std::shared_ptr<CountingStore> store;
    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
    std::shared_ptr<SessionRuntime> runtime;
    // Declared after the runtime it is built on, and so destroyed before this harness gives up its
    // reference to it.
    std::unique_ptr<SessionConversation> conversation;
    std::map<std::string, std::shared_ptr<ScriptedRun>> scripts;
};

// Polls `done` for up to five seconds.
template <typename F>
bool eventually(F done) {
    // The 2500 pauses of 2 ms make up the five seconds; time spent in `done` comes on top.
    for (int i = 0; i < 2500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check catches a condition that became true during the final pause.
    return done();
}

}  // namespace zelvor::core::session_runs::testing
