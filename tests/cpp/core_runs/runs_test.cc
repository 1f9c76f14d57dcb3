/*
 * Checks how runs are recorded, saved and cancelled. Events move a snapshot's status and fields,
 * first on a bare snapshot and then through the in-memory store, which also numbers the events,
 * hands out records and ends runs through its mark calls. Saved copies are compared by chunk
 * identity, to show what is shared and what is made anew. The control tests share one set of slots
 * between the controller and the per-run cleanup, where a run is started, perhaps cancelled, then
 * has its token cleared and is finished, in that order.
 */
#include "core/runs/runs.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zelvor::core::runs {
namespace {

namespace json = base::json;
using agent::AgentEvent;

AgentEvent start(std::string prompt) { return agent::StartEvent{std::move(prompt)}; }
// Only the text is set, so the other fields of the event keep their defaults; the tests that use
// this look at the text and the status alone.
AgentEvent end(std::string text) {
    agent::EndEvent e;
    e.text = std::move(text);
    return e;
}
AgentEvent error(std::string message) { return agent::ErrorEvent{std::move(message)}; }
AgentEvent turn() { return agent::TurnStartEvent{1}; }
AgentEvent tool_start() { return agent::ToolStartEvent{"t1", "bash"}; }
AgentEvent step_start() {
    agent::StepStartEvent e;
    e.step_id = "s1";
    return e;
}
AgentEvent planning() { return agent::PlanningStartEvent{"p"}; }
AgentEvent text_delta() { return agent::TextDeltaEvent{"x"}; }

// Each case forces the starting status by hand, so a pair of status and event can be tested
// without first finding a chain of events that leads to it.
TEST(RunStatusTransitions, Table) {
    struct Case {
        const char* name;
        RunStatus from;
        AgentEvent event;
        RunStatus to;
    };
    // The rows fix which statuses give way. Cancelled and completed hold against the events tried
    // on them, while failed is left again on turn_start or agent_end. Planning gives way to
    // agent_start but not to turn_start or step_start, so work done while planning does not hide
    // that phase.
    const std::vector<Case> cases = {
        {"agent_start from created", RunStatus::created, start("p"), RunStatus::executing},
        {"agent_start keeps cancelled", RunStatus::cancelled, start("p"), RunStatus::cancelled},
        {"agent_start from planning", RunStatus::planning, start("p"), RunStatus::executing},
        {"turn_start from created", RunStatus::created, turn(), RunStatus::executing},
        {"turn_start keeps planning", RunStatus::planning, turn(), RunStatus::planning},
        {"step_start keeps planning", RunStatus::planning, step_start(), RunStatus::planning},
        {"tool_start keeps completed", RunStatus::completed, tool_start(), RunStatus::completed},
        {"turn_start keeps cancelled", RunStatus::cancelled, turn(), RunStatus::cancelled},
        {"step_start keeps cancelled", RunStatus::cancelled, step_start(), RunStatus::cancelled},
        {"turn_start after a guard's error", RunStatus::failed, turn(), RunStatus::executing},
        {"planning_start from executing", RunStatus::executing, planning(), RunStatus::planning},
        {"planning_start keeps cancelled", RunStatus::cancelled, planning(), RunStatus::cancelled},
        {"planning_start keeps completed", RunStatus::completed, planning(), RunStatus::completed},
        {"agent_end from executing", RunStatus::executing, end("done"), RunStatus::completed},
        {"agent_end from failed", RunStatus::failed, end("done"), RunStatus::completed},
        {"agent_end keeps cancelled", RunStatus::cancelled, end("done"), RunStatus::cancelled},
        {"error from executing", RunStatus::executing, error("boom"), RunStatus::failed},
        {"error keeps completed", RunStatus::completed, error("boom"), RunStatus::completed},
        {"error keeps cancelled", RunStatus::cancelled, error("boom"), RunStatus::cancelled},
        {"text delta changes nothing", RunStatus::executing, text_delta(), RunStatus::executing},
        {"verifying kept by a delta", RunStatus::verifying, text_delta(), RunStatus::verifying},
    };
    for (const auto& c : cases) {
        // A new snapshot for each case keeps one row's prompt, error or result from reaching the
        // next.
        RunSnapshot s = RunSnapshot::make("run-x", "s", "");
        s.status = c.from;
        apply_event_to_snapshot(s, c.event);
        // The case name is streamed because the loop makes all failures report the same source
        // line.
        EXPECT_EQ(s.status, c.to) << c.name;
    }
}

// Follows one snapshot through start, error, end and a late error, because the fields depend on
// what came before and not on the last event alone.
TEST(RunSnapshotEvents, ResultAndErrorFields) {
    RunSnapshot s = RunSnapshot::make("run-x", "s", "");
    // The snapshot was made with an empty prompt, so the first start event fills it in. The second
    // start finds a prompt and leaves it, which is why "from event" survives "other".
    apply_event_to_snapshot(s, start("from event"));
    EXPECT_EQ(s.prompt, "from event");
    apply_event_to_snapshot(s, start("other"));
    EXPECT_EQ(s.prompt, "from event");

    apply_event_to_snapshot(s, error("boom"));
    EXPECT_EQ(s.error, "boom");
    // An end after an error turns the failure into a completion: the result is stored and the
    // earlier error is removed, so a completed snapshot does not carry both.
    apply_event_to_snapshot(s, end("done"));
    EXPECT_EQ(s.result_text, "done");
    EXPECT_FALSE(s.error.has_value());
    apply_event_to_snapshot(s, error("late"));  // a completed run stays completed
    EXPECT_EQ(s.status, RunStatus::completed);
    EXPECT_EQ(s.result_text, "done");
    EXPECT_FALSE(s.error.has_value());

    // A cancelled snapshot takes neither the result nor the error. Checking the fields matters
    // here, since the status alone could stay cancelled while a late answer slipped in beside it.
    RunSnapshot c = RunSnapshot::make("run-y", "s", "keep");
    c.status = RunStatus::cancelled;
    apply_event_to_snapshot(c, end("done"));
    apply_event_to_snapshot(c, error("boom"));
    EXPECT_FALSE(c.result_text.has_value());
    EXPECT_FALSE(c.error.has_value());
}

TEST(InMemoryRunStore, CreateRecordAndList) {
    InMemoryRunStore store;
    RunSnapshot s = store.create_run("sess", "hello");
    // The prefix "run-" takes 4 characters, which leaves 36 for the part that tells runs apart.
    EXPECT_EQ(s.id.size(), 40u);
    EXPECT_EQ(s.id.rfind("run-", 0), 0u);
    EXPECT_EQ(s.status, RunStatus::created);
    EXPECT_EQ(s.created_at_ms, s.updated_at_ms);
    // Absent optional fields are left out of the JSON and not written as null. The search covers
    // the whole text, so the session and prompt used here must not contain "error" or
    // "result_text" themselves.
    EXPECT_EQ(json::write(s).find("result_text"), std::string::npos);
    EXPECT_EQ(json::write(s).find("error"), std::string::npos);
    EXPECT_TRUE(store.events(s.id).empty());

    // Three deltas and one end make an event_count of 4, with sequences 0 to 3: the sequence is
    // the event's place in the run, starting at zero.
    for (int i = 0; i < 3; ++i) store.record_event(s.id, text_delta());
    auto after = store.record_event(s.id, end("ok"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->event_count, 4u);
    EXPECT_EQ(after->status, RunStatus::completed);
    auto events = store.events(s.id);
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i);

    // An unknown id is answered with an empty result by each of these calls, and no run is created
    // on the way. Callers must test the result before using it.
    EXPECT_FALSE(store.record_event("run-unknown", text_delta()));
    EXPECT_FALSE(store.append_event("run-unknown", text_delta()));
    // append_event shares the numbering with record_event: the fifth event gets sequence 4 and
    // raises the count to 5, even though the run has already completed.
    ASSERT_TRUE(store.append_event(s.id, text_delta()));
    EXPECT_EQ(store.snapshot(s.id)->event_count, 5u);
    EXPECT_EQ(store.events(s.id).back().sequence, 4u);
    EXPECT_TRUE(store.events("run-unknown").empty());
    EXPECT_FALSE(store.snapshot("run-unknown"));
    EXPECT_FALSE(store.mark_cancelled("run-unknown"));
    EXPECT_FALSE(store.mark_failed("run-unknown", "x"));
}

TEST(InMemoryRunStore, Marks) {
    InMemoryRunStore store;
    // A completed run (its agent_end recorded) cannot be cancelled any more.
    RunSnapshot s = store.create_run("sess", "p");
    // The end event alone is enough to close the run to cancelling; no mark call is needed first.
    store.record_event(s.id, end("text"));
    EXPECT_FALSE(store.mark_cancelled(s.id));
    // A refused failure still returns the run's snapshot, unlike a refused cancel, which returns
    // nothing. The caller therefore has to read the status to learn whether the mark took effect.
    auto failed = store.mark_failed(s.id, "boom");
    EXPECT_EQ(failed->status, RunStatus::completed);
    EXPECT_EQ(failed->result_text, "text");
    EXPECT_FALSE(failed->error.has_value());

    // A cancelled run stays cancelled through its failure and its end.
    RunSnapshot c = store.create_run("sess", "p");
    store.record_event(c.id, start("p"));
    auto cancelled = store.mark_cancelled(c.id);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, RunStatus::cancelled);
    // Cancelling sets the status but does not end the run. The mark_failed that follows is what
    // ends it: it keeps the cancelled status, yet from then on a further cancel is refused.
    EXPECT_TRUE(store.mark_cancelled(c.id));  // still running: a second cancel is taken again
    EXPECT_EQ(store.mark_failed(c.id, "boom")->status, RunStatus::cancelled);
    EXPECT_FALSE(store.mark_cancelled(c.id));  // ended
    EXPECT_EQ(store.record_event(c.id, turn())->status, RunStatus::cancelled);

