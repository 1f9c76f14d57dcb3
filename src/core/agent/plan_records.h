// core/agent — the planning records that agent events carry: a plan, its steps, their status and
// the goal of a planned run, with their JSON forms and the plan's step bookkeeping (ready steps,
// deadlock, progress).
// Uses: base/json, base/util (clock).
//
// Lookups by id take the first step with that id, in plan order; ids are compared byte-wise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fields.h"

namespace zelvor::core::agent {

enum class TaskStatus { pending, in_progress, completed, failed, skipped, cancelled };
constexpr auto json_enum(TaskStatus) {
    return json::enum_names<TaskStatus>("pending", "in_progress", "completed", "failed", "skipped", "cancelled");
}

enum class TaskPriority { high, medium, low };
constexpr auto json_enum(TaskPriority) { return json::enum_names<TaskPriority>("high", "medium", "low"); }

enum class Complexity { simple, medium, complex, very_complex };
constexpr auto json_enum(Complexity) {
    return json::enum_names<Complexity>("Simple", "Medium", "Complex", "VeryComplex");
}

// One plan step.
struct Task {
    std::string id;
    std::string content;
    TaskStatus status = TaskStatus::pending;
    TaskPriority priority = TaskPriority::medium;
    std::optional<std::string> tool;
    std::vector<std::string> dependencies;
    std::optional<std::string> success_criteria;

    static constexpr auto fields = json::fields(
        json::required("id", &Task::id), json::required("content", &Task::content),
        json::required("status", &Task::status), json::with_default("priority", &Task::priority),
        json::optional("tool", &Task::tool).with_default(),
        json::with_default("dependencies", &Task::dependencies).skip_empty(),
        json::optional("success_criteria", &Task::success_criteria).with_default());
    friend bool operator==(const Task&, const Task&) = default;

    // A pending step of medium priority with no tool, dependencies or success criteria.
    static Task make(std::string id, std::string content);
};

// The goal of a planned run; times are Unix seconds.
struct AgentGoal {
    std::string description;
    std::vector<std::string> success_criteria;
    float progress = 0.0f;
    bool achieved = false;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> achieved_at;

    static constexpr auto fields = json::fields(
        json::required("description", &AgentGoal::description),
        json::required("success_criteria", &AgentGoal::success_criteria),
        json::required("progress", &AgentGoal::progress), json::required("achieved", &AgentGoal::achieved),
        json::required("created_at", &AgentGoal::created_at),
        json::optional("achieved_at", &AgentGoal::achieved_at).write_null().with_default());
    friend bool operator==(const AgentGoal&, const AgentGoal&) = default;

    // No criteria, progress 0, not achieved, created now (whole Unix seconds).
    static AgentGoal make(std::string description);
};

struct ExecutionPlan {
    std::string goal;
    std::vector<Task> steps;
    Complexity complexity = Complexity::simple;
    std::vector<std::string> required_tools;
    std::uint64_t estimated_steps = 0;

    static constexpr auto fields = json::fields(
        json::required("goal", &ExecutionPlan::goal), json::required("steps", &ExecutionPlan::steps),
        json::required("complexity", &ExecutionPlan::complexity),
        json::required("required_tools", &ExecutionPlan::required_tools),
        json::required("estimated_steps", &ExecutionPlan::estimated_steps));
    friend bool operator==(const ExecutionPlan&, const ExecutionPlan&) = default;

    static ExecutionPlan make(std::string goal, Complexity complexity);

    // Appends the step; estimated_steps becomes the number of steps.
    void add_step(Task task);
    // Appends the name unless an equal one is there.
    void add_required_tool(std::string name);

    // Pending steps whose every dependency names a completed step, in plan order. The pointers stay
    // valid while the plan is not changed.
    std::vector<const Task*> get_ready_steps() const;
    // Some step is pending and none is ready.
    bool has_deadlock() const;
    std::size_t pending_count() const;
    // Sets the status of the first step with this id; no such step: nothing happens.
    void mark_status(std::string_view id, TaskStatus status);
    // Completed steps over all steps; 0 for a plan without steps.
    float progress() const;
    // The first step with this id, or null.
    const Task* find_step(std::string_view id) const;
};

}  // namespace zelvor::core::agent
