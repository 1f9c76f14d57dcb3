/*
 * Exercises the hook engine and the helpers that fire events at it without waiting. Hooks and
 * handlers are registered separately and meet through a shared id; a fired event then goes to the
 * matching hooks from the lowest priority number up, until an answer ends the run. Engine tests
 * block on the result through the local fire helper and inspect it. Tests of detached or async
 * work have no result to wait for, so they poll shared state under a time limit. No state passes
 * from one test to another.
 */
#include "core/hooks/engine.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "core/hooks/dispatch.h"

namespace zelvor::core::hooks {
namespace {

using namespace std::chrono_literals;

// Turns a lambda into a handler, so each test can state its answer inline. The count goes up
// before the lambda runs, so a call that throws or hangs is counted too.
class FnHandler final : public HookHandler {
public:
    explicit FnHandler(std::function<HookResponse(const HookEvent&)> fn) : fn_(std::move(fn)) {}
    HookResponse handle(const HookEvent& event) override {
        ++calls;
        return fn_(event);
    }
    // Atomic because the engine can run a handler on another thread than the one reading the
    // count; the timeout test depends on a handler still sleeping after fire has returned.
    std::atomic<int> calls{0};

private:
    std::function<HookResponse(const HookEvent&)> fn_;
};

// The response is captured by value, so the handler can be called repeatedly and gives an equal
// answer each time, long after the argument is gone.
std::shared_ptr<FnHandler> answering(HookResponse response) {
    return std::make_shared<FnHandler>([response](const HookEvent&) { return response; });
}

HookEvent tool_event(std::string tool = "bash") {
    return PreToolUseEvent{"s", std::move(tool), {{"command", "ls"}}, "/w", {}};
}

// Runs the coroutine to its end on the calling thread, which lets the tests read like ordinary
// synchronous code. It is also called from several threads at once in the concurrency test.
HookResult fire(HookEngine& engine, const HookEvent& event) {
    auto result = rt::block_on(engine.fire(event));
    EXPECT_TRUE(result);
    return std::move(*result);
}

// Sets the priority alone and leaves the other settings at their defaults. Tests that need a
// timeout or background execution build their HookConfig by hand.
Hook hook(std::string id, std::int32_t priority, HookEventType type = HookEventType::pre_tool_use) {
    HookConfig config;
    config.priority = priority;
    return Hook(std::move(id), type, config);
}

TEST(HookEngine, NoHooksGivesContinueWithoutData) {
    HookEngine engine;
    HookResult result = fire(engine, tool_event());
    ASSERT_TRUE(result.is_continue());
    EXPECT_FALSE(std::get<HookResult::Continue>(result.value).data);
    EXPECT_EQ(engine.debug_string(), "HookEngine { hooks_count: 0, handlers_count: 0, has_event_channel: false }");
}

TEST(HookEngine, LowerPriorityRunsFirstAndBlockStops) {
    // The registration order stays the same in both rounds while the priorities swap, so the
    // outcome can depend on priority only. With blocker at 10 and other at 20, other is never
    // called; with blocker at 20, other runs once at 10 and the block still decides the result.
    for (bool swapped : {false, true}) {
        HookEngine engine;
        auto blocker = answering(HookResponse::block("no"));
        auto other = answering(HookResponse::continue_with());
        engine.register_hook(hook("blocker", swapped ? 20 : 10));
        engine.register_hook(hook("other", swapped ? 10 : 20));
        engine.register_handler("blocker", blocker);
        engine.register_handler("other", other);
        HookResult result = fire(engine, tool_event());
        ASSERT_TRUE(result.is_block());
        EXPECT_EQ(std::get<HookResult::Block>(result.value).reason, "no");
        EXPECT_EQ(blocker->calls, 1);
        EXPECT_EQ(other->calls, swapped ? 1 : 0);
    }
}

TEST(HookEngine, ResponseDefaults) {
    // Answers built without details get fallback values during conversion: the reason "Blocked"
    // for a block and a delay of 1000 ms for a retry.
    EXPECT_EQ(std::get<HookResult::Block>(HookEngine::response_to_result(HookResponse::block()).value).reason, "Blocked");
    EXPECT_EQ(std::get<HookResult::Retry>(HookEngine::response_to_result(HookResponse::retry()).value).delay_ms, 1000u);
    EXPECT_TRUE(std::holds_alternative<HookResult::Skip>(HookEngine::response_to_result(HookResponse::skip()).value));
}

TEST(HookEngine, LastDataWinsAndSkipDropsIt) {
    HookEngine engine;
    engine.register_hook(hook("a", 1));
    engine.register_hook(hook("b", 2));
    engine.register_handler("a", answering(HookResponse::continue_with(nlohmann::json{{"from", "a"}})));
    engine.register_handler("b", answering(HookResponse::continue_with(nlohmann::json{{"from", "b"}})));
    HookResult result = fire(engine, tool_event());
    // Both handlers run and the data isn't merged: "b" at priority 2 replaces what "a" left at
    // priority 1.
    EXPECT_EQ(std::get<HookResult::Continue>(result.value).data, (nlohmann::json{{"from", "b"}}));

    auto after = answering(HookResponse::block("late"));
    engine.register_hook(hook("c", 3));
    engine.register_hook(hook("d", 4));
    engine.register_handler("c", answering(HookResponse::skip()));
    engine.register_handler("d", after);
    result = fire(engine, tool_event());
    ASSERT_TRUE(result.is_continue());
    // Skip ends the run and is reported as a continue, but without the data gathered so far. The
    // data from "a" and "b" is lost at priority 3, and the block waiting at priority 4 is never
    // reached.
    EXPECT_FALSE(std::get<HookResult::Continue>(result.value).data);
    EXPECT_EQ(after->calls, 0);
}

TEST(HookEngine, HooksWithoutHandlersOrOfOtherKindsHaveNoEffect) {
    HookEngine engine;
    // At -100 this hook sorts first, yet with no handler bound it must be passed over and not end
    // the run. The block at 0 belongs to another event kind, so the retry at 5 decides and its 7
    // ms comes through unchanged.
    engine.register_hook(hook("lonely", -100));
    engine.register_hook(hook("other_kind", 0, HookEventType::post_tool_use));
    engine.register_handler("other_kind", answering(HookResponse::block()));
    engine.register_hook(hook("ok", 5));
    engine.register_handler("ok", answering(HookResponse::retry(7)));
    HookResult result = fire(engine, tool_event());
    EXPECT_EQ(std::get<HookResult::Retry>(result.value).delay_ms, 7u);
}

TEST(HookEngine, MatcherNarrowsHooks) {
    HookEngine engine;
    HookMatcher m;
    m.tool = "write";
    // The matcher is checked for each event and not at registration, so the same hook stays silent
    // for "bash" and blocks "write".
    engine.register_hook(hook("w", 1).with_matcher(m));
    engine.register_handler("w", answering(HookResponse::block()));
    EXPECT_TRUE(fire(engine, tool_event("bash")).is_continue());
    EXPECT_TRUE(fire(engine, tool_event("write")).is_block());
}

TEST(HookEngine, SlowHandlerTimesOutAsContinue) {
    HookEngine engine;
    HookConfig config;
    // The limit of 50 ms is far below the handler's sleep of 1500 ms. The final bound of 1400 ms
    // leaves a slow machine ample room and still fails if fire waits for the handler to finish.
    config.timeout_ms = 50;
    engine.register_hook(Hook("slow", HookEventType::pre_tool_use, config));
    auto slow = std::make_shared<FnHandler>([](const HookEvent&) {
        std::this_thread::sleep_for(1500ms);
        return HookResponse::block("too late");
    });
    engine.register_handler("slow", slow);
    auto started = std::chrono::steady_clock::now();
    HookResult result = fire(engine, tool_event());
    EXPECT_TRUE(result.is_continue());
    // The late block must not leak into the result: a timeout counts as a continue with no data.
    EXPECT_FALSE(std::get<HookResult::Continue>(result.value).data);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
}

TEST(HookEngine, ThrowingHandlerCountsAsContinue) {
    HookEngine engine;
    engine.register_hook(hook("t", 1));
    // The explicit return type is needed because the lambda has no return statement; it would
    // otherwise be deduced as void and not fit the handler's signature.
    engine.register_handler("t", std::make_shared<FnHandler>([](const HookEvent&) -> HookResponse {
        throw std::runtime_error("handler failed");
    }));
    engine.register_hook(hook("u", 2));
    engine.register_handler("u", answering(HookResponse::continue_with(nlohmann::json(1))));
    HookResult result = fire(engine, tool_event());
    // The value 1 can come only from "u", which proves that the exception neither left fire nor
    // stopped the hooks after "t".
    EXPECT_EQ(std::get<HookResult::Continue>(result.value).data, nlohmann::json(1));
}

TEST(HookEngine, AsyncHookDoesNotBlock) {
    HookEngine engine;
    HookConfig config;
    // With this flag the answer can't influence the event. The handler returns a block, yet fire
    // reports a continue.
    config.async_execution = true;
    engine.register_hook(Hook("bg", HookEventType::pre_tool_use, config));
    std::atomic<bool> ran{false};
    engine.register_handler("bg", std::make_shared<FnHandler>([&](const HookEvent&) {
        ran = true;
        return HookResponse::block("ignored");
    }));
    EXPECT_TRUE(fire(engine, tool_event()).is_continue());
    // fire doesn't wait for the background handler, so the test polls for up to 200 rounds of 10
    // ms, about 2 seconds, and leaves as soon as the flag is set.
    for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ran);
}

TEST(HookEngine, ReplacingAndUnregistering) {
    HookEngine engine;
    auto handler = answering(HookResponse::block("bound"));
    // The handler is bound before any hook with that id exists, so the two registrations may come
    // in either order.
    engine.register_handler("h", handler);
    engine.register_hook(hook("h", 1, HookEventType::post_tool_use));
    engine.register_hook(hook("h", 1));  // replaces; the handler now serves the new hook
    EXPECT_EQ(engine.hook_count(), 1u);
    EXPECT_TRUE(fire(engine, tool_event()).is_block());
    auto removed = engine.unregister_hook("h");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->event_type, HookEventType::pre_tool_use);
    // Removing an id that is already gone yields an empty result and no error, just as
    // unregistering an unknown handler below has no effect.
    EXPECT_FALSE(engine.unregister_hook("h"));
    engine.register_hook(hook("h", 1));  // the binding of the id was kept
    EXPECT_TRUE(fire(engine, tool_event()).is_block());
    engine.unregister_handler("h");
    engine.unregister_handler("unknown");
    EXPECT_TRUE(fire(engine, tool_event()).is_continue());
    EXPECT_EQ(engine.debug_string(), "HookEngine { hooks_count: 1, handlers_count: 0, has_event_channel: false }");
}