    // A run may fail straight from created, with no event recorded before it, and then the message
    // is kept as its error.
    RunSnapshot t = store.create_run("sess", "p");
    auto f = store.mark_failed(t.id, "boom");
    EXPECT_EQ(f->status, RunStatus::failed);
    EXPECT_EQ(f->error, "boom");
}

// Once a run's lifecycle ended it, no late event, mark or cancel changes its status.
TEST(InMemoryRunStore, AnEndedRunKeepsItsStatus) {
    // The function holds one way of ending a run, and the status is what that way must leave
    // behind for good.
    struct Case {
        const char* name;
        std::function<void(InMemoryRunStore&, const std::string&)> end;
        RunStatus status;
    };
    const std::vector<Case> cases = {
        {"failed", [](InMemoryRunStore& st, const std::string& id) { st.mark_failed(id, "Max tool rounds (2) exceeded"); },
         RunStatus::failed},
        {"completed by its lifecycle",
         [](InMemoryRunStore& st, const std::string& id) { st.mark_completed(id, "answer"); }, RunStatus::completed},
        {"cancelled, then failed",
         [](InMemoryRunStore& st, const std::string& id) {
             // The order matters: the cancel comes first and sets the status, then the failure
             // ends the run without relabelling it. The other way round the run would have ended
             // as failed and the cancel would be refused.
             st.mark_cancelled(id);
             st.mark_failed(id, "Operation cancelled by user");
         },
         RunStatus::cancelled},
    };
    for (const auto& c : cases) {
        InMemoryRunStore store;
        RunSnapshot s = store.create_run("sess", "p");
        c.end(store, s.id);
        // On a bare snapshot a turn_start brings a failed status back to executing. After
        // mark_failed it must not, so the store has to remember that the run ended and cannot rely
        // on the status alone. The list therefore holds events that would otherwise change a
        // status.
        for (const AgentEvent& late : {start("p"), turn(), tool_start(), step_start(), planning(), end("x"), error("y")}) {
            EXPECT_EQ(store.record_event(s.id, late)->status, c.status) << c.name;
        }
        EXPECT_FALSE(store.mark_cancelled(s.id)) << c.name;
        // Both marks still return a snapshot for an ended run, so reading through the result is
        // valid here; only the status in it is frozen.
        EXPECT_EQ(store.mark_completed(s.id, "late")->status, c.status) << c.name;
        EXPECT_EQ(store.mark_failed(s.id, "late")->status, c.status) << c.name;
        // Comparing whole optionals covers the failed and cancelled cases too, where there may be
        // no result text at all.
        EXPECT_NE(store.snapshot(s.id)->result_text, std::optional<std::string>("late")) << c.name;
        // The inner loop recorded seven events, and the marks before and after it add nothing to
        // the count.
        EXPECT_EQ(store.snapshot(s.id)->event_count, 7u) << c.name;  // still counted
    }
}

