/*
 * Runs the batch tool through a real ToolExecutor with fake inner tools, to show how it checks its
 * arguments, joins the sections and reports failures, and that inner calls still meet the
 * boundary, snapshot and permission steps. BatchFixture sets up the executor and its batch method
 * blocks until the whole batch is done. Where timing matters, fake tools wait on a shared atomic
 * flag that either another inner call or the test thread sets. Those waits are bounded, so calls
 * that fail to overlap produce an error text and not a hang.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "core/tools/executor.h"
#include "core_tools/fake_tool.h"
#include "support/temp_tree.h"

namespace zelvor::core::tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json_literals::operator""_json;
using testing::FakeTool;
using zelvor::testing::TempTree;

// Waits (polling, bounded by a generous 20 s) until `flag` is set; false when it never was.
rt::Task<bool> wait_for(std::shared_ptr<std::atomic<bool>> flag) {
    // Awaiting the sleep suspends the coroutine between looks at the flag, so the call that will
    // set it gets a chance to run.
    for (int i = 0; i < 20000 && !flag->load(); ++i) co_await rt::sleep(1ms);
    co_return flag->load();
}

// The flag is passed by value so that the coroutine frame shares ownership while suspended. A
// batch that ran its calls one by one would end up with "never released" here.
rt::Task<base::Result<ToolOutput>> slow_until(std::shared_ptr<std::atomic<bool>> flag) {
    bool released = co_await wait_for(flag);
    co_return released ? ToolOutput::success("slow done") : ToolOutput::error("never released");
}

struct Gauge {
    // Holders right now; hold raises it on entry and lowers it on exit, so it is back at zero once
    // the batch has finished.
    std::atomic<int> active{0};
    // The highest value active has reached. It never falls, so a brief overshoot is still visible
    // afterwards.
    std::atomic<int> peak{0};
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
};

// Counts the calls running at once; each holds until the test releases them all.
rt::Task<base::Result<ToolOutput>> hold(std::shared_ptr<Gauge> g) {
    int now = ++g->active;
    int seen = g->peak.load();
    // On failure compare_exchange_weak loads the current peak into seen. With now=5 and seen=4, if
    // another call has stored 6 meanwhile, the exchange fails, seen becomes 6, and the loop ends
    // with the 6 intact.
    while (now > seen && !g->peak.compare_exchange_weak(seen, now)) {
    }
    bool released = co_await wait_for(g->release);
    --g->active;
    co_return released ? ToolOutput::success("held") : ToolOutput::error("never released");
}

// Refuses one tool, matched by its exact name, and notes each call it is asked about. Inner calls
// can be checked at the same time, so the list is guarded by the mutex.
class DenyGate final : public ToolCallGate {
public:
    explicit DenyGate(std::string denied) : denied_(std::move(denied)) {}
    rt::Task<base::Result<void>> check(std::string tool_name, nlohmann::json args, ToolContext) const override {
        {
            // The inner block releases the lock before the coroutine goes on to its answer.
            std::lock_guard lock(mutex_);
            seen_.push_back(tool_name + " " + args.dump());
        }
        if (tool_name == denied_) co_return base::Error("Permission denied by rule for " + tool_name);
        co_return base::ok();
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        auto out = seen_;
        // Concurrent inner calls reach the gate in no fixed order, so the copy is sorted to give
        // the tests a stable list.
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string denied_;
    // Mutable, like the list below, because check and seen are const and still have to lock or
    // append.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> seen_;
};

struct BatchFixture {
    // Declared before executor, whose initializer reads tree.root(); on destruction the executor
    // therefore goes before the directory does. The three bytes of a.txt are what the snapshot
    // test counts.
    TempTree tree{{"a.txt", "abc"}};
    std::shared_ptr<ToolExecutor> executor =
        ToolExecutor::new_with_options(tree.root().string(), std::nullopt, 256, 16 * 1024 * 1024);
    std::shared_ptr<FakeTool> read = FakeTool::sync("read", [](const nlohmann::json& args, const ToolContext&) {
        return base::Result<ToolOutput>(ToolOutput::success("read:" + args.dump()));
    });
    std::shared_ptr<FakeTool> write = FakeTool::echo("write", "written");
    std::shared_ptr<FakeTool> failing = FakeTool::echo("failing", "it broke", false);

    BatchFixture() {
        // Filed as builtins, because a dynamic tool cannot take over the name of a builtin that is
        // already there.
        for (const auto& t : {read, write, failing}) executor->registry()->register_builtin(t);
    }
    base::Result<ToolResult> batch(const nlohmann::json& args, ToolContext context) {
        // Uses execute_with_context, the path on which the executor enforces the workspace
        // boundary.
        return testing::wait(executor->execute_with_context("batch", args, context));
    }
    base::Result<ToolResult> batch(const nlohmann::json& args) { return batch(args, executor->registry()->context()); }
};

TEST(BatchTool, DescribesItselfToTheModel) {
    BatchFixture f;
    auto batch = f.executor->registry()->get("batch");
    ASSERT_TRUE(batch);
    // The needle spells the em dash as its three UTF-8 bytes, so a description with a plain hyphen
    // would not match.
    EXPECT_NE(batch->description().find("each other's results \xE2\x80\x94 it's faster"), std::string::npos);
    nlohmann::json schema = batch->parameters();
    EXPECT_EQ(schema["required"], R"(["invocations"])"_json);
    EXPECT_EQ(schema["additionalProperties"], false);
    const nlohmann::json& inv = schema["properties"]["invocations"];
    EXPECT_EQ(inv["minItems"], 1);
    EXPECT_EQ(inv["items"]["required"], R"(["tool","args"])"_json);
    EXPECT_EQ(inv["items"]["properties"]["args"]["type"], "object");
    EXPECT_EQ(schema["examples"][0]["invocations"][1], R"({"tool":"glob","args":{"pattern":"**/*.rs"}})"_json);
}

