/*
 * Runs small scripts through run_promise_script and checks the variant that comes back: the text
 * the script's promise resolved to, or a Failure with the stage it ended at and a message.
 * spec_for builds the settings of a run, echo_host answers the script's __host calls from another
 * thread, and ok and failed unwrap the outcome, recording a test failure when it is of the other
 * kind. Time limit, memory limit and stop signal are tested with scripts that would not end by
 * themselves, so there the clock is checked as well as the stage.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/script/script_engine.h"

namespace zelvor::base::script {
namespace {

// The name given as host_function is the one the scripts call, and file_name is what the Failures
// cases look for in error positions, so changing either breaks the scripts or the expected
// messages.
RunSpec spec_for(std::string code, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    RunSpec spec;
    spec.code = std::move(code);
    spec.file_name = "eval_script";
    spec.host_function = "__host";
    spec.timeout = timeout;
    return spec;
}

// Answers each call on another thread after a short delay: "echo:{first}:{second}", or a rejection
// when the first argument is "fail".
HostFunction echo_host() {
    // The lambda returns before the answer exists, so the thread takes its own copies of both
    // arguments and of the reply function; references would dangle by the time the delay is over.
    // Nobody joins the detached thread.
    return [](std::string first, std::string second, std::function<void(HostReply)> reply) {
        std::thread([first, second, reply] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (first == "fail") {
                reply(HostReply{false, "refused " + second});
            } else {
                reply(HostReply{true, "echo:" + first + ":" + second});
            }
        }).detach();
    };
}

std::string ok(const std::variant<std::string, Failure>& r) {
    if (auto* f = std::get_if<Failure>(&r)) {
        // ADD_FAILURE marks the test as failed without leaving it, so a value still has to be
        // returned; the empty text then fails the caller's comparison too.
        ADD_FAILURE() << "failure " << static_cast<int>(f->stage) << ": " << f->message;
        return {};
    }
    return std::get<std::string>(r);
}

Failure failed(const std::variant<std::string, Failure>& r) {
    if (auto* s = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << "unexpected success: " << *s;
        // The create stage is one that no test here expects, so the caller's check of the stage
        // fails as well.
        return {FailureStage::create, ""};
    }
    return std::get<Failure>(r);
}

TEST(ScriptEngine, PromiseResultAndHostCalls) {
    auto r = run_promise_script(
        spec_for("async function run() { const xs = await Promise.all([__host('a','1'), __host('b','2')]);"
                 " return xs.join('|'); }\n globalThis.result = run();"),
        echo_host());
    // Promise.all keeps the order of its arguments, so the text is the same whichever of the two
    // threads replies first.
    EXPECT_EQ(ok(r), "echo:a:1|echo:b:2");
}

TEST(ScriptEngine, RejectedHostCallIsATypeError) {
    auto r = run_promise_script(
        spec_for("globalThis.r = (async () => { try { await __host('fail','x'); } catch (e) {"
                 " return (e instanceof TypeError) + ':' + e.message; } })();"),
        echo_host());
    EXPECT_EQ(ok(r), "true:refused x");
}

TEST(ScriptEngine, Failures) {
    // contains is looked up as a substring, since the message may carry a stack after its first
    // line. The two 'boom' rows run the same script: one wants a line break right after the error
    // text, the other the script's file name.
    struct Case {
        const char* code;
        FailureStage stage;
        const char* contains;
    };
    const Case cases[] = {
        {"this is not javascript", FailureStage::evaluate, "SyntaxError"},
        {"throw new Error('top')", FailureStage::evaluate, "Error: top"},
        {"\n\n  )", FailureStage::evaluate, "eval_script:3"},
        {"globalThis.r = (async () => { throw new Error('boom'); })();", FailureStage::settle, "Error: boom\n"},
        {"globalThis.r = (async () => { throw new Error('boom'); })();", FailureStage::settle, "eval_script"},
        {"globalThis.r = (async () => undefined)();", FailureStage::not_text, "'undefined' into type 'string'"},
        {"globalThis.r = (async () => { for (;;) {} })();", FailureStage::interrupted, "interrupted"},
        {"globalThis.r = new Promise(() => {});", FailureStage::interrupted, "interrupted"},
        {"undeclared = 1;", FailureStage::evaluate, "undeclared"},  // strict mode
        {"function f() { return f() + 1; } globalThis.r = (async () => f())();", FailureStage::settle, "recursion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The endless loop and the promise that never settles use up the whole 300 ms, so this
        // value also sets how long the test takes.
        auto f = failed(run_promise_script(spec_for(c.code, std::chrono::milliseconds(300)), echo_host()));
        EXPECT_EQ(f.stage, c.stage) << f.message;
        EXPECT_NE(f.message.find(c.contains), std::string::npos) << f.message;
    }
}

TEST(ScriptEngine, MemoryHungryScriptEndsWithinItsLimits) {
    // The memory stays capped; the run ends by an out-of-memory error, long before its deadline (the
    // loop runs while the script is evaluated, before the function's promise exists).
    auto spec = spec_for("globalThis.r = (async () => { const a = []; for (let i = 0;; ++i) a.push({i, s: 'x' + i}); })();",
                         std::chrono::milliseconds(30000));
    // 16 MiB, far less than a list that grows without end comes to need.
    spec.memory_limit = 16u << 20;
    const auto started = std::chrono::steady_clock::now();
    auto f = failed(run_promise_script(spec, echo_host()));
    // An exception inside an async function normally becomes a rejection, seen at the settle stage
    // like 'boom' above; running out of memory during evaluation may also surface there and then,
    // so both stages count.
    EXPECT_TRUE(f.stage == FailureStage::evaluate || f.stage == FailureStage::settle) << f.message;
    EXPECT_NE(f.message.find("out of memory"), std::string::npos) << f.message;
    // The bound lies below the 30 s deadline, so a run that only ended by its timeout could not
    // pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(ScriptEngine, StopSignalEndsAWaitingScript) {
    // With a deadline of 60 s and a bound of 10 s below, only the stop request, sent after about
    // 100 ms, can account for an end in time.
    auto spec = spec_for("globalThis.r = new Promise(() => {});", std::chrono::milliseconds(60000));
    spec.stop = std::make_shared<StopSignal>();
    // The thread captures its own shared_ptr, so the signal stays alive for it independently of
    // spec.
    std::thread stopper([stop = spec.stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop->request();
    });
    auto start = std::chrono::steady_clock::now();
    auto f = failed(run_promise_script(spec, echo_host()));
    // A std::thread that is destroyed while still joinable terminates the process, so it is joined
    // before the test ends.
    stopper.join();
    EXPECT_EQ(f.stage, FailureStage::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ScriptEngine, RunsFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        // i is copied because the loop goes on changing it, while good is shared and therefore
        // atomic. Each thread expects its own number back, so an answer that reached the wrong run
        // would leave the count below 4.
        threads.emplace_back([&good, i] {
            auto r = run_promise_script(
                spec_for("globalThis.r = (async () => String(await __host('t','" + std::to_string(i) + "')))();"),
                echo_host());
            if (auto* s = std::get_if<std::string>(&r); s && *s == "echo:t:" + std::to_string(i)) ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 4);
}

}  // namespace
}  // namespace zelvor::base::script