// Fifty runs made in a tight loop can share a creation time, so sorting by that time alone would
// leave their order open. Each way of reading the store is compared with the order in which the
// ids were handed out.
TEST(InMemoryRunStore, RunsOfOneMillisecondListInTheOrderTheyWereCreated) {
    InMemoryRunStore store;
    std::vector<std::string> created;
    for (int i = 0; i < 50; ++i) created.push_back(store.create_run("sess", std::to_string(i)).id);
    std::vector<std::string> listed;
    for (const auto& run : store.list_runs()) listed.push_back(run.id);
    EXPECT_EQ(listed, created);
    std::vector<std::string> recorded;
    for (const auto& record : store.records()) recorded.push_back(record.snapshot.id);
    EXPECT_EQ(recorded, created);
    // The store is fed its own records, to show that order survives a save and a load as well,
    // where it can come only from the order of the list.
    store.replace_records(store.records());
    listed.clear();
    for (const auto& run : store.list_runs()) listed.push_back(run.id);
    EXPECT_EQ(listed, created);
}

// Takes records to JSON and back, then loads them into a store that already holds a run.
TEST(InMemoryRunStore, RecordsRoundTripAndReplace) {
    InMemoryRunStore store;
    RunSnapshot a = store.create_run("sess", "a");
    store.record_event(a.id, start("a"));
    store.record_event(a.id, end("done"));
    std::vector<RunRecord> records = store.records();
    ASSERT_EQ(records.size(), 1u);
    // The check compares text with text: records are written, read and written again, so a field
    // lost or changed on the way in shows up as a difference in the second text.
    std::string text = json::write_pretty(records);
    auto back = json::read<std::vector<RunRecord>>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(json::write_pretty(*back), text);

    InMemoryRunStore other;
    RunSnapshot gone = other.create_run("sess", "old");
    RunRecord first = (*back)[0];
    // The copy keeps the id of the first record, so the list passed on holds the same run twice,
    // with different prompts and events.
    RunRecord second = first;
    second.snapshot.prompt = "later";
    second.events.clear();
    // Replacing drops what the store held, so the old run is gone. For the repeated id the later
    // record wins as a whole: one run is listed, its prompt is "later" and its events are the
    // cleared list, not a mix of both.
    other.replace_records({first, second});
    EXPECT_FALSE(other.snapshot(gone.id));
    ASSERT_EQ(other.list_runs().size(), 1u);
    EXPECT_EQ(other.snapshot(a.id)->prompt, "later");
    EXPECT_TRUE(other.events(a.id).empty());
}

