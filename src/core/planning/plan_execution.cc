/*
 * Carries out a plan in cycles: it collects the steps that are ready, runs them, records their
 * status and asks the plan again until nothing new is ready. A lone ready step works on the shared
 * history, while several form a wave that runs in parallel and reports back as one JSON message.
 * Steps whose tool is a task tool can be handed to a delegated tool call; the others go through
 * the agent loop. A failed step is marked on the plan and the run goes on, whereas a cancellation
 * ends it with an error. The history, plan copy and counters belong to one PlanRun, which is good
 * for a single call because its history is moved into the result.
 */
#include "core/planning/plan_execution.h"

#include <algorithm>
#include <array>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/join_set.h"
#include "base/util/unicode.h"
#include "core/context/prompts.h"

namespace zelvor::core::planning {

using agent::AgentEvent;
using agent::ExecutionPlan;
using agent::Task;
using agent::TaskStatus;
using base::Error;
using base::Result;
namespace log = base::log;

namespace {

constexpr std::string_view kTarget = "zelvor_code_core::agent::plan_execution";
constexpr std::string_view kStepPrompt = "Execute step {step_num}: {description}\n";

struct AgentKeywords {
    std::string_view agent;
    std::vector<std::string_view> keywords;
};

// Group order is priority: the first group with a match wins. "Test the design" matches both
// "test" and "design" and yields "verification", since that group stands before "plan". Moving a
// row changes which agent gets such steps.
const std::array<AgentKeywords, 4>& agent_keywords() {
    static const std::array<AgentKeywords, 4> table{{
        {"review", {"review", "code review", "regression", "审查", "评审", "回归"}},
        {"verification", {"verify", "verification", "validate", "test", "release", "smoke", "验证", "测试", "发布"}},
        {"plan", {"plan", "design", "architecture", "规划", "设计", "架构"}},
        {"explore", {"explore", "find", "search", "locate", "inspect", "查找", "搜索", "定位", "探索", "检查"}},
    }};
    return table;
}

// Searches for substrings, not whole words, so "tests" matches "test". The text is lowercased
// first, which means table entries must be lowercase to match. The newline between content and
// criteria keeps a keyword from forming across the join.
std::string_view choose_agent(const Task& step) {
    const std::string text =
        base::util::to_lower(step.content + "\n" + step.success_criteria.value_or(std::string()));
    for (const auto& group : agent_keywords()) {
        for (std::string_view keyword : group.keywords) {
            if (text.find(keyword) != std::string::npos) return group.agent;
        }
    }
    return "general";
}

std::string step_prompt(std::uint64_t number, const std::string& content) {
    return context::render(kStepPrompt, {{"step_num", std::to_string(number)}, {"description", content}});
}

Error plan_cancelled_by_user() { return Error::cancelled(std::string(agent::kCancelledByUser)); }

void add_usage(llm::TokenUsage& total, const llm::TokenUsage& more) {
    total.prompt_tokens += more.prompt_tokens;
    total.completion_tokens += more.completion_tokens;
    total.total_tokens += more.total_tokens;
}

// Used for delegated output, which has no loop run to write its own assistant message.
llm::Message assistant_message(std::string text) {
    llm::Message message;
    message.role = "assistant";
    message.content.push_back(llm::ContentBlock::Text{std::move(text)});
    return message;
}

// Looks from the end for the last assistant message and joins its text blocks with newlines:
// blocks "a" and "b" give "a\nb". The search stops at that message even if it holds no text block,
// and the result is then empty. User messages, such as a wave's envelope, are passed over.
std::string final_text(const std::vector<llm::Message>& history) {
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (it->role != "assistant") continue;
        std::string text;
        bool first = true;
        for (const auto& block : it->content) {
            if (const auto* t = std::get_if<llm::ContentBlock::Text>(&block)) {
                if (!first) text += '\n';
                text += t->text;
                first = false;
            }
        }
        return text;
    }
    return std::string();
}

// Positions count from 1, so 0 is free to mean that no step has this id. With a repeated id the
// first step's position is returned.
std::uint64_t position_of(const ExecutionPlan& plan, std::string_view id) {
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        if (plan.steps[i].id == id) return i + 1;
    }
    return 0;
}

