// zelvor_code.Session: MCP servers of a live session — added (from parameters or from a dict),
// removed, and listed. Servers added here serve the session's later runs; a run in progress keeps
// the tools it started with. Every core call waits with the GIL released.
#include <string>
#include <unordered_map>
#include <vector>

#include "core/controls/controls.h"
#include "python/binding/args.h"
#include "python/binding/blocking.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/plan/mcp_config.h"
#include "python/session.h"

namespace zelvor::python::session_methods {
namespace {

using core::controls::SessionExtensionRuntime;
using Statuses = std::unordered_map<std::string, core::mcp::McpServerStatus>;

// The coroutines hold their view in the frame for the whole wait.
rt::Task<base::Result<std::size_t>> add_task(SessionExtensionRuntime extensions, core::mcp::McpServerConfig config) {
    co_return co_await extensions.add_mcp_server(std::move(config));
}
rt::Task<base::Result<void>> remove_task(SessionExtensionRuntime extensions, std::string name) {
    co_return co_await extensions.remove_mcp_server(std::move(name));
}
rt::Task<Statuses> status_task(SessionExtensionRuntime extensions) { co_return co_await extensions.mcp_status(); }

// Last step shared by all the ways of adding a server. The result has two layers: an empty
// optional means the wait itself failed with the Python exception already set, and an error inside
// it is the core refusing the server, raised here. Otherwise the double dereference yields the
// count-like number that becomes a Python int.
PyObject* add_server(PyObject* self, core::mcp::McpServerConfig config) {
    // The extension view is taken while evaluating the argument, before the wait begins, so `self`
    // is read with the GIL still held.
    auto added = bind::run_blocking(add_task(core_of(self)->extension_runtime(), std::move(config)));
    if (!added) return nullptr;
    if (!*added) return bind::raise_core_error("add_mcp_server failed: ", added->error());
    return bind::to_py_u64(**added).release();
}

// add_mcp_server_config and add_mcp.
PyObject* add_from_dict(const char* qualname, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    // Not static, unlike the signatures in the public methods: a static would keep the name given
    // by the first caller, and add_mcp could then run under the name
    // Session.add_mcp_server_config.
    const bind::Signature sig{qualname, {"config"}, 1};
    std::vector<PyObject*> a;
    // The order matters: a[0] can be read only after parse_args has succeeded and filled the
    // vector.
    if (!bind::parse_args(sig, args, nargs, kwnames, a) || !dict_arg(a[0], "config")) return nullptr;
    auto value = dict_to_json(a[0], "Invalid MCP server config: ");
    if (!value) return nullptr;
    // A dict that does not describe a valid server gives ValueError, whereas the same kind of
    // failure in add_mcp_server gives RuntimeError. Python callers can catch these separately, so
    // keep the types as they are.
    auto config = plan::mcp_server_from_json(std::move(*value));
    if (!config) return bind::raise(PyExc_ValueError, config.error().message());
    return add_server(self, std::move(*config));
}

// remove_mcp_server and remove_mcp.
PyObject* remove_server(const char* qualname, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    // Built on each call for the same reason as in add_from_dict: the qualified name depends on
    // the caller.
    const bind::Signature sig{qualname, {"name"}, 1};
    std::vector<PyObject*> a;
    std::string name;
    if (!bind::parse_args(sig, args, nargs, kwnames, a) || !bind::extract_arg(a[0], "name", name)) return nullptr;
    // The name is moved into the coroutine's frame, so nothing on this side is shared with the
    // runtime during the wait.
    auto removed = bind::run_blocking(remove_task(core_of(self)->extension_runtime(), std::move(name)));
    if (!removed) return nullptr;
    if (!*removed) return bind::raise_core_error("remove_mcp_server failed: ", removed->error());
    Py_RETURN_NONE;
}

// {name: {"connected": bool, "tool_count": int, "error": str | None}}
PyObject* status_dict(PyObject* self) {
    // The wait finishes before any Python object is made, and the statuses are then an owned
    // snapshot, so the loop below needs no further access to the session.
    auto statuses = bind::run_blocking(status_task(core_of(self)->extension_runtime()));
    if (!statuses) return nullptr;
    bind::Ref out = bind::Ref::steal(PyDict_New());
    if (!out) return nullptr;
    // The map is unordered, so the order of names in the resulting dict is not defined. No servers
    // gives an empty dict.
    for (const auto& [name, status] : *statuses) {
        bind::Ref entry = bind::Ref::steal(PyDict_New());
        if (!entry) return nullptr;
        bind::Ref connected = bind::to_py(status.connected), count = bind::to_py_u64(status.tool_count),
                  error = bind::to_py_optional(status.error), key = bind::to_py(name);
        // The four conversions are tested before the first insertion, because the dict calls must
        // not be given null. These calls take their own references, so the local Refs can drop
        // theirs at the end of each pass; on an early return they also free the partly built
        // dicts.
        if (!connected || !count || !error || !key || PyDict_SetItemString(entry.get(), "connected", connected.get()) < 0 ||
            PyDict_SetItemString(entry.get(), "tool_count", count.get()) < 0 ||
            PyDict_SetItemString(entry.get(), "error", error.get()) < 0 ||
            PyDict_SetItem(out.get(), key.get(), entry.get()) < 0) {
            return nullptr;
        }
    }
    return out.release();
}

}  // namespace

// Gathers separate arguments into a parameter struct and has it turned into the same config type
// the dict form produces, after which both join in add_server. Only the name is required.
PyObject* add_mcp_server(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{
        "Session.add_mcp_server", {"name", "transport", "command", "args", "url", "headers", "env", "timeout_ms"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    plan::McpServerParams params;
    // The transport's default applies only when it is omitted: None is refused like any non-str.
    if (!bind::extract_arg(a[0], "name", params.name) ||
        (a[1] && !bind::extract_arg(a[1], "transport", params.transport)) ||
        !bind::extract_arg(a[2], "command", params.command) || !bind::extract_arg(a[3], "args", params.args) ||
        !bind::extract_arg(a[4], "url", params.url) || !bind::extract_arg(a[5], "headers", params.headers) ||
        !bind::extract_arg(a[6], "env", params.env) || !bind::extract_arg(a[7], "timeout_ms", params.timeout_ms)) {
        return nullptr;
    }
    auto config = plan::mcp_server_from_params(std::move(params));
    if (!config) return bind::raise(PyExc_RuntimeError, config.error().message());
    return add_server(self, std::move(*config));
}

PyObject* add_mcp_server_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return add_from_dict("Session.add_mcp_server_config", self, args, nargs, kwnames);
}

// Same behaviour as add_mcp_server_config under a second name.
PyObject* add_mcp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return add_from_dict("Session.add_mcp", self, args, nargs, kwnames);
}

PyObject* remove_mcp_server(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return remove_server("Session.remove_mcp_server", self, args, nargs, kwnames);
}

PyObject* remove_mcp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return remove_server("Session.remove_mcp", self, args, nargs, kwnames);
}

PyObject* mcp_status(PyObject* self, PyObject*) { return status_dict(self); }

// Same snapshot as mcp_status, built anew on each call.
PyObject* mcps(PyObject* self, PyObject*) { return status_dict(self); }

}  // namespace zelvor::python::session_methods