TEST(HookEngine, EventChannelSeesEveryFiredEvent) {
    auto [tx, rx] = rt::channel<HookEvent>(4);
    HookEngine engine(tx);
    fire(engine, tool_event("read"));
    // try_recv doesn't wait, so this also requires the event to be in the channel by the time fire
    // returns. No hook is registered, so observers are served independently of hooks.
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<PreToolUseEvent>(*got).tool, "read");
    { auto drop = std::move(rx); }
    EXPECT_TRUE(fire(engine, tool_event()).is_continue());  // a closed channel is ignored
}

TEST(HookEngine, FiresWhileHooksChange) {
    HookEngine engine;
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        // Four ids are reused, so registrations keep replacing, removing and rebinding each other.
        // At i = 5, for example, "h1" gets priority 2 and an answer with data, and then its hook
        // is removed again. At i = 35 "h3" loses both its hook and its handler.
        for (int i = 0; !stop; ++i) {
            std::string id = "h" + std::to_string(i % 4);
            engine.register_hook(hook(id, i % 3));
            engine.register_handler(id, answering(i % 2 ? HookResponse::continue_with(nlohmann::json(i)) : HookResponse::skip()));
            if (i % 5 == 0) engine.unregister_hook(id);
            if (i % 7 == 0) engine.unregister_handler(id);
            (void)engine.debug_string();
        }
    });
    std::vector<std::thread> firing;
    for (int t = 0; t < 4; ++t) {
        firing.emplace_back([&] {
            // The registered handlers answer only with continue or skip, and both are reported as
            // a continue. The expectation therefore holds for whatever mix of hooks a firing
            // happens to meet.
            for (int i = 0; i < 50; ++i) EXPECT_TRUE(fire(engine, tool_event()).is_continue());
        });
    }
    for (auto& t : firing) t.join();
    // The churn loop has no other end, so the flag is set after the firing threads are done and
    // before the join, which would otherwise wait forever.
    stop = true;
    churn.join();
}