// What one agent-loop run of a wave gives back.
struct WaveRunOutcome {
    // Travels with the run because runs finish in any order, and the joined outcome must say which
    // step it belongs to.
    std::string step_id;
    std::uint64_t step_number = 0;
    Result<AgentResult> result;
};

// One run of a wave: owns copies of everything it uses, so it may outlive nothing it borrows.
rt::Task<WaveRunOutcome> run_wave_step(AgentLoop loop, std::vector<llm::Message> history, std::string step_id,
                                       std::string content, std::uint64_t step_number, OptionalEventSender event_tx,
                                       rt::CancellationToken token) {
    std::string prompt = step_prompt(step_number, content);
    Result<AgentResult> result = co_await loop.execute_loop(history, std::move(prompt), std::nullopt,
                                                            std::move(event_tx), std::move(token),
                                                            context::AgentStyle::general_purpose, false);
    // A loop error is carried inside the outcome as a value, so one failed step does not stop the
    // collection of the others.
    co_return WaveRunOutcome{std::move(step_id), step_number, std::move(result)};
}

// The working state of one execute_plan call; only the driver touches it.
class PlanRun {
public:
    // Members are initialised in the order they are declared, and session_text_ reads session_id_,
    // so session_id_ must stay declared before it.
    PlanRun(AgentLoop& loop, const std::vector<llm::Message>& history, const ExecutionPlan& plan,
            OptionalEventSender event_tx, std::optional<std::string> session_id, rt::CancellationToken cancel)
        : loop_(loop),
          history_(history),
          plan_(plan),
          total_steps_(plan.steps.size()),
          event_tx_(std::move(event_tx)),
          session_id_(std::move(session_id)),
          session_text_(session_id_.value_or(std::string())),
          cancel_(std::move(cancel)) {}

    rt::Task<Result<AgentResult>> run();

private:
    rt::Task<void> send(AgentEvent event) { co_await agent::send_event(event_tx_, std::move(event)); }
    rt::Task<void> task_updated() { co_await emit_task_updated(event_tx_, session_text_, plan_); }
    // Takes the id by value because the coroutine moves it into the event.
    rt::Task<void> step_end(std::string id, TaskStatus status, std::uint64_t number) {
        AgentEvent ended = agent::StepEndEvent{std::move(id), status, number, total_steps_};
        co_await send(std::move(ended));
    }

    rt::Task<Result<void>> run_single(const std::string& id);
    rt::Task<Result<void>> run_wave(std::vector<NumberedStep> wave);
    rt::Task<Result<void>> run_delegated_wave(const std::vector<NumberedStep>& wave,
                                              std::vector<ParallelStepResult>& results);
    rt::Task<Result<void>> run_join_set_wave(const std::vector<NumberedStep>& wave,
                                             std::vector<ParallelStepResult>& results);
    // The delegated call, abandoned when the run is cancelled.
    rt::Task<std::optional<agent::DelegatedToolResult>> delegate(std::string tool, nlohmann::json args);

    // Borrowed: the caller's loop has to outlive the run. The history and the plan below are
    // copies, so the caller's own stay unchanged.
    AgentLoop& loop_;
    std::vector<llm::Message> history_;
    ExecutionPlan plan_;
    // Fixed when the run starts; serves as the total in prompts and events.
    std::uint64_t total_steps_;
    OptionalEventSender event_tx_;
    std::optional<std::string> session_id_;
    std::string session_text_;
    rt::CancellationToken cancel_;
    // Fed only by agent-loop runs; a delegated call adds to the tool count but not to the tokens.
    llm::TokenUsage usage_;
    std::uint64_t tool_calls_ = 0;
};

// An empty result means cancelled, either before the call began or while it was awaited. A failure
// of the tool itself comes back as a present result with is_error set. The arguments stay in this
// coroutine's frame until the call is over.
rt::Task<std::optional<agent::DelegatedToolResult>> PlanRun::delegate(std::string tool, nlohmann::json args) {
    if (cancel_.is_cancelled()) co_return std::nullopt;
    auto calling = loop_.execute_delegated_plan_tool(session_id_, std::move(tool), args, event_tx_);
    co_return co_await rt::unless_cancelled(std::move(calling), cancel_);
}