// Every event recorded reads back from the run, also one whose JSON form does not read back as the
// same value (a float that is not finite is written as null).
TEST(InMemoryRunStore, EveryRecordedEventReadsBack) {
    InMemoryRunStore store;
    RunSnapshot s = store.create_run("sess", "p");
    store.record_event(s.id, start("p"));
    // NaN and, below, infinity have no JSON form. The events are checked by sequence and type name
    // because a NaN would not compare equal even to itself.
    store.record_event(s.id, agent::MemoryRecalledEvent{"m", "c", std::numeric_limits<float>::quiet_NaN()});
    store.record_event(s.id, agent::GoalProgressEvent{"g", std::numeric_limits<float>::infinity(), 1, 2});
    store.record_event(s.id, end("ok"));
    auto events = store.events(s.id);
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i);
    EXPECT_EQ(agent::event_type_name(events[1].event), "memory_recalled");
    EXPECT_EQ(agent::event_type_name(events[2].event), "goal_progress");
    EXPECT_EQ(agent::event_type_name(events[3].event), "agent_end");
    ASSERT_EQ(store.records().size(), 1u);
    EXPECT_EQ(store.records()[0].events.size(), 4u);

    // Arguments nested as deep as the reader allows, inside an event inside a record, are deeper than
    // JSON text may be: the event is counted but not kept, and the run goes on.
    nlohmann::json deep = nlohmann::json::object();
    // Starting from an empty object, 126 wrappings give 127 nested objects. The event and the
    // record around it add further levels, and those take it past the limit.
    for (int i = 0; i < 126; ++i) deep = nlohmann::json{{"a", deep}};
    auto after = store.record_event(s.id, agent::PermissionDeniedEvent{"t", "bash", deep, "no"});
    ASSERT_TRUE(after);
    // The count goes from 4 to 5 although the event is not kept, so event_count may exceed the
    // number of events that can be read back.
    EXPECT_EQ(after->event_count, 5u);
    store.record_event(s.id, end("again"));
    events = store.events(s.id);
    ASSERT_EQ(events.size(), 5u);
    // The dropped event uses up no sequence number: the kept events run from 0 to 4 without a gap,
    // and the last of them is the second end.
    EXPECT_EQ(events[4].sequence, 4u);
    EXPECT_EQ(agent::event_type_name(events[4].event), "agent_end");
}

// Readers take a run's text and snapshot and read them outside the lock while the run goes on
// recording: each read, and each saved copy, is a whole prefix of the events, never text being appended
// to, with a snapshot that only moves on; a saved copy made after a read of the events holds at least
// as many (its run was marked changed before the events it does not hold could be read).
TEST(InMemoryRunStore, ReadsWhileTheRunRecordsSeeWholePrefixes) {
    InMemoryRunStore store;
    RunSnapshot s = store.create_run("sess", "p");
    constexpr std::size_t kEvents = 2000;
    // The thread works on the store and run id by reference, so it must be joined before they go
    // out of scope.
    std::thread writer([&] {
        for (std::size_t i = 0; i < kEvents; ++i) store.record_event(s.id, agent::TextDeltaEvent{std::string(64, 'x')});
    });
    std::size_t seen = 0;
    std::uint64_t counted = 0;
    // Failures are gathered in a flag and not asserted inside the loop. An ASSERT would return
    // from the test with the thread still joinable, and destroying such a thread ends the process.
    bool whole = true;
    // Even rounds read the events and odd rounds take a full record, so the two ways of reading
    // are checked against each other while the writer runs. The loop ends once a read has seen all
    // 2000 events.
    for (std::size_t round = 0; whole && seen < kEvents; ++round) {
        std::vector<RunEventRecord> events;
        if (round % 2 == 0) {
            events = store.events(s.id);
        } else {
            RunRecord record = store.records().at(0);
            // The count is compared only with that of the previous record, which shows that
            // snapshots do not go backwards.
            whole = record.snapshot.event_count >= counted && record.snapshot.id == s.id;
            counted = record.snapshot.event_count;
            events = std::move(record.events);
        }
        // The number seen comes from the round before, which used the other kind of read, so a
        // record made after a read of the events may not hold fewer of them.
        whole = whole && events.size() >= seen;
        for (std::size_t i = 0; whole && i < events.size(); ++i) whole = events[i].sequence == i;
        seen = events.size();
    }
    writer.join();
    EXPECT_TRUE(whole) << "a read of " << seen << " events";
    EXPECT_EQ(store.events(s.id).size(), kEvents);
}