// A bad argument list comes back as an ordinary result with exit code 1 and the reason as its
// output, not as an Error. The last case has a valid read in front of the nested batch, and the
// call count at the end proves that it did not run either.
TEST(BatchTool, ArgumentProblemsRunNothing) {
    BatchFixture f;
    struct Case {
        nlohmann::json args;
        const char* output;
    };
    const Case cases[] = {
        {R"({})"_json, "invocations parameter is required"},
        {R"({"invocations":{"tool":"read"}})"_json, "invocations parameter is required"},
        {R"([])"_json, "invocations parameter is required"},
        {R"({"invocations":[]})"_json, "invocations array must not be empty"},
        {R"({"invocations":[{"tool":"read","args":{}},{"tool":"batch","args":{}}]})"_json,
         "nested batch calls are not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto result = f.batch(c.args);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->exit_code, 1);
        EXPECT_EQ(result->output, c.output);
    }
    EXPECT_EQ(f.read->calls(), 0);
}

// "slow" is requested first but can finish only after "fast" has started, so both must overlap.
// The output still follows the request order, not the order of completion.
TEST(BatchTool, GathersInRequestOrder) {
    BatchFixture f;
    auto released = std::make_shared<std::atomic<bool>>(false);
    f.executor->register_dynamic_tool(std::make_shared<FakeTool>(
        "slow", [released](nlohmann::json, ToolContext) { return slow_until(released); }));
    f.executor->register_dynamic_tool(FakeTool::sync("fast", [released](const nlohmann::json&, const ToolContext&) {
        released->store(true);  // the first invocation finishes only after this one
        return base::Result<ToolOutput>(ToolOutput::success("fast done"));
    }));
    auto result = f.batch(R"({"invocations":[{"tool":"slow","args":{}},{"tool":"fast","args":{}}]})"_json);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->output, "--- [1: slow] ---\nslow done\n--- [2: fast] ---\nfast done\n");
    EXPECT_FALSE(result->metadata);
}

TEST(BatchTool, FailuresMarkTheBatchButOthersRun) {
    BatchFixture f;
    auto result = f.batch(R"({"invocations":[
        {"tool":"read","args":{"file_path":"a.txt"}},
        {"tool":"failing","args":{}},
        {"args":{"x":1}},
        {"tool":"nope","args":{}},
        {"tool":"Batch","args":{}},
        {"tool":"read"},
        "not an object"
    ]})"_json);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 1);
    // Sections are numbered from 1, and an error section ends with an extra blank line. A missing
    // tool name or a non-object entry gives an empty name in the header, and missing args run as
    // an empty object. "Batch" differs in case from the name refused as nested, so it only fails
    // as an unknown tool in its own section.
    EXPECT_EQ(result->output,
              "--- [1: read] ---\nread:{\"file_path\":\"a.txt\"}\n"
              "--- [2: failing] ---\nERROR: it broke\n\n"
              "--- [3: ] ---\nERROR: tool name is required\n\n"
              "--- [4: nope] ---\nERROR: Unknown tool: nope\n\n"
              "--- [5: Batch] ---\nERROR: Unknown tool: Batch\n\n"
              "--- [6: read] ---\nread:{}\n"
              "--- [7: ] ---\nERROR: tool name is required\n\n");
}

