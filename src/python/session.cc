// zelvor_code.Session: the Python handle on one core session. This file holds the class itself (its
// member table in class order), the housekeeping members (history, tool lists, traces, commands,
// cancelling) and the members that only read or change in-memory state. The other members live in
// session_*.cc, grouped by concern.
#include "python/session.h"

#include <exception>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/commands/registry.h"
#include "core/runs/runs.h"
#include "python/binding/args.h"
#include "python/binding/blocking.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/options/records.h"
#include "python/plan/convert.h"

namespace zelvor::python {
namespace session_methods {

// PyList_New leaves the slots null and the loop fills them in order; an empty vector gives an
// empty list. When an item fails, `list` frees the partly filled list, which may hold null slots:
// if the third of five items fails, the first two are released and the remaining slots are
// skipped.
PyObject* text_list(const std::vector<std::string>& items) {
    bind::Ref list = bind::Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        bind::Ref item = bind::to_py(items[i]);
        if (!item) return nullptr;
        // PyList_SET_ITEM takes over the reference and does not release what the slot held before,
        // so it fits only a fresh list whose slots are still null. Without release() the string
        // would be released twice.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list.release();
}

namespace {

// Set by register_session and read by session_to_py. It is null until the module has registered
// the class, so no session can be wrapped before that.
PyTypeObject* g_session_type = nullptr;

// The session's slash commands. The registry lock is taken with the GIL released: a command
// running in Python holds that lock while it waits for the GIL.
base::Result<std::vector<core::commands::CommandListing>> command_listing(core::session::AgentSession& session) {
    // The guard keeps the registry locked until this function returns, so the listing is built
    // under the lock and handed out as the caller's own vector. A failure travels back as a Result
    // because the caller runs this without the GIL, where no Python exception may be raised.
    auto guard = session.command_registry();
    if (!guard) return guard.error();
    return (*guard)->list_full();
}

// The workspace as text; bytes that are not UTF-8 show as U+FFFD.
bind::Ref workspace_text(PyObject* self) {
    const std::string path = core_of(self)->workspace.string();
    // The replacement makes this text fit for display: a path that held other bytes cannot be
    // turned back into the original from it. The result can still be null when memory runs out,
    // which is why session_repr checks it.
    return bind::Ref::steal(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace"));
}

// The messages go through JSON text into new Python objects, so the caller gets a snapshot.
// Appending to the returned list or editing a message in it does not change the session's own
// history.
PyObject* history(PyObject* self, PyObject*) {
    std::vector<core::llm::Message> messages = core_of(self)->history_messages();
    std::string text;
    // A C++ exception must not pass through the interpreter's C frames, so one thrown by the
    // serializer is turned into a RuntimeError here.
    try {
        text = base::json::write(messages);
    } catch (const std::exception& e) {
        return bind::raise(PyExc_RuntimeError, std::string("Failed to serialize history: ") + e.what());
    }
    bind::Ref list = bind::json_string_to_py(text);
    if (!list) return nullptr;
    // Parsing succeeds for any valid JSON, so the top-level type is checked separately. A dict,
    // for example, ends in a RuntimeError naming that type and is not returned where callers
    // expect a list.
    if (!PyList_Check(list.get())) {
        return bind::raise(PyExc_RuntimeError, "Unexpected serialization result: '" + bind::type_name(list.get()) +
                                                   "' object cannot be converted to 'PyList'");
    }
    return list.release();
}

PyObject* tool_names(PyObject* self, PyObject*) { return text_list(core_of(self)->tool_names()); }

// This getter and the trace and verification ones below share records_to_py. They differ in the
// core call and in the text that says which records could not be serialized.
PyObject* tool_definitions(PyObject* self, PyObject*) {
    return records_to_py(core_of(self)->tool_definitions(), "Failed to serialize tool definitions: ");
}

PyObject* trace_events(PyObject* self, PyObject*) {
    return records_to_py(core_of(self)->trace_events(), "Failed to serialize traces: ");
}

PyObject* verification_reports(PyObject* self, PyObject*) {
    return records_to_py(core_of(self)->verification_report_list(), "Failed to serialize verification reports: ");
}

PyObject* verification_summary(PyObject* self, PyObject*) {
    return records_to_py(core_of(self)->verification_summary(), "Failed to serialize verification summary: ");
}

// Plain text needs no record conversion, unlike verification_summary. release() on an empty Ref
// gives nullptr, which is how a method tells the interpreter that an exception is set.
PyObject* verification_summary_text(PyObject* self, PyObject*) {
    return bind::to_py(core_of(self)->verification_summary_text()).release();
}

PyObject* verification_presets(PyObject* self, PyObject*) {
    return records_to_py(core_of(self)->verification_presets(), "Failed to serialize verification presets: ");
}

// Everything that needs Python objects happens before the GIL is released: the arguments are
// parsed and the path is copied into a std::string. The block without the GIL then works on C++
// values alone.
PyObject* register_agent_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.register_agent_dir", {"path"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string path;
    if (!bind::extract_path_arg(a[0], "path", path)) return nullptr;
    // A reference of its own keeps the core session alive through the call, whatever other threads
    // do while the GIL is released.
    std::shared_ptr<core::session::AgentSession> session = core_of(self);
    // Declared outside the block because Py_BEGIN_ALLOW_THREADS opens a brace scope that
    // Py_END_ALLOW_THREADS closes; a variable declared between them would be gone when the result
    // is converted.
    std::size_t loaded = 0;
    // Reads the directory's files: let other Python threads run meanwhile.
    Py_BEGIN_ALLOW_THREADS
    loaded = session->register_agent_dir(path);
    // The GIL is taken back here, before the count is made into a Python int.
    Py_END_ALLOW_THREADS
    return bind::to_py_u64(loaded).release();
}

// Converts in two steps, from the Python object to a plain record and from the record to the core
// spec. `name` is the argument that conversion errors refer to. Callers return nullptr at once on
// false, so each failure has to leave a Python exception set.
bool worker_to_core(PyObject* obj, const char* name, core::subagent::WorkerAgentSpec& out) {
    opts::WorkerAgentSpecRec rec;
    if (!opts::worker_agent_spec_arg(obj, name, rec)) return false;
    auto spec = plan::worker_agent_spec_to_core(rec);
    if (!spec) {
        // The core's refusal arrives as a Result, not as a Python error, so it is raised here with
        // the core's message as a ValueError.
        bind::raise(PyExc_ValueError, spec.error().message());
        return false;
    }
    // Assigned only after both steps have succeeded, so `out` keeps its earlier value on failure.
    out = std::move(*spec);
    return true;
}

// The worker is converted completely before the session is touched, so a refused spec leaves the
// session as it was. The return value is the agent definition the core returned for the worker,
// not the object passed in.
PyObject* register_worker_agent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.register_worker_agent", {"worker"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    core::subagent::WorkerAgentSpec spec;
    if (!worker_to_core(a[0], "worker", spec)) return nullptr;
    return agent_definition_to_py(core_of(self)->register_worker_agent(std::move(spec))).release();
}

// Works in two passes: the first turns the whole argument into core specs, the second registers
// them and collects the definitions. Keep the passes apart when changing this, since merging them
// would leave the earlier workers registered when a later one is refused. An empty sequence
// registers nothing and returns an empty list.
PyObject* register_worker_agents(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.register_worker_agents", {"workers"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    // A str is itself a sequence, so without this check "ab" would pass as the two items "a" and
    // "b" and the error would then speak of a bad worker, not of the wrong argument type.
    if (PyUnicode_Check(a[0])) {
        return bind::raise(PyExc_TypeError, "argument 'workers': Can't extract `str` to `Vec`");
    }
    // A list or tuple comes back as itself with a new reference, and another iterable is first
    // collected into a list. A generator is therefore accepted too, and is used up by the call.
    bind::Ref items = bind::Ref::steal(PySequence_Fast(a[0], ""));
    if (!items) {
        // The error from PySequence_Fast, whose message was left empty above, is replaced by the
        // binding's own conversion error.
        PyErr_Clear();
        bind::set_conversion_error(a[0], "PySequence");
        // The comma operator runs argument() for its effect on the error just set and then yields
        // the nullptr to return, so it has to come after set_conversion_error.
        return bind::argument("workers"), nullptr;
    }
    // Every worker is converted before any is registered, so a bad one registers none.
    std::vector<core::subagent::WorkerAgentSpec> specs;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        core::subagent::WorkerAgentSpec spec;
        // Returning here drops the specs collected so far; none of them has reached the session
        // yet.
        if (!worker_to_core(PySequence_Fast_GET_ITEM(items.get(), i), "workers", spec)) return nullptr;
        specs.push_back(std::move(spec));
    }
    // Created before the first registration, so a failure to allocate the list also leaves the
    // session unchanged.
    bind::Ref list = bind::Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    // Specs are moved into the session in the order given, and the definitions are appended in
    // that same order: for workers [a, b] the first entry of the result describes a and the second
    // b.
    for (auto& spec : specs) {
        bind::Ref definition = agent_definition_to_py(core_of(self)->register_worker_agent(std::move(spec)));
        // PyList_Append takes a reference of its own, so `definition` still gives up its own at
        // the end of the pass. This differs from PyList_SET_ITEM in text_list, which takes over
        // the caller's.
        if (!definition || PyList_Append(list.get(), definition.get()) < 0) return nullptr;
    }
    return list.release();
}

// Handler and hook are held by the session under the same id but removed by separate calls, so
// both are needed: without the first, the Python callable could stay registered after its hook is
// gone.
PyObject* unregister_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.unregister_hook", {"hook_id"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string hook_id;
    if (!bind::extract_arg(a[0], "hook_id", hook_id)) return nullptr;
    const auto& session = core_of(self);
    session->unregister_hook_handler(hook_id);
    // The answer depends on the hook alone: True when the session hands back the hook it removed,
    // False when the optional is empty. Whether a handler was attached does not show in the
    // result.
    return bind::to_py(session->unregister_hook(hook_id).has_value()).release();
}