// A tool_end whose metadata repeats a long text argument of its streamed call keeps that text once,
// in the call's deltas; every event still reads back as recorded, in the run's records too.
TEST(InMemoryRunStore, ToolEndRepeatingAnArgumentKeepsItOnce) {
    // The text mixes quotes, a backslash, multi-byte characters, control characters and JSON
    // punctuation, so finding the repeat has to cope with escapes and cannot be misled by brackets
    // or commas inside a string. It is longer than kMinRepeat, the length that decides whether a
    // repeat is worth keeping by reference.
    std::string content;
    while (content.size() < EventLogText::kMinRepeat + 10) content += "line \"q\" \\ caf\xc3\xa9 \xe2\x9c\x93\t{[,:]}\n";
    // Same length as the content and different only in the last byte, so a comparison of lengths
    // or beginnings would wrongly take the two for equal.
    std::string changed = content;
    changed.back() = '!';
    const std::string short_text = "short \"text\"\n";
    // One call with its arguments, the metadata of its end and the number of repeats expected. Of
    // the cases that expect none, one differs at the end, one is too short, one hides the text a
    // level down, one has no deltas to refer to and one has no metadata.
    struct Call {
        std::string id;
        nlohmann::json arguments;
        std::optional<nlohmann::json> metadata;
        bool streamed;
        std::size_t repeats;  // metadata members kept by reference
    };
    const std::vector<Call> calls = {
        {"after", {{"file_path", "a.txt"}, {"content", content}}, nlohmann::json{{"file_path", "a.txt"}, {"after", content}}, true, 1},
        {"both", {{"content", content}, {"old", changed}},
         nlohmann::json{{"after", content}, {"before", changed}, {"n", 1}}, true, 2},
        {"differs", {{"content", content}}, nlohmann::json{{"after", changed}}, true, 0},
        {"short", {{"content", short_text}}, nlohmann::json{{"after", short_text}}, true, 0},
        {"nested", {{"content", content}}, nlohmann::json{{"after", {{"text", content}}}}, true, 0},
        {"not streamed", {{"content", content}}, nlohmann::json{{"after", content}}, false, 0},
        {"no metadata", {{"content", content}}, std::nullopt, true, 0},
    };
    InMemoryRunStore store;
    RunSnapshot run = store.create_run("sess", "p");
    std::vector<AgentEvent> recorded;
    // The event goes to the store first and is moved into the expected list afterwards; the other
    // order would record an emptied event.
    auto record = [&](AgentEvent e) {
        store.record_event(run.id, e);
        recorded.push_back(std::move(e));
    };
    record(start("p"));
    // All calls stream first, as in one turn; their ends come later, last call first.
    for (const Call& call : calls) {
        record(agent::ToolStartEvent{call.id, "write"});
        if (!call.streamed) continue;
        const std::string text = json::dump(call.arguments);
        // Cut inside the argument text, between characters, each cut just after the backslash of an escape.
        const std::size_t escape = text.find('\\');
        const std::size_t later = text.find('\\', std::max(escape + 1, text.size() / 2));
        for (auto [from, to] : {std::pair{std::size_t{0}, escape + 1}, {escape + 1, later + 1}, {later + 1, text.size()}}) {
            record(agent::ToolInputDeltaEvent{text.substr(from, to - from)});
        }
    }
    std::size_t repeats = 0;
    // With the ends in reverse, the call streamed last is not the one a given end belongs to, so
    // the deltas must be found by call id.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        record(agent::ToolEndEvent{it->id, "write", "ok", 0, it->metadata});
        repeats += it->repeats;
    }
    record(end("done"));

    // Events are compared through their written form, which covers all the fields that are
    // written. The ASSERT leaves only this lambda, which returns nothing, and not the whole test.
    auto expect_as_recorded = [&](const std::vector<RunEventRecord>& events) {
        ASSERT_EQ(events.size(), recorded.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(agent::write_event(events[i].event), agent::write_event(recorded[i])) << i;
        }
    };
    expect_as_recorded(store.events(run.id));
    ASSERT_EQ(store.records().size(), 1u);
    expect_as_recorded(store.records()[0].events);

    SavedRuns saved = store.saved_runs();
    ASSERT_EQ(saved.size(), 1u);
    // This refers into the saved copy, so that copy must stay alive while the log is read.
    const EventLogText& log = *saved[0]->events;
    // The sum over the calls is 3: one from "after" and two from "both".
    EXPECT_EQ(log.repeats.size(), repeats);
    // The sizes are measured on the escaped text, as that is what is left out. The content is left
    // out twice, for "after" and "both", and the changed text once, for "both". Their escaped
    // lengths differ, because the final newline needs an escape and the '!' does not.
    std::string quoted;
    json::append_string(quoted, content);
    std::string quoted_changed;
    json::append_string(quoted_changed, changed);
    // Only the repeated texts are left out of the kept text: each of them but its "".
    EXPECT_EQ(log.text().size() - log.json.size(), 2 * (quoted.size() - 2) + (quoted_changed.size() - 2));
    // The pieces make the text the records give.
    std::string records_text = json::write(store.records()[0].events);
    // The log's text carries no outer brackets, so they are added here before it is compared with
    // the JSON array of the records' events.
    EXPECT_EQ("[" + log.text() + "]", records_text);
}

