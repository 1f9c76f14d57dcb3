// A session's runs end to end: the event observer, blocking and streamed runs over scripted run
// entries and the scripted model client, cancellation at each phase, overlapping and dropped streams,
// and slash commands.
#include <thread>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "core/session_runs/runtime_events.h"
#include "core_session_runs/harness.h"

namespace zelvor::core::session_runs {
namespace {

using namespace zelvor::core::session_runs::testing;
using agent::AgentEvent;
using agent::testing::ScriptedCall;
using agent::testing::text_response;

// The helpers below build events with only the fields these tests read.
AgentEvent tool_start(std::string id, std::string name) { return agent::ToolStartEvent{std::move(id), std::move(name)}; }
// The tool name is the fixed "t" whatever the tool was started as, so a test that sees the entry
// disappear shows that removal goes by id alone.
AgentEvent tool_end(std::string id) { return agent::ToolEndEvent{std::move(id), "t", "", 0, std::nullopt}; }
AgentEvent text(std::string t) { return agent::TextDeltaEvent{std::move(t)}; }

// Gives the table as sorted "id:name" strings, so a comparison does not depend on the order in
// which list() returns the tools.
std::vector<std::string> tool_names(const runs::ActiveTools& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools.list()) out.push_back(t.id + ":" + t.name);
    std::sort(out.begin(), out.end());
    return out;
}

// Feeds one sink a table of events and compares the whole tool table after each, then checks what
// reached the store and the hooks.
TEST(RuntimeEventSink, RecordsEachEventAndKeepsTheToolsInProgress) {
    auto store = std::make_shared<runs::InMemoryRunStore>();
    auto tools = std::make_shared<runs::ActiveTools>();
    auto hooks = std::make_shared<RecordingHooks>();
    // The run has to exist in the store before the sink is used: the sink only gets its id, and
    // events for an id the store does not know are not recorded, as the stray sink at the end
    // shows.
    runs::RunSnapshot run = store->create_run("s1", "p");
    RuntimeEventSink sink(run.id, "s1", store, tools, hooks);

    // The three events that take a tool out of the table without a tool end. Their ids match tools
    // started in the steps below: b, c and e.
    agent::ConfirmationRequiredEvent asked;
    asked.tool_id = "b";
    agent::PermissionDeniedEvent denied;
    denied.tool_id = "c";
    agent::ConfirmationTimeoutEvent timed_out;
    timed_out.tool_id = "e";
    // tools_after is the full table after the event, not the change it made, and must be written
    // in sorted order because tool_names sorts.
    struct Step {
        AgentEvent event;
        std::vector<std::string> tools_after;
    };
    // The end event leaves a:write in place: the sink does not clear the table when a run ends,
    // only the tool's own end does. That last step also checks that an event arriving after the
    // end is still recorded.
    std::vector<Step> steps = {
        {tool_start("a", "read"), {"a:read"}},
        {tool_start("b", "bash"), {"a:read", "b:bash"}},
        {tool_start("a", "write"), {"a:write", "b:bash"}},  // same id replaces
        {tool_end("x"), {"a:write", "b:bash"}},             // unknown id changes nothing
        {AgentEvent(asked), {"a:write"}},                   // waiting for confirmation is not running
        {tool_start("c", "edit"), {"a:write", "c:edit"}},
        {AgentEvent(denied), {"a:write"}},
        {tool_start("e", "ls"), {"a:write", "e:ls"}},
        {AgentEvent(timed_out), {"a:write"}},
        {text("hi"), {"a:write"}},
        {AgentEvent(agent::EndEvent{}), {"a:write"}},
        {tool_end("a"), {}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Waiting for each observe() before looking keeps the steps apart, so a wrong table is
        // reported at the step that caused it.
        wait(sink.observe(steps[i].event));
        EXPECT_EQ(tool_names(*tools), steps[i].tools_after) << "after step " << i;
    }
    auto events = store->events(run.id);
    ASSERT_EQ(events.size(), steps.size());
    // Sequence numbers start at 0 and have no gaps, so they equal the index in the list.
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i);
    EXPECT_EQ(store->snapshot(run.id)->event_count, steps.size());
    // The end event at step 10 completed the run, and the tool end at step 11 did not change that.
    EXPECT_EQ(store->snapshot(run.id)->status, runs::RunStatus::completed);
    EXPECT_EQ(hooks->event_count(), steps.size());

    // A run the store does not know: nothing recorded, but the hook and the tool table still see it.
    RuntimeEventSink stray("run-unknown", "s1", store, tools, hooks);
    wait(stray.observe(tool_start("z", "grep")));
    EXPECT_TRUE(store->events("run-unknown").empty());
    // Observing an event does not create the run it names.
    EXPECT_FALSE(store->snapshot("run-unknown"));
    // The last step emptied the shared table, so z is alone in it.
    EXPECT_EQ(tool_names(*tools), std::vector<std::string>{"z:grep"});
    EXPECT_EQ(hooks->event_count(), steps.size() + 1);
}

TEST(BlockingRun, SendRecordsTheRunIntoTheSessionAndAutoSaves) {
    Harness h;
    // script_runs() is not called here, so the run goes through the model client and takes this
    // reply. The reply must be queued before send().
    h.client->stream_script.push_back(ScriptedCall::streamed(text_response("All good.")));
    auto result = wait(h.conversation->send("check the build", std::nullopt));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->text, "All good.");

