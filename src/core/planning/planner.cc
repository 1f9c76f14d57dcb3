/*
 * Turns a request into model questions and the model's replies into plan records. A question goes
 * through ask, which returns plain text; the matching parse method then cuts the JSON out, reads
 * it into a private response record and maps that to the public type, so wire format and plan
 * records can change separately. Both kinds of plan reply meet in plan_from_steps. Failures travel
 * back as errors with an added context text, and no method here switches to a fallback by itself.
 * The fallbacks work from text alone: byte length sizes a plan, and a word scan judges whether a
 * state reads as success.
 */
#include "core/planning/planner.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/util/unicode.h"
#include "base/util/utf8.h"

namespace zelvor::core::planning {

using base::Error;
using base::Result;

namespace {

// The records the model is asked to answer with; unknown keys are ignored.
struct StepResponse {
    std::string id;
    std::string description;
    // Optional, so a step without a tool stays distinct from one that names an empty tool;
    // plan_from_steps hands the value on unchanged.
    std::optional<std::string> tool;
    std::vector<std::string> dependencies;
    std::optional<std::string> success_criteria;

    // Binds JSON keys to members for json::read. A key spelled here must match the schema texts of
    // the prompts in the header, so change both together.
    static constexpr auto fields = json::fields(
        json::required("id", &StepResponse::id), json::required("description", &StepResponse::description),
        json::optional("tool", &StepResponse::tool), json::with_default("dependencies", &StepResponse::dependencies),
        json::optional("success_criteria", &StepResponse::success_criteria));
};

struct PlanResponse {
    std::string goal;
    // Kept as free text and mapped later by map_complexity, so an unexpected word gives medium
    // instead of failing the whole reply.
    std::string complexity;
    std::vector<StepResponse> steps;
    std::vector<std::string> required_tools;

    static constexpr auto fields = json::fields(
        json::required("goal", &PlanResponse::goal), json::required("complexity", &PlanResponse::complexity),
        json::required("steps", &PlanResponse::steps),
        json::with_default("required_tools", &PlanResponse::required_tools));
};

struct GoalResponse {
    std::string description;
    std::vector<std::string> success_criteria;

    static constexpr auto fields = json::fields(
        json::required("description", &GoalResponse::description),
        json::required("success_criteria", &GoalResponse::success_criteria));
};

// The plan nested in a pre-analysis reply. It has no goal of its own; parse_pre_analysis_response
// supplies the description of the sibling goal object.
struct PreAnalysisPlan {
    std::string complexity;
    std::vector<StepResponse> steps;
    std::vector<std::string> required_tools;

    static constexpr auto fields = json::fields(
        json::required("complexity", &PreAnalysisPlan::complexity), json::required("steps", &PreAnalysisPlan::steps),
        json::with_default("required_tools", &PreAnalysisPlan::required_tools));
};

struct PreAnalysisResponse {
    std::string intent;
    bool requires_planning = false;
    GoalResponse goal;
    PreAnalysisPlan execution_plan;
    // May arrive as an empty string; parse_pre_analysis_response then puts the original request in
    // its place.
    std::string optimized_input;

    static constexpr auto fields = json::fields(
        json::required("intent", &PreAnalysisResponse::intent),
        json::required("requires_planning", &PreAnalysisResponse::requires_planning),
        json::required("goal", &PreAnalysisResponse::goal),
        json::required("execution_plan", &PreAnalysisResponse::execution_plan),
        json::required("optimized_input", &PreAnalysisResponse::optimized_input));
};

struct AchievementResponse {
    bool achieved = false;
    // Read as a double with no range check here; parse_achievement_response clamps it.
    double progress = 0.0;
    std::vector<std::string> remaining_criteria;

