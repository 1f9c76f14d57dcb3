// zelvor_code.Session: tools called directly by the host, outside any run (no model, hook, permission,
// confirmation or run record). The GIL is released while the tool runs.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "core/controls/controls.h"
#include "python/binding/args.h"
#include "python/binding/blocking.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/options/records.h"
#include "python/plan/convert.h"
#include "python/session.h"

namespace zelvor::python::session_methods {
namespace {

using core::controls::DirectToolRuntime;
using core::controls::ToolCallResult;

// The view is built anew for each call from the session's tool executor and tool context, so a
// coroutine carries this value and needs neither `self` nor the GIL to reach them.
DirectToolRuntime direct_tools_of(PyObject* self) {
    const auto& session = core_of(self);
    return DirectToolRuntime(session->tool_executor, session->tool_context);
}

// The coroutines own their runtime view: it lives in the frame for the whole call.
rt::Task<base::Result<ToolCallResult>> call_tool(DirectToolRuntime tools, std::string name, nlohmann::json args) {
    // Parameters of these coroutines are taken by value on purpose: a coroutine moves values into
    // its frame but keeps a reference as a reference, which would dangle if the caller's argument
    // died before the task resumed.
    co_return co_await tools.tool(std::move(name), std::move(args));
}
rt::Task<base::Result<std::string>> call_bash(DirectToolRuntime tools, std::string command) {
    co_return co_await tools.bash(std::move(command));
}
rt::Task<base::Result<std::string>> call_grep(DirectToolRuntime tools, std::string pattern) {
    co_return co_await tools.grep(std::move(pattern));
}
rt::Task<base::Result<std::string>> call_read_file(DirectToolRuntime tools, std::string path) {
    co_return co_await tools.read_file(std::move(path));
}
rt::Task<base::Result<std::vector<std::string>>> call_glob(DirectToolRuntime tools, std::string pattern) {
    co_return co_await tools.glob(std::move(pattern));
}

// One str argument named `name`.
bool one_text(const char* qualname, const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              std::string& out) {
    // The signature cannot be static here, as `qualname` and `name` differ from caller to caller.
    // `a[0]` is read only after parse_args has succeeded. On false the callers return nullptr at
    // once, so they rely on the failing helper having set the Python error.
    const bind::Signature sig{qualname, {name}, 1};
    std::vector<PyObject*> a;
    return bind::parse_args(sig, args, nargs, kwnames, a) && bind::extract_arg(a[0], name, out);
}

// Turns a failed outcome into the nullptr a Python method returns. An empty optional means that a
// Python exception is already pending, so nothing is raised over it; a core error is raised
// without a prefix. Call it only after a failure: a successful outcome would give nullptr with no
// exception set.
template <class T>
PyObject* text_result(std::optional<base::Result<T>> outcome) {
    if (!outcome) return nullptr;
    if (!*outcome) return bind::raise_core_error("", outcome->error());
    return nullptr;
}

// The git options object with its aliases folded onto the tool's keys.
std::optional<nlohmann::json> normalize_git_args(nlohmann::json value) {
    // This test comes first because `contains` is simply false on a non-object, which would report
    // a missing command instead of the wrong type.
    if (!value.is_object()) {
        bind::raise(PyExc_ValueError, "git options must be a dict");
        return std::nullopt;
    }
    if (!value.contains("command")) {
        bind::raise(PyExc_ValueError, "git options must include a command field");
        return std::nullopt;
    }
    static const std::pair<const char*, const char*> aliases[] = {
        {"newBranch", "new_branch"}, {"maxCount", "max_count"}, {"includeUntracked", "include_untracked"},
        {"reference", "ref"}};
    // A canonical key that is already present wins, and the alias is erased either way:
    // {"maxCount": 5, "max_count": 3} becomes {"max_count": 3}, while {"reference": "main"}
    // becomes {"ref": "main"}.
    for (const auto& [alias, canonical] : aliases) {
        auto found = value.find(alias);
        if (found == value.end()) continue;
        // The value is moved out before the erase, which destroys the element and makes `found`
        // invalid.
        nlohmann::json aliased = std::move(*found);
        value.erase(alias);
        if (!value.contains(canonical)) value[canonical] = std::move(aliased);
    }
    return value;
}

}  // namespace

// Runs the named tool and builds its ToolResult; a core error raises "{prefix}{error}".
PyObject* run_tool(PyObject* self, std::string name, nlohmann::json args, const char* prefix) {
    // Two layers of failure come back. The outer optional is empty when the wait itself failed and
    // left a Python exception; the inner result holds the tool's own error. They must be tested in
    // this order, since reading an empty optional is undefined.
    auto outcome = bind::run_blocking(call_tool(direct_tools_of(self), std::move(name), std::move(args)));
    if (!outcome) return nullptr;
    if (!*outcome) return bind::raise_core_error(prefix, outcome->error());
    return tool_result_to_py(**outcome).release();
}

// json.dumps of a dict read back by the core's reader; `invalid` prefixes the reader's refusal.
std::optional<nlohmann::json> dict_to_json(PyObject* dict, const char* invalid) {
    std::string text;
    // A failure here keeps the error set by the conversion; only a refusal by the core's reader
    // becomes a ValueError that starts with `invalid`.
    if (!bind::py_to_json_string(dict, text)) return std::nullopt;
    auto value = base::json::parse(text);
    if (!value) {
        bind::raise(PyExc_ValueError, std::string(invalid) + value.error().chain());
        return std::nullopt;
    }
    return std::move(*value);
}

// Dict subclasses pass as well, because PyDict_Check accepts subtypes. For other objects the
// conversion error is set first, and bind::argument is then called with the parameter's name while
// that error is pending.
bool dict_arg(PyObject* obj, const char* name) {
    if (PyDict_Check(obj)) return true;
    bind::set_conversion_error(obj, "PyDict");
    return bind::argument(name);
}

PyObject* tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.tool", {"name", "args"}, 2};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string name;
    // The type is checked before the conversion because json.dumps would also accept a list or a
    // number, which would then reach the tool as its arguments.
    if (!bind::extract_arg(a[0], "name", name) || !dict_arg(a[1], "args")) return nullptr;
    auto value = dict_to_json(a[1], "Invalid JSON args: ");
    if (!value) return nullptr;
    return run_tool(self, std::move(name), std::move(*value), "Tool execution failed: ");
}