    // The session began empty and the caller passed no history, so the returned messages and the
    // session's history are the same list.
    EXPECT_EQ(h.runtime->history->copy(), result->messages);
    EXPECT_EQ(h.store->saves.load(), 1);
    auto runs = h.conversation->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, runs::RunStatus::completed);
    EXPECT_EQ(runs[0].result_text, "All good.");
    EXPECT_EQ(runs[0].prompt, "check the build");
    auto events = h.conversation->run_events(runs[0].id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(agent::event_type_name(events.back().event), "agent_end");
    // Three counts of the same events must agree: the snapshot's counter, the recorded list and
    // the calls the hooks received.
    EXPECT_EQ(runs[0].event_count, events.size());
    EXPECT_EQ(h.hooks->event_count(), events.size());
    // Released: no current run, no token, no tools in progress.
    EXPECT_FALSE(h.conversation->current_run());
    EXPECT_FALSE(h.conversation->cancel());
    EXPECT_TRUE(h.conversation->active_tools().empty());
    // The stored run record is the live one.
    auto stored = h.store->load_run_records("s1");
    ASSERT_TRUE(stored && *stored);
    ASSERT_EQ((*stored)->size(), 1u);
    EXPECT_EQ((**stored)[0].events.size(), events.size());
}

// A caller that reads only the text gets a result without messages; the session keeps the same
// history, runs and saves as when the messages come back with the result, for a run that completed, one
// that failed and one on the caller's own history.
TEST(BlockingRun, AResultLeftWithoutMessagesRecordsTheSameHistory) {
    // What one pass leaves behind. Both passes must agree on everything but returned, which is the
    // one field the mode may change.
    struct Outcome {
        std::vector<llm::Message> returned;
        std::vector<llm::Message> history;
        std::vector<runs::RunStatus> statuses;
        int saves = 0;
    };
    // Each pass builds its own Harness, so runs, history and save counts of one mode cannot leak
    // into the other. The three runs go in a fixed order, as the checks on the last history
    // message rely on it.
    auto run_all = [](ResultMessages messages) {
        Harness h;
        h.script_runs();
        h.add_script("fine");
        h.add_script("broken")->fail = "run failed";
        h.add_script("own");
        // Starting from one earlier message makes a run that replaces the history look different
        // from one that adds to it.
        h.runtime->history->replace({llm::Message::user("before")});
        Outcome out;
        auto fine = wait(h.conversation->send("fine", std::nullopt, messages));
        EXPECT_TRUE(fine);
        if (fine) {
            // The text must be right in both modes, so it is checked against the snapshot here,
            // inside the pass, rather than between the passes.
            EXPECT_EQ(fine->text, h.conversation->runs().back().result_text.value_or(""));
            out.returned = fine->messages;
        }
        EXPECT_FALSE(wait(h.conversation->send("broken", std::nullopt, messages)));
        auto own = wait(h.conversation->send("own", std::vector<llm::Message>{llm::Message::user("x")}, messages));
        EXPECT_TRUE(own);
        out.history = h.runtime->history->copy();
        for (const auto& run : h.conversation->runs()) out.statuses.push_back(run.status);
        out.saves = h.store->saves.load();
        return out;
    };
    const Outcome returned = run_all(ResultMessages::returned);
    const Outcome left = run_all(ResultMessages::left_in_history);
    ASSERT_FALSE(returned.returned.empty());
    EXPECT_TRUE(left.returned.empty());
    EXPECT_EQ(left.history, returned.history);
    // With the messages returned, "fine" gives back three: before, the prompt and its answer. The
    // history holds those three and the prompt of the failed run, so 4 >= 3 + 1.
    ASSERT_GE(returned.history.size(), returned.returned.size() + 1);
    // The failed prompt is still last although the run on the caller's own history came after it,
    // so that run added nothing.
    EXPECT_EQ(returned.history.back(), llm::Message::user("broken"));
    EXPECT_EQ(left.statuses, returned.statuses);
    EXPECT_EQ(left.saves, returned.saves);
}