PyObject* hook_count(PyObject* self, PyObject*) { return bind::to_py_u64(core_of(self)->hook_count()).release(); }

// Runs in three stages: refuse a call from inside a command, fetch the listing without the GIL,
// then build the dicts with the GIL held again. The listing is a copy, so commands registered
// later do not appear in a list already returned.
PyObject* list_commands(PyObject* self, PyObject*) {
    // A running command holds the registry lock, so a callback that listed the commands of its own
    // session would wait for a lock that is released only once the callback returns. The check has
    // to come before the GIL is released and the lock is requested.
    if (inside_own_command(self, "Session.list_commands")) return nullptr;
    std::shared_ptr<core::session::AgentSession> session = core_of(self);
    // Starts out as an empty listing because the Result has to exist before the block without the
    // GIL opens; command_listing overwrites it inside, with either the listing or an error.
    base::Result<std::vector<core::commands::CommandListing>> listed = std::vector<core::commands::CommandListing>{};
    Py_BEGIN_ALLOW_THREADS
    listed = command_listing(*session);
    // An error in `listed` can be raised only after this point, when the thread holds the GIL
    // again.
    Py_END_ALLOW_THREADS
    if (!listed) return bind::raise_core_error("", listed.error());
    const auto& listing = *listed;
    bind::Ref list = bind::Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    // The binding unpacks the fields of CommandListing by position, so reordering them in that
    // struct would swap the dict values here without a compile error where the types match.
    for (const auto& [name, description, usage] : listing) {
        bind::Ref entry = bind::Ref::steal(PyDict_New());
        if (!entry) return nullptr;
        // All three values are made before the dict is filled, so one check covers them. A command
        // without usage text still gets a "usage" key, with None as its value.
        bind::Ref name_obj = bind::to_py(name), description_obj = bind::to_py(description),
                  usage_obj = bind::to_py_optional(usage);
        if (!name_obj || !description_obj || !usage_obj) return nullptr;
        // PyDict_SetItemString adds its own reference to the value, so the three Refs keep theirs
        // and release them when the pass ends. Calling release() here would leak the objects.
        PyDict_SetItemString(entry.get(), "name", name_obj.get());
        PyDict_SetItemString(entry.get(), "description", description_obj.get());
        PyDict_SetItemString(entry.get(), "usage", usage_obj.get());
        PyErr_Clear();
        if (PyList_Append(list.get(), entry.get()) < 0) return nullptr;
    }
    return list.release();
}

