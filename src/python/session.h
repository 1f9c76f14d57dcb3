// python — what the files of zelvor_code.Session share: the object's one field and the methods each
// file defines, gathered into the class's member table by session.cc.
#pragma once
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "core/session/agent_session.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/binding/types.h"

namespace zelvor::python::session_methods {

// The native side of a Session: a shared handle on the core session, never replaced.
struct SessionBox {
    std::shared_ptr<core::session::AgentSession> session;
};

inline const std::shared_ptr<core::session::AgentSession>& core_of(PyObject* self) {
    return bind::unbox<SessionBox>(self).session;
}

// A method taking arguments by position or keyword.
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template <FastMethod F>
PyCFunction fast() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}


// Core records as compact JSON read back with json.loads; a writer failure raises "{prefix}{what}".
template <class T>
PyObject* records_to_py(const T& records, const char* prefix) {
    std::string text;
    try {
        text = base::json::write(records);
    } catch (const std::exception& e) {
        return bind::raise(PyExc_RuntimeError, std::string(prefix) + e.what());
    }
    return bind::json_string_to_py(text).release();
}

// A value from records_to_py that must be a list (or a dict): passed on, or RuntimeError
// "Unexpected result: '{type}' object cannot be converted to 'PyList'" ('PyDict'). Steals `value`.
inline PyObject* expect_loaded(PyObject* value, bool want_list) {
    if (value == nullptr || (want_list ? PyList_Check(value) : PyDict_Check(value))) return value;
    bind::Ref owned = bind::Ref::steal(value);
    return bind::raise(PyExc_RuntimeError, "Unexpected result: '" + bind::type_name(owned.get()) +
                                               "' object cannot be converted to '" + (want_list ? "PyList" : "PyDict") +
                                               "'");
}

// Direct tool calls (session_tools.cc). run_tool calls the named tool with the GIL released and
// builds its ToolResult; a core error raises RuntimeError "{prefix}{error}". dict_to_json is
// json.dumps read back by the core's reader, whose refusal raises ValueError "{invalid}{message}".
// dict_arg refuses anything but a dict as the argument `name`.
PyObject* run_tool(PyObject* self, std::string name, nlohmann::json args, const char* prefix);
std::optional<nlohmann::json> dict_to_json(PyObject* dict, const char* invalid);
bool dict_arg(PyObject* obj, const char* name);

// A new list of str.
PyObject* text_list(const std::vector<std::string>& items);

#define ZELVOR_SESSION_FAST(name) PyObject* name(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)
#define ZELVOR_SESSION_NOARGS(name) PyObject* name(PyObject*, PyObject*)

// Prompts (session_conversation.cc).
ZELVOR_SESSION_FAST(send);
ZELVOR_SESSION_FAST(run);
ZELVOR_SESSION_FAST(stream);
ZELVOR_SESSION_FAST(send_request);
ZELVOR_SESSION_FAST(stream_request);
ZELVOR_SESSION_FAST(send_with_attachments);
ZELVOR_SESSION_FAST(stream_with_attachments);
ZELVOR_SESSION_NOARGS(save);

// Runs (session_runs.cc).
ZELVOR_SESSION_NOARGS(runs);
ZELVOR_SESSION_FAST(run_snapshot);
ZELVOR_SESSION_FAST(run_events);
ZELVOR_SESSION_NOARGS(current_run);
ZELVOR_SESSION_NOARGS(active_tools);
ZELVOR_SESSION_FAST(cancel_run);

// Direct tools (session_tools.cc).
ZELVOR_SESSION_FAST(tool);
ZELVOR_SESSION_FAST(program);
ZELVOR_SESSION_FAST(read_file);
ZELVOR_SESSION_FAST(bash);
ZELVOR_SESSION_FAST(glob);
ZELVOR_SESSION_FAST(grep);
ZELVOR_SESSION_FAST(web_search);
ZELVOR_SESSION_FAST(git);
ZELVOR_SESSION_FAST(git_command);

// External tasks (session_controls.cc).
ZELVOR_SESSION_FAST(set_lane_handler);
ZELVOR_SESSION_FAST(complete_external_task);
ZELVOR_SESSION_NOARGS(pending_external_tasks);
ZELVOR_SESSION_NOARGS(pending_confirmations);
ZELVOR_SESSION_FAST(confirm_tool_use);
ZELVOR_SESSION_NOARGS(cancel_confirmations);

// The queue's figures (session_queue.cc).
ZELVOR_SESSION_NOARGS(has_queue);
ZELVOR_SESSION_NOARGS(queue_stats);
ZELVOR_SESSION_NOARGS(dead_letters);
ZELVOR_SESSION_NOARGS(queue_metrics);

// MCP servers (session_mcp.cc).
ZELVOR_SESSION_FAST(add_mcp_server);
ZELVOR_SESSION_FAST(add_mcp_server_config);
ZELVOR_SESSION_FAST(add_mcp);
ZELVOR_SESSION_FAST(remove_mcp_server);
ZELVOR_SESSION_FAST(remove_mcp);
ZELVOR_SESSION_NOARGS(mcp_status);
ZELVOR_SESSION_NOARGS(mcps);

// Verification commands (session_verification.cc).
ZELVOR_SESSION_FAST(verify_commands);

// Delegation (session_delegation.cc).
ZELVOR_SESSION_FAST(task);
ZELVOR_SESSION_FAST(delegate_task);
ZELVOR_SESSION_FAST(tasks);
ZELVOR_SESSION_FAST(parallel_task);

// Memory (session_memory.cc).
ZELVOR_SESSION_FAST(remember_success);
ZELVOR_SESSION_FAST(remember_failure);
ZELVOR_SESSION_FAST(recall_similar);
ZELVOR_SESSION_FAST(recall_by_tags);
ZELVOR_SESSION_FAST(memory_recent);
ZELVOR_SESSION_NOARGS(memory_stats);
ZELVOR_SESSION_NOARGS(get_working);
ZELVOR_SESSION_NOARGS(clear_working);
ZELVOR_SESSION_NOARGS(get_short_term);
ZELVOR_SESSION_NOARGS(clear_short_term);

// Hooks (session_hooks.cc) and slash commands (session_commands.cc).
ZELVOR_SESSION_FAST(register_hook);
ZELVOR_SESSION_FAST(register_command);
// True, with RuntimeError "{method}() cannot be called from inside ..." set, when this thread is running
// one of this session's Python slash commands and so holds the session's command registry.
bool inside_own_command(PyObject* self, const char* method);

#undef ZELVOR_SESSION_FAST
#undef ZELVOR_SESSION_NOARGS

}  // namespace zelvor::python::session_methods