    static constexpr auto fields = json::fields(
        json::required("achieved", &AchievementResponse::achieved),
        json::required("progress", &AchievementResponse::progress),
        json::with_default("remaining_criteria", &AchievementResponse::remaining_criteria));
};

// T cannot be deduced from the arguments, so each caller names its response record. The view from
// extract_json points into reply, which must stay alive until json::read returns.
template <class T>
Result<T> read_reply(std::string_view reply, std::string_view failure) {
    Result<T> read = json::read<T>(LlmPlanner::extract_json(reply));
    if (!read) return read.error().context(std::string(failure));
    return read;
}

// Takes its strings and lists by value so that callers can move them in. Steps keep the model's
// order, and their ids and dependencies keep the model's texts.
ExecutionPlan plan_from_steps(std::string goal, std::string_view complexity, std::vector<StepResponse> steps,
                              std::vector<std::string> tools) {
    ExecutionPlan plan = ExecutionPlan::make(std::move(goal), LlmPlanner::map_complexity(complexity));
    for (auto& step : steps) {
        Task task = Task::make(std::move(step.id), std::move(step.description));
        task.tool = std::move(step.tool);
        task.dependencies = std::move(step.dependencies);
        task.success_criteria = std::move(step.success_criteria);
        plan.add_step(std::move(task));
    }
    for (auto& tool : tools) plan.add_required_tool(std::move(tool));
    return plan;
}

// One model call with the operation's prompt; the reply's text.
rt::Task<Result<std::string>> ask(llm::LlmClient& client, std::string_view system_prompt, std::string user_text,
                                  std::string_view failure) {
    // The messages and the empty tool list are named locals because they must live in the
    // coroutine frame while the client call is suspended.
    std::vector<llm::Message> messages;
    messages.push_back(llm::Message::user(std::move(user_text)));
    const llm::ToolList no_tools;
    Result<llm::LlmResponse> response = co_await client.complete(messages, std::string(system_prompt), no_tools);
    // failure is a view used after the suspension, so its text must outlive the call; the callers
    // here pass string literals.
    if (!response) co_return response.error().context(std::string(failure));
    co_return response->text();
}

// The underscore counts as part of a word, so "not_done" is one word and matches neither the
// success list nor a negation.
bool is_word_char(char32_t c) { return c == U'_' || base::util::is_alphanumeric(c); }

// The words of a lower-cased text, split at every character that is not a word character.
std::vector<std::string_view> split_words(std::string_view text) {
    // The words are views into text, so the caller must keep that buffer alive while using them.
    std::vector<std::string_view> words;
    // npos means that no word is open; any other value is the byte offset where the current word
    // began.
    std::size_t start = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const base::util::Utf8Unit unit = base::util::decode_utf8_unit(text, pos);
        // Advances at least one byte even if the decoder reports a length of 0, so the loop always
        // ends.
        const std::size_t next = pos + std::max<std::size_t>(unit.length, 1);
        // An apostrophe inside a word keeps it whole: "isn't", "hasn\u2019t".
        const bool apostrophe = (unit.code_point == U'\'' || unit.code_point == U'\u2019') &&
                                start != std::string_view::npos && next < text.size() &&
                                is_word_char(base::util::decode_utf8_unit(text, next).code_point);
        if (apostrophe || is_word_char(unit.code_point)) {
            if (start == std::string_view::npos) start = pos;
        } else if (start != std::string_view::npos) {
            // For "isn't done" the space at offset 5 closes the word begun at 0, giving "isn't";
            // "done" is still open when the text ends and is added after the loop.
            words.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        }
        pos = next;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

// Compared by equality with lower-cased words, so entries must be lower case, and each inflected
// form needs its own entry.
constexpr std::array<std::string_view, 6> kSuccessWords = {"complete", "completed", "done",
                                                           "finished", "achieved",  "succeeded"};
// These carry the denial inside the word, where the look-back for a separate negation could not
// find it.
constexpr std::array<std::string_view, 3> kUnfinishedWords = {"incomplete", "unfinished", "uncompleted"};

bool is_negation(std::string_view word) {
    // Both apostrophe forms are tested because split_words keeps either one inside a word.
    return word == "not" || word == "never" || word == "no" || word.ends_with("n't") || word.ends_with("n\u2019t");
}

// How a state text reads: achieved when it names success and nowhere denies it ("not completed",
// "isn't done", "incomplete"); a denial anywhere outweighs success named elsewhere.
bool reads_as_achieved(std::string_view lower) {
    const std::vector<std::string_view> words = split_words(lower);
    bool success = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Checked before the success words and without regard to position, so one such word
        // settles the result even after success was found.
        if (std::find(kUnfinishedWords.begin(), kUnfinishedWords.end(), words[i]) != kUnfinishedWords.end()) {
            return false;
        }
        if (std::find(kSuccessWords.begin(), kSuccessWords.end(), words[i]) == kSuccessWords.end()) continue;
        // A negation up to three words before ("not yet done", "hasn't been finished") denies it.
        for (std::size_t back = 1; back <= 3 && back <= i; ++back) {
            if (is_negation(words[i - back])) return false;
        }
        // Only recorded, not returned, because a later word may still deny it.
        success = true;
    }
    return success;
}

}  // namespace

std::string_view LlmPlanner::extract_json(std::string_view text) {
    std::string_view trimmed = base::util::trim(text);
    // Drops prose or fences around the object: in "Sure: {"a":1} ok" the braces are at 6 and 12,
    // so 7 bytes from offset 6 remain. The result is a view into the caller's text.
    const std::size_t first = trimmed.find('{');
    if (first == std::string_view::npos) return trimmed;
    const std::size_t last = trimmed.rfind('}');
    // Covers a closing brace that stands only before the opening one, as in "} {", where the
    // length computed below would be meaningless.
    if (last == std::string_view::npos || last < first) return trimmed;
    return trimmed.substr(first, last - first + 1);
}

Complexity LlmPlanner::map_complexity(std::string_view text) {
    // The match is exact, including case: "Simple" gives simple, but "simple" falls through to
    // medium, as "Medium" itself does.
    if (text == "Simple") return Complexity::simple;
    if (text == "Complex") return Complexity::complex;
    if (text == "VeryComplex") return Complexity::very_complex;
    return Complexity::medium;
}

context::AgentStyle LlmPlanner::map_intent(std::string_view text) {
    // Unlike map_complexity this ignores case, so "CodeReview" and "Code Review" both give
    // code_review.
    const std::string lower = base::util::to_lower(text);
    if (lower == "plan") return context::AgentStyle::plan;
    if (lower == "explore") return context::AgentStyle::explore;
    if (lower == "verification") return context::AgentStyle::verification;
    if (lower == "codereview" || lower == "code review") return context::AgentStyle::code_review;
    return context::AgentStyle::general_purpose;
}

Result<PreAnalysis> LlmPlanner::parse_pre_analysis_response(std::string_view reply, std::string_view request) {
    Result<PreAnalysisResponse> read =
        read_reply<PreAnalysisResponse>(reply, "Failed to parse pre-analysis JSON from LLM response");
    if (!read) return std::move(read).error();
    PreAnalysisResponse& response = *read;
    PreAnalysis out;
    out.intent = map_intent(response.intent);
    // Copies the description, because the plan below takes the same text as its goal by move.
    // Swapping the two steps would leave this goal with a moved-from string.
    out.goal = AgentGoal::make(response.goal.description);
    out.goal.success_criteria = std::move(response.goal.success_criteria);
    out.execution_plan = plan_from_steps(std::move(response.goal.description), response.execution_plan.complexity,
                                         std::move(response.execution_plan.steps),
                                         std::move(response.execution_plan.required_tools));
    out.optimized_input =
        response.optimized_input.empty() ? std::string(request) : std::move(response.optimized_input);
    out.requires_planning = response.requires_planning;
    return out;
}

Result<AgentGoal> LlmPlanner::parse_goal_response(std::string_view reply) {
    Result<GoalResponse> read = read_reply<GoalResponse>(reply, "Failed to parse goal JSON from LLM response");
    if (!read) return std::move(read).error();
    AgentGoal goal = AgentGoal::make(std::move(read->description));
    goal.success_criteria = std::move(read->success_criteria);
    return goal;
}

Result<ExecutionPlan> LlmPlanner::parse_plan_response(std::string_view reply) {
    Result<PlanResponse> read = read_reply<PlanResponse>(reply, "Failed to parse plan JSON from LLM response");
    if (!read) return std::move(read).error();
    return plan_from_steps(std::move(read->goal), read->complexity, std::move(read->steps),
                           std::move(read->required_tools));
}

Result<AchievementResult> LlmPlanner::parse_achievement_response(std::string_view reply) {
    Result<AchievementResponse> read =
        read_reply<AchievementResponse>(reply, "Failed to parse achievement JSON from LLM response");
    if (!read) return std::move(read).error();
    AchievementResult out;
    out.achieved = read->achieved;
    // Clamped while still a double, then narrowed: 1.7 becomes 1.0 and -0.2 becomes 0.0, which
    // keeps the 0..1 range promised by AchievementResult.
    out.progress = static_cast<float>(std::clamp(read->progress, 0.0, 1.0));
    out.remaining_criteria = std::move(read->remaining_criteria);
    return out;
}

std::string LlmPlanner::achievement_question(const AgentGoal& goal, std::string_view current_state) {
    // Criteria "a" and "b" are joined as "a; b"; with no criteria the label stays and nothing
    // follows it.
    return fmt::format("Goal: {}\nSuccess Criteria: {}\nCurrent State: {}", goal.description,
                       fmt::join(goal.success_criteria, "; "), current_state);
}

rt::Task<Result<PreAnalysis>> LlmPlanner::pre_analyze(llm::LlmClient& client, std::string request) {
    Result<std::string> reply = co_await ask(client, kPreAnalysisPrompt, request, "LLM pre-analysis call failed");
    if (!reply) co_return std::move(reply).error();
    co_return parse_pre_analysis_response(*reply, request);
}

rt::Task<Result<AgentGoal>> LlmPlanner::extract_goal(llm::LlmClient& client, std::string task) {
    Result<std::string> reply =
        co_await ask(client, kGoalExtractionPrompt, std::move(task), "LLM call failed during goal extraction");
    if (!reply) co_return std::move(reply).error();
    co_return parse_goal_response(*reply);
}

rt::Task<Result<ExecutionPlan>> LlmPlanner::create_plan(llm::LlmClient& client, std::string task) {
    Result<std::string> reply =
        co_await ask(client, kPlanningPrompt, std::move(task), "LLM call failed during plan creation");
    if (!reply) co_return std::move(reply).error();
    co_return parse_plan_response(*reply);
}

// goal and current_state are taken by value, so the coroutine owns them however late it is run;
// client is a reference and must outlive the task.
rt::Task<Result<AchievementResult>> LlmPlanner::check_achievement(llm::LlmClient& client, AgentGoal goal,
                                                                  std::string current_state) {
    Result<std::string> reply = co_await ask(client, kEvaluationPrompt, achievement_question(goal, current_state),
                                             "LLM call failed during achievement check");
    if (!reply) co_return std::move(reply).error();
    co_return parse_achievement_response(*reply);
}

AgentGoal LlmPlanner::fallback_goal(std::string_view text) {
    AgentGoal goal = AgentGoal::make(std::string(text));
    // Fixed, generic criteria: nothing is derived from the text, which becomes the description as
    // it is.
    goal.success_criteria = {"Task is completed successfully", "All requirements are met"};
    return goal;
}

ExecutionPlan LlmPlanner::fallback_plan(std::string_view text) {
    Complexity complexity = Complexity::simple;
    int steps = 2;
    // Tested from the largest bound down, so the first match decides: 49 bytes give 2 steps, 50
    // give 4, 150 give 7 and 300 give 10. Bytes are not characters: 25 two-byte letters already
    // reach 50.
    if (text.size() >= 300) {
        complexity = Complexity::very_complex;
        steps = 10;
    } else if (text.size() >= 150) {
        complexity = Complexity::complex;
        steps = 7;
    } else if (text.size() >= 50) {
        complexity = Complexity::medium;
        steps = 4;
    }
    ExecutionPlan plan = ExecutionPlan::make(std::string(text), complexity);
    for (int n = 1; n <= steps; ++n) {
        // Ids count from 1, as in the prompts' schemas. No dependencies are set, so no step names
        // another as a precondition.
        plan.add_step(Task::make(fmt::format("step-{}", n), fmt::format("Execute step {} of the plan\n", n)));
    }
    return plan;
}

AchievementResult LlmPlanner::fallback_check_achievement(const AgentGoal& goal, std::string_view current_state) {
    // Must be a named local: the word views made inside reads_as_achieved point into this string.
    const std::string lower = base::util::to_lower(current_state);
    AchievementResult out;
    // Whole words only: "Incomplete" or "abandoned" must not read as success.
    if (reads_as_achieved(lower)) {
        out.achieved = true;
        out.progress = 1.0f;
        return out;
    }
    // Without a success reading nothing is estimated: the goal's earlier progress is carried over
    // and all its criteria count as remaining. On success that list stays empty.
    out.progress = goal.progress;
    out.remaining_criteria = goal.success_criteria;
    return out;
}

}  // namespace zelvor::core::planning