// Saved runs live in chunks that copies share: a refresh keeps every chunk whose places neither
// changed nor moved past the old or new end, and makes the others anew with the list's runs.
TEST(SavedRuns, ARefreshMakesAnewOnlyTheChunksThatChanged) {
    constexpr std::size_t kChunk = SavedRuns::kChunkRuns;
    // The snapshot and events stay null because chunks are compared by the identity of the runs in
    // them; the revision only tells the runs apart.
    auto run = [](std::uint64_t revision) { return std::make_shared<const SavedRun>(SavedRun{nullptr, nullptr, revision}); };
    struct Case {
        const char* name;
        std::size_t before;
        std::size_t after;                 // the list's length after the change (runs added or dropped at its end)
        std::vector<std::size_t> changed;  // places given other runs
        std::vector<std::size_t> kept;     // the chunks that must be the ones before
    };
    // The expected chunks follow from the places touched. Going from two full chunks plus 5 runs
    // to plus 6 changes only the third, so chunks 0 and 1 stay. Dropping from three chunks plus 2
    // to two chunks plus 1 leaves the third with a single run, so it is made anew although no run
    // in it changed.
    const Case cases[] = {
        {"nothing", 3 * kChunk, 3 * kChunk, {}, {0, 1, 2}},
        {"one added to full chunks", 2 * kChunk, 2 * kChunk + 1, {}, {0, 1}},
        {"one added to a chunk with room", 2 * kChunk + 5, 2 * kChunk + 6, {}, {0, 1}},
        {"many added", kChunk + 3, 4 * kChunk + 1, {}, {0}},
        {"one changed in the first chunk", 3 * kChunk, 3 * kChunk, {7}, {1, 2}},
        {"two changed in one chunk, one added", 2 * kChunk, 2 * kChunk + 1, {kChunk, 2 * kChunk - 1}, {0}},
        {"the last place of a chunk", 2 * kChunk, 2 * kChunk, {kChunk - 1}, {1}},
        {"dropped at the end", 3 * kChunk + 2, 2 * kChunk + 1, {}, {0, 1}},
        {"from nothing", 0, kChunk + 1, {}, {}},
        {"to nothing", kChunk + 1, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<const SavedRun>> list;
        for (std::size_t i = 0; i < c.before; ++i) list.push_back(run(i + 1));
        const SavedRuns before(list);
        // A copy starts out sharing its chunks with the original, which is what makes the later
        // comparison of addresses meaningful.
        SavedRuns now = before;
        list.resize(c.after);
        // Places past the old end hold null after the resize and get their runs here. They are not
        // named in the changed places: refresh has to work them out from the difference in length.
        for (std::size_t i = c.before; i < c.after; ++i) list[i] = run(1000 + i);
        for (std::size_t at : c.changed) list[at] = run(5000 + at);
        now.refresh(list, c.changed);

        ASSERT_EQ(now.size(), list.size());
        // Rounds up, so a partly filled last chunk counts and an empty list gives no chunk at all.
        ASSERT_EQ(now.chunk_count(), (list.size() + kChunk - 1) / kChunk);
        std::size_t i = 0;
        for (const auto& saved : now) {
            // Stops before the list is read out of range, in case the iteration yields more runs
            // than it should.
            ASSERT_LT(i, list.size());
            EXPECT_EQ(saved, list[i]) << i;
            // Iterating and indexing reach the runs by different ways, so both are held against
            // the list.
            EXPECT_EQ(now[i], list[i]) << i;
            ++i;
        }
        EXPECT_EQ(i, list.size());
        for (std::size_t k = 0; k < now.chunk_count(); ++k) {
            const bool kept = std::find(c.kept.begin(), c.kept.end(), k) != c.kept.end();
            // The bound comes first because the refreshed list may have more chunks than the old
            // one, and a chunk beyond the old end cannot be the same.
            const bool same = k < before.chunk_count() && now.chunk(k).id == before.chunk(k).id;
            // Works in both directions: a chunk that is wrongly shared fails, and so does one made
            // anew without need.
            EXPECT_EQ(same, kept) << "chunk " << k;
            if (kept) {
                EXPECT_EQ(&now.chunk(k), &before.chunk(k)) << "shared, not copied: chunk " << k;
            }
        }
        // The copy taken before the change still holds the runs of then.
        for (std::size_t j = 0; j < before.size(); ++j) EXPECT_EQ(before[j]->revision, j + 1) << j;
    }
}

// The run store hands out the same chunks until their runs change, and a chunk knows whether it
// holds events still in memory.
TEST(SavedRuns, TheRunStoreSharesUnchangedChunks) {
    InMemoryRunStore store;
    std::vector<std::string> ids;
    // Two full chunks and three more runs, so the third chunk has only those three and the run
    // created later joins it.
    for (std::size_t i = 0; i < 2 * SavedRuns::kChunkRuns + 3; ++i) {
        ids.push_back(store.create_run("s", "p" + std::to_string(i)).id);
        store.record_event(ids.back(), agent::StartEvent{"p"});
    }
    const SavedRuns first = store.saved_runs();
    ASSERT_EQ(first.size(), ids.size());
    ASSERT_EQ(first.chunk_count(), 3u);
    const SavedRuns again = store.saved_runs();
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(&again.chunk(k), &first.chunk(k)) << k;

    // The event touches the second run of chunk 1 and the new run lands in chunk 2, so chunk 0 is
    // the only one that can still be shared.
    store.record_event(ids[SavedRuns::kChunkRuns + 1], agent::TextDeltaEvent{"more"});
    ids.push_back(store.create_run("s", "last").id);
    const SavedRuns changed = store.saved_runs();
    ASSERT_EQ(changed.size(), ids.size());
    EXPECT_EQ(&changed.chunk(0), &first.chunk(0));
    EXPECT_NE(changed.chunk(1).id, first.chunk(1).id);
    EXPECT_NE(changed.chunk(2).id, first.chunk(2).id);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(changed[i]->snapshot->id, ids[i]) << i;
    EXPECT_EQ(first[SavedRuns::kChunkRuns + 1]->snapshot->event_count, 1u) << "an old copy keeps its runs";
    EXPECT_EQ(changed[SavedRuns::kChunkRuns + 1]->snapshot->event_count, 2u);

    // Ended runs written to a store that keeps their events leave memory: their chunks are made anew
    // without them, and say so.
    for (const std::string& id : ids) (void)store.mark_completed(id, "done");
    const SavedRuns ended = store.saved_runs();
    for (std::size_t k = 0; k < ended.chunk_count(); ++k) EXPECT_TRUE(ended.chunk(k).holds_events) << k;
    // The second argument stands for reading a run's events back by id. It can return nothing
    // here, since the checks below look only at what memory still holds.
    store.keep_on_disk(ended, [](const std::string&) { return std::optional<std::vector<RunEventRecord>>(); });
    const SavedRuns kept = store.saved_runs();
    for (std::size_t k = 0; k < kept.chunk_count(); ++k) {
        EXPECT_FALSE(kept.chunk(k).holds_events) << k;
        // A chunk handed out earlier is not edited in place: the one without events has a new id,
        // so someone holding the old id can tell that the contents differ.
        EXPECT_NE(kept.chunk(k).id, ended.chunk(k).id) << k;
    }
    for (const auto& run : kept) EXPECT_FALSE(run->events);
    for (const auto& run : ended) EXPECT_TRUE(run->events) << "the copy written keeps them";
}

TEST(RunJson, ReadingRules) {
    // The text stops before the closing brace and lacks event_count, so each reading below can add
    // its own ending.
    const std::string base =
        R"({"id":"run-1","session_id":"s","status":"completed","prompt":"p","created_at_ms":1,"updated_at_ms":2)";
    // A null result_text reads like an absent one, an unknown field is passed over, and a missing
    // error field is no fault.
    auto ok = json::read<RunSnapshot>(base + R"(,"result_text":null,"extra":1,"event_count":0})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_FALSE(ok->result_text.has_value());
    EXPECT_FALSE(ok->error.has_value());

    // Unlike the optional texts, event_count must be present, and the message names the field that
    // is missing.
    auto missing = json::read<RunSnapshot>(base + "}");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("missing field `event_count`"), std::string::npos);

    auto bad_status = json::read<RunSnapshot>(
        R"({"id":"r","session_id":"s","status":"done","prompt":"","created_at_ms":1,"updated_at_ms":1,"event_count":0})");
    ASSERT_FALSE(bad_status);
    EXPECT_NE(bad_status.error().message().find("unknown variant `done`"), std::string::npos);

    // The other fields are valid here, so the refusal can only come from the negative time.
    auto negative = json::read<RunSnapshot>(
        R"({"id":"r","session_id":"s","status":"created","prompt":"","created_at_ms":-1,"updated_at_ms":1,"event_count":0})");
    EXPECT_FALSE(negative);
}

TEST(ActiveTools, OrderedByTimeThenId) {
    ActiveTools tools;
    tools.insert("b", "bash", 5);
    tools.insert("a", "read", 5);
    tools.insert("c", "grep", 1);
    tools.insert("c", "glob", 2);  // replaces
    // The second insert of "c" moves it from 1 to 2 and changes its tool, leaving three entries.
    // Then "a" and "b", both at 5, are ordered by id, although "b" was inserted first.
    auto list = tools.list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (ActiveToolSnapshot{"c", "glob", 2}));
    EXPECT_EQ(list[1].id, "a");
    EXPECT_EQ(list[2].id, "b");
    // Removing an unknown id does nothing, so only the removal of "a" brings the list from three
    // to two.
    tools.remove("zz");
    tools.remove("a");
    EXPECT_EQ(tools.list().size(), 2u);
}

