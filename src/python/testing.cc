// `_native._testing`: small native entry points the Python test-suite uses to drive the classes
// that are otherwise only made by a live session (events, streams, results, hook handlers) and to
// exercise the blocking-call pattern. Not exported in `__all__` and not part of the typed API.
#include <atomic>
#include <chrono>

#include "base/json/json.h"
#include "base/rt/rt.h"
#include "core/agent/events.h"
#include "core/agent/loop/config.h"
#include "core/controls/controls.h"
#include "core/hooks/engine.h"
#include "core/subagent/definition.h"
#include "python/binding/args.h"
#include "python/binding/blocking.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/python_hook_handler.h"
#include "python/session_input.h"

namespace zelvor::python {
namespace {

using bind::Ref;
using Args = std::vector<PyObject*>;

// Wraps the signature and the parsing for the entry points below. The first `required` names are
// mandatory; the slots of later ones are null in `out` when omitted, which is why callers test
// them before extracting into a variable with a default.
bool parse(const char* name, std::vector<const char*> names, std::size_t required, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames, Args& out) {
    const bind::Signature sig{name, std::move(names), required};
    return bind::parse_args(sig, args, nargs, kwnames, out);
}

base::Result<core::agent::AgentEvent> read_event_arg(PyObject* obj) {
    std::string text;
    // A failed extraction leaves a Python exception pending, and the error returned here is only a
    // filler. The caller must look at PyErr_Occurred before it reads the result.
    if (!bind::extract(obj, text)) return base::Error(std::string("not a str"));
    return core::agent::read_event(text);
}

// convert_event(event_json) -> AgentEvent
PyObject* convert_event(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a;
    if (!parse("convert_event", {"event_json"}, 1, args, nargs, kwnames, a)) return nullptr;
    auto event = read_event_arg(a[0]);
    // This has to precede the test of `event`: otherwise the ValueError below would replace the
    // extraction error with the filler text.
    if (PyErr_Occurred()) return nullptr;
    if (!event) return bind::raise(PyExc_ValueError, event.error().message());
    return agent_event_to_py(std::move(*event)).release();
}

// The frame owns the sender, so the channel closes when this coroutine ends; holding it open just
// means ending later. With 3 events, a delay of 10 and a hold of 50, the sends start no earlier
// than 10, 20 and 30 ms and the close comes no earlier than 80 ms.
rt::Task<void> feed(rt::Sender<core::agent::AgentEvent> sender, std::vector<core::agent::AgentEvent> events,
                    std::uint64_t delay_ms, std::uint64_t hold_open_ms) {
    for (auto& event : events) {
        if (delay_ms > 0) co_await rt::sleep(std::chrono::milliseconds(delay_ms));
        auto sent = co_await sender.send(std::move(event));
        // Leaving here also skips the hold, since there is no reader left to keep the channel open
        // for.
        if (!sent) co_return;  // the stream was dropped
    }
    if (hold_open_ms > 0) co_await rt::sleep(std::chrono::milliseconds(hold_open_ms));
}

// Runs "cancelled" through the streams of event_stream (see cancelled_streams).
std::atomic<std::uint64_t> g_cancelled_streams{0};

// event_stream(events, capacity=16, delay_ms=0, hold_open_ms=0) -> EventStream. A runtime task sends
// the events (JSON texts) in order, waiting `delay_ms` before each, keeps the channel open
// `hold_open_ms` longer, then closes it.
PyObject* event_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a;
    if (!parse("event_stream", {"events", "capacity", "delay_ms", "hold_open_ms"}, 1, args, nargs, kwnames, a)) {
        return nullptr;
    }
    std::vector<std::string> texts;
    std::uint64_t capacity = 16, delay_ms = 0, hold_open_ms = 0;
    if (!bind::extract_arg(a[0], "events", texts)) return nullptr;
    if (a[1] && !bind::extract_arg(a[1], "capacity", capacity)) return nullptr;
    if (a[2] && !bind::extract_arg(a[2], "delay_ms", delay_ms)) return nullptr;
    if (a[3] && !bind::extract_arg(a[3], "hold_open_ms", hold_open_ms)) return nullptr;
    std::vector<core::agent::AgentEvent> events;
    // All texts are read before the channel and the task exist, so one bad event raises ValueError
    // without leaving a partly fed stream behind.
    for (const auto& text : texts) {
        auto event = core::agent::read_event(text);
        if (!event) return bind::raise(PyExc_ValueError, event.error().message());
        events.push_back(std::move(*event));
    }
    std::string error;
    // The task is spawned directly and not through run_blocking, so the runtime has to be brought
    // up explicitly before spawn_detached is called.
    if (!bind::detail::ensure_runtime(error)) return bind::raise_panic(error);
    // A capacity of 0 is raised to 1, so the channel has room for at least one event.
    auto [sender, receiver] = rt::channel<core::agent::AgentEvent>(std::max<std::uint64_t>(capacity, 1));
    // Nothing waits for this task: the function returns the stream while the events may still be
    // unsent, and the task ends by itself after the hold or once a send fails.
    rt::spawn_detached(feed(std::move(sender), std::move(events), delay_ms, hold_open_ms));
    // The callback captures nothing and counts in a process-wide atomic, so it needs no GIL and
    // does not depend on this call's locals. The count is never reset, so a test should compare it
    // before and after.
    return event_stream_from_receiver(std::move(receiver), [] { g_cancelled_streams.fetch_add(1); }).release();
}

// cancelled_streams() -> int: how often an event_stream stream has cancelled its (pretend) run.
PyObject* cancelled_streams(PyObject*, PyObject*) { return bind::to_py_u64(g_cancelled_streams.load()).release(); }

// The 0 carries no meaning. It gives run_blocking a value to return, so that `wait` can tell a
// finished sleep from a failed one by whether the optional is filled.
rt::Task<int> sleep_task(std::uint64_t ms) {
    co_await rt::sleep(std::chrono::milliseconds(ms));
    co_return 0;
}

// wait(ms) -> None: one blocking call that sleeps on the runtime.
PyObject* wait(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a;
    if (!parse("wait", {"ms"}, 1, args, nargs, kwnames, a)) return nullptr;
    std::uint64_t ms = 0;
    if (!bind::extract_arg(a[0], "ms", ms)) return nullptr;
    if (!bind::run_blocking(sleep_task(ms))) return nullptr;
    Py_RETURN_NONE;
}

// agent_result(text, tool_calls_count, prompt_tokens, completion_tokens, total_tokens, reports_json="[]")
PyObject* agent_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a;
    if (!parse("agent_result",
               {"text", "tool_calls_count", "prompt_tokens", "completion_tokens", "total_tokens", "reports_json"}, 5,
               args, nargs, kwnames, a)) {
        return nullptr;
    }
    // The figures are stored as given, with no check between them: prompt 10, completion 5 and
    // total 99 keep the total of 99.
    core::agent::AgentResult result;
    // The default is itself valid JSON, so an omitted argument takes the same parsing path and
    // yields an empty list of reports.
    std::string reports = "[]";
    if (!bind::extract_arg(a[0], "text", result.text) ||
        !bind::extract_arg(a[1], "tool_calls_count", result.tool_calls_count) ||
        !bind::extract_arg(a[2], "prompt_tokens", result.usage.prompt_tokens) ||
        !bind::extract_arg(a[3], "completion_tokens", result.usage.completion_tokens) ||
        !bind::extract_arg(a[4], "total_tokens", result.usage.total_tokens) ||
        (a[5] && !bind::extract_arg(a[5], "reports_json", reports))) {
        return nullptr;
    }
    auto parsed = base::json::read<std::vector<core::verification::VerificationReport>>(reports);
    if (!parsed) return bind::raise(PyExc_ValueError, parsed.error().message());
    result.verification_reports = std::move(*parsed);
    return agent_result_to_py(result).release();
}