class RecordingExecutor final : public HookExecutor {
public:
    std::string debug_string() const override { return "RecordingExecutor"; }
    // Nothing is awaited while the lock is held, so the coroutine can't suspend with the mutex
    // locked. Detached firings may arrive from other threads, which is why the vector needs the
    // lock at all.
    rt::Task<HookResult> fire(const HookEvent& event) override {
        std::lock_guard lock(mutex);
        events.push_back(event);
        co_return HookResult{HookResult::Block{"ignored"}};
    }
    std::mutex mutex;
    std::vector<HookEvent> events;
};

TEST(HookDispatch, PayloadsOfTheObservingHooks) {
    llm::ToolCall call{"c1", "bash", nlohmann::json(nullptr)};
    // Several inputs are normalised: a missing session id becomes "", null arguments become {},
    // and the 2 passed here is reported as success false with exit_code 1. The duration is cut to
    // whole milliseconds, so 2,999,999,999 ns gives 2999 and not 3000.
    PostToolUseEvent post = make_post_tool_use_event(std::nullopt, call, "o", 2, std::chrono::nanoseconds(2'999'999'999));
    EXPECT_EQ(HookEvent(post).to_json_text(),
              R"({"event_type":"post_tool_use","payload":{"session_id":"","tool":"bash","args":{},)"
              R"("result":{"success":false,"output":"o","exit_code":1,"duration_ms":2999}}})");
    PostResponseEvent response =
        make_post_response_event(std::nullopt, "t", 3, llm::TokenUsage{1, 2, 3, std::nullopt, std::nullopt}, 0);
    // The two unset optionals of the token usage leave no member in the JSON, not even a null.
    EXPECT_EQ(HookEvent(response).to_json_text(),
              R"({"event_type":"post_response","payload":{"session_id":"","response_text":"t","tool_calls_count":3,)"
              R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"duration_ms":0}})");
}

