/*
 * Takes one agent request from the user's message to a result: it settles a route first, then runs
 * either the agent loop directly or a sequence of goal, plan, plan execution and check. The choice
 * rests on an optional pre-analysis by the model, whose optimised input, goal and plan are passed
 * on so that the planning route need not ask for them again. The planner calls are awaited through
 * rt::unless_cancelled, which tells a cancelled wait from a failed call. A failed call has a local
 * substitute; a cancellation ends the request with an error. Both routes meet again in one place,
 * where the closing log line and hooks are fired.
 */
#include "core/planning/execution.h"

#include <chrono>
#include <variant>

#include "base/log/log.h"
#include "core/hooks/dispatch.h"
#include "core/planning/plan_execution.h"

namespace zelvor::core::planning {

using agent::AgentEvent;
using base::Error;
using base::Result;
namespace log = base::log;

namespace {

constexpr std::string_view kEntryTarget = "zelvor_code_core::agent::execution_mode";
constexpr std::string_view kRouteTarget = "zelvor_code_core::agent::planning_runtime";

// Shared by the waits below, so a cancelled request ends with the same error whichever step it was
// in.
Error cancelled_by_user() { return Error::cancelled(std::string(agent::kCancelledByUser)); }

rt::Task<void> send(const OptionalEventSender& event_tx, AgentEvent event) {
    co_await agent::send_event(event_tx, std::move(event));
}

// Success fires the post-response hook and failure the error hook, never both. A cancellation
// arrives here as an ordinary error result and so takes the failure path.
void record_execution_result(const AgentLoop& loop, const Result<AgentResult>& result,
                             const std::optional<std::string>& session_id) {
    if (result) {
        log::info(kEntryTarget, "zelvor.agent.execute completed",
                  {{"zelvor.agent.tool_calls_count", result->tool_calls_count},
                   {"zelvor.llm.total_tokens", result->usage.total_tokens}});
        // The run's duration is not measured here.
        hooks::fire_post_response(loop.config.hook_executor, session_id, result->text, result->tool_calls_count,
                                  result->usage, 0);
        return;
    }
    log::warn(kEntryTarget, "zelvor.agent.execute failed", {{"error", result.error().message()}});
    // The phase tells the hook where the error arose. A request without a session reports an empty
    // id here, whereas the start log writes "none".
    nlohmann::json context = nlohmann::json::object();
    context["phase"] = "execute";
    loop.fire_on_error(session_id.value_or(std::string()), hooks::ErrorType::other, result.error().message(),
                       std::move(context));
}

}  // namespace

// Pre-analysis wins without any look at the message; local detection runs only when it was
// disabled or failed.
context::AgentStyle resolve_execution_style(std::string_view user_message, const std::optional<PreAnalysis>& pre_analysis) {
    if (pre_analysis) return pre_analysis->intent;
    context::StyleDetection detection = context::detect_with_confidence(user_message);
    log::debug(kEntryTarget, "Intent classified locally",
               {{"intent.classification", context::style_name(detection.style)},
                {"intent.confidence", context::confidence_name(detection.confidence)},
                {"intent.source", "local_fallback"}});
    return detection.style;
}

// Fills the route in a fixed order: pre-analysis, then style, then the planning flag, then the
// input. Each later field reads the earlier ones, so the order must stay. The only error is
// cancellation; a failed pre-analysis just leaves that field empty.
rt::Task<Result<ExecutionRoute>> resolve_execution_route(const AgentLoop& loop, const std::string& user_message,
                                                         rt::CancellationToken cancel_token) {
    ExecutionRoute route;
    if (loop.config.planning_mode != context::PlanningMode::disabled) {
        auto analysing = LlmPlanner::pre_analyze(*loop.llm_client, user_message);
        // Two layers to unpack: an empty optional means the wait was cancelled, while a present
        // Result holds either the analysis or the model call's error.
        std::optional<Result<PreAnalysis>> analysed =
            co_await rt::unless_cancelled(std::move(analysing), cancel_token);
        if (!analysed) co_return cancelled_by_user();
        if (*analysed) {
            const PreAnalysis& pre = **analysed;
            log::debug(kEntryTarget, "Pre-analysis completed",
                       {{"intent", context::style_name(pre.intent)},
                        {"requires_planning", pre.requires_planning},
                        {"plan_steps", pre.execution_plan.steps.size()}});
            // The move comes after the log line because pre refers to the object being emptied
            // here.
            route.pre_analysis = std::move(**analysed);
        } else {
            log::warn(kEntryTarget, "Pre-analysis failed; using local style fallback",
                      {{"error", analysed->error().message()}});
        }
    }
    route.style = resolve_execution_style(user_message, route.pre_analysis);
    switch (loop.config.planning_mode) {
        case context::PlanningMode::enabled: route.planning = true; break;
        case context::PlanningMode::disabled: route.planning = false; break;
        // Automatic mode trusts the model's requires_planning when there is an analysis. Without
        // one it plans only if local detection gave the plan style, so a failed pre-analysis can
        // still lead to the planning route.
        case context::PlanningMode::auto_:
            route.planning = route.pre_analysis ? route.pre_analysis->requires_planning
                                                : route.style == context::AgentStyle::plan;
            break;
    }
    // Copied, not moved, out of the pre-analysis, which goes on whole to the planning route.
    route.effective_input = route.pre_analysis ? route.pre_analysis->optimized_input : user_message;
    co_return route;
}

rt::Task<Result<AgentResult>> execute_with_session(AgentLoop& loop, std::vector<llm::Message> history,
                                                   std::string user_message, std::optional<std::string> session_id,
                                                   OptionalEventSender event_tx,
                                                   std::optional<rt::CancellationToken> cancel_token) {
    // A default token stands in when the caller gave none, so the code below can pass a token on
    // without testing for one.
    const rt::CancellationToken token = cancel_token ? *cancel_token : rt::CancellationToken();
    log::info(kEntryTarget, "zelvor.agent.execute started",
              {{"zelvor.session.id", session_id.value_or("none")},
               {"zelvor.agent.max_turns", loop.config.max_tool_rounds}});

    // What the session records is what the user typed, on either route. An optimised text from the
    // pre-analysis is what the run works on: the direct route sends it to the model as the run's
    // prompt (and the loop puts the user's words back in what it leaves), the planning route plans it.
    Result<AgentResult> result = Error("unreachable");
    Result<ExecutionRoute> routed = co_await resolve_execution_route(loop, user_message, token);
    if (!routed) {
        // Only a cancellation gets here. It is stored rather than returned at once, so that the
        // final logging and hooks still run.
        result = std::move(routed).error();
    } else if (routed->planning) {
        // The planning route takes its history by reference, so this local must live until the
        // co_await below ends. It closes with the user's own words, while the optimised input
        // travels separately as the text to plan.
        std::vector<llm::Message> asked = std::move(history);
        asked.push_back(llm::Message::user(user_message));
        result = co_await execute_with_planning(loop, asked, std::move(routed->effective_input), session_id,
                                                std::move(event_tx), std::move(routed->pre_analysis), token);
    } else {
        result = co_await loop.execute_loop_inner(session_id, std::move(history), user_message,
                                                  std::move(routed->effective_input), std::move(event_tx), token,
                                                  routed->style, true);
    }
    record_execution_result(loop, result, session_id);
    co_return result;
}

// Adapts the plain session id to the optional that the entry expects: an empty string becomes no
// session. The loop copy lives in this coroutine's frame, which is why the inner call must be
// awaited here and not handed back as an unstarted task.
rt::Task<Result<AgentResult>> execute_session_prompt(const AgentLoop& loop, std::string session_id,
                                                     std::vector<llm::Message> history, std::string prompt,
                                                     OptionalEventSender event_tx, rt::CancellationToken cancel_token) {
    AgentLoop run_loop = loop;
    std::optional<std::string> id;
    if (!session_id.empty()) id = std::move(session_id);
    co_return co_await execute_with_session(run_loop, std::move(history), std::move(prompt), std::move(id), std::move(event_tx),
                                            std::move(cancel_token));
}

// Runs in the order goal, plan, execution, end event, achievement check. The goal is optional
// throughout; the plan holds a value once the first block is done, from the pre-analysis, the
// model or the fallback.
rt::Task<Result<AgentResult>> execute_with_planning(AgentLoop& loop, const std::vector<llm::Message>& history,
                                                    std::string effective_input,
                                                    std::optional<std::string> session_id,
                                                    OptionalEventSender event_tx,
                                                    std::optional<PreAnalysis> pre_analysis,
                                                    rt::CancellationToken cancel_token) {
    const bool goal_tracking = loop.config.goal_tracking;
    llm::LlmClient& client = *loop.llm_client;
    if (event_tx) {
        AgentEvent started = agent::PlanningStartEvent{effective_input};
        co_await send(event_tx, std::move(started));
    }

    std::optional<AgentGoal> goal;
    std::optional<ExecutionPlan> plan;
    // A pre-analysis supplies both goal and plan, which saves two model calls. Its goal is taken
    // even with goal tracking off, so the later uses test the flag as well as the goal.
    if (pre_analysis) {
        goal = pre_analysis->goal;
        plan = pre_analysis->execution_plan;
    } else {
        if (goal_tracking) {
            auto extracting = LlmPlanner::extract_goal(client, effective_input);
            std::optional<Result<AgentGoal>> extracted =
                co_await rt::unless_cancelled(std::move(extracting), cancel_token);
            if (!extracted) co_return cancelled_by_user();
            if (*extracted) {
                goal = std::move(**extracted);
            } else {
                log::warn(kRouteTarget, "LLM goal extraction failed, using fallback: {}", extracted->error().message());
                // The fallback builds a goal from the input text alone, so goal tracking carries
                // on after a failed model call.
                goal = LlmPlanner::fallback_goal(effective_input);
            }
        }
        auto planning = LlmPlanner::create_plan(client, effective_input);
        std::optional<Result<ExecutionPlan>> planned = co_await rt::unless_cancelled(std::move(planning), cancel_token);
        if (!planned) co_return cancelled_by_user();
        if (*planned) {
            plan = std::move(**planned);
        } else {
            log::warn(kRouteTarget, "LLM plan creation failed, using fallback: {}", planned->error().message());
            plan = LlmPlanner::fallback_plan(effective_input);
        }
    }

    if (goal_tracking && goal && event_tx) {
        AgentEvent extracted = agent::GoalExtractedEvent{*goal};
        co_await send(event_tx, std::move(extracted));
    }
    if (event_tx) {
        AgentEvent ended = agent::PlanningEndEvent{*plan, plan->steps.size()};
        co_await send(event_tx, std::move(ended));
    }

    // Timing starts after planning, so the reported duration covers the plan's execution and the
    // achievement check but not the goal and plan calls.
    const auto start = std::chrono::steady_clock::now();
    Result<AgentResult> result = co_await execute_plan(loop, history, *plan, event_tx, session_id, cancel_token);
    // An executor error, cancellation included, leaves here before the end event and the
    // achievement check.
    if (!result) co_return result;

    // Sent before the achievement check, so a listener has the final text without waiting for one
    // more model call.
    if (event_tx) {
        agent::EndEvent end;
        end.text = result->text;
        end.usage = result->usage;
        end.verification_summary = result->verification_summary();
        AgentEvent ended = std::move(end);
        co_await send(event_tx, std::move(ended));
    }

    // The verdict only decides whether the achieved event is sent; an unmet goal leaves the result
    // as it is. A cancellation during the check, however, returns the cancellation error in place
    // of the result.
    if (goal_tracking && goal) {
        auto checking = LlmPlanner::check_achievement(client, *goal, result->text);
        std::optional<Result<AchievementResult>> checked = co_await rt::unless_cancelled(std::move(checking), cancel_token);
        if (!checked) co_return cancelled_by_user();
        AchievementResult verdict;
        if (*checked) {
            verdict = std::move(**checked);
        } else {
            log::warn(kRouteTarget, "LLM achievement check failed, using fallback: {}", checked->error().message());
            verdict = LlmPlanner::fallback_check_achievement(*goal, result->text);
        }
        if (verdict.achieved && event_tx) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            AgentEvent achieved = agent::GoalAchievedEvent{goal->description, result->messages.size(),
                                                           static_cast<std::int64_t>(elapsed.count())};
            co_await send(event_tx, std::move(achieved));
        }
    }
    co_return result;
}

}  // namespace zelvor::core::planning
