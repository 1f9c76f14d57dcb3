// A run's status says how it ended, once, whatever races its end: each race is held at its racing
// point (the event observer stopped at an event, the finaliser stopped in its save), then the one right
// state is checked in the snapshot, the caller's outcome or stream, and the saved record.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core_session_runs/harness.h"

namespace zelvor::core::session_runs {
namespace {

using namespace zelvor::core::session_runs::testing;
using agent::AgentEvent;

AgentEvent delta(std::string t) { return agent::TextDeltaEvent{std::move(t)}; }
AgentEvent start_event() { return agent::StartEvent{"job"}; }
AgentEvent turn_event() { return agent::TurnStartEvent{1}; }

enum class Shape { blocking, streamed };
const char* shape_name(Shape shape) { return shape == Shape::blocking ? "blocking" : "streamed"; }

// One prompt run on another thread, as a host would drive it: a blocking send, or a stream read to its
// end (and the run's release awaited).
class HostRun {
public:
    HostRun(Harness& h, Shape shape, std::string prompt) {
        if (shape == Shape::streamed) {
            EventStream stream = wait(h.conversation->stream(prompt, std::nullopt));
            thread_ = std::thread([this, s = std::move(stream)]() mutable { events = read_all(std::move(s)); });
        } else {
            thread_ = std::thread([this, &h, prompt] { outcome = wait(h.conversation->send(prompt, std::nullopt)); });
        }
    }
    ~HostRun() {
        if (thread_.joinable()) thread_.join();
    }
    void join() { thread_.join(); }

