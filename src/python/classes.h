// python — the classes and functions of the module, one file each.
// Each `register_*` creates its type, keeps it for the module's converters and adds it to the
// module in the registration order of module.cc.
#pragma once
#include "python/binding/ref.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zelvor::core::skills {
struct Skill;
}
namespace zelvor::core::agent {
struct AgentEvent;
struct AgentResult;
}  // namespace zelvor::core::agent
namespace zelvor::core::subagent {
struct AgentDefinition;
}
namespace zelvor::core::controls {
struct ToolCallResult;
}
namespace zelvor::rt {
template <typename T>
class Receiver;
}

namespace zelvor::core::session {
class AgentSession;
}

namespace zelvor::python {

// zelvor_code.Agent: create() and the agent-level MCP tool cache.
bool register_agent(PyObject* module);

// zelvor_code.Session (session*.cc): a new Session object over an opened core session.
bool register_session(PyObject* module);
bind::Ref session_to_py(std::shared_ptr<core::session::AgentSession> session);

bool register_skill_info(PyObject* module);
bind::Ref skill_info_from_skill(const core::skills::Skill& skill);

bool register_module_functions(PyObject* module);

// zelvor_code.AgentResult, made from a finished run.
bool register_agent_result(PyObject* module);
bind::Ref agent_result_to_py(const core::agent::AgentResult& result);

// zelvor_code.AgentEvent, the Python view of one run event (consumed).
bool register_agent_event(PyObject* module);
bind::Ref agent_event_to_py(core::agent::AgentEvent event);

// zelvor_code.ToolResult, the outcome of a direct tool call.
struct ToolResultValue {
    std::string name;
    std::string output;
    std::int32_t exit_code = 0;
    std::optional<std::string> metadata_json;  // compact JSON text; none when the tool gave none
};
bool register_tool_result(PyObject* module);
bind::Ref tool_result_to_py(ToolResultValue result);
bind::Ref tool_result_to_py(const core::controls::ToolCallResult& result);

// zelvor_code.EventStream over the receiving end of a run's event channel. The run goes on by
// itself; the stream ends when the channel closes (every sender gone). `cancel_run` (called without
// the GIL, may be empty) cancels the run when an awaiting asyncio task is cancelled.
bool register_event_stream(PyObject* module);
bind::Ref event_stream_from_receiver(rt::Receiver<core::agent::AgentEvent> receiver,
                                     std::function<void()> cancel_run = {});

// zelvor_code.AgentDefinition, a compiled sub-agent definition.
bool register_agent_definition(PyObject* module);
bind::Ref agent_definition_to_py(const core::subagent::AgentDefinition& definition);

// zelvor_code.EventType: the event-type constants.
bool register_event_type(PyObject* module);

// `_native._testing`: helpers the Python test-suite drives the native classes with (not exported).
bool register_testing(PyObject* module);
// Adds `_testing.create_agent_with_mcp_servers` (agent.cc), after register_testing.
bool register_agent_testing(PyObject* module);

}  // namespace zelvor::python