// Three runs in one session: two on a history the caller passes in, then a failing one on the
// session's own. Only the last may touch the history or cause a save.
TEST(BlockingRun, CallerHistoryLeavesTheSessionAloneAndAFailedRunKeepsItsPrompt) {
    Harness h;
    h.script_runs();
    h.add_script("own history");
    h.add_script("own and broken")->fail = "run failed";
    h.add_script("broken")->fail = "run failed";
    std::vector<llm::Message> session_history = {llm::Message::user("a"), llm::Message::user("b"),
                                                 llm::Message::user("c")};
    h.runtime->history->replace(session_history);

    // A history passed with the call takes the place of the session's for this run: it is what the
    // run starts from, and the result goes back to the caller only.
    auto own = wait(h.conversation->send("own history", std::vector<llm::Message>{llm::Message::user("x")}));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->messages.size(), 3u);  // x, prompt, answer
    EXPECT_EQ(h.runtime->history->copy(), session_history);
    EXPECT_EQ(h.store->saves.load(), 0);
    // An empty vector is still a caller's history and is not the same as nullopt: the session's
    // three messages are neither used up nor extended, even though the run fails.
    EXPECT_FALSE(wait(h.conversation->send("own and broken", std::vector<llm::Message>{})));
    EXPECT_EQ(h.runtime->history->copy(), session_history);
    EXPECT_EQ(h.store->saves.load(), 0);

    // A run that fails before its loop recorded anything of its own keeps its prompt, and is saved
    // with its failure.
    auto failed = wait(h.conversation->send("broken", std::nullopt));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "run failed");
    // Only the prompt is added to the three earlier messages, making four. There is no answer and
    // no message about the failure.
    std::vector<llm::Message> kept = session_history;
    kept.push_back(llm::Message::user("broken"));
    EXPECT_EQ(h.runtime->history->copy(), kept);
    EXPECT_EQ(h.store->saves.load(), 1);

    auto runs = h.conversation->runs();
    // Runs on a caller's history are listed with the others, in the order they were started; it is
    // only the session's messages they leave alone.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].status, runs::RunStatus::completed);
    EXPECT_EQ(runs[1].status, runs::RunStatus::failed);
    EXPECT_EQ(runs[2].status, runs::RunStatus::failed);
    EXPECT_EQ(runs[2].error, "run failed");  // the outermost message only
    auto stored = h.store->load_run_records("s1");
    ASSERT_TRUE(stored && *stored);
    // The stored records cover the first two runs as well, though no save was counted right after
    // them.
    ASSERT_EQ((*stored)->size(), 3u);
    EXPECT_EQ((**stored)[2].snapshot, runs[2]);
}

