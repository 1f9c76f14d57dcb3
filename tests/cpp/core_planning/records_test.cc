// The plan records' step bookkeeping and JSON forms.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "core/agent/plan_records.h"

namespace zelvor::core::agent {
namespace {

// The id is copied rather than moved because the same call also reads it to build the content, so
// with("a", ...) has the content "do a".
Task with(std::string id, TaskStatus status, std::vector<std::string> dependencies = {}) {
    Task task = Task::make(id, "do " + id);
    task.status = status;
    task.dependencies = std::move(dependencies);
    return task;
}

// Steps go in one by one through add_step so that the plan's own bookkeeping runs; four steps
// passed here give an estimated_steps of 4 further down.
ExecutionPlan plan_of(std::vector<Task> steps) {
    ExecutionPlan plan = ExecutionPlan::make("goal", Complexity::medium);
    for (auto& step : steps) plan.add_step(std::move(step));
    return plan;
}

// Ids come out in the order the plan returned them, so comparing the result with an expected list
// checks order as well as membership.
std::vector<std::string> ready_ids(const ExecutionPlan& plan) {
    std::vector<std::string> out;
    for (const Task* step : plan.get_ready_steps()) out.push_back(step->id);
    return out;
}

using S = TaskStatus;

struct ReadyCase {
    const char* name;
    std::vector<Task> steps;
    std::vector<std::string> ready;
    // Expected true when steps are pending and none of them is ready. A step in progress does not
    // lift it, although finishing that step would free the one waiting on it.
    bool deadlock;
    // Counts steps whose own status is pending, ready or blocked; failed, completed and
    // in-progress steps do not add to it.
    std::size_t pending;
};

TEST(PlanRecords, ReadyStepsDeadlockAndPendingCount) {
    const ReadyCase cases[] = {
        {"empty plan", {}, {}, false, 0},
        {"independent steps", {with("a", S::pending), with("b", S::pending)}, {"a", "b"}, false, 2},
        {"dependency met", {with("a", S::completed), with("b", S::pending, {"a"})}, {"b"}, false, 1},
        {"dependency pending", {with("a", S::pending), with("b", S::pending, {"a"})}, {"a"}, false, 2},
        {"dependency failed", {with("a", S::failed), with("b", S::pending, {"a"})}, {}, true, 1},
        {"missing dependency", {with("b", S::pending, {"nobody"})}, {}, true, 1},
        {"cycle", {with("a", S::pending, {"b"}), with("b", S::pending, {"a"})}, {}, true, 2},
        {"in progress only", {with("a", S::in_progress)}, {}, false, 0},
        {"waiting on a step in progress", {with("a", S::in_progress), with("b", S::pending, {"a"})}, {}, true, 1},
        // The first step of an id decides: it is pending, so "c" waits although a later "a" completed.
        {"duplicate id", {with("a", S::pending), with("a", S::completed), with("c", S::pending, {"a"})}, {"a"}, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExecutionPlan plan = plan_of(c.steps);
        EXPECT_EQ(ready_ids(plan), c.ready);
        EXPECT_EQ(plan.has_deadlock(), c.deadlock);
        EXPECT_EQ(plan.pending_count(), c.pending);
    }
}

TEST(PlanRecords, MarkStatusProgressAndRequiredTools) {
    // Two steps share the id "a", at indexes 0 and 2, to show which of them a lookup by id
    // reaches.
    ExecutionPlan plan = plan_of({with("a", S::pending), with("b", S::pending), with("a", S::pending),
                                  with("d", S::pending)});
    EXPECT_EQ(plan.estimated_steps, 4u);
    EXPECT_EQ(plan.progress(), 0.0f);
    plan.mark_status("a", S::completed);
    EXPECT_EQ(plan.steps[0].status, S::completed);
    EXPECT_EQ(plan.steps[2].status, S::pending);  // only the first step of the id
    plan.mark_status("b", S::completed);
    plan.mark_status("d", S::failed);
    // A full copy lets the comparison after the unknown id cover the whole plan, not just the
    // statuses.
    const ExecutionPlan before = plan;
    plan.mark_status("nobody", S::completed);
    EXPECT_EQ(plan, before);
    // Two of four steps are completed ("a" at index 0 and "b"), which gives 0.5; the failed "d"
    // stays in the total but does not count as progress.
    EXPECT_FLOAT_EQ(plan.progress(), 0.5f);
    plan.mark_status("a", S::completed);
    // Marking "a" again reaches index 0, which is already completed, so the second "a" has to be
    // set directly to arrive at 3 of 4.
    plan.steps[2].status = S::completed;
    EXPECT_FLOAT_EQ(plan.progress(), 0.75f);
    // A plan without steps reports zero progress instead of dividing by its step count.
    EXPECT_EQ(plan_of({}).progress(), 0.0f);

    plan.add_required_tool("bash");
    plan.add_required_tool("read");
    // Adding a tool twice keeps one entry at its first position.
    plan.add_required_tool("bash");
    EXPECT_EQ(plan.required_tools, (std::vector<std::string>{"bash", "read"}));
}

TEST(PlanRecords, JsonForms) {
    Task bare = Task::make("step-1", "look");
    // An unset tool and an empty dependency list are left out of the text rather than written as
    // null or [].
    EXPECT_EQ(json::write(bare), R"({"id":"step-1","content":"look","status":"pending","priority":"medium"})");

    // A null tool reads as unset, the unknown key is ignored, and the absent priority and
    // dependencies take their defaults.
    auto read = json::read<Task>(R"({"id":"x","content":"y","status":"completed","tool":null,"extra":1})");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->priority, TaskPriority::medium);
    EXPECT_FALSE(read->tool);
    EXPECT_TRUE(read->dependencies.empty());

    // Status is required and its spelling is case-sensitive.
    for (const char* bad : {R"({"id":"x","content":"y","status":"Completed"})", R"({"id":"x","content":"y"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(json::read<Task>(bad));
    }
    EXPECT_FALSE(json::read<ExecutionPlan>(R"({"goal":"g","steps":[],"complexity":"medium","required_tools":[],"estimated_steps":0})"));
    EXPECT_FALSE(json::read<ExecutionPlan>(R"({"goal":"g","steps":[],"complexity":"Medium","required_tools":[]})"));

    auto goal = json::read<AgentGoal>(R"({"description":"d","success_criteria":[],"progress":0.5,"achieved":false,"created_at":7})");
    ASSERT_TRUE(goal) << goal.error().message();
    // The input has no achieved_at, yet it is written back as null, unlike a task's unset tool,
    // which is omitted.
    EXPECT_EQ(json::write(*goal),
              R"({"description":"d","success_criteria":[],"progress":0.5,"achieved":false,"created_at":7,"achieved_at":null})");

    AgentGoal fresh = AgentGoal::make("ship");
    // make fills in the creation time itself, so the test can check a lower bound but not an exact
    // value.
    EXPECT_GT(fresh.created_at, 1700000000);
    EXPECT_FALSE(fresh.achieved_at);
}

}  // namespace
}  // namespace zelvor::core::agent