// tool_result(name, output, exit_code, metadata_json=None, from_core=False): with from_core the
// metadata is parsed into a core direct-tool result first, which is then converted.
PyObject* tool_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a;
    if (!parse("tool_result", {"name", "output", "exit_code", "metadata_json", "from_core"}, 3, args, nargs,
               kwnames, a)) {
        return nullptr;
    }
    ToolResultValue value;
    bool from_core = false;
    if (!bind::extract_arg(a[0], "name", value.name) || !bind::extract_arg(a[1], "output", value.output) ||
        !bind::extract_arg(a[2], "exit_code", value.exit_code) ||
        !bind::extract_arg(a[3], "metadata_json", value.metadata_json) ||
        (a[4] && !bind::extract_arg(a[4], "from_core", from_core))) {
        return nullptr;
    }
    // On this path the metadata stays a text and is not parsed here, so malformed JSON goes
    // through unnoticed; with `from_core` it raises ValueError below.
    if (!from_core) return tool_result_to_py(std::move(value)).release();
    core::controls::ToolCallResult result{value.name, value.output, value.exit_code, std::nullopt};
    // Without a text the core result keeps its empty metadata. The text "null" is different: it
    // parses, and the metadata then holds a JSON null.
    if (value.metadata_json) {
        auto metadata = base::json::parse(*value.metadata_json);
        if (!metadata) return bind::raise(PyExc_ValueError, metadata.error().message());
        result.metadata = std::move(*metadata);
    }
    return tool_result_to_py(result).release();
}