// The driver. Errors returned from a cycle end the whole run; a step that merely fails is recorded
// in the plan instead and the loop continues with whatever is still ready.
rt::Task<Result<AgentResult>> PlanRun::run() {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
        lines.push_back(fmt::format("{}. {}", i + 1, plan_.steps[i].content));
    }
    const std::string plan_message =
        context::render("Goal: {goal}\n\nExecute the following plan step by step:\n{steps}\n",
                        {{"goal", plan_.goal}, {"steps", fmt::format("{}", fmt::join(lines, "\n"))}});
    // Added before the first cycle, so each step's loop run receives the goal and the full
    // numbered list as part of its history.
    history_.push_back(llm::Message::user(plan_message));
    co_await task_updated();

    // Status changes reach only the first step of an id, so a later step sharing it would be ready in
    // every cycle: an id is taken up once per call.
    std::set<std::string> taken;
    bool only_taken_ready = false;
    while (true) {
        if (cancel_.is_cancelled()) co_return plan_cancelled_by_user();
        std::vector<std::string> ready;
        const std::vector<const Task*> ready_steps = plan_.get_ready_steps();
        for (const Task* step : ready_steps) {
            // Two filters: ids taken up in an earlier cycle, and ids listed twice in this one. Ids
            // are copied out so that nothing below depends on the task pointers after statuses
            // change.
            if (taken.count(step->id) == 0 && std::find(ready.begin(), ready.end(), step->id) == ready.end()) {
                ready.push_back(step->id);
            }
        }
        if (ready.empty()) {
            // Tells two endings apart: no step is ready at all, or the ready ones all carry an id
            // that was already used. The second is reported as a deadlock below.
            only_taken_ready = !ready_steps.empty();
            break;
        }
        taken.insert(ready.begin(), ready.end());

        Result<void> cycle;
        // If A and B are ready together they run as a wave; if that makes C ready, the next cycle
        // runs C alone with the wave's results in its history.
        if (ready.size() == 1) {
            cycle = co_await run_single(ready.front());
        } else {
            std::vector<NumberedStep> wave;
            for (const auto& id : ready) {
                const Task* step = plan_.find_step(id);
                if (step == nullptr) continue;
                wave.emplace_back(*step, position_of(plan_, id));
            }
            // The whole wave is marked before a single update goes out, so listeners see its steps
            // start together and not one by one.
            for (const auto& [step, number] : wave) plan_.mark_status(step.id, TaskStatus::in_progress);
            co_await task_updated();
            cycle = co_await run_wave(std::move(wave));
        }
        if (!cycle) co_return std::move(cycle).error();
        // Catches a cancellation that came while the cycle was finishing, before any progress is
        // reported or another cycle begins.
        if (cancel_.is_cancelled()) co_return plan_cancelled_by_user();

        if (loop_.config.goal_tracking) {
            // Only completed steps are counted. With 4 steps of which 2 completed and 1 failed,
            // the event carries 2 of 4.
            const auto completed = static_cast<std::uint64_t>(
                std::count_if(plan_.steps.begin(), plan_.steps.end(),
                              [](const Task& t) { return t.status == TaskStatus::completed; }));
            AgentEvent progress = agent::GoalProgressEvent{plan_.goal, plan_.progress(), completed, total_steps_};
            co_await send(std::move(progress));
        }
    }

    // A stuck plan is only logged. The run still returns a result holding what the finished steps
    // produced.
    if (plan_.has_deadlock() || only_taken_ready) {
        log::warn(kTarget, "Plan deadlock detected: {} pending steps with unresolvable dependencies",
                  plan_.pending_count());
    }
    AgentResult result;
    result.usage = usage_;
    // Must be read before the next line moves the history away.
    result.text = final_text(history_);
    result.messages = std::move(history_);
    result.tool_calls_count = tool_calls_;
    co_return result;
}

