/*
 * Runs a list of tool calls concurrently as one tool call and joins their outputs into one text,
 * in the order the calls were listed. The whole list is checked before anything starts, so a
 * refused batch has run none of its calls. Each accepted entry becomes a spawned task that waits
 * for a slot, passes the context's gate if there is one and then goes through the executor. The
 * semaphore is created per batch call, so the concurrency limit is not shared between two batches.
 * A failing inner call does not stop the others, but it marks the whole result as an error.
 */
#include "core/tools/builtin/batch_tool.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/rt/rt.h"
#include "core/tools/executor.h"

namespace zelvor::core::tools::builtin {
namespace {

constexpr std::string_view kBatchToolDescription =
    "Execute multiple independent tool calls in parallel. Use this when you need to run several tools that "
    "don't depend on each other's results \xE2\x80\x94 it's faster than calling them one at a time. Each "
    "invocation specifies a tool name and its arguments.";

// The name travels with the result because the report's header prints it for failed calls too.
struct InnerOutcome {
    std::string name;
    base::Result<ToolResult> result;
};

// One inner call. Owns everything it touches: it runs as a task of its own.
rt::Task<InnerOutcome> run_inner(std::shared_ptr<ToolExecutor> executor, std::shared_ptr<rt::Semaphore> slots,
                                 nlohmann::json invocation, ToolContext context) {
    std::string name;
    // Missing "args" become an empty object, although the schema requires them; a value of another
    // type is passed on as it is.
    nlohmann::json args = nlohmann::json::object();
    if (invocation.is_object()) {
        if (auto it = invocation.find("tool"); it != invocation.end() && it->is_string()) name = it->get<std::string>();
        if (auto it = invocation.find("args"); it != invocation.end()) args = std::move(*it);
    }
    // Checked before a slot is taken, so a nameless entry fails at once without waiting.
    if (name.empty()) co_return InnerOutcome{std::move(name), base::Error("tool name is required")};
    // The permit stays in this frame until the call ends, so time spent in the gate's check also
    // occupies a slot. With 8 slots and 10 calls, the last two wait for earlier ones to finish.
    rt::SemaphorePermit slot = co_await slots->acquire();
    std::shared_ptr<const ToolCallGate> gate = context.call_gate;
    if (gate) {
        base::Result<void> allowed = co_await gate->check(name, args, context);
        if (!allowed) co_return InnerOutcome{std::move(name), std::move(allowed).error()};
    }
    // Started after the slot and the gate, so the duration given to the gate covers execution
    // only.
    const auto started = std::chrono::steady_clock::now();
    base::Result<ToolResult> result = co_await executor->execute_with_context(name, args, context);
    // Reached for failed executions as well, but not for calls the gate refused. It must come
    // before the return below, which moves the name and result away.
    if (gate) gate->completed(name, args, result, std::chrono::steady_clock::now() - started);
    co_return InnerOutcome{std::move(name), std::move(result)};
}

class BatchTool final : public Tool {
public:
    // A limit of 0 is raised to 1, since with no slots every named call would wait for ever.
    BatchTool(std::weak_ptr<ToolExecutor> executor, std::size_t max_concurrent)
        : executor_(std::move(executor)), max_concurrent_(max_concurrent == 0 ? 1 : max_concurrent) {}

    std::string name() const override { return "batch"; }
    std::string description() const override { return std::string(kBatchToolDescription); }

