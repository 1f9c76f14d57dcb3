// Test support for the tool framework: a tool whose behaviour each test supplies.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "core/tools/tool.h"

namespace zelvor::core::tools::testing {

// Adapts a std::function to the Tool interface, so that a test can put a tool of its own making
// into a registry and decide what each call returns. A fixed answer is wrapped into a synchronous
// function and that into the asynchronous form, so execute has a single path through fn_. The wait
// function below then lets a plain test body drive the resulting task to its end.
class FakeTool final : public Tool {
public:
    using AsyncFn = std::function<rt::Task<base::Result<ToolOutput>>(nlohmann::json, ToolContext)>;
    using SyncFn = std::function<base::Result<ToolOutput>(const nlohmann::json&, const ToolContext&)>;

    FakeTool(std::string name, AsyncFn fn) : name_(std::move(name)), fn_(std::move(fn)) {}

    static std::shared_ptr<FakeTool> sync(std::string name, SyncFn fn) {
        // The function moves behind a shared_ptr so that each call's coroutine holds its own
        // reference to it.
        auto shared = std::make_shared<SyncFn>(std::move(fn));
        return std::make_shared<FakeTool>(std::move(name), [shared](nlohmann::json args, ToolContext context) {
            return run_sync(shared, std::move(args), std::move(context));
        });
    }
    // A tool that answers every call with `content`.
    static std::shared_ptr<FakeTool> echo(std::string name, std::string content, bool succeeded = true) {
        return sync(std::move(name), [content, succeeded](const nlohmann::json&, const ToolContext&) {
            return base::Result<ToolOutput>(succeeded ? ToolOutput::success(content) : ToolOutput::error(content));
        });
    }

    std::string name() const override { return name_; }
    std::string description() const override { return "fake " + name_; }
    nlohmann::json parameters() const override { return {{"type", "object"}}; }
    rt::Task<base::Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const override {
        // Counted before fn_ runs, so a call that fails or never finishes counts too.
        ++calls_;
        co_return co_await fn_(args, context);
    }

    int calls() const { return calls_.load(); }

private:
    // Takes its parameters by value because they then live in the coroutine frame; references
    // could dangle while the task is suspended.
    static rt::Task<base::Result<ToolOutput>> run_sync(std::shared_ptr<SyncFn> fn, nlohmann::json args,
                                                       ToolContext context) {
        co_return (*fn)(args, context);
    }

    std::string name_;
    AsyncFn fn_;
    // Mutable because execute is const, atomic so that overlapping calls can count without a data
    // race.
    mutable std::atomic<int> calls_{0};
};

// Runs `task` to its end from the test thread; a failure of the runtime itself becomes the error.
template <typename T>
base::Result<T> wait(rt::Task<base::Result<T>> task) {
    // The outer layer fails when block_on itself does, the inner one is the task's own result.
    base::Result<base::Result<T>> outer = rt::block_on(std::move(task));
    if (!outer) return std::move(outer).error();
    return std::move(*outer);
}

}  // namespace zelvor::core::tools::testing