// Cancels before, twice during and after one run, and checks that only the two during it are
// accepted and reported.
TEST(BlockingRun, CancelAtEachPhase) {
    Harness h;
    h.script_runs();
    auto script = h.add_script("long job");
    script->hold = true;
    script->linger = true;  // still running when the second cancel comes, however late
    // The script fails after it was cancelled, which checks that a late failure does not turn the
    // cancelled status into failed.
    script->fail = "stopped";

    // Idle: nothing to cancel.
    EXPECT_FALSE(h.conversation->cancel());
    EXPECT_FALSE(h.conversation->cancel_run("run-none"));

    std::optional<base::Result<agent::AgentResult>> outcome;
    // send() blocks until the run ends, so it needs a thread of its own. outcome is written there
    // and may be read only after the join.
    std::thread caller([&] { outcome = wait(h.conversation->send("long job", std::nullopt)); });
    ASSERT_TRUE(eventually([&] { return script->started.load() == 1; }));
    auto current = h.conversation->current_run();
    ASSERT_TRUE(current);
    // An id that is not the current run's is refused and leaves the running job alone; the hook
    // count further down would show a stray cancel.
    EXPECT_FALSE(h.conversation->cancel_run("run-other"));

    // During the run: cancelled, marked, reported; a second cancel finds the same token.
    EXPECT_TRUE(h.conversation->cancel());
    // The second cancel has to come after the run noticed the first one. The lingering script
    // keeps the run current in between.
    ASSERT_TRUE(eventually([&] { return script->saw_cancel.load(); }));
    EXPECT_TRUE(h.conversation->cancel());
    // A lingering script does not end on the cancel alone; without this the join below would wait
    // for ever.
    script->leave.cancel();
    caller.join();
    // Two levels: the optional says send() returned, the result inside it says the run did not
    // succeed.
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_TRUE(script->saw_cancel);
    auto snapshot = h.conversation->run_snapshot(current->id);
    EXPECT_EQ(snapshot->status, runs::RunStatus::cancelled);  // the failure keeps it cancelled
    // Exactly two reports, one for each cancel() that returned true; the refused calls made while
    // idle and for another run gave none. The count is polled because the hook may be called after
    // the run has ended.
    ASSERT_TRUE(eventually([&] { return h.hooks->cancelled_copy().size() == 2; }));
    // The recorded text is the run id, the session id and the reason, joined by bars.
    EXPECT_EQ(h.hooks->cancelled_copy()[0], current->id + "|s1|cancelled by host");

    // After the run: released, nothing to cancel.
    EXPECT_FALSE(h.conversation->cancel());
    EXPECT_FALSE(h.conversation->cancel_run(current->id));
    EXPECT_FALSE(h.conversation->current_run());
}

TEST(BlockingRun, CancelRunReachesOnlyTheCurrentRun) {
    Harness h;
    h.script_runs();
    auto script = h.add_script("job");
    script->hold = true;
    std::optional<base::Result<agent::AgentResult>> outcome;
    std::thread caller([&] { outcome = wait(h.conversation->send("job", std::nullopt)); });
    ASSERT_TRUE(eventually([&] { return script->started.load() == 1; }));
    // The held script keeps the run current, so it cannot end between reading its id and
    // cancelling it.
    std::string id = h.conversation->current_run()->id;
    EXPECT_TRUE(h.conversation->cancel_run(id));
    // Nothing releases the script: the cancel alone must end the held run, or this join would
    // hang.
    caller.join();
    EXPECT_EQ(h.conversation->run_snapshot(id)->status, runs::RunStatus::cancelled);
    EXPECT_TRUE(script->saw_cancel);
}

TEST(BlockingRun, BurstOfEventsLosesNone) {
    Harness h;
    h.script_runs();
    auto script = h.add_script("burst");
    for (int i = 0; i < 3000; ++i) script->events.push_back(text(std::to_string(i)));
    auto result = wait(h.conversation->send("burst", std::nullopt));
    ASSERT_TRUE(result);
    auto events = h.conversation->run_events(h.conversation->runs()[0].id);
    // 3000 deltas and the end event. The delta at index 2999 must be the last one sent, which also
    // shows that the order was kept.
    ASSERT_EQ(events.size(), 3001u);
    EXPECT_EQ(std::get<agent::TextDeltaEvent>(events[2999].event).text, "2999");
}

// A caller that stops waiting (Ctrl-C in the host) stops the run and still releases the session.
TEST(BlockingRun, AbandonedSendReleasesTheSession) {
    Harness h;
    h.script_runs();
    auto script = h.add_script("stuck");
    script->hold = true;
    // The predicate makes block_on give up as soon as the script has started, so the send is
    // dropped in the middle of its run and outcome stays empty.
    auto outcome = rt::block_on(h.conversation->send("stuck", std::nullopt),
                                [&] { return script->started.load() == 1; }, std::chrono::milliseconds(5));
    ASSERT_FALSE(outcome);
    auto runs = h.conversation->runs();
    ASSERT_EQ(runs.size(), 1u);
    // Read without polling: the run must already be marked and released when block_on returns.
    EXPECT_EQ(runs[0].status, runs::RunStatus::cancelled);
    EXPECT_FALSE(h.conversation->current_run());
    EXPECT_FALSE(h.conversation->cancel());
}