PyObject* program(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.program", {"options"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    if (!dict_arg(a[0], "options")) return nullptr;
    auto options = dict_to_json(a[0], "Invalid program options: ");
    if (!options) return nullptr;
    if (!options->is_object()) return bind::raise(PyExc_ValueError, "program options must be a dict");
    // The object always asks for a JavaScript script; keys the tool does not take are dropped.
    nlohmann::json request = {{"type", "script"}, {"language", "javascript"}};
    // Keys are copied by presence, not by value, so an explicit None arrives as JSON null.
    // {"source": "x", "type": "y", "other": 1} gives {"type": "script", "language": "javascript",
    // "source": "x"}: the caller's `type` has no effect.
    for (const char* key : {"source", "path", "inputs", "limits"}) {
        if (auto found = options->find(key); found != options->end()) request[key] = *found;
    }
    // The snake_case key wins whenever it is present, even when it holds null; the camelCase
    // spelling is looked up only in its absence. Either way the tool sees just `allowed_tools`.
    if (auto found = options->find("allowed_tools"); found != options->end()) {
        request["allowed_tools"] = *found;
    } else if (auto alias = options->find("allowedTools"); alias != options->end()) {
        request["allowed_tools"] = *alias;
    }
    return run_tool(self, "program", std::move(request), "Program execution failed: ");
}

PyObject* read_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string path;
    static const bind::Signature sig{"Session.read_file", {"path"}, 1};
    std::vector<PyObject*> a;
    // The path is read with extract_path_arg, not extract_arg, which is why this method parses its
    // own argument and does not use one_text.
    if (!bind::parse_args(sig, args, nargs, kwnames, a) || !bind::extract_path_arg(a[0], "path", path)) return nullptr;
    auto outcome = bind::run_blocking(call_read_file(direct_tools_of(self), std::move(path)));
    // Both kinds of failure leave through text_result. The line below is reached only with a
    // value, so its two dereferences, first the optional and then the result, are valid.
    if (!outcome || !*outcome) return text_result(std::move(outcome));
    return bind::to_py(**outcome).release();
}

PyObject* bash(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string command;
    if (!one_text("Session.bash", "command", args, nargs, kwnames, command)) return nullptr;
    auto outcome = bind::run_blocking(call_bash(direct_tools_of(self), std::move(command)));
    if (!outcome || !*outcome) return text_result(std::move(outcome));
    return bind::to_py(**outcome).release();
}

PyObject* grep(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string pattern;
    if (!one_text("Session.grep", "pattern", args, nargs, kwnames, pattern)) return nullptr;
    auto outcome = bind::run_blocking(call_grep(direct_tools_of(self), std::move(pattern)));
    if (!outcome || !*outcome) return text_result(std::move(outcome));
    return bind::to_py(**outcome).release();
}