TEST(BatchTool, EachInnerCallGoesThroughTheExecutorChecks) {
    BatchFixture f;
    auto result = f.batch(R"({"invocations":[
        {"tool":"read","args":{"file_path":"../outside.txt"}},
        {"tool":"write","args":{"file_path":"a.txt","content":"new"}}
    ]})"_json);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 1);
    // The refusal that would end a direct call as an Error becomes the text of one section here,
    // so the write after it still runs.
    EXPECT_EQ(result->output,
              fmt::format("--- [1: read] ---\nERROR: Workspace boundary violation: tool 'read' path '../outside.txt' "
                          "escapes workspace '{}'\n\n--- [2: write] ---\nwritten\n",
                          f.tree.root().string()));
    EXPECT_EQ(f.read->calls(), 0);
    // The inner write was snapshotted like a direct one.
    auto versions = f.executor->file_history()->list_versions("a.txt");
    ASSERT_EQ(versions.size(), 1u);
    // 3 is the length of "abc", the content a.txt was created with.
    EXPECT_EQ(versions[0].size, 3u);
}

TEST(BatchTool, TheCallGateDecidesEachInnerCall) {
    BatchFixture f;
    auto gate = std::make_shared<DenyGate>("write");
    // The gate travels in the context, so this works only if batch hands its own context on to the
    // inner calls.
    ToolContext context = f.executor->registry()->context().with_call_gate(gate);
    auto result = f.batch(R"({"invocations":[
        {"tool":"write","args":{"file_path":"b.txt"}},
        {"tool":"read","args":{"file_path":"a.txt"}}
    ]})"_json,
                          context);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 1);
    EXPECT_EQ(result->output,
              "--- [1: write] ---\nERROR: Permission denied by rule for write\n\n"
              "--- [2: read] ---\nread:{\"file_path\":\"a.txt\"}\n");
    EXPECT_EQ(f.write->calls(), 0);
    // Sorted by seen, so the read comes first although the write was requested first. The outer
    // batch call is not in the list: the gate was asked about the inner calls only.
    EXPECT_EQ(gate->seen(),
              (std::vector<std::string>{R"(read {"file_path":"a.txt"})", R"(write {"file_path":"b.txt"})"}));
}

TEST(BatchTool, RunsAtMostEightInnerCallsAtOnce) {
    BatchFixture f;
    auto gauge = std::make_shared<Gauge>();
    f.executor->register_dynamic_tool(
        std::make_shared<FakeTool>("hold", [gauge](nlohmann::json, ToolContext) { return hold(gauge); }));
    nlohmann::json invocations = nlohmann::json::array();
    // 20 calls against a limit of 8 leave 12 waiting, enough to refill the free places after the
    // release.
    for (int i = 0; i < 20; ++i) invocations.push_back({{"tool", "hold"}, {"args", nlohmann::json::object()}});
    nlohmann::json args = {{"invocations", invocations}};
    // batch blocks until the last call is done, and the calls are done only after this thread sets
    // release, so the batch needs a thread of its own. The references it captures stay valid
    // because get below waits for it.
    auto running = std::async(std::launch::async, [&] { return f.batch(args); });

    // Once eight are holding, give any further ones ample time to start (none may), then release all.
    for (int i = 0; i < 20000 && gauge->active.load() < 8; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);
    // Read before the release, this shows that eight calls really overlapped. The second reading
    // after the end shows that the remaining 12 did not push the number higher as they moved in.
    int peak_while_held = gauge->peak.load();
    gauge->release->store(true);
    auto result = running.get();

    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0) << result->output;
    EXPECT_EQ(peak_while_held, 8);
    EXPECT_EQ(gauge->peak.load(), 8);
    EXPECT_EQ(gauge->active.load(), 0);
}

}  // namespace
}  // namespace zelvor::core::tools
