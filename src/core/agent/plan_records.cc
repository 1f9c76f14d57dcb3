/*
 * Builds execution plans and answers questions about their state. Steps refer to each other by id,
 * and every query scans the step list anew, so a status change shows at once and no index has to
 * be kept in step. get_ready_steps looks up each dependency through find_step, and has_deadlock
 * builds on it and on pending_count.
 */
#include "core/agent/plan_records.h"

#include <algorithm>

#include "base/util/clock.h"

namespace zelvor::core::agent {

Task Task::make(std::string id, std::string content) {
    Task task;
    task.id = std::move(id);
    task.content = std::move(content);
    return task;
}

AgentGoal AgentGoal::make(std::string description) {
    AgentGoal goal;
    goal.description = std::move(description);
    goal.created_at = base::util::unix_seconds_now();
    return goal;
}

ExecutionPlan ExecutionPlan::make(std::string goal, Complexity complexity) {
    ExecutionPlan plan;
    plan.goal = std::move(goal);
    plan.complexity = complexity;
    return plan;
}

void ExecutionPlan::add_step(Task task) {
    steps.push_back(std::move(task));
    // Recomputed on each append, so an estimate set by hand is overwritten by the next add_step.
    estimated_steps = steps.size();
}

void ExecutionPlan::add_required_tool(std::string name) {
    if (std::find(required_tools.begin(), required_tools.end(), name) == required_tools.end()) {
        required_tools.push_back(std::move(name));
    }
}

const Task* ExecutionPlan::find_step(std::string_view id) const {
    for (const auto& step : steps) {
        if (step.id == id) return &step;
    }
    return nullptr;
}

std::vector<const Task*> ExecutionPlan::get_ready_steps() const {
    std::vector<const Task*> ready;
    for (const auto& step : steps) {
        if (step.status != TaskStatus::pending) continue;
        bool met = true;
        for (const auto& dependency : step.dependencies) {
            const Task* found = find_step(dependency);
            // A dependency that names no step counts as unmet, just like one that failed or was
            // skipped.
            if (found == nullptr || found->status != TaskStatus::completed) {
                met = false;
                break;
            }
        }
        if (met) ready.push_back(&step);
    }
    return ready;
}

bool ExecutionPlan::has_deadlock() const {
    // Without this test a finished or empty plan, which has no ready steps either, would count as
    // deadlocked.
    if (pending_count() == 0) return false;
    return get_ready_steps().empty();
}

std::size_t ExecutionPlan::pending_count() const {
    return static_cast<std::size_t>(std::count_if(steps.begin(), steps.end(),
                                                  [](const Task& t) { return t.status == TaskStatus::pending; }));
}

void ExecutionPlan::mark_status(std::string_view id, TaskStatus status) {
    for (auto& step : steps) {
        if (step.id == id) {
            step.status = status;
            return;
        }
    }
}

float ExecutionPlan::progress() const {
    if (steps.empty()) return 0.0f;
    auto completed = std::count_if(steps.begin(), steps.end(),
                                   [](const Task& t) { return t.status == TaskStatus::completed; });
    // Failed, skipped and cancelled steps stay in the divisor: one completed step out of four
    // gives 0.25, whatever became of the others.
    return static_cast<float>(completed) / static_cast<float>(steps.size());
}

}  // namespace zelvor::core::agent