// Runs one step to its end, either as a delegated call or in the agent loop. A step's failure
// still returns success to the driver; the errors are an unknown id and cancellation.
rt::Task<Result<void>> PlanRun::run_single(const std::string& id) {
    const Task* found = plan_.find_step(id);
    if (found == nullptr) co_return Error(fmt::format("step '{}' not found in plan", id));
    // Copied so that the step's text stays at hand across the waits and status changes below.
    const Task step = *found;
    const std::uint64_t number = position_of(plan_, id);

    plan_.mark_status(id, TaskStatus::in_progress);
    co_await task_updated();
    AgentEvent started = agent::StepStartEvent{step.id, step.content, number, total_steps_};
    co_await send(std::move(started));

    TaskStatus status = TaskStatus::completed;
    if (should_delegate_plan_step(step)) {
        std::string tool = "task";
        nlohmann::json args = delegated_task_args(step, number, total_steps_);
        // parallel_task expects a list, so a lone step is wrapped as {"tasks": [args]}, the same
        // shape a delegated wave uses.
        if (normalized_plan_tool(step) == "parallel_task") {
            tool = "parallel_task";
            nlohmann::json tasks = nlohmann::json::array();
            tasks.push_back(std::move(args));
            args = nlohmann::json::object();
            args["tasks"] = std::move(tasks);
        }
        std::optional<agent::DelegatedToolResult> outcome = co_await delegate(std::move(tool), std::move(args));
        if (!outcome) co_return plan_cancelled_by_user();
        // Counted whether the tool succeeded or failed, but not when the call was cancelled.
        ++tool_calls_;
        if (!outcome->is_error) {
            // The role matters for the final text: successful output enters as an assistant
            // message that final_text can pick up. A failure enters as a user message, which later
            // steps can read but which is not taken for the answer.
            history_.push_back(assistant_message(std::move(outcome->output)));
        } else {
            log::error(kTarget, "Delegated plan step '{}' failed: {}", step.id, outcome->output);
            history_.push_back(
                llm::Message::user(fmt::format("Delegated plan step '{}' failed:\n{}", step.content, outcome->output)));
            status = TaskStatus::failed;
        }
    } else {
        rt::CancellationToken step_token = cancel_.child_token();
        Result<AgentResult> ran =
            co_await loop_.execute_loop(history_, step_prompt(number, step.content), std::nullopt, event_tx_,
                                        step_token, context::AgentStyle::general_purpose, false);
        // Tested before the result is looked at; otherwise a step cut short by the user would be
        // marked as failed.
        if (cancel_.is_cancelled()) co_return plan_cancelled_by_user();
        if (ran) {
            // The loop's messages replace the history, so the next step builds on this one. If the
            // step failed, the history stays as it was before the step.
            history_ = std::move(ran->messages);
            add_usage(usage_, ran->usage);
            tool_calls_ += ran->tool_calls_count;
        } else {
            log::error(kTarget, "Plan step '{}' failed: {}", step.id, ran.error().message());
            status = TaskStatus::failed;
        }
    }
    // The status is set first, so the task update already shows it when the step's end event
    // follows.
    plan_.mark_status(id, status);
    co_await task_updated();
    co_await step_end(step.id, status, number);
    co_return Result<void>();
}

// Announces each step, runs the wave by one of two ways and turns the collected records into a
// single history message. The driver has already marked the steps as in progress.
rt::Task<Result<void>> PlanRun::run_wave(std::vector<NumberedStep> wave) {
    for (const auto& [step, number] : wave) {
        AgentEvent started = agent::StepStartEvent{step.id, step.content, number, total_steps_};
        co_await send(std::move(started));
    }
    // One step without a task tool is enough to send the whole wave to the agent loop. With tools
    // "task" and none, both steps run as loop runs and nothing is delegated.
    const bool delegated =
        std::all_of(wave.begin(), wave.end(), [](const NumberedStep& s) { return should_delegate_plan_step(s.first); });
    std::vector<ParallelStepResult> results;
    // Not a conditional expression around the two co_awaits: GCC 12 destroys its result twice.
    Result<void> ran;
    if (delegated) {
        ran = co_await run_delegated_wave(wave, results);
    } else {
        ran = co_await run_join_set_wave(wave, results);
    }
    if (!ran) co_return ran;
    // Without a single record there is nothing to tell the next steps, so no empty envelope is
    // added.
    if (results.empty()) co_return Result<void>();
    // Records arrive in the order the runs finished. Steps ending as 3, 1, 2 are put back as 1, 2,
    // 3, so the message does not depend on timing.
    std::stable_sort(results.begin(), results.end(), [](const ParallelStepResult& a, const ParallelStepResult& b) {
        return a.step_number < b.step_number;
    });
    // If the envelope cannot be written as JSON, an empty message takes its place and the run goes
    // on.
    Result<std::string> text = json::try_dump(ParallelStepResult::build_envelope(std::move(results)));
    history_.push_back(llm::Message::user(text ? std::move(*text) : std::string()));
    co_return Result<void>();
}

