// zelvor_code.Session: work handed to child agents directly through the session's task and
// parallel_task tools, without asking the model.
#include <string>
#include <vector>

#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/session.h"

namespace zelvor::python::session_methods {

// Reads one options dict, turns it into JSON and hands it to the session's tool named "task". The
// three required fields are checked in the order listed, so when several are absent or not strings
// the ValueError names the first one. An empty string passes this check. Keys not looked at here
// travel on to the tool unchanged.
PyObject* task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.task", {"options"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    if (!dict_arg(a[0], "options")) return nullptr;
    auto options = dict_to_json(a[0], "Invalid task options: ");
    if (!options) return nullptr;
    if (!options->is_object()) return bind::raise(PyExc_ValueError, "task options must be a dict");
    for (const char* key : {"agent", "description", "prompt"}) {
        auto found = options->find(key);
        if (found == options->end() || !found->is_string()) {
            return bind::raise(PyExc_ValueError, std::string("task options must include string field '") + key + "'");
        }
    }
    // Accepts the camel-case spelling as an alias. With only maxSteps = 5 the tool receives
    // max_steps = 5; with maxSteps = 5 and max_steps = 3 it receives 3, and the alias is dropped
    // either way.
    if (auto alias = options->find("maxSteps"); alias != options->end()) {
        // The value is moved out before the erase, because erasing destroys the element and leaves
        // `alias` dangling.
        nlohmann::json steps = std::move(*alias);
        options->erase("maxSteps");
        if (!options->contains("max_steps")) (*options)["max_steps"] = std::move(steps);
    }
    return run_tool(self, "task", std::move(*options), "Task delegation failed: ");
}

PyObject* delegate_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.delegate_task",
                                     {"agent", "description", "prompt", "background", "max_steps"}, 3};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string agent, description, prompt;
    bool background = false;
    std::optional<std::uint32_t> max_steps;
    // An omitted background leaves a null slot, so the guard skips it and the false set above
    // stands.
    if (!bind::extract_arg(a[0], "agent", agent) || !bind::extract_arg(a[1], "description", description) ||
        !bind::extract_arg(a[2], "prompt", prompt) || (a[3] && !bind::extract_arg(a[3], "background", background)) ||
        !bind::extract_arg(a[4], "max_steps", max_steps)) {
        return nullptr;
    }
    nlohmann::json request = {{"agent", agent}, {"description", description}, {"prompt", prompt}};
    // Optional keys are sent only when they carry something: background=False gives the same
    // request as leaving it out. The max_steps test is for presence, not value, so an explicit 0
    // is still sent.
    if (background) request["background"] = true;
    if (max_steps) request["max_steps"] = *max_steps;
    return run_tool(self, "task", std::move(request), "Task delegation failed: ");
}

namespace {

// `tasks` and `parallel_task`: one list of task objects, checked by the tool itself.
PyObject* run_task_list(const bind::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    auto list = dict_to_json(a[0], "Invalid task list: ");
    if (!list) return nullptr;
    if (!list->is_array()) return bind::raise(PyExc_ValueError, "tasks must be a list of dictionaries");
    // The nested braces build a JSON object with one key, so two tasks become {"tasks": [{...},
    // {...}]}. An empty list is also passed on.
    nlohmann::json request = {{"tasks", std::move(*list)}};
    return run_tool(self, "parallel_task", std::move(request), "Parallel task delegation failed: ");
}

}  // namespace

PyObject* tasks(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.tasks", {"tasks"}, 1};
    return run_task_list(sig, self, args, nargs, kwnames);
}

// Shares its whole path with tasks(); only the name in the signature differs.
PyObject* parallel_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.parallel_task", {"tasks"}, 1};
    return run_task_list(sig, self, args, nargs, kwnames);
}

}  // namespace zelvor::python::session_methods