// Collects the run ids passed to the cancel callback, in the order of the calls.
struct Reported {
    std::vector<std::string> runs;
};

std::shared_ptr<RunSlots> make_slots(Reported& reported) {
    auto slots = std::make_shared<RunSlots>();
    slots->session_id = "sess";
    // The callback holds a reference, so the Reported must outlive the slots; the tests declare it
    // first for that reason. It also checks the session and the reason on each report, whichever
    // cancel call led to it.
    slots->on_cancelled = [&reported](const std::string& run, const std::string& session, const std::string& reason) {
        EXPECT_EQ(session, "sess");
        EXPECT_EQ(reason, "cancelled by host");
        reported.runs.push_back(run);
    };
    return slots;
}

TEST(RunControl, CancelReachesTheCurrentRunUntilItEnds) {
    Reported reported;
    auto slots = make_slots(reported);
    RunControlState control(slots);
    // With no run started there is nothing to cancel, and the call says so by returning false.
    EXPECT_FALSE(control.cancel());

    rt::CancellationToken run_token;
    RunHandle run = control.start_run("p", run_token);
    // The cleanup gets the run's own id and token, so that when the run ends it can tell whether
    // what is installed in the slots still belongs to it.
    RunCleanupState cleanup(run.run_id(), slots, run_token);
    // Current, and cancellable from that moment.
    ASSERT_TRUE(control.current_run());
    EXPECT_FALSE(control.cancel_run("run-other"));
    EXPECT_TRUE(control.cancel_run(run.run_id()));
    EXPECT_TRUE(run_token.is_cancelled());
    EXPECT_TRUE(control.cancel());  // the same token is still installed and the run has not ended
    // Each accepted cancel is reported, also the repeated one; the refused cancel for another run
    // is not.
    EXPECT_EQ(reported.runs.size(), 2u);
    EXPECT_EQ(control.current_run()->status, RunStatus::cancelled);

    // Once the token is taken out, neither way of cancelling reaches the run, even before finish
    // removes it as the current one.
    cleanup.clear_cancel_token();
    EXPECT_FALSE(control.cancel());
    EXPECT_FALSE(control.cancel_run(run.run_id()));
    cleanup.finish();
    EXPECT_FALSE(control.current_run());
}