// One tool call covers all steps, so they share its fate: each is marked completed or failed by
// the same flag, and each record repeats the same output and metadata.
rt::Task<Result<void>> PlanRun::run_delegated_wave(const std::vector<NumberedStep>& wave,
                                                   std::vector<ParallelStepResult>& results) {
    std::optional<agent::DelegatedToolResult> outcome =
        co_await delegate("parallel_task", parallel_delegated_task_args(wave, total_steps_));
    if (!outcome) co_return plan_cancelled_by_user();
    // A wave of three steps still counts as one tool call.
    ++tool_calls_;
    const TaskStatus status = outcome->is_error ? TaskStatus::failed : TaskStatus::completed;
    for (const auto& [step, number] : wave) {
        plan_.mark_status(step.id, status);
        co_await task_updated();
        ParallelStepResult record;
        record.step_id = step.id;
        record.step_number = static_cast<std::uint32_t>(number);
        record.data = outcome->metadata;
        if (outcome->is_error) {
            record.status = "failed";
            record.error = outcome->output;
        } else {
            record.status = "completed";
            record.summary = std::string(base::util::trim(outcome->output));
        }
        results.push_back(std::move(record));
        co_await step_end(step.id, status, number);
    }
    // The raw output goes into the history here, and run_wave adds the envelope after it. On
    // success this assistant message is what final_text finds if no later step answers.
    if (!outcome->is_error) {
        history_.push_back(assistant_message(outcome->output));
    } else {
        history_.push_back(llm::Message::user(fmt::format("Delegated parallel plan wave failed:\n{}", outcome->output)));
    }
    co_return Result<void>();
}

rt::Task<Result<void>> PlanRun::run_join_set_wave(const std::vector<NumberedStep>& wave,
                                                  std::vector<ParallelStepResult>& results) {
    // Dropping the set (a cancelled run, an abandoned plan) aborts the runs still going.
    rt::JoinSet<WaveRunOutcome> runs;
    // Each run gets its own copies of the loop and of the history as it stood before the wave, so
    // steps of one wave do not see each other's messages.
    for (const auto& [step, number] : wave) {
        auto running = run_wave_step(loop_, history_, step.id, step.content, number, event_tx_, cancel_.child_token());
        runs.spawn(std::move(running));
    }
    while (true) {
        // Yields runs as they finish; an empty optional means the set is used up. Inside it, an
        // error Result stands for a task that broke down, while a failed step arrives as a normal
        // outcome.
        std::optional<Result<WaveRunOutcome>> next = co_await runs.join_next();
        if (!next) break;
        // Returning here destroys the set, which stops the remaining runs. Outcomes not yet
        // collected are dropped.
        if (cancel_.is_cancelled()) co_return plan_cancelled_by_user();
        if (!*next) {
            log::error(kTarget, "A plan step task of the join set panicked: {}", next->error().message());
            continue;
        }
        WaveRunOutcome& outcome = **next;
        ParallelStepResult record;
        // Copied, not moved, because the id is needed again for the log, the status and the end
        // event.
        record.step_id = outcome.step_id;
        record.step_number = static_cast<std::uint32_t>(outcome.step_number);
        TaskStatus status = TaskStatus::completed;
        if (outcome.result) {
            add_usage(usage_, outcome.result->usage);
            tool_calls_ += outcome.result->tool_calls_count;
            record.status = "completed";
            // Only the trimmed final text of a run is kept. Its messages are not merged into the
            // shared history; the envelope is how later steps learn what it did.
            record.summary = std::string(base::util::trim(outcome.result->text));
        } else {
            log::error(kTarget, "Plan step '{}' failed: {}", outcome.step_id, outcome.result.error().message());
            status = TaskStatus::failed;
            record.status = "failed";
            record.error = outcome.result.error().message();
        }
        plan_.mark_status(outcome.step_id, status);
        co_await task_updated();
        results.push_back(std::move(record));
        co_await step_end(outcome.step_id, status, outcome.step_number);
    }
    co_return Result<void>();
}

}  // namespace

