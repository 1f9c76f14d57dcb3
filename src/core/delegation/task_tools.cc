/*
 * Turns the JSON arguments of two tools into TaskParams, hands them to a shared TaskExecutor and
 * shapes the TaskResults into text plus metadata. Control runs through a strict reader, the
 * nesting check, the executor, then format_task_result_for_context and task_result_metadata.
 * Reading comes first, so malformed arguments fail as a whole before a child run starts. A field
 * table drives the reader of a single task and its error texts, while the schemas spell out the
 * same names by hand, so a renamed field has to change in both. The tools hold no state besides
 * the executor pointer.
 */
#include "core/delegation/task_tools.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/tools/registry.h"

namespace zelvor::core::delegation {

using base::Error;
using base::Result;
using nlohmann::json;

namespace {

// The order is a contract: the index selects the case in read_task_field, gives the position in
// the array form, and the first three entries are the required ones. A field added or moved here
// needs the switch and the `i < 3` test adjusted too.
constexpr std::array<std::string_view, 5> kTaskFields = {"agent", "description", "prompt", "background", "max_steps"};

// How a value is named in a reading error.
std::string found(const json& v) {
    // Scalars are shown with their value and containers by shape alone, so a large array or object
    // does not flood the message. Strings go through dump, which quotes and escapes them: a text x
    // reads as string "x".
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case json::value_t::string: return fmt::format("string {}", v.dump());
        case json::value_t::array: return "sequence";
        default: return "map";
    }
}

Error invalid_type(const json& v, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", found(v), expected));
}

Result<std::string> read_text(const json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<bool> read_flag(const json& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
}

Result<std::optional<std::uint64_t>> read_steps(const json& v) {
    // An explicit null counts as absent and leaves the child's own limit in force.
    if (v.is_null()) return std::optional<std::uint64_t>();
    if (v.is_number_unsigned()) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
    // The JSON parser stores non-negative literals as unsigned, so this branch meets negatives and
    // values built from signed C++ integers. The sign is tested before the conversion, since -1
    // read as unsigned would wrap to a huge limit. -1 gives an invalid value error, while 6.0 is a
    // float and falls through to the invalid type error.
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() >= 0) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
        return Error(fmt::format("invalid value: integer `{}`, expected u64", v.dump()));
    }
    return invalid_type(v, "u64");
}

// Field i of TaskParams from `v`.
Result<void> read_task_field(std::size_t i, const json& v, TaskParams& out) {
    // Case numbers are indexes into kTaskFields, and the default stands for max_steps, the last
    // entry. A value of the wrong type leaves through ZV_TRY before its field is assigned.
    switch (i) {
        case 0: {
            out.agent = ZV_TRY(read_text(v));
            return {};
        }
        case 1: {
            out.description = ZV_TRY(read_text(v));
            return {};
        }
        case 2: {
            out.prompt = ZV_TRY(read_text(v));
            return {};
        }
        case 3: {
            out.background = ZV_TRY(read_flag(v));
            return {};
        }
        default: {
            out.max_steps = ZV_TRY(read_steps(v));
            return {};
        }
    }
}