    nlohmann::json parameters() const override {
        nlohmann::json item = {
            {"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {
                 {"tool", {{"type", "string"}, {"description", "Required. Name of the tool to call."}}},
                 {"args", {{"type", "object"}, {"description", "Required. Arguments to pass to the tool as a JSON object."}}},
             }},
            {"required", {"tool", "args"}},
        };
        nlohmann::json example = {
            {"invocations",
             nlohmann::json::array({
                 {{"tool", "read"}, {"args", {{"file_path", "README.md"}}}},
                 {{"tool", "glob"}, {"args", {{"pattern", "**/*.rs"}}}},
             })},
        };
        return {
            {"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {{"invocations",
               {
                   {"type", "array"},
                   {"description", "List of tool calls to execute in parallel"},
                   {"minItems", 1},
                   {"items", std::move(item)},
               }}}},
            {"required", nlohmann::json::array({"invocations"})},
            {"examples", nlohmann::json::array({std::move(example)})},
        };
    }

    rt::Task<base::Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const override {
        const nlohmann::json* invocations = nullptr;
        if (args.is_object()) {
            if (auto it = args.find("invocations"); it != args.end() && it->is_array()) invocations = &*it;
        }
        if (invocations == nullptr) co_return ToolOutput::error("invocations parameter is required");
        if (invocations->empty()) co_return ToolOutput::error("invocations array must not be empty");
        bool starts_program = false;
        // Malformed entries are skipped here rather than failing the batch; they still get a task,
        // which reports the missing name in its own section. The string test must precede get_ref,
        // which throws on another type.
        for (const nlohmann::json& invocation : *invocations) {
            if (!invocation.is_object()) continue;
            auto tool = invocation.find("tool");
            if (tool == invocation.end() || !tool->is_string()) continue;
            if (tool->get_ref<const std::string&>() == "batch") co_return ToolOutput::error("nested batch calls are not allowed");
            starts_program = starts_program || tool->get_ref<const std::string&>() == "program";
        }
        // A program may not reach another program through a batch, any more than directly.
        if (starts_program && context.inside_program) {
            co_return ToolOutput::error("program calls are not allowed in a batch that a program runs");
        }
        if (auto refusal = nesting_refusal(context, "batch")) co_return ToolOutput::error(std::move(*refusal));
        std::shared_ptr<ToolExecutor> executor = executor_.lock();
        // Unlike the refusals above, which are tool outputs with an error text, this fails the
        // call itself.
        if (!executor) co_return base::Error("batch: the tool executor is gone");

        auto slots = std::make_shared<rt::Semaphore>(max_concurrent_);
        // Dropping the handles (the batch call abandoned) aborts the inner calls still running.
        std::vector<rt::JoinHandle<InnerOutcome>> tasks;
        tasks.reserve(invocations->size());
        const ToolContext inner_context = nested_context(context);
        for (const nlohmann::json& invocation : *invocations) {
            // The entry and context are copied into the task because a detached one can outlive
            // this frame and the caller's arguments.
            rt::Task<InnerOutcome> inner = run_inner(executor, slots, invocation, inner_context);
            tasks.push_back(rt::spawn(std::move(inner)));
        }

        std::string text;
        bool succeeded = true;
        // Joining in list order keeps the report stable whichever call finishes first.
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            base::Result<InnerOutcome> joined = co_await tasks[i].join();
            if (!joined) {
                // The calls not yet gathered finish on their own; their results are dropped.
                for (std::size_t j = i + 1; j < tasks.size(); ++j) tasks[j].detach();
                const std::string& why = joined.error().message();
                // The prefix is added only when absent, so it never appears twice.
                if (why.starts_with("task panicked: ")) co_return base::Error(why);
                co_return base::Error("task panicked: " + why);
            }
            InnerOutcome& outcome = *joined;
            // Numbering starts at 1. A first call to "read" that outputs "abc" gives "--- [1:
            // read] ---\nabc\n"; had it exited non-zero, the body would be "ERROR: abc\n\n".
            text += fmt::format("--- [{}: {}] ---\n", i + 1, outcome.name);
            if (!outcome.result) {
                succeeded = false;
                text += fmt::format("ERROR: {}\n", outcome.result.error().chain());
            } else if (outcome.result->exit_code != 0) {
                succeeded = false;
                text += fmt::format("ERROR: {}\n", outcome.result->output);
            } else {
                text += outcome.result->output;
            }
            text += "\n";
        }
        // The error text still carries the outputs of the calls that succeeded.
        co_return succeeded ? ToolOutput::success(std::move(text)) : ToolOutput::error(std::move(text));
    }

private:
    // Weak, so the tool does not keep the executor alive; execute locks it and hands each task a
    // shared reference for as long as it runs.
    std::weak_ptr<ToolExecutor> executor_;
    std::size_t max_concurrent_;
};

}  // namespace

std::shared_ptr<Tool> make_batch_tool(std::weak_ptr<ToolExecutor> executor, std::size_t max_concurrent) {
    return std::make_shared<BatchTool>(std::move(executor), max_concurrent);
}

}  // namespace zelvor::core::tools::builtin