// agent_definition(name, description, native=False, hidden=False, model=None, prompt=None,
//                  max_steps=None, confirmation_inheritance=None)
PyObject* agent_definition(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a;
    if (!parse("agent_definition",
               {"name", "description", "native", "hidden", "model", "prompt", "max_steps", "confirmation_inheritance"},
               2, args, nargs, kwnames, a)) {
        return nullptr;
    }
    // The definition starts from the core's factory, with the two empty strings overwritten below,
    // so fields that were not passed keep the factory's values.
    auto def = core::subagent::AgentDefinition::make("", "");
    std::optional<std::string> model, inheritance;
    std::optional<std::uint32_t> max_steps;
    if (!bind::extract_arg(a[0], "name", def.name) || !bind::extract_arg(a[1], "description", def.description) ||
        (a[2] && !bind::extract_arg(a[2], "native", def.native)) ||
        (a[3] && !bind::extract_arg(a[3], "hidden", def.hidden)) || !bind::extract_arg(a[4], "model", model) ||
        !bind::extract_arg(a[5], "prompt", def.prompt) || !bind::extract_arg(a[6], "max_steps", max_steps) ||
        !bind::extract_arg(a[7], "confirmation_inheritance", inheritance)) {
        return nullptr;
    }
    if (model) def.model = core::subagent::ModelConfig::from_model_ref(*model);
    // Assigned without a test, unlike the model: an omitted argument clears any limit the factory
    // may have set.
    def.max_steps = max_steps;
    if (inheritance) {
        using CI = core::subagent::ConfirmationInheritance;
        // The text is compared with the core's own name of each value, so the spellings are not
        // repeated here. A name that matches none of the three raises nothing and leaves the
        // factory's value.
        for (CI ci : {CI::auto_approve, CI::deny_on_ask, CI::inherit_parent}) {
            if (core::subagent::confirmation_inheritance_name(ci) == *inheritance) def.confirmation_inheritance = ci;
        }
    }
    return agent_definition_to_py(def).release();
}

// The handler's `handle` is an ordinary call; the coroutine around it is what lets run_blocking
// carry it to the runtime. The shared pointer and the event live in the frame until the call
// returns.
rt::Task<core::hooks::HookResponse> handle_task(std::shared_ptr<PythonCallbackHandler> handler,
                                                core::hooks::HookEvent event) {
    co_return handler->handle(event);
}

// fire_hook(handler, tool="bash", args_json="{}") -> (action, detail): hands one pre_tool_use event to
// the callable through the hook bridge on a runtime thread, as a session's hook engine does. The
// detail is the reason of a block, the delay of a retry, else None.
PyObject* fire_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a;
    if (!parse("fire_hook", {"handler", "tool", "args_json"}, 1, args, nargs, kwnames, a)) return nullptr;
    std::string tool = "bash", args_json = "{}";
    if ((a[1] && !bind::extract_arg(a[1], "tool", tool)) ||
        (a[2] && !bind::extract_arg(a[2], "args_json", args_json))) {
        return nullptr;
    }
    auto tool_args = base::json::parse(args_json);
    if (!tool_args) return bind::raise(PyExc_ValueError, tool_args.error().message());
    auto handler = std::make_shared<PythonCallbackHandler>(a[0]);
    // The session id and the working directory are fixed fillers; only the tool name and its
    // arguments vary between tests.
    core::hooks::PreToolUseEvent event{"s1", tool, std::move(*tool_args), "/tmp", {}};
    auto response = bind::run_blocking(handle_task(std::move(handler), core::hooks::HookEvent(std::move(event))));
    if (!response) return nullptr;
    using A = core::hooks::HookAction;
    // Checked before the action, so a response with modified data fails the test whichever action
    // it carries.
    if (response->modified_data) return bind::raise(PyExc_AssertionError, "the bridge offered modified data");
    switch (response->action) {
        // The "s" format reads up to the first zero byte, so c_str is needed; a block without a
        // reason gives an empty string, not None.
        case A::block: return Py_BuildValue("(ss)", "block", response->reason.value_or("").c_str());
        case A::retry:
            // "K" reads an unsigned long long from the variable arguments, where no conversion
            // takes place, hence the explicit cast. A missing delay is reported as 0.
            return Py_BuildValue("(sK)", "retry", static_cast<unsigned long long>(response->delay_ms.value_or(0)));
        case A::skip: return Py_BuildValue("(sO)", "skip", Py_None);
        case A::continue_: break;
    }
    return Py_BuildValue("(sO)", "continue", Py_None);
}