std::string expected_task_fields() {
    std::string out = "one of ";
    // The separator precedes every name but the first, giving "one of `agent`, `description`,
    // ...".
    for (std::size_t i = 0; i < kTaskFields.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", kTaskFields[i]);
    return out;
}

// Runs one child, either awaited or detached, depending on the background flag.
class TaskTool final : public tools::Tool {
public:
    explicit TaskTool(std::shared_ptr<const TaskExecutor> executor) : executor_(std::move(executor)) {}

    std::string name() const override { return "task"; }
    std::string description() const override {
        return "Delegate a bounded task to a specialized child run. Built-in agents: explore (read-only codebase "
               "search), general (full access multi-step), plan (read-only planning), verification (adversarial "
               "validation), review (code review). Custom agents from agent_dirs are also available.";
    }
    json parameters() const override { return task_params_schema(); }

    rt::Task<Result<tools::ToolOutput>> execute(const json& args, const tools::ToolContext& context) const override {
        Result<TaskParams> params = read_task_params(args);
        // Unreadable arguments end the call as an error Result, whereas a nesting refusal below is
        // a regular tool output marked as an error.
        if (!params) co_return std::move(params).error().context("Invalid task parameters");
        if (auto refusal = tools::nesting_refusal(context, "task")) co_return tools::ToolOutput::error(std::move(*refusal));
        if (params->background) {
            // The reply carries just the id and no result metadata, because the run has not
            // finished. Its success means that the task was started and says nothing about how it
            // ends.
            std::string id = executor_->execute_background(std::move(*params), context.agent_event_tx, context.nesting);
            co_return tools::ToolOutput::success(fmt::format("Task started in background. Task ID: {}", id));
        }
        Result<TaskResult> result =
            co_await executor_->execute(std::move(*params), context.agent_event_tx, context.nesting);
        // This path is for a run that could not start, such as an unknown agent. A run that
        // started and failed arrives as a TaskResult and is handled below.
        if (!result) co_return std::move(result).error();
        auto [text, truncated] = format_task_result_for_context(*result);
        tools::ToolOutput output = tools::ToolOutput::success(std::move(text));
        // A failed child run still returns its text and metadata; the flag alone tells the caller
        // that it failed.
        output.succeeded = result->success;
        output.metadata = task_result_metadata(*result, truncated);
        co_return output;
    }

private:
    std::shared_ptr<const TaskExecutor> executor_;
};

// Runs a list of tasks through execute_parallel and joins their results into one text, with a
// metadata entry per result.
class ParallelTaskTool final : public tools::Tool {
public:
    explicit ParallelTaskTool(std::shared_ptr<const TaskExecutor> executor) : executor_(std::move(executor)) {}

    std::string name() const override { return "parallel_task"; }
    std::string description() const override {
        return "Execute multiple delegated child runs in parallel. All tasks run concurrently and results are "
               "returned when all complete. Built-in agents: explore (read-only codebase search), general (full "
               "access multi-step), plan (read-only planning), verification (adversarial validation), review (code "
               "review). Custom agents from agent_dirs are also available.";
    }
    json parameters() const override { return parallel_task_params_schema(); }

    rt::Task<Result<tools::ToolOutput>> execute(const json& args, const tools::ToolContext& context) const override {
        Result<std::vector<TaskParams>> tasks = read_parallel_task_params(args);
        if (!tasks) co_return std::move(tasks).error().context("Invalid parallel task parameters");
        // The reader accepts an empty list, so it is turned away here, before the nesting check
        // and before the executor is called.
        if (tasks->empty()) co_return tools::ToolOutput::error("No tasks provided");
        if (auto refusal = tools::nesting_refusal(context, "parallel_task")) {
            co_return tools::ToolOutput::error(std::move(*refusal));
        }
        // Taken before the vector is moved into the executor, after which its size can no longer
        // be relied on.
        const std::size_t count = tasks->size();
        std::vector<TaskResult> results =
            co_await executor_->execute_parallel(std::move(*tasks), context.agent_event_tx, context.nesting);
        std::string text = fmt::format("Executed {} tasks in parallel:\n\n", count);
        json listed = json::array();
        for (std::size_t i = 0; i < results.size(); ++i) {
            auto [section, truncated] = format_task_result_for_context(results[i]);
            // Results come in input order, so the number matches the task's place in the request,
            // counted from 1. A second task for explore that failed is headed "--- Task 2
            // (explore) [ERR] ---".
            text += fmt::format("--- Task {} ({}) {} ---\n{}\n\n", i + 1, results[i].agent,
                                results[i].success ? "[OK]" : "[ERR]", section);
            listed.push_back(task_result_metadata(results[i], truncated));
        }
        // The output as a whole counts as a success even when tasks failed; failures show in the
        // [ERR] marks and in the success value of the entries under results.
        co_return tools::ToolOutput::success(std::move(text))
            .with_metadata(json{{"task_count", count}, {"results", std::move(listed)}});
    }

private:
    std::shared_ptr<const TaskExecutor> executor_;
};

}  // namespace