TEST(StreamedRun, DeliversEveryEventThenRecordsAndSaves) {
    Harness h;
    h.client->stream_script.push_back(ScriptedCall::streamed(text_response("Streamed answer.")));
    // read_all also waits for the run's release, so the checks on history, saves and current run
    // need no polling.
    auto events = read_all(wait(h.conversation->stream("explain", std::nullopt)));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(kinds(events).back(), "agent_end");
    auto runs = h.conversation->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, runs::RunStatus::completed);
    auto recorded = h.conversation->run_events(runs[0].id);
    // The reader gets the same events as the record, in the same order; compared by type only.
    ASSERT_EQ(recorded.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(agent::event_type_name(recorded[i].event), agent::event_type_name(events[i]));
    }
    auto history = h.runtime->history->copy();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].text(), "Streamed answer.");
    EXPECT_EQ(h.store->saves.load(), 1);
    EXPECT_FALSE(h.conversation->current_run());
}

TEST(StreamedRun, FailureEndsTheStreamAndMarksTheRun) {
    Harness h;
    h.script_runs();
    auto script = h.add_script("bad");
    script->events = {text("partial")};
    script->fail = "model went away";
    auto events = read_all(wait(h.conversation->stream("bad", std::nullopt)));
    // A failed run's stream just closes after what was sent, with neither an end nor an error
    // event; the reason is found in the snapshot. A cancelled run, by contrast, closes with an
    // error event.
    EXPECT_EQ(kinds(events), std::vector<std::string>{"text_delta"});
    auto runs = h.conversation->runs();
    EXPECT_EQ(runs[0].status, runs::RunStatus::failed);
    EXPECT_EQ(runs[0].error, "model went away");
    EXPECT_EQ(h.store->saves.load(), 1);
    // The partial text was delivered but does not enter the history; only the prompt stays.
    EXPECT_EQ(h.runtime->history->copy(), std::vector<llm::Message>{llm::Message::user("bad")});
}

// A stream asked for while another run goes on waits for its turn: the earlier run stays the one
// current and cancellable, and the later one starts from the history the earlier one left.
TEST(StreamedRun, AStreamAskedForDuringARunWaitsItsTurn) {
    Harness h;
    h.script_runs();
    auto first = h.add_script("first");
    first->hold = true;
    auto second = h.add_script("second");
    second->hold = true;

    EventStream a = wait(h.conversation->stream("first", std::nullopt));
    std::string first_id = h.conversation->current_run()->id;
    // stream() returns here although the first run still holds the session, so getting a stream
    // does not mean that its run has started.
    EventStream b = wait(h.conversation->stream("second", std::nullopt));
    // Gives a run that wrongly starts early the time to show itself. A correct one stays unstarted
    // however long this takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(second->started.load(), 0);
    // A waiting run is not listed yet; it appears only when its turn comes.
    EXPECT_EQ(h.conversation->runs().size(), 1u);
    EXPECT_EQ(h.conversation->current_run()->id, first_id);

    first->release.cancel();
    read_all(std::move(a));
    EXPECT_EQ(h.conversation->run_snapshot(first_id)->status, runs::RunStatus::completed);
    ASSERT_TRUE(eventually([&] { return second->started.load() == 1; }));
    EXPECT_EQ(second->history_size.load(), 2u);  // the first prompt and its answer
    std::string second_id = h.conversation->current_run()->id;
    EXPECT_NE(second_id, first_id);

    // The first run is over, so its id is refused and the second run, now current, goes on.
    EXPECT_FALSE(h.conversation->cancel_run(first_id));
    EXPECT_TRUE(h.conversation->cancel());
    auto events = read_all(std::move(b));
    EXPECT_TRUE(second->saw_cancel);
    EXPECT_FALSE(first->saw_cancel);
    // The second script sent nothing before it was cancelled, so the cancellation is the only
    // event in its stream.
    EXPECT_EQ(kinds(events), std::vector<std::string>{"error"});
    EXPECT_EQ(std::get<agent::ErrorEvent>(events.back()).message, "Operation cancelled by user");
    EXPECT_EQ(h.conversation->run_snapshot(second_id)->status, runs::RunStatus::cancelled);
    EXPECT_FALSE(h.conversation->current_run());
}