// A run that completed while its token is still installed: a cancel neither relabels it nor fires
// the token.
TEST(RunControl, CancelAfterTheRunCompletedChangesNothing) {
    Reported reported;
    auto slots = make_slots(reported);
    RunControlState control(slots);
    rt::CancellationToken token;
    RunHandle run = control.start_run("p", token);
    // No cleanup has run, so the token is still in the slots. The refusal must come from the run's
    // status in the store, and the token must not fire before that is known.
    slots->run_store->record_event(run.run_id(), end("answer"));
    EXPECT_FALSE(control.cancel());
    EXPECT_FALSE(control.cancel_run(run.run_id()));
    EXPECT_FALSE(token.is_cancelled());
    EXPECT_TRUE(reported.runs.empty());
    EXPECT_EQ(control.current_run()->status, RunStatus::completed);
    EXPECT_EQ(control.current_run()->result_text, "answer");

    // Ended by its lifecycle as failed: the same.
    rt::CancellationToken second_token;
    // The second run takes over as current although the first was never cleaned up.
    RunHandle second = control.start_run("q", second_token);
    slots->run_store->mark_failed(second.run_id(), "Max tool rounds (2) exceeded");
    EXPECT_FALSE(control.cancel());
    EXPECT_FALSE(second_token.is_cancelled());
    EXPECT_EQ(control.current_run()->status, RunStatus::failed);
}

TEST(RunControl, ALaterRunKeepsItsTokenWhenAnEarlierOneEnds) {
    Reported reported;
    auto slots = make_slots(reported);
    RunControlState control(slots);

    rt::CancellationToken first_token;
    RunHandle first = control.start_run("one", first_token);
    RunCleanupState first_cleanup(first.run_id(), slots, first_token);
    // The list of active tools belongs to the slots and not to one run, so an entry left by the
    // first run would still be seen while the second is current.
    slots->active_tools->insert("t", "bash", 1);

    rt::CancellationToken second_token;
    RunHandle second = control.start_run("two", second_token);
    RunCleanupState second_cleanup(second.run_id(), slots, second_token);

    // The first run has not ended, but it is no longer current, and cancelling by id must not fall
    // through to the newer run's token.
    EXPECT_FALSE(control.cancel_run(first.run_id()));

    // The first run ends: it must leave the newer run's token and id in place.
    first_cleanup.clear_cancel_token();
    first_cleanup.finish();
    EXPECT_TRUE(slots->active_tools->list().empty());
    ASSERT_TRUE(control.current_run());
    EXPECT_EQ(control.current_run()->id, second.run_id());

    // The second run can still be cancelled, which proves that the first cleanup left its token
    // installed. The first token stays unfired and only the second run is reported.
    EXPECT_TRUE(control.cancel_run(second.run_id()));
    EXPECT_TRUE(second_token.is_cancelled());
    EXPECT_FALSE(first_token.is_cancelled());
    EXPECT_EQ(reported.runs, std::vector<std::string>{second.run_id()});

    // The same two calls from the run that owns the installed token do remove it, so a cancel
    // afterwards finds nothing.
    second_cleanup.clear_cancel_token();
    second_cleanup.finish();
    EXPECT_FALSE(control.cancel());
}

}  // namespace
}  // namespace zelvor::core::runs