// Trims the tool name and treats a blank one as absent: " task " gives "task" and "  " gives
// nothing. Case is kept, so "Task" does not count as a delegated tool.
std::optional<std::string> normalized_plan_tool(const Task& step) {
    if (!step.tool) return std::nullopt;
    std::string_view trimmed = base::util::trim(*step.tool);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool should_delegate_plan_step(const Task& step) {
    std::optional<std::string> tool = normalized_plan_tool(step);
    return tool && (*tool == "task" || *tool == "parallel_task");
}

// Builds the arguments for one delegated step. Step 2 of 5 opens its prompt with "Execute plan
// step 2/5."; success criteria are added only if they hold more than blanks, though the text
// itself goes in untrimmed.
nlohmann::json delegated_task_args(const Task& step, std::uint64_t step_number, std::uint64_t total_steps) {
    std::string prompt = fmt::format("Execute plan step {}/{}.\n\nTask:\n{}\n", step_number, total_steps, step.content);
    if (step.success_criteria && !base::util::trim(*step.success_criteria).empty()) {
        prompt += "\nSuccess criteria:\n" + *step.success_criteria + "\n";
    }
    prompt += "\nReturn a compact result with summary, evidence, risks, and confidence.";
    nlohmann::json args = nlohmann::json::object();
    args["agent"] = std::string(choose_agent(step));
    args["description"] = step.content;
    args["prompt"] = std::move(prompt);
    return args;
}

nlohmann::json parallel_delegated_task_args(const std::vector<NumberedStep>& steps, std::uint64_t total_steps) {
    nlohmann::json tasks = nlohmann::json::array();
    // The numbers are positions in the whole plan, not in the wave: a wave of steps 2 and 4 in a
    // plan of 5 is announced as 2/5 and 4/5.
    for (const auto& [step, number] : steps) tasks.push_back(delegated_task_args(step, number, total_steps));
    nlohmann::json args = nlohmann::json::object();
    args["tasks"] = std::move(tasks);
    return args;
}

// Unset optional fields are left out instead of written as null, while the summary is always
// present, even if empty as in a failed step.
nlohmann::json ParallelStepResult::to_value() const {
    nlohmann::json value = nlohmann::json::object();
    value["step_id"] = step_id;
    value["step_number"] = step_number;
    value["status"] = status;
    value["summary"] = summary;
    if (key_findings) value["key_findings"] = *key_findings;
    if (error) value["error"] = *error;
    if (data) value["data"] = *data;
    return value;
}

// Keeps the order it is given, so the caller has to sort the records first.
nlohmann::json ParallelStepResult::build_envelope(std::vector<ParallelStepResult> results) {
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& result : results) steps.push_back(result.to_value());
    nlohmann::json envelope = nlohmann::json::object();
    envelope["type"] = "parallel_results";
    envelope["steps"] = std::move(steps);
    return envelope;
}

// Sends a snapshot of all steps, not just the changed one. The plan and sender are borrowed, so
// the task must be awaited while both still exist. Without a listener it returns before copying
// anything.
rt::Task<void> emit_task_updated(const OptionalEventSender& event_tx, std::string session_id,
                                 const ExecutionPlan& plan) {
    if (!event_tx) co_return;
    AgentEvent updated = agent::TaskUpdatedEvent{std::move(session_id), plan.steps};
    co_await agent::send_event(event_tx, std::move(updated));
}

rt::Task<Result<AgentResult>> execute_plan(AgentLoop& loop, const std::vector<llm::Message>& history,
                                           const ExecutionPlan& plan, OptionalEventSender event_tx,
                                           std::optional<std::string> session_id, rt::CancellationToken cancel_token) {
    PlanRun run(loop, history, plan, std::move(event_tx), std::move(session_id), std::move(cancel_token));
    // Awaited here rather than returned as a task, because the run object lives in this
    // coroutine's frame and run() works on its members.
    co_return co_await run.run();
}

}  // namespace zelvor::core::planning