// session_input(prompt, history=None) -> (prompt, [(data, media_type)], history_json or None)
PyObject* session_input(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a;
    if (!parse("session_input", {"prompt", "history"}, 1, args, nargs, kwnames, a)) return nullptr;
    SessionRequestParts parts;
    // `a[1]` is null when the history was omitted and is passed on as it is. On failure the
    // converter is expected to have set the exception.
    if (!py_session_input_to_parts(a[0], a[1], parts)) return nullptr;
    Ref attachments = Ref::steal(PyList_New(0));
    if (!attachments) return nullptr;
    for (const auto& attachment : parts.attachments) {
        // "y#" builds bytes and "s#" a str, both from a pointer and an explicit length, so image
        // data may contain zero bytes. The lengths are cast because these formats read a
        // Py_ssize_t.
        Ref item = Ref::steal(Py_BuildValue("(y#s#)", attachment.data.data(),
                                            static_cast<Py_ssize_t>(attachment.data.size()),
                                            attachment.media_type.data(),
                                            static_cast<Py_ssize_t>(attachment.media_type.size())));
        // PyList_Append takes its own reference, so `item` can release the one it holds at the end
        // of each turn.
        if (!item || PyList_Append(attachments.get(), item.get()) < 0) return nullptr;
    }
    Ref history = parts.history ? bind::to_py(base::json::write(*parts.history)) : Ref::borrow(Py_None);
    Ref prompt = bind::to_py(parts.prompt);
    if (!history || !prompt) return nullptr;
    // PyTuple_Pack adds its own references too, which leaves the three Refs free to drop theirs on
    // return.
    return PyTuple_Pack(3, prompt.get(), attachments.get(), history.get());
}

// Expands to two fields of a PyMethodDef entry, the function and its flags. The cast goes through
// a plain `void (*)()` because the fastcall signature differs from PyCFunction; the flags tell
// Python how to call it, so the two must stay together.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef testing_module_functions[] = {
    {"convert_event", FASTCALL(convert_event), nullptr},
    {"event_stream", FASTCALL(event_stream), nullptr},
    {"cancelled_streams", cancelled_streams, METH_NOARGS, nullptr},
    {"wait", FASTCALL(wait), nullptr},
    {"agent_result", FASTCALL(agent_result), nullptr},
    {"tool_result", FASTCALL(tool_result), nullptr},
    {"agent_definition", FASTCALL(agent_definition), nullptr},
    {"fire_hook", FASTCALL(fire_hook), nullptr},
    {"session_input", FASTCALL(session_input), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#undef FASTCALL

// The size of -1 says that the module keeps its state in globals, here the stream counter, and so
// cannot be set up separately for each sub-interpreter.
PyModuleDef testing_module = {
    PyModuleDef_HEAD_INIT, "zelvor_code._native._testing", nullptr, -1, testing_module_functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

bool register_testing(PyObject* module) {
    Ref testing = Ref::steal(PyModule_Create(&testing_module));
    if (!testing) return false;
    // PyModule_AddObjectRef does not steal the reference, so `testing` still drops its own. The
    // submodule becomes an attribute of `module`; nothing here enters it in sys.modules.
    return PyModule_AddObjectRef(module, "_testing", testing.get()) == 0;
}

}  // namespace zelvor::python
