// zelvor_code.Session: registering hooks on the session's own hook engine, optionally answered by a
// Python callable (python_hook_handler.h). Runs with the GIL held; the engine's lock is only taken for
// the insertion, and the engine never holds it while a handler runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks/engine.h"
#include "core/hooks/events.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/python_hook_handler.h"
#include "python/session.h"

namespace zelvor::python::session_methods {
namespace {

namespace hooks = core::hooks;

// Every hook kind but intent detection, which a session's runs never fire.
constexpr std::string_view kAcceptedKinds =
    "pre_tool_use, post_tool_use, generate_start, generate_end, session_start, session_end, skill_load, "
    "skill_unload, pre_prompt, post_response, on_error, pre_context_perception, post_context_perception, "
    "on_success, pre_memory_recall, post_memory_recall, pre_planning, post_planning, pre_reasoning, "
    "post_reasoning, on_rate_limit, on_confirmation";

std::optional<hooks::HookEventType> hook_kind(const std::string& name) {
    std::optional<hooks::HookEventType> kind = hooks::hook_event_type_from_name(name);
    if (kind == hooks::HookEventType::intent_detection) return std::nullopt;
    return kind;
}

bool optional_dict_arg(PyObject* obj, const char* name) { return !bind::given(obj) || dict_arg(obj, name); }

// Reads `key` of `dict` into `out` when present. A present key of the wrong type or range raises the
// conversion's own error.
template <class T>
bool read_key(PyObject* dict, const char* key, std::optional<T>& out) {
    PyObject* value = PyDict_GetItemString(dict, key);  // borrowed; str keys cannot fail the lookup
    if (value == nullptr) return true;
    T converted{};
    if (!bind::extract(value, converted)) return false;
    out = std::move(converted);
    return true;
}

template <class T>
bool read_key(PyObject* dict, const char* key, T& out) {
    std::optional<T> value;
    if (!read_key(dict, key, value)) return false;
    if (value) out = std::move(*value);
    return true;
}

bool matcher_from_dict(PyObject* dict, hooks::HookMatcher& matcher) {
    return read_key(dict, "tool", matcher.tool) && read_key(dict, "path_pattern", matcher.path_pattern) &&
           read_key(dict, "command_pattern", matcher.command_pattern) &&
           read_key(dict, "session_id", matcher.session_id) && read_key(dict, "skill", matcher.skill);
}

bool config_from_dict(PyObject* dict, hooks::HookConfig& config) {
    return read_key(dict, "priority", config.priority) && read_key(dict, "timeout_ms", config.timeout_ms) &&
           read_key(dict, "async_execution", config.async_execution) &&
           read_key(dict, "max_retries", config.max_retries);
}

}  // namespace

PyObject* register_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.register_hook",
                                     {"hook_id", "event_type", "matcher", "config", "handler"}, 2};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string hook_id, event_type;
    if (!bind::extract_arg(a[0], "hook_id", hook_id) || !bind::extract_arg(a[1], "event_type", event_type) ||
        !optional_dict_arg(a[2], "matcher") || !optional_dict_arg(a[3], "config")) {
        return nullptr;
    }
    // Refused here: a handler that cannot be called would only fail, unseen, at every firing.
    if (bind::given(a[4]) && PyCallable_Check(a[4]) == 0) {
        return bind::raise(PyExc_TypeError,
                           "argument 'handler': '" + bind::type_name(a[4]) + "' object is not callable");
    }
    std::optional<hooks::HookEventType> kind = hook_kind(event_type);
    if (!kind) {
        return bind::raise(PyExc_ValueError, "Invalid hook event type: '" + event_type +
                                                 "'. Expected one of: " + std::string(kAcceptedKinds));
    }
    hooks::Hook hook(hook_id, *kind);
    if (bind::given(a[2])) {
        hooks::HookMatcher matcher;
        if (!matcher_from_dict(a[2], matcher)) return nullptr;
        hook.matcher = std::move(matcher);
    }
    if (bind::given(a[3]) && !config_from_dict(a[3], hook.config)) return nullptr;

    const auto& session = core_of(self);
    session->register_hook(std::move(hook));
    // Without a new handler the one attached earlier under this id answers the new hook.
    if (bind::given(a[4])) session->register_hook_handler(hook_id, std::make_shared<PythonCallbackHandler>(a[4]));
    Py_RETURN_NONE;
}

}  // namespace zelvor::python::session_methods