PyObject* glob(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string pattern;
    if (!one_text("Session.glob", "pattern", args, nargs, kwnames, pattern)) return nullptr;
    auto outcome = bind::run_blocking(call_glob(direct_tools_of(self), std::move(pattern)));
    if (!outcome || !*outcome) return text_result(std::move(outcome));
    // The outcome holds a vector of strings here, so text_list builds the Python result in place
    // of the single string the sibling methods return.
    return text_list(**outcome);
}

PyObject* web_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.web_search", {"params"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    opts::WebSearchParamsRec params;
    // The Python object is first read into a typed record, so a bad parameter is reported before
    // the tool starts; plan::web_search_arguments then builds the JSON that run_tool passes on.
    if (!opts::web_search_params_arg(a[0], "params", params)) return nullptr;
    return run_tool(self, "web_search", plan::web_search_arguments(params), "Tool execution failed: ");
}

PyObject* git(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.git",
                                     {"command", "subcommand", "name", "path", "new_branch", "base", "force",
                                      "max_count", "message", "include_untracked", "target", "reference"},
                                     1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::optional<std::string> subcommand, name, path, base, message, target, reference;
    bool new_branch = true, force = false, include_untracked = false;
    std::optional<std::uint64_t> max_count;
    // A slot in `a` is null when its argument was left out. The three bool flags are guarded by a
    // null test so that they keep the defaults above; the optional targets are handed their slot
    // as it is. Each index must match the position of its name in the signature.
    if (!bind::extract_arg(a[1], "subcommand", subcommand) || !bind::extract_arg(a[2], "name", name) ||
        !bind::extract_path_arg(a[3], "path", path) || (a[4] && !bind::extract_arg(a[4], "new_branch", new_branch)) ||
        !bind::extract_arg(a[5], "base", base) || (a[6] && !bind::extract_arg(a[6], "force", force)) ||
        !bind::extract_arg(a[7], "max_count", max_count) || !bind::extract_arg(a[8], "message", message) ||
        (a[9] && !bind::extract_arg(a[9], "include_untracked", include_untracked)) ||
        !bind::extract_arg(a[10], "target", target) || !bind::extract_arg(a[11], "reference", reference)) {
        return nullptr;
    }
    nlohmann::json request;
    // A plain string becomes the only field of a new request, so git("log", max_count=5) sends
    // {"command": "log", "max_count": 5}. A dict goes through the alias folding first, so the
    // keyword assignments below meet canonical keys only.
    if (PyUnicode_Check(a[0])) {
        std::string command;
        if (!bind::extract(a[0], command)) return nullptr;
        request = {{"command", command}};
    } else if (PyDict_Check(a[0])) {
        auto value = dict_to_json(a[0], "Invalid git args: ");
        if (!value) return nullptr;
        auto normalized = normalize_git_args(std::move(*value));
        if (!normalized) return nullptr;
        request = std::move(*normalized);
    } else {
        return bind::raise(PyExc_TypeError, "git command must be a command string or options dict");
    }
    // Keywords win over the options object; the defaults of the three flags add nothing.
    if (subcommand) request["subcommand"] = *subcommand;
    if (name) request["name"] = *name;
    if (path) request["path"] = *path;
    // A flag passed at its default looks the same as one left out, so it does not displace a value
    // from the options object: {"force": true} with force=False stays true.
    if (!new_branch) request["new_branch"] = false;
    if (base) request["base"] = *base;
    if (force) request["force"] = true;
    if (max_count) request["max_count"] = *max_count;
    if (message) request["message"] = *message;
    if (include_untracked) request["include_untracked"] = true;
    if (target) request["target"] = *target;
    // The keyword is stored under `ref`, the key that normalize_git_args also folds `reference`
    // onto. With {"reference": "a"} and reference="b" the request therefore holds a single "ref":
    // "b".
    if (reference) request["ref"] = *reference;
    return run_tool(self, "git", std::move(request), "git failed: ");
}

PyObject* git_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.git_command", {"args"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    // Unlike `git`, this takes only a dict and has no keywords to lay over it; the command check
    // and the alias folding are the same.
    if (!dict_arg(a[0], "args")) return nullptr;
    auto value = dict_to_json(a[0], "Invalid git args: ");
    if (!value) return nullptr;
    auto normalized = normalize_git_args(std::move(*value));
    if (!normalized) return nullptr;
    return run_tool(self, "git", std::move(*normalized), "git failed: ");
}

}  // namespace zelvor::python::session_methods