// Once a caller has seen its stream end (or its send return), the run has ended and was saved: the next
// stream's run is current when stream() returns, however long the earlier run's auto-save took.
TEST(StreamedRun, AfterARunEndsTheNextStreamIsCurrentAtOnce) {
    Harness h;
    h.script_runs();
    // Slow saves widen the gap between a run's end and its release, so a stream that closed too
    // early would let the next round see no current run of its own.
    h.store->before_save = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const std::string prompt = "q" + std::to_string(i);
        auto script = h.add_script(prompt);
        script->hold = true;  // until it was seen current
        EventStream stream = wait(h.conversation->stream(prompt, std::nullopt));
        auto current = h.conversation->current_run();
        // Released before the assert, so that a failed check does not leave the script held while
        // the test is torn down.
        script->release.cancel();
        ASSERT_TRUE(current);
        EXPECT_EQ(current->prompt, prompt);
        // Read to the end only, without waiting for the run's finished handle.
        auto events = wait(drain(std::move(stream.events)));
        EXPECT_EQ(kinds(events).back(), "agent_end");
        EXPECT_EQ(h.conversation->run_snapshot(current->id)->status, runs::RunStatus::completed);
        // Already empty when the stream closes, though finished was not awaited.
        EXPECT_FALSE(h.conversation->current_run());
        // In rounds 1, 3 and 5 a blocking send follows, so the stream of the next round is also
        // tried right after a send has returned.
        if (i % 2 == 1) {
            (void)h.add_script("send " + prompt);
            ASSERT_TRUE(wait(h.conversation->send("send " + prompt, std::nullopt)));
        }
    }
    // Six streams and three sends, each saved once: 9.
    ASSERT_TRUE(eventually([&] { return h.store->saves.load() == 9; }));
    // Each of the nine runs leaves its prompt and its answer: 18 messages.
    EXPECT_EQ(h.runtime->history->copy().size(), 18u);
}

// A reader that goes away does not cancel the run: it goes on to its normal end and is recorded
// and saved in full.
TEST(StreamedRun, DroppedStreamStillReachesAFinalStatus) {
    Harness h;
    h.script_runs();
    auto script = h.add_script("drop me");
    for (int i = 0; i < 5; ++i) script->events.push_back(text(std::to_string(i)));
    script->hold = true;
    script->events_after_hold = {tool_start("t1", "bash"), tool_end("t1")};  // sent after the drop
    // Has to be in place before the stream starts, so that it catches what is logged during the
    // run.
    base::log::CaptureSink logs;

    EventStream stream = wait(h.conversation->stream("drop me", std::nullopt));
    // One event received shows that forwarding was under way before the receiver is dropped.
    auto first = wait(stream.events.recv());
    ASSERT_TRUE(first);
    { auto dropped = std::move(stream.events); }
    // Released only after the drop, so the two tool events and the end have no receiver left.
    script->release.cancel();
    (void)rt::block_on(stream.finished.join());

    auto runs = h.conversation->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, runs::RunStatus::completed);
    EXPECT_EQ(h.conversation->run_events(runs[0].id).size(), 8u);  // five deltas, the tool and the end
    EXPECT_EQ(h.runtime->history->copy().size(), 2u);
    EXPECT_EQ(h.store->saves.load(), 1);
    EXPECT_FALSE(h.conversation->current_run());
    int warnings = 0;
    for (const auto& e : logs.events()) {
        if (e.message == "stream forwarder: receiver dropped, stopping event forward") ++warnings;
    }
    // One warning for the whole stream, not one for each event that could not be delivered.
    EXPECT_EQ(warnings, 1);
}