Result<TaskParams> read_task_params(const json& args) {
    TaskParams out;
    // Positional form: all five values must be there, so optional ones are written out, as in
    // ["explore", "label", "prompt text", false, null]. Null works for max_steps but is a type
    // error for background.
    if (args.is_array()) {
        if (args.size() != kTaskFields.size()) {
            return Error(fmt::format("invalid length {}, expected struct TaskParams with 5 elements", args.size()));
        }
        for (std::size_t i = 0; i < kTaskFields.size(); ++i) ZV_TRY(read_task_field(i, args[i], out));
        return out;
    }
    if (!args.is_object()) return invalid_type(args, "struct TaskParams");
    // Unknown keys are looked for before missing ones, so a misspelt required field is reported by
    // its wrong name together with the list of valid names.
    for (const auto& [key, value] : args.items()) {
        bool known = false;
        for (auto field : kTaskFields) known = known || key == field;
        if (!known) return Error(fmt::format("unknown field `{}`, expected {}", key, expected_task_fields()));
    }
    for (std::size_t i = 0; i < kTaskFields.size(); ++i) {
        auto it = args.find(std::string(kTaskFields[i]));
        if (it == args.end()) {
            // Indexes 0 to 2 are agent, description and prompt. The two after them may be left out
            // and then keep the TaskParams defaults, false and no limit.
            if (i < 3) return Error(fmt::format("missing field `{}`", kTaskFields[i]));
            continue;
        }
        ZV_TRY(read_task_field(i, *it, out));
    }
    return out;
}

Result<std::vector<TaskParams>> read_parallel_task_params(const json& args) {
    // Points into args, which outlives its use here, so the list is not copied before it is read.
    const json* tasks = nullptr;
    if (args.is_array()) {
        if (args.size() != 1) {
            return Error(
                fmt::format("invalid length {}, expected struct ParallelTaskParams with 1 element", args.size()));
        }
        tasks = &args[0];
    } else if (args.is_object()) {
        for (const auto& [key, value] : args.items()) {
            if (key != "tasks") return Error(fmt::format("unknown field `{}`, expected `tasks`", key));
        }
        auto it = args.find("tasks");
        if (it == args.end()) return Error("missing field `tasks`");
        tasks = &*it;
    } else {
        return invalid_type(args, "struct ParallelTaskParams");
    }
    if (!tasks->is_array()) return invalid_type(*tasks, "a sequence");
    std::vector<TaskParams> out;
    for (const auto& element : *tasks) {
        // The first unreadable element ends the whole read, so one bad task keeps the others from
        // starting as well.
        out.push_back(ZV_TRY(read_task_params(element)));
    }
    return out;
}

json task_params_schema() {
    // In nlohmann::json a brace list whose entries are all pairs led by a string becomes an
    // object, and other lists become arrays. That is why properties turns into an object and
    // required into an array of names. The refusal of additional properties, the required names
    // and the default of background mirror read_task_params.
    return {
        {"type", "object"},
        {"additionalProperties", false},
        {"properties",
         {{"agent",
           {{"type", "string"},
            {"description",
             "Required. Canonical agent type to use (for example: explore, general, plan, verification, review). "
             "Always provide this exact field name: 'agent'."}}},
          {"description",
           {{"type", "string"},
            {"description",
             "Required. Short task label for display and tracking. Always provide this exact field name: "
             "'description'."}}},
          {"prompt",
           {{"type", "string"},
            {"description",
             "Required. Detailed instruction for the delegated child run. Always provide this exact field name: "
             "'prompt'."}}},
          {"background",
           {{"type", "boolean"}, {"description", "Optional. Run the task in the background. Default: false."},
            {"default", false}}},
          {"max_steps", {{"type", "integer"}, {"description", "Optional. Maximum number of steps for this task."}}}}},
        {"required", {"agent", "description", "prompt"}},
        {"examples",
         json::array({json{{"agent", "explore"},
                           {"description", "Find Python source files"},
                           {"prompt", "Find the Python source files in the workspace and summarize how they are "
                                      "laid out."}},
                      json{{"agent", "general"},
                           {"description", "Investigate test failure"},
                           {"prompt", "Inspect the failing tests and explain the root cause."},
                           {"max_steps", 6}}})},
    };
}