    std::optional<base::Result<agent::AgentResult>> outcome;  // blocking
    std::vector<AgentEvent> events;                          // streamed

private:
    std::thread thread_;
};

std::optional<runs::RunSnapshot> saved_snapshot(Harness& h, const std::string& run_id) {
    auto stored = h.store->load_run_records("s1");
    if (!stored || !*stored) return std::nullopt;
    for (const auto& record : **stored) {
        if (record.snapshot.id == run_id) return record.snapshot;
    }
    return std::nullopt;
}

std::vector<std::string> recorded_kinds(Harness& h, const std::string& run_id) {
    std::vector<std::string> out;
    for (const auto& record : h.conversation->run_events(run_id)) {
        out.emplace_back(agent::event_type_name(record.event));
    }
    return out;
}

// A cancel that reaches the run while events it sent earlier still wait to be recorded: before its
// start events, and at the first of them. The late events must not undo the cancel.
TEST(RunStatusRaces, ACancelBeforeTheRunsEventsAreRecordedEndsItCancelled) {
    for (Shape shape : {Shape::blocking, Shape::streamed}) {
        for (const char* hold_at : {"text_delta", "agent_start"}) {
            SCOPED_TRACE(std::string(shape_name(shape)) + " held at " + hold_at);
            Harness h;
            h.script_runs();
            auto script = h.add_script("job");
            script->events = {delta("x"), start_event(), turn_event()};
            script->hold = true;
            h.hooks->hold_at = hold_at;

            HostRun run(h, shape, "job");
            ASSERT_TRUE(eventually([&] { return h.hooks->holding.load(); }));
            auto current = h.conversation->current_run();
            ASSERT_TRUE(current);
            EXPECT_TRUE(h.conversation->cancel());
            ASSERT_TRUE(eventually([&] { return script->saw_cancel.load(); }));
            h.hooks->release.cancel();
            run.join();

            EXPECT_EQ(h.conversation->run_snapshot(current->id)->status, runs::RunStatus::cancelled);
            EXPECT_EQ(recorded_kinds(h, current->id),
                      (std::vector<std::string>{"text_delta", "agent_start", "turn_start", "error"}));
            if (shape == Shape::blocking) {
                ASSERT_TRUE(run.outcome && !*run.outcome);
                EXPECT_EQ(run.outcome->error().message(), "Operation cancelled by user");
            } else {
                EXPECT_EQ(kinds(run.events), (std::vector<std::string>{"text_delta", "agent_start", "turn_start", "error"}));
                EXPECT_EQ(std::get<agent::ErrorEvent>(run.events.back()).message, "Operation cancelled by user");
            }
            EXPECT_EQ(saved_snapshot(h, current->id)->status, runs::RunStatus::cancelled);
            EXPECT_FALSE(h.conversation->current_run());
            EXPECT_FALSE(h.conversation->cancel());
            EXPECT_EQ(h.runtime->history->copy(), std::vector<llm::Message>{llm::Message::user("job")});
        }
    }
}

// The host cancels after the run's end reached it (its agent_end read from the stream, or recorded for
// a blocking send) while the run still finishes (held in its auto-save): nothing is cancelled and the
// run stays completed, also in the saved record.
TEST(RunStatusRaces, ACancelAfterTheEndChangesNothing) {
    for (Shape shape : {Shape::blocking, Shape::streamed}) {
        SCOPED_TRACE(shape_name(shape));
        Harness h;
        h.script_runs();
        auto script = h.add_script("job");
        script->events = {start_event(), delta("answer")};
        std::atomic<bool> saving{false};
        std::atomic<bool> may_save{false};
        h.store->before_save = [&] {
            saving = true;
            while (!may_save) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };

        std::string run_id;
        std::optional<HostRun> blocking;
        std::optional<EventStream> stream;
        if (shape == Shape::blocking) {
            blocking.emplace(h, shape, "job");
        } else {
            stream.emplace(wait(h.conversation->stream("job", std::nullopt)));
            while (true) {  // the consumer reads up to the end event
                auto event = wait(stream->events.recv());
                ASSERT_TRUE(event);
                if (agent::event_type_name(*event) == "agent_end") break;
            }
        }
        ASSERT_TRUE(eventually([&] { return saving.load(); }));
        // Its auto-save comes after its end: the session holds no current run by then.
        EXPECT_FALSE(h.conversation->current_run());
        run_id = h.conversation->runs().back().id;
        EXPECT_FALSE(h.conversation->cancel());
        EXPECT_FALSE(h.conversation->cancel_run(run_id));
        EXPECT_EQ(h.conversation->run_snapshot(run_id)->status, runs::RunStatus::completed);
        may_save = true;
        if (blocking) {
            blocking->join();
            ASSERT_TRUE(blocking->outcome && *blocking->outcome);
            EXPECT_EQ((*blocking->outcome)->text, "done:job");
        } else {
            auto rest = wait(agent::testing::drain(std::move(stream->events)));
            EXPECT_TRUE(rest.empty());
            (void)rt::block_on(stream->finished.join());
        }
        auto snapshot = h.conversation->run_snapshot(run_id);
        EXPECT_EQ(snapshot->status, runs::RunStatus::completed);
        EXPECT_EQ(snapshot->result_text, "done:job");
        EXPECT_EQ(saved_snapshot(h, run_id)->status, runs::RunStatus::completed);
        EXPECT_TRUE(h.hooks->cancelled_copy().empty());
        EXPECT_FALSE(script->saw_cancel);
    }
}

// Once current_run() shows a run, cancelling it takes effect: a host thread cancels the moment the run
// appears, many times over, and every run ends cancelled.
TEST(RunStatusRaces, ACancelRightAfterTheRunAppearsTakesEffect) {
    Harness h;
    h.script_runs();
    constexpr int kRounds = 150;
    int took_effect = 0;
    for (int i = 0; i < kRounds; ++i) {
        const std::string prompt = "job " + std::to_string(i);
        auto script = h.add_script(prompt);
        script->hold = true;
        std::atomic<bool> cancelled{false};
        std::thread host([&] {
            while (true) {
                auto current = h.conversation->current_run();
                if (current && current->prompt == prompt) break;
                std::this_thread::yield();
            }
            cancelled = h.conversation->cancel();
            if (!cancelled) script->release.cancel();  // a lost cancel: let the run end anyway
        });
        auto events = read_all(wait(h.conversation->stream(prompt, std::nullopt)));
        host.join();
        if (cancelled) ++took_effect;
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(agent::event_type_name(events.back()), "error") << "round " << i;
        EXPECT_EQ(h.conversation->runs().back().status, runs::RunStatus::cancelled) << "round " << i;
    }
    EXPECT_EQ(took_effect, kRounds);
}

// A consumer that stops reading holds a running stream back (back-pressure), but not a cancelled one:
// after cancel() or close() the run ends without anyone reading, and the stream, once read, holds
// every event and closes with the cancellation.
TEST(RunStatusRaces, AStreamNobodyReadsEndsOnceCancelled) {
    for (bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "cancel");
        Harness h;
        h.script_runs();
        auto script = h.add_script("chatty");
        for (int i = 0; i < 1000; ++i) script->events.push_back(delta(std::to_string(i)));
        script->hold = true;
        EventStream stream = wait(h.conversation->stream("chatty", std::nullopt));
        const std::string run_id = h.conversation->current_run()->id;
        // Stalled: both channels full, nothing recorded any more.
        auto recorded_now = [&] { return h.conversation->run_events(run_id).size(); };
        ASSERT_TRUE(eventually([&] {
            std::size_t before = recorded_now();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return before > 0 && recorded_now() == before;
        }));
        std::size_t recorded = recorded_now();
        EXPECT_LT(recorded, 1000u);

        if (by_close) {
            h.conversation->close();
        } else {
            EXPECT_TRUE(h.conversation->cancel());
        }
        EXPECT_TRUE(eventually([&] { return !h.conversation->current_run(); }));
        (void)rt::block_on(stream.finished.join());
        EXPECT_EQ(h.conversation->run_snapshot(run_id)->status, runs::RunStatus::cancelled);
        EXPECT_EQ(saved_snapshot(h, run_id)->status, runs::RunStatus::cancelled);

        auto events = wait(agent::testing::drain(std::move(stream.events)));
        ASSERT_EQ(events.size(), 1001u);
        EXPECT_EQ(std::get<agent::TextDeltaEvent>(events[999]).text, "999");
        EXPECT_EQ(std::get<agent::ErrorEvent>(events.back()).message, "Operation cancelled by user");
        EXPECT_EQ(h.conversation->run_events(run_id).size(), 1001u);
    }
}

}  // namespace
}  // namespace zelvor::core::session_runs