TEST(HookDispatch, FiresDetachedAndDropsTheResult) {
    fire_on_error(nullptr, "s", ErrorType::other, "m", nlohmann::json::object());  // no executor: nothing
    auto executor = std::make_shared<RecordingExecutor>();
    fire_on_error(executor, "s", ErrorType::other, "m", {{"phase", "execute"}});
    fire_post_tool_use(executor, "s", llm::ToolCall{"c", "read", {{"file_path", "a"}}}, "x", 0, 5ms);
    // The firings are detached, so the events arrive at some later time. The lock is released
    // before each sleep; holding it would keep the executor from recording what the loop waits
    // for.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(executor->mutex);
            if (executor->events.size() == 2) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(executor->mutex);
    ASSERT_EQ(executor->events.size(), 2u);
}

TEST(HookEngine, HandlesOnlyKindsWithAHookOrAnObserver) {
    const std::vector<HookEventType> kinds = {HookEventType::post_response, HookEventType::generate_start,
                                              HookEventType::on_error, HookEventType::pre_tool_use};
    HookEngine engine;
    for (HookEventType kind : kinds) EXPECT_FALSE(engine.handles(kind));
    engine.register_hook(hook("late", 5, HookEventType::post_response));  // no handler bound yet
    // Registering the hook is enough to make its kind count as handled, even with no handler
    // bound. The other kinds must stay unhandled, so a hook doesn't switch on the whole engine.
    for (HookEventType kind : kinds) EXPECT_EQ(engine.handles(kind), kind == HookEventType::post_response);
    engine.unregister_hook("late");
    EXPECT_FALSE(engine.handles(HookEventType::post_response));

    auto [tx, rx] = rt::channel<HookEvent>(4);
    HookEngine observed(tx);
    // An event channel wants to see everything, so an engine with one handles these kinds without
    // a single hook.
    for (HookEventType kind : kinds) EXPECT_TRUE(observed.handles(kind));
}

// A firing skipped while nothing was registered leaves later ones alone: hooks registered afterwards
// run, in priority order, and an observer gets the event even with no hook at all.
TEST(HookDispatch, AQuietEngineSkipsTheFiringAndLaterHooksStillRunInOrder) {
    auto engine = std::make_shared<HookEngine>();
    std::mutex mutex;
    std::vector<std::string> order;
    auto recording = [&](std::string name) {
        // The name is copied because the lambda outlives the call that creates it, while the mutex
        // and the list are captured by reference so that both handlers write to the same ones.
        return std::make_shared<FnHandler>([&, name](const HookEvent& event) {
            std::lock_guard lock(mutex);
            order.push_back(name + ":" + std::get<PostResponseEvent>(event).response_text);
            return HookResponse::continue_with();
        });
    };
    llm::TokenUsage usage{1, 2, 3, std::nullopt, std::nullopt};
    fire_post_response(engine, "s", "quiet", 0, usage, 0);
    // "second" is registered before "first", so the expected order can come from the priorities 10
    // and 20 only.
    engine->register_hook(hook("second", 20, HookEventType::post_response));
    engine->register_hook(hook("first", 10, HookEventType::post_response));
    engine->register_handler("second", recording("second"));
    engine->register_handler("first", recording("first"));
    fire_post_response(engine, "s", "heard", 0, usage, 0);
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(mutex);
            if (order.size() >= 2) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // The loop above stops at two entries. This extra pause gives a stray "quiet" entry or a
    // duplicate time to arrive, so the exact comparison below can catch it.
    std::this_thread::sleep_for(20ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(order, (std::vector<std::string>{"first:heard", "second:heard"}));
    }

    auto [tx, rx] = rt::channel<HookEvent>(4);
    auto observed = std::make_shared<HookEngine>(tx);
    fire_post_response(observed, "s", "seen", 0, usage, 0);
    auto got = rt::block_on(rx.recv());
    // Two levels have to be filled before **got may be read: the outcome of the receive and the
    // event inside it.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(std::get<PostResponseEvent>(**got).response_text, "seen");
}

}  // namespace
}  // namespace zelvor::core::hooks
