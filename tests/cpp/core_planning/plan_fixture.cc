/*
 * Wires the fixture's fakes into one agent loop, so that a planned run talks to the scripted
 * client, the recording turn runner and the two delegation tools. The loop shares these objects
 * with the fixture's members, so a test can script them before a run and read what they recorded
 * after it.
 */
#include "core_planning/plan_fixture.h"

#include "core/permissions/policy.h"

namespace zelvor::core::planning::testing {

PlanLoopTest::PlanLoopTest() {
    loop.config = agent::AgentConfig::defaults();
    loop.tool_context = tools::ToolContext(workspace.root());
    loop.llm_client = client;
    loop.tool_turn_runner = tool_turn;
    loop.tool_executor = tools::ToolExecutor::new_with_options(workspace.root().string(), std::nullopt, 100, 1 << 20);
    loop.tool_executor->registry()->register_tool(task_tool);
    loop.tool_executor->registry()->register_tool(parallel_tool);
    auto policy = std::make_shared<permissions::PermissionPolicy>();
    policy->default_decision = permissions::PermissionDecision::allow;
    loop.config.permission_checker = policy;
}

agent::Task step(std::string id, std::string content, std::vector<std::string> dependencies,
                 std::optional<std::string> tool) {
    agent::Task task = agent::Task::make(std::move(id), std::move(content));
    task.dependencies = std::move(dependencies);
    task.tool = std::move(tool);
    return task;
}

}  // namespace zelvor::core::planning::testing
