// zelvor_code.Agent: an agent created from ACL configuration. Sessions are opened from it.
#include <memory>
#include <string>

#include "core/session/agent.h"
#include "python/binding/args.h"
#include "python/binding/blocking.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/types.h"
#include "python/classes.h"

namespace zelvor::python {
namespace {

struct AgentState {
    std::shared_ptr<core::session::Agent> core;
};

PyTypeObject* g_type = nullptr;

// The configuration is read, the default model checked and global MCP servers connected with the
// GIL released.
PyObject* create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"create", {"config_source"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string source;
    if (!bind::extract_arg(a[0], "config_source", source)) return nullptr;
    auto created = bind::call_without_gil([&source] { return core::session::Agent::create(source); });
    if (!created) return nullptr;
    if (!*created) return bind::raise_core_error("Failed to create agent: ", created->error());
    return bind::make_boxed(g_type, AgentState{std::move(**created)}).release();
}

PyObject* refresh_mcp_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"refresh_mcp_tools", {}, 0};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    // A counted copy: the Python object may go while the GIL is released.
    std::shared_ptr<core::session::Agent> agent = bind::unbox<AgentState>(self).core;
    auto refreshed = bind::call_without_gil([&agent] { return agent->refresh_mcp_tools(); });
    if (!refreshed) return nullptr;
    // Listing the connected servers' cached tools has no failure of its own worth raising.
    Py_RETURN_NONE;
}

PyObject* repr(PyObject*) { return bind::to_py("Agent(...)").release(); }

#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef methods[] = {
    {"create", FASTCALL(create), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "create(config_source)\n--\n\n"
     "Create an Agent from a config file path or inline config string.\n\n"
     "Accepts ACL-compatible config files (.acl) or inline config strings.\n"
     "JSON config is not supported.\n\n"
     "Args:\n"
     "    config_source: Path to a config file (.acl), or inline config string"},
    {"refresh_mcp_tools", FASTCALL(refresh_mcp_tools), METH_FASTCALL | METH_KEYWORDS,
     "refresh_mcp_tools($self)\n--\n\n"
     "Update the agent-level cache of global MCP tools from the connected servers.\n\n"
     "New sessions created after this call will see the refreshed tool list.\n"
     "Existing sessions are unaffected."},
    {nullptr, nullptr, 0, nullptr},
};

#undef FASTCALL

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("AI coding agent. Create with `Agent.create()`, then call `agent.session()`.")},
    {Py_tp_new, reinterpret_cast<void*>(bind::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(bind::boxed_dealloc<AgentState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(bind::boxed_traverse<AgentState>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "zelvor_code.Agent",
    sizeof(bind::Boxed<AgentState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    slots,
};

}  // namespace

bool register_agent(PyObject* module) {
    g_type = bind::create_type(module, &spec);
    if (g_type == nullptr) return false;
    return bind::add_exported(module, "Agent", reinterpret_cast<PyObject*>(g_type));
}

}  // namespace zelvor::python