// Cancelling reports to the session's hook executor: let other Python threads run meanwhile.
PyObject* cancel(PyObject* self, PyObject*) {
    // The copy holds the core session for as long as the GIL is released, as in
    // register_agent_dir.
    std::shared_ptr<core::session::AgentSession> session = core_of(self);
    // Holds the answer across the block's brace scope; it becomes the Python bool once the GIL is
    // back.
    bool cancelled = false;
    Py_BEGIN_ALLOW_THREADS
    cancelled = session->cancel();
    Py_END_ALLOW_THREADS
    return bind::to_py(cancelled).release();
}

// Closes the core session but leaves it in the box, so the Python object stays valid: session_id,
// workspace and repr still read from the same core session afterwards. The reference itself is
// given up in session_dealloc.
PyObject* close(PyObject* self, PyObject*) {
    std::shared_ptr<core::session::AgentSession> session = core_of(self);
    // As in cancel, the GIL is released so that a Python hook or command running on another thread
    // can finish while this call waits.
    Py_BEGIN_ALLOW_THREADS
    session->close();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// The second parameter of a getter is the closure pointer from the getset table; the entries there
// pass null and the getters ignore it.
PyObject* get_session_id(PyObject* self, void*) { return bind::to_py(core_of(self)->session_id).release(); }
PyObject* get_workspace(PyObject* self, void*) { return workspace_text(self).release(); }
// An unset warning becomes None, so Python code can test the attribute directly.
PyObject* get_init_warning(PyObject* self, void*) {
    return bind::to_py_optional(core_of(self)->init_warning).release();
}
// Tests the pointer alone: True says that a memory object exists, not that it holds any items.
PyObject* get_has_memory(PyObject* self, void*) { return bind::to_py(core_of(self)->memory != nullptr).release(); }

// The last reference to a core session may stop its queue and disconnect its MCP servers; that
// waits on runtime threads, which may themselves want the GIL for a hook, so it is released here.
void session_dealloc(PyObject* self) {
    // Read first because the type is still needed for tp_free and the final Py_DECREF, when the
    // object's own header may no longer be read.
    PyTypeObject* type = Py_TYPE(self);
    // Has to come before any teardown: otherwise a garbage collection could traverse the object
    // while its box is being moved from or is already destroyed.
    PyObject_GC_UnTrack(self);
    // Moving the pointer out leaves the box empty, so the box's destructor on the next line does
    // not drop the core session while the GIL is held. The local then carries the reference into
    // the block without the GIL.
    std::shared_ptr<core::session::AgentSession> session = std::move(bind::unbox<SessionBox>(self).session);
    // tp_free returns raw memory and knows nothing of C++ members, so the destructor has to be
    // called by hand, exactly once.
    bind::unbox<SessionBox>(self).~SessionBox();
    // An empty pointer has nothing to tear down, so the GIL is not handed over for it. When other
    // owners remain, reset() merely lowers the count and the core session lives on.
    if (session) {
        Py_BEGIN_ALLOW_THREADS
        session.reset();
        Py_END_ALLOW_THREADS
    }
    type->tp_free(self);
    // Instances of a heap type own a reference to their type. It is given back last, after
    // tp_free, because it may be what keeps the type alive.
    Py_DECREF(type);
}

// Gives, for example, Session(id='s1', workspace='/tmp/w') for a session s1 in /tmp/w. Quotes
// inside the values are not escaped, so the text is meant for reading and not for parsing.
PyObject* session_repr(PyObject* self) {
    bind::Ref workspace = workspace_text(self);
    if (!workspace) return nullptr;
    // %s reads the id as a C string, while %U takes the Python str made above. The two are not
    // interchangeable: each expects its own kind of pointer.
    return PyUnicode_FromFormat("Session(id='%s', workspace='%U')", core_of(self)->session_id.c_str(),
                                workspace.get());
}

// Stringizes the function name, so the C++ function and the Python method always share one name;
// renaming the function renames the public method. The doc text has to begin with that name and a
// signature closed by "--" and a blank line, because the interpreter cuts this part off to provide
// __text_signature__. A mismatch there shows the raw line in help() and loses the signature.
#define NOARGS(name, doc) {#name, reinterpret_cast<PyCFunction>(name), METH_NOARGS, doc}
// For functions that take arguments. The flags make the interpreter pass an argument array, its
// count and a tuple of keyword names, which matches the (self, args, nargs, kwnames) parameters
// used above. Functions defined in the session_*.cc sources work here too, as long as their
// declaration is visible in this namespace.
#define FAST(name, doc) {#name, fast<name>(), METH_FASTCALL | METH_KEYWORDS, doc}

// Members in class order.
PyMethodDef methods[] = {
    FAST(send,
         "send($self, prompt, history=None)\n--\n\n"
         "Send a prompt or request and wait for the complete response.\n\n"
         "Args:\n"
         "    prompt: A prompt string, or a request dict with the keys prompt, history and attachments\n"
         "    history: Optional list of message dicts, e.g. {\"role\": \"user\", \"content\": "
         "[{\"type\": \"text\", \"text\": \"hi\"}]}"),
    FAST(run,
         "run($self, prompt, history=None)\n--\n\n"
         "Alias for ``send(...)`` with a name that matches run/replay terminology."),
    FAST(stream,
         "stream($self, prompt, history=None)\n--\n\n"
         "Send a prompt or request and get a streaming iterator of events.\n\n"
         "Without history the session history and verification evidence are updated after the\n"
         "stream completes; a supplied history keeps the stream isolated.\n\n"
         "Args:\n"
         "    prompt: A prompt string, or a request dict with the keys prompt, history and attachments\n"
         "    history: Optional conversation history in the same format as for send"),
    FAST(send_request,
         "send_request($self, request)\n--\n\n"
         "Send a request using the long-lived object-shaped API.\n\n"
         "Recommended for new integrations that need history, attachments or future request options."),
    FAST(stream_request,
         "stream_request($self, request)\n--\n\nStream a request using the long-lived object-shaped API."),
    FAST(send_with_attachments,
         "send_with_attachments($self, prompt, attachments, history=None)\n--\n\n"
         "Send a prompt with image attachments and wait for the complete response.\n\n"
         "Args:\n"
         "    attachments: List of dicts holding data (bytes) and media_type (str)"),
    FAST(stream_with_attachments,
         "stream_with_attachments($self, prompt, attachments, history=None)\n--\n\n"
         "Stream a prompt with image attachments.\n\n"
         "Without history the session history and verification evidence are updated after the\n"
         "stream completes; a supplied history keeps the stream isolated.\n\n"
         "Args:\n"
         "    attachments: List of dicts holding data (bytes) and media_type (str)"),
    NOARGS(history,
           "history($self)\n--\n\n"
           "Return the session's conversation history as a list of dicts.\n\n"
           "Each message is a dict with a \"role\" and a \"content\" list of content blocks."),
    NOARGS(runs, "runs($self)\n--\n\nReturn run snapshots recorded by this session."),
    FAST(run_snapshot, "run_snapshot($self, run_id)\n--\n\nReturn a run snapshot by ID, or None when it is unknown."),
    FAST(run_events, "run_events($self, run_id)\n--\n\nReturn recorded runtime events for a run."),
    NOARGS(current_run, "current_run($self)\n--\n\nReturn the currently running operation, or None when idle."),
    NOARGS(active_tools,
           "active_tools($self)\n--\n\nReturn active tool calls observed for the currently running operation."),
    FAST(cancel_run, "cancel_run($self, run_id)\n--\n\nCancel a specific run only if it is still the active run."),
    FAST(tool, "tool($self, name, args)\n--\n\nExecute a tool by name, bypassing the LLM."),
    FAST(task, "task($self, options)\n--\n\nDelegate a bounded task with the compact object-shaped API."),
    FAST(delegate_task,
         "delegate_task($self, agent, description, prompt, background=False, max_steps=None)\n--\n\n"
         "Delegate a bounded task to a child agent through the built-in ``task`` tool."),
    FAST(tasks, "tasks($self, tasks)\n--\n\nExecute several delegated child-agent tasks with the compact API."),
    FAST(parallel_task,
         "parallel_task($self, tasks)\n--\n\n"
         "Execute several delegated child-agent tasks concurrently through ``parallel_task``."),
    FAST(program,
         "program($self, options)\n--\n\n"
         "Run a bounded JavaScript script through the embedded QuickJS `program` tool."),
    FAST(read_file, "read_file($self, path)\n--\n\nRead a file from the workspace."),
    FAST(bash, "bash($self, command)\n--\n\nExecute a bash command in the workspace."),
    FAST(glob, "glob($self, pattern)\n--\n\nSearch for files matching a glob pattern."),
    FAST(grep, "grep($self, pattern)\n--\n\nSearch file contents with a regex pattern."),
    FAST(web_search, "web_search($self, params)\n--\n\nSearch the web using multiple search engines."),
    FAST(git,
         "git($self, command, subcommand=None, name=None, path=None, new_branch=True, base=None, force=False, "
         "max_count=None, message=None, include_untracked=False, target=None, reference=None)\n--\n\n"
         "Execute a git command.\n\n"
         "Prefer the object form, e.g. ``session.git({\"command\": \"status\"})``; the positional\n"
         "arguments are kept for compatibility."),
    FAST(git_command,
         "git_command($self, args)\n--\n\n"
         "Execute a git command with an object-shaped API.\n\n"
         "Preferred over the positional ``git(...)`` form for new callers.\n\n"
         "Example:\n"
         "    session.git_command({\"command\": \"status\"})\n"
         "    session.git_command({\"command\": \"worktree\", \"subcommand\": \"list\"})"),
    NOARGS(has_queue, "has_queue($self)\n--\n\nWhether this session has a lane queue configured."),
    FAST(set_lane_handler,
         "set_lane_handler($self, lane, mode=\"internal\", timeout_ms=60000)\n--\n\n"
         "Configure a lane's handler mode for explicit external/hybrid dispatch.\n\n"
         "timeout_ms bounds each attempt: an attempt the host does not answer in time fails, and the\n"
         "lane tries the command again, announcing it again under the same task id."),
    FAST(complete_external_task,
         "complete_external_task($self, task_id, success=True, result=None, error=None)\n--\n\n"
         "Complete an external queue task by ID.\n\n"
         "Returns False when no attempt of it waits (any more). result holds the tool's text output\n"
         "under \"output\" and an integer \"exit_code\"; \"metadata\" (any JSON value) is optional.\n"
         "success=False with an error text fails the attempt. A command may run more than once (an\n"
         "attempt timed out and was announced again under the same id): the answer completes\n"
         "whichever attempt waits when it comes.\n\n"
         "Example:\n"
         "    for task in session.pending_external_tasks():\n"
         "        session.complete_external_task(task[\"task_id\"], result={\"output\": \"done\", \"exit_code\": 0})"),
    NOARGS(pending_external_tasks,
           "pending_external_tasks($self)\n--\n\nGet pending external queue tasks.\n\n"
           "Each is a dict of task_id, session_id, lane, command_type, payload (the tool's arguments)\n"
           "and timeout_ms. A task timed out and tried again keeps its task id."),
    NOARGS(pending_confirmations,
           "pending_confirmations($self)\n--\n\nReturn pending HITL tool confirmations for this session."),
    FAST(confirm_tool_use,
         "confirm_tool_use($self, tool_id, approved, reason=None)\n--\n\nResolve a pending HITL tool confirmation."),
    NOARGS(cancel_confirmations,
           "cancel_confirmations($self)\n--\n\nCancel all pending HITL confirmations for this session."),
    NOARGS(queue_stats,
           "queue_stats($self)\n--\n\n"
           "Return lane queue statistics: totals, pending external tasks and one entry per lane.\n\n"
           "A session without a queue reports zeros and no lanes."),
    NOARGS(dead_letters,
           "dead_letters($self)\n--\n\n"
           "Return the commands that failed for good (dead letters) of the lane queue.\n\n"
           "Empty when the session has no queue or its dead-letter queue is off."),
    NOARGS(queue_metrics,
           "queue_metrics($self)\n--\n\n"
           "Return the lane queue's metrics (counters, gauges, histograms), or None.\n\n"
           "None when the session has no queue or its metrics are off."),
    FAST(add_mcp_server,
         "add_mcp_server($self, name, transport=\"stdio\", command=None, args=None, url=None, headers=None, "
         "env=None, timeout_ms=None)\n--\n\n"
         "Add an MCP server to this session and return the number of tools it offers.\n\n"
         "Args:\n"
         "    name: Server name; its tools appear as mcp__<name>__<tool>\n"
         "    transport: \"stdio\", \"http\" or \"streamable-http\"\n"
         "    command, args: The program to start (stdio)\n"
         "    url, headers: The endpoint and extra request headers (http, streamable-http)\n"
         "    env: Environment variables for the server\n"
         "    timeout_ms: Tool call time-out in milliseconds (whole seconds, rounded down, at least 1)\n\n"
         "The tools reach the model from the next run on."),
    FAST(add_mcp_server_config,
         "add_mcp_server_config($self, config)\n--\n\n"
         "Add an MCP server with an object config.\n\n"
         "The dict has the keys name, transport (a string with sibling keys command/args or\n"
         "url/headers, or an object with a type), enabled, env, oauth and tool_timeout_secs; a\n"
         "time-out may also be given in milliseconds as timeout_ms (rounded up to whole seconds).\n"
         "Returns the number of tools the server offers."),
    FAST(add_mcp, "add_mcp($self, config)\n--\n\nAdd an MCP server with an object config (same as add_mcp_server_config)."),
    FAST(register_agent_dir,
         "register_agent_dir($self, path)\n--\n\nDynamically register agents from a directory with the live session."),
    FAST(register_worker_agent,
         "register_worker_agent($self, worker)\n--\n\nRegister a disposable worker agent into the live session."),
    FAST(register_worker_agents,
         "register_worker_agents($self, workers)\n--\n\nRegister many disposable worker agents into the live session."),
    FAST(remove_mcp_server,
         "remove_mcp_server($self, name)\n--\n\n"
         "Remove an MCP server from this session.\n\n"
         "Its tools are withdrawn and the server is disconnected; it stays listed by mcp_status\n"
         "as not connected. Removing an unknown name does nothing."),
    FAST(remove_mcp, "remove_mcp($self, name)\n--\n\nRemove an MCP server from this session (same as remove_mcp_server)."),
    NOARGS(mcp_status,
           "mcp_status($self)\n--\n\n"
           "Return the MCP servers known to this session.\n\n"
           "A dict from server name to a dict with connected (bool), tool_count (int) and error\n"
           "(the last connection error, or None)."),
    NOARGS(mcps, "mcps($self)\n--\n\nReturn the MCP servers known to this session (same as mcp_status)."),
    NOARGS(tool_names,
           "tool_names($self)\n--\n\n"
           "Return the names of all tools currently available in this session.\n\n"
           "The list reflects the live state: MCP tools appear after a server is added and\n"
           "disappear after it is removed.\n\n"
           "Returns:\n"
           "    List of tool names."),
    NOARGS(tool_definitions,
           "tool_definitions($self)\n--\n\n"
           "Return full model-visible tool definitions currently registered on this session."),
    NOARGS(trace_events, "trace_events($self)\n--\n\nReturn compact execution trace events recorded for this session."),
    NOARGS(verification_reports,
           "verification_reports($self)\n--\n\nReturn structured verification reports recorded for this session."),
    NOARGS(verification_summary,
           "verification_summary($self)\n--\n\nReturn a structured verification summary for this session."),
    NOARGS(verification_summary_text,
           "verification_summary_text($self)\n--\n\n"
           "Return a concise human-readable verification summary for this session."),
    FAST(verify_commands,
         "verify_commands($self, subject, commands)\n--\n\n"
         "Run verification commands and return a structured verification report.\n\n"
         "Args:\n"
         "    subject: What is being verified\n"
         "    commands: List of dicts with id, kind, description and command, and optionally\n"
         "        required (bool) and timeout_ms"),
    NOARGS(verification_presets,
           "verification_presets($self)\n--\n\n"
           "Return project-aware verification command presets for this workspace."),
    FAST(register_hook,
         "register_hook($self, hook_id, event_type, matcher=None, config=None, handler=None)\n--\n\n"
         "Register a hook on this session's hook engine.\n\n"
         "Args:\n"
         "    hook_id: Unique hook ID; registering it again replaces the hook\n"
         "    event_type: Event kind, e.g. \"pre_tool_use\", \"post_tool_use\", \"generate_start\"\n"
         "    matcher: Optional dict with tool, path_pattern, command_pattern, session_id and skill\n"
         "    config: Optional dict with priority, timeout_ms, async_execution and max_retries\n"
         "    handler: Optional callable taking the event dict and returning a dict or None, e.g.\n"
         "        {\"action\": \"block\", \"reason\": \"...\"}, {\"action\": \"retry\", \"delay_ms\": 500},\n"
         "        {\"action\": \"skip\"} or {\"action\": \"continue\"}. A handler that raises lets the\n"
         "        action continue; the exception is logged as a warning (logger zelvor_code.python.hooks).\n"
         "        Anything that is not callable raises TypeError here."),
    FAST(unregister_hook, "unregister_hook($self, hook_id)\n--\n\nUnregister a hook by ID."),
    NOARGS(hook_count, "hook_count($self)\n--\n\nReturn the number of hooks registered on this session."),
    NOARGS(save, "save($self)\n--\n\nSave the session to the configured store.\n\n"
                 "Returns None if no store is configured (no-op)."),
    FAST(remember_success,
         "remember_success($self, task, tools, result)\n--\n\n"
         "Remember a successful task execution.\n\n"
         "Args:\n"
         "    task: Description of the task\n"
         "    tools: List of tool names used\n"
         "    result: Summary of the result"),
    FAST(remember_failure,
         "remember_failure($self, task, error, tools)\n--\n\n"
         "Remember a failed task execution.\n\n"
         "Args:\n"
         "    task: Description of the task\n"
         "    error: Error message\n"
         "    tools: List of tool names attempted"),
    FAST(recall_similar,
         "recall_similar($self, query, limit=5)\n--\n\n"
         "Recall memories similar to a query.\n\n"
         "Args:\n"
         "    query: Search query\n"
         "    limit: Maximum number of results (default: 5)"),
    FAST(recall_by_tags,
         "recall_by_tags($self, tags, limit=10)\n--\n\n"
         "Recall memories by tags.\n\n"
         "Args:\n"
         "    tags: List of tags to search for\n"
         "    limit: Maximum number of results (default: 10)\n\n"
         "Returns:\n"
         "    List of memory item dicts."),
    FAST(memory_recent,
         "memory_recent($self, limit=10)\n--\n\n"
         "Get recent memory items.\n\n"
         "Args:\n"
         "    limit: Maximum number of results (default: 10)\n\n"
         "Returns:\n"
         "    List of memory item dicts."),
    NOARGS(memory_stats,
           "memory_stats($self)\n--\n\n"
           "Get memory statistics.\n\n"
           "Returns:\n"
           "    Dict with long_term_count, short_term_count, working_count."),
    NOARGS(get_working,
           "get_working($self)\n--\n\n"
           "Get current working memory items.\n\n"
           "Working memory holds the active context items for the current task.\n\n"
           "Returns:\n"
           "    List of memory item dicts currently in working memory."),
    NOARGS(clear_working,
           "clear_working($self)\n--\n\n"
           "Clear working memory.\n\n"
           "Removes all items from working memory without affecting short-term or long-term memory."),
    NOARGS(get_short_term,
           "get_short_term($self)\n--\n\n"
           "Get current short-term memory items.\n\n"
           "Short-term memory contains items stored during this session.\n\n"
           "Returns:\n"
           "    List of memory item dicts in short-term memory for this session."),
    NOARGS(clear_short_term,
           "clear_short_term($self)\n--\n\n"
           "Clear short-term memory for this session.\n\n"
           "Removes all session-scoped memory items without affecting long-term or working memory."),
    NOARGS(list_commands,
           "list_commands($self)\n--\n\n"
           "List all registered slash commands.\n\n"
           "Returns a list of dicts with the keys name, description and usage (None when the\n"
           "command has no usage text). Commands are invoked by sending \"/command args\"."),
    FAST(register_command,
         "register_command($self, name, description, handler)\n--\n\n"
         "Register a custom slash command with a Python callback.\n\n"
         "Sending \"/name args\" to this session then calls ``handler(args, ctx)`` instead of the model;\n"
         "ctx is a dict with session_id, workspace, model, history_len, total_tokens, total_cost and\n"
         "tool_names. The returned str is the command's output; an exception or another return type\n"
         "is shown as \"Command error: ...\". A command of the same name, a built-in one included, is\n"
         "replaced."),
    NOARGS(cancel,
           "cancel($self)\n--\n\n"
           "Cancel the current ongoing operation (send/stream).\n\n"
           "An operation in progress has its model streaming and tool execution cancelled and\n"
           "ends as soon as possible. Returns True when an operation was in progress and has\n"
           "been cancelled, False otherwise."),
    NOARGS(close, "close($self)\n--\n\nClose the session and cancel any active operation."),
    {nullptr, nullptr, 0, nullptr},
};

#undef NOARGS
#undef FAST

// The setters are null, so assigning to one of these attributes raises AttributeError. The entry
// of nulls ends the table; a new attribute has to go before it, or the interpreter will not see
// it.
PyGetSetDef getset[] = {
    {"session_id", get_session_id, nullptr, const_cast<char*>("Return the session ID."), nullptr},
    {"workspace", get_workspace, nullptr, const_cast<char*>("Return the workspace path."), nullptr},
    {"init_warning", get_init_warning, nullptr,
     const_cast<char*>("Return any deferred init warning (e.g. memory store failed to initialize)."), nullptr},
    {"has_memory", get_has_memory, nullptr, const_cast<char*>("Whether this session has memory configured."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace
}  // namespace session_methods

// Creates the class, remembers it for session_to_py and exports it from the module. False means
// that one of these steps failed, and the caller should then give up on importing the module.
bool register_session(PyObject* module) {
    using session_methods::SessionBox;
    // The slots point at `methods` and `getset`, and the finished type goes on using those tables,
    // which is why they live at namespace scope while this array can be a local. Python code
    // cannot construct a Session, since tp_new is the refusing no_constructor; instances come from
    // session_to_py.
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Workspace-bound session. All LLM and tool operations happen here.")},
        {Py_tp_new, reinterpret_cast<void*>(bind::no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(session_methods::session_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(bind::boxed_traverse<SessionBox>)},
        {Py_tp_repr, reinterpret_cast<void*>(session_methods::session_repr)},
        {Py_tp_methods, session_methods::methods},
        {Py_tp_getset, session_methods::getset},
        {0, nullptr},
    };
    // The instance size covers the Python header together with the C++ box. Py_TPFLAGS_HAVE_GC
    // requires the traverse slot above and goes with the PyObject_GC_UnTrack in session_dealloc.
    // Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass Session.
    PyType_Spec spec = {"zelvor_code.Session", sizeof(bind::Boxed<SessionBox>), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    session_methods::g_session_type = bind::create_type(module, &spec);
    // The null test comes first so that a type that could not be created is never passed on to
    // add_exported.
    return session_methods::g_session_type != nullptr &&
           bind::add_exported(module, "Session", reinterpret_cast<PyObject*>(session_methods::g_session_type));
}

// Wraps a core session in a new Python object, with the GIL held and after register_session has
// run. The box takes over the shared_ptr passed in, and the core session lives at least until
// session_dealloc gives that reference up. Wrapping the same core session twice gives two distinct
// Python objects that share its state.
bind::Ref session_to_py(std::shared_ptr<core::session::AgentSession> session) {
    return bind::make_boxed(session_methods::g_session_type, session_methods::SessionBox{std::move(session)});
}

}  // namespace zelvor::python