json parallel_task_params_schema() {
    json item = {
        {"type", "object"},
        {"additionalProperties", false},
        {"properties",
         {{"agent", {{"type", "string"}, {"description", "Required. Canonical agent type for this task."}}},
          {"description", {{"type", "string"}, {"description", "Required. Short task label for display and tracking."}}},
          {"prompt",
           {{"type", "string"}, {"description", "Required. Detailed instruction for the delegated child run."}}}}},
        {"required", {"agent", "description", "prompt"}},
    };
    json example_tasks = json::array(
        {json{{"agent", "explore"},
              {"description", "Find Python source files"},
              {"prompt", "List the Python files under src/ and summarize what each one does."}},
         json{{"agent", "explore"}, {"description", "Find tests"}, {"prompt", "List test files and summarize their purpose."}}});
    // minItems tells the model beforehand what ParallelTaskTool enforces with "No tasks provided".
    return {
        {"type", "object"},
        {"additionalProperties", false},
        {"properties",
         {{"tasks",
           {{"type", "array"},
            {"description",
             "List of tasks to execute in parallel. Each task runs as an independent delegated child run "
             "concurrently."},
            {"items", std::move(item)},
            {"minItems", 1}}}}},
        {"required", {"tasks"}},
        {"examples", json::array({json{{"tasks", std::move(example_tasks)}}})},
    };
}

json task_result_metadata(const TaskResult& result, bool truncated_for_context) {
    return {
        {"task_id", result.task_id},
        {"session_id", result.session_id},
        {"agent", result.agent},
        {"success", result.success},
        {"output_bytes", result.output.size()},
        {"truncated_for_context", truncated_for_context},
        {"artifact_id", "task-output:" + result.task_id},
        {"artifact_uri", fmt::format("zelvor://tasks/{}/runs/{}/output", result.session_id, result.task_id)},
    };
}

std::shared_ptr<tools::Tool> make_task_tool(std::shared_ptr<const TaskExecutor> executor) {
    return std::make_shared<TaskTool>(std::move(executor));
}

std::shared_ptr<tools::Tool> make_parallel_task_tool(std::shared_ptr<const TaskExecutor> executor) {
    return std::make_shared<ParallelTaskTool>(std::move(executor));
}

void register_task_with_mcp(tools::ToolRegistry& registry, std::shared_ptr<llm::LlmClient> llm_client,
                            std::shared_ptr<subagent::AgentRegistry> agent_registry, std::string workspace,
                            std::shared_ptr<mcp::McpManager> mcp_manager,
                            std::optional<agent::ChildRunContext> parent_context, ChildRunHost host) {
    // Both tools share ownership of this executor, so it lives as long as either does. It has to
    // be created through a shared_ptr, because TaskExecutor hands out references to itself to keep
    // detached runs alive.
    auto executor = std::make_shared<const TaskExecutor>(std::move(llm_client), std::move(agent_registry),
                                                         std::move(workspace), std::move(mcp_manager),
                                                         std::move(parent_context), std::move(host));
    registry.register_builtin(make_task_tool(executor));
    registry.register_builtin(make_parallel_task_tool(executor));
}

}  // namespace zelvor::core::delegation
