// zelvor_code.ToolResult: the outcome of a direct tool call (no model involved).
#include <string>

#include "base/json/json.h"
#include "core/controls/controls.h"
#include "python/binding/members.h"
#include "python/classes.h"

namespace zelvor::python {
namespace {

using ToolResultV = ToolResultValue;
using bind::get_member;

// Null until register_tool_result has run. Both tool_result_to_py overloads end up boxing with
// this type, so registration has to come before the first conversion.
PyTypeObject* g_tool_result_type = nullptr;

// Parsed again on every access, so callers may change what they get.
PyObject* get_metadata(PyObject* self, void*) {
    const auto& r = bind::unbox<ToolResultV>(self);
    if (!r.metadata_json) Py_RETURN_NONE;
    return bind::json_string_to_py(*r.metadata_json).release();
}

PyObject* tool_result_repr(PyObject* self) {
    const auto& r = bind::unbox<ToolResultV>(self);
    // Gives, for example, ToolResult(name='grep', exit_code=0). The name goes in as it is, without
    // Python's escaping, and the output is not shown.
    return bind::to_py("ToolResult(name='" + r.name + "', exit_code=" + std::to_string(r.exit_code) + ")").release();
}

// Python keeps pointers into this table, so it needs static lifetime. The null setters make the
// attributes read-only, and the all-null row marks the end.
PyGetSetDef tool_result_getset[] = {
    {"name", get_member<ToolResultV, &ToolResultV::name>, nullptr, nullptr, nullptr},
    {"output", get_member<ToolResultV, &ToolResultV::output>, nullptr, nullptr, nullptr},
    {"exit_code", get_member<ToolResultV, &ToolResultV::exit_code>, nullptr, nullptr, nullptr},
    {"metadata_json", get_member<ToolResultV, &ToolResultV::metadata_json>, nullptr,
     const_cast<char*>("Raw JSON-encoded tool metadata returned by the core API, or None."), nullptr},
    {"metadata", get_metadata, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};


}  // namespace

bool register_tool_result(PyObject* module) {
    g_tool_result_type = bind::create_record_type<ToolResultV>(
        module, {"zelvor_code.ToolResult",
                 "Result of a direct tool execution (no LLM).", tool_result_getset, tool_result_repr});
    // Stops before a null type pointer can be added to the module. False tells the caller that
    // registration did not complete.
    if (g_tool_result_type == nullptr) return false;
    return bind::add_exported(module, "ToolResult", reinterpret_cast<PyObject*>(g_tool_result_type));
}

bind::Ref tool_result_to_py(ToolResultValue result) { return bind::make_boxed(g_tool_result_type, std::move(result)); }

bind::Ref tool_result_to_py(const core::controls::ToolCallResult& result) {
    // metadata_json starts out absent and stays so when the call has no metadata or the dump
    // fails; both Python metadata attributes are then None.
    ToolResultValue value{result.name, result.output, result.exit_code, std::nullopt};
    if (result.metadata) {
        // Metadata too deeply nested to write is left out rather than failing the call.
        if (auto text = base::json::try_dump(*result.metadata)) value.metadata_json = std::move(*text);
    }
    // The value type selects the other overload, which does the boxing.
    return tool_result_to_py(std::move(value));
}

}  // namespace zelvor::python
