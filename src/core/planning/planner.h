// core/planning — planned runs: how one agent request is executed (pre-analysis, style, route), the
// planning route with goal tracking, and the plan executor that runs a plan's steps in cycles.
// This header: LlmPlanner, the four model questions of planning with their fixed prompts, lenient
// reply parsers and local fallbacks that need no model.
// Not here: when to ask (execution.h), running a plan (plan_execution.h).
// Uses: core/llm (the client), core/agent (plan records), core/context (AgentStyle).
//
//     Result<ExecutionPlan> plan = co_await LlmPlanner::create_plan(*client, "add a --json flag");
//     if (!plan) plan = LlmPlanner::fallback_plan("add a --json flag");
//
// The planner holds no state and logs nothing; its callers log failures and pick the fallbacks.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "core/agent/plan_records.h"
#include "core/context/prompts.h"
#include "core/llm/client.h"

namespace zelvor::core::planning {

using agent::AgentGoal;
using agent::Complexity;
using agent::ExecutionPlan;
using agent::Task;
using agent::TaskStatus;

// The model's reading of a request before anything runs.
struct PreAnalysis {
    AgentGoal goal;
    ExecutionPlan execution_plan;
    std::string optimized_input;  // the request itself when the model gave none
    bool requires_planning = false;
    context::AgentStyle intent = context::AgentStyle::general_purpose;
};

// The verdict of a goal evaluation.
struct AchievementResult {
    bool achieved = false;
    float progress = 0.0f;  // 0..1
    std::vector<std::string> remaining_criteria;
};

inline constexpr std::string_view kPlanningPrompt =
    "You are a planning assistant. Given a task description, create a structured execution plan. "
    "Respond with JSON only, no markdown fences. Use this schema:\n"
    "{\"goal\": \"...\", \"complexity\": \"Simple|Medium|Complex|VeryComplex\", \"steps\": [{\"id\": \"step-1\", "
    "\"description\": \"...\", \"tool\": \"bash|read|write|...\", \"dependencies\": [], \"success_criteria\": "
    "\"...\"}], \"required_tools\": [\"bash\", \"read\"]}\n";

inline constexpr std::string_view kPreAnalysisPrompt =
    "You are a pre-analysis assistant. Given a user message, classify the task and\n"
    "return JSON only.\n"
    "\n"
    "Schema:\n"
    "\n"
    "{\n"
    "  \"intent\": \"GeneralPurpose|Plan|Explore|Verification|CodeReview\",\n"
    "  \"requires_planning\": true|false,\n"
    "  \"goal\": {\n"
    "    \"description\": \"what the user ultimately wants\",\n"
    "    \"success_criteria\": [\"criterion 1\", \"criterion 2\"]\n"
    "  },\n"
    "  \"execution_plan\": {\n"
    "    \"complexity\": \"Simple|Medium|Complex|VeryComplex\",\n"
    "    \"steps\": [\n"
    "      {\n"
    "        \"id\": \"step-1\",\n"
    "        \"description\": \"what to do\",\n"
    "        \"tool\": \"bash|read|write|edit|grep|glob|program|task|parallel_task|web_search|...\",\n"
    "        \"dependencies\": [],\n"
    "        \"success_criteria\": \"what counts as done\"\n"
    "      }\n"
    "    ],\n"
    "    \"required_tools\": [\"tool_name\"]\n"
    "  },\n"
    "  \"optimized_input\": \"the same request with references resolved, in the user's language\"\n"
    "}\n"
    "\n"
    "Rules:\n"
    "- intent is \"Plan\" only for explicit planning, architecture, or design requests.\n"
    "- intent is \"Explore\" only for read-only discovery.\n"
    "- intent is \"Verification\" for testing, validation, repro, release checks, or\n"
    "  adversarial review.\n"
    "- intent is \"CodeReview\" for code quality or regression review.\n"
    "- Default intent is \"GeneralPurpose\".\n"
    "- requires_planning is true for multi-file changes, public API changes,\n"
    "  release/publish work, destructive operations, cross-language SDK alignment,\n"
    "  or tasks that need verification sequencing.\n"
    "- complexity is based on risk and scope, not message length:\n"
    "  Simple = answer or one localized action;\n"
    "  Medium = a few related edits or checks;\n"
    "  Complex = multiple modules, SDKs, docs, or integration tests;\n"
    "  VeryComplex = release, migration, security-sensitive, or broad architecture work.\n"
    "- Prefer `program` for repeated structured repository analysis; prefer\n"
    "  `task`/`parallel_task` for delegated agent work.\n"
    "- Respond with valid JSON only. No markdown fences, comments, or explanation.\n";

inline constexpr std::string_view kGoalExtractionPrompt =
    "You are a goal extraction assistant. Given a task description, extract the primary goal and "
    "measurable success criteria. Respond with JSON only, no markdown fences. Use this schema:\n"
    "{\"description\": \"...\", \"success_criteria\": [\"criterion 1\", \"criterion 2\"]}\n";

inline constexpr std::string_view kEvaluationPrompt =
    "You are an evaluation assistant. Given a goal with success criteria and the current state, "
    "evaluate progress. Respond with JSON only, no markdown fences. Use this schema:\n"
    "{\"achieved\": true|false, \"progress\": 0.0-1.0, \"remaining_criteria\": [\"...\"]}\n";
struct LlmPlanner {
    // Each is one non-streaming model call: one user message, the operation's prompt as system
    // prompt, no tools. A failed call is an error whose message names the operation, with the
    // client's error as cause; an unreadable reply is the parser's error.
    static rt::Task<base::Result<PreAnalysis>> pre_analyze(llm::LlmClient& client, std::string request);
    static rt::Task<base::Result<AgentGoal>> extract_goal(llm::LlmClient& client, std::string task);
    static rt::Task<base::Result<ExecutionPlan>> create_plan(llm::LlmClient& client, std::string task);
    static rt::Task<base::Result<AchievementResult>> check_achievement(llm::LlmClient& client, AgentGoal goal,
                                                                       std::string current_state);
    // "Goal: ...\nSuccess Criteria: ...\nCurrent State: ...": the user text of check_achievement.
    static std::string achievement_question(const AgentGoal& goal, std::string_view current_state);

    // The part of a reply to read as JSON: from the first "{" to the last "}" of the trimmed text,
    // or the trimmed text when there is no such pair.
    static std::string_view extract_json(std::string_view text);
    static base::Result<PreAnalysis> parse_pre_analysis_response(std::string_view reply, std::string_view request);
    static base::Result<AgentGoal> parse_goal_response(std::string_view reply);
    static base::Result<ExecutionPlan> parse_plan_response(std::string_view reply);
    static base::Result<AchievementResult> parse_achievement_response(std::string_view reply);

    // Free text of the model to the records' values: unknown texts give Medium and GeneralPurpose.
    static Complexity map_complexity(std::string_view text);
    static context::AgentStyle map_intent(std::string_view text);

    static AgentGoal fallback_goal(std::string_view text);
    // Sized by the text's length in bytes: 2, 4, 7 or 10 independent generic steps.
    static ExecutionPlan fallback_plan(std::string_view text);
    // Achieved when the state names "complete", "done" or "finished" as a whole word, in any case.
    static AchievementResult fallback_check_achievement(const AgentGoal& goal, std::string_view current_state);
};

}  // namespace zelvor::core::planning