TEST(StreamedRun, ASlowReaderHoldsTheRunBackAndLosesNothing) {
    Harness h;
    h.script_runs();
    auto script = h.add_script("many");
    for (int i = 0; i < 1000; ++i) script->events.push_back(text(std::to_string(i)));
    EventStream stream = wait(h.conversation->stream("many", std::nullopt));
    // Nobody reads during this pause, so the channels fill up and the run has to stop sending.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto recorded_while_stalled = h.conversation->run_events(h.conversation->runs()[0].id).size();
    EXPECT_LT(recorded_while_stalled, 1000u);
    auto events = read_all(std::move(stream));
    // Reading on lets the held run continue: all 1000 deltas arrive, then the end event.
    EXPECT_EQ(events.size(), 1001u);
}

TEST(SlashCommand, AnsweredWithoutARun) {
    Harness h;
    // Stands in for the command table: a returned string is the answer, and the model is not
    // asked.
    h.runtime->dispatch_command = [](const std::string& prompt) -> std::optional<std::string> {
        if (prompt.find("/nosuch") != std::string::npos) {
            return "Unknown command: /nosuch\nType /help for available commands.";
        }
        return "help text";
    };
    h.runtime->history->replace({llm::Message::user("earlier")});
    // The leading blanks do not stop the text from being taken as a command.
    auto result = wait(h.conversation->send("   /nosuch x", std::nullopt));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "Unknown command: /nosuch\nType /help for available commands.");
    // The same number as the history held before: the command and its answer are not added as
    // messages.
    EXPECT_EQ(result->messages.size(), 1u);
    EXPECT_EQ(result->tool_calls_count, 0u);
    EXPECT_TRUE(h.conversation->runs().empty());

    auto events = read_all(wait(h.conversation->stream("/help", std::nullopt)));
    // A streamed command looks like a short run to its reader, one delta and the end, but no run
    // is listed and the hooks see no event.
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"text_delta", "agent_end"}));
    EXPECT_EQ(std::get<agent::EndEvent>(events[1]).text, "help text");
    EXPECT_TRUE(h.conversation->runs().empty());
    EXPECT_EQ(h.hooks->event_count(), 0u);

    // With attachments there is no command check: the text goes to the model.
    h.client->stream_script.push_back(ScriptedCall::streamed(text_response("seen")));
    auto attached = wait(h.conversation->send_with_attachments("/help", {}, std::nullopt));
    ASSERT_TRUE(attached) << attached.error().message();
    // The first run this test creates, since the two commands before it made none.
    EXPECT_EQ(h.conversation->runs().size(), 1u);
}

TEST(Attachments, TheLastUserMessageCarriesThemAndTheResultIsRecorded) {
    Harness h;
    h.client->stream_script.push_back(ScriptedCall::streamed(text_response("A cat.")));
    llm::Attachment png{"\x89PNG", "image/png"};
    auto result = wait(h.conversation->send_with_attachments("what is this", {png}, std::nullopt));
    ASSERT_TRUE(result) << result.error().message();
    auto calls = h.client->calls();
    ASSERT_EQ(calls.size(), 1u);
    const llm::Message& asked = calls[0].messages.back();
    EXPECT_EQ(asked.role, "user");
    // Two parts in one message, the prompt and the picture; text() below gives the prompt alone.
    ASSERT_EQ(asked.content.size(), 2u);
    EXPECT_EQ(asked.text(), "what is this");
    EXPECT_EQ(h.conversation->runs()[0].prompt, "what is this");
    EXPECT_EQ(h.runtime->history->copy(), result->messages);

    h.client->stream_script.push_back(ScriptedCall::streamed(text_response("Still a cat.")));
    // The same by stream, in the session that already holds the first exchange; each of the two
    // runs is saved once.
    auto events = read_all(wait(h.conversation->stream_with_attachments("and now", {png}, std::nullopt)));
    EXPECT_EQ(kinds(events).back(), "agent_end");
    EXPECT_EQ(h.conversation->runs().size(), 2u);
    EXPECT_EQ(h.store->saves.load(), 2);
}

TEST(Close, OnAnIdleSessionChangesNothing) {
    Harness h;
    // Closing with no run going must not shut the session: the send below still has to succeed.
    h.conversation->close();
    h.client->stream_script.push_back(ScriptedCall::streamed(text_response("fine")));
    EXPECT_TRUE(wait(h.conversation->send("hi", std::nullopt)));
}

}  // namespace
}  // namespace zelvor::core::session_runs
