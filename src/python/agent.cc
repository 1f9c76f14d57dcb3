// zelvor_code.Agent: created from an ACL configuration source, opens sessions on workspaces.
// Creation and the MCP tool refresh wait with the GIL released. The session-opening methods keep the
// GIL (no other Python thread runs while a session is built) and release it only while the file
// session store opens and a harness connects (inside the options conversion).
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rt/spawn.h"
#include "core/mcp/config.h"
#include "core/session/agent.h"
#include "core/session/agent_session.h"
#include "core/subagent/registry.h"
#include "python/binding/args.h"
#include "python/binding/blocking.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/types.h"
#include "python/classes.h"
#include "python/options/build.h"
#include "python/options/records.h"
#include "python/plan/convert.h"
#include "python/plan/session_build.h"

namespace zelvor::python {
namespace {

using core::session::AgentSession;
using CoreAgent = core::session::Agent;

// What the Python object holds. The ownership is shared so that a call can keep the agent alive on
// its own, as refresh_mcp_tools does while other Python threads run.
struct AgentBox {
    std::shared_ptr<CoreAgent> agent;
};

// Null until register_agent has run. Both functions that create an agent box it into this type, so
// the type has to be registered before either is called.
PyTypeObject* g_agent_type = nullptr;

// Borrows the agent without taking a share in it: the reference is good only as long as `self`
// still holds its pointer.
CoreAgent& core_of(PyObject* self) { return *bind::unbox<AgentBox>(self).agent; }

// Opening a session waits on the runtime; from one of the runtime's own threads (a hook or command
// handler) the waits are handed to threads of their own, so handlers may open sessions too.
bool may_wait_here() { return bind::enter_runtime(); }

// The common end of the methods that open a session. A failure becomes a Python exception, with
// `prefix` passed along for its message; on success release() hands the new reference over to the
// interpreter.
PyObject* session_result(base::Result<std::shared_ptr<AgentSession>> opened, const char* prefix) {
    if (!opened) return bind::raise_core_error(prefix, opened.error());
    return session_to_py(std::move(*opened)).release();
}

// Inline text or the path of a file: a str as it is, or an os.PathLike's path.
bool config_source_arg(PyObject* obj, std::string& out) {
    // The str test comes first, so an instance of a str subclass that also has __fspath__ is still
    // taken as text. An object that is neither goes to extract_arg along with the strings.
    if (!PyUnicode_Check(obj) && PyObject_HasAttrString(obj, "__fspath__")) {
        return bind::extract_path_arg(obj, "config_source", out);
    }
    return bind::extract_arg(obj, "config_source", out);
}

bool extract_dirs(PyObject* obj, const char* name, std::vector<std::string>& out) {
    // An argument left out is a success that leaves `out` empty. The result alone therefore does
    // not tell an omitted list from an empty one; session asks bind::given again where that
    // matters.
    if (!bind::given(obj)) return true;
    return bind::extract_path_arg(obj, name, out);
}

// Reads the options object into a plain record and builds nothing yet. True with an empty `out`
// means that no options were given; on failure `out` is left untouched, as the record is filled in
// a local first.
bool options_arg(PyObject* obj, std::optional<opts::SessionOptionsRec>& out) {
    if (!bind::given(obj)) return true;
    opts::SessionOptionsRec rec;
    if (!opts::session_options_arg(obj, "options", rec)) return false;
    out = std::move(rec);
    return true;
}

// The second half of what options_arg began: turns the record into the core's options. This step
// may wait, for instance while the file session store opens, so callers run it after
// may_wait_here. No record is a success that leaves `out` empty, which the agent receives as "no
// options".
bool convert_options(const std::optional<opts::SessionOptionsRec>& rec,
                     std::optional<core::session::SessionOptions>& out) {
    if (!rec) return true;
    core::session::SessionOptions options;
    if (!opts::build_core_session_options(*rec, options)) return false;
    out = std::move(options);
    return true;
}

// The configuration is read, the default model checked and global MCP servers connected with the
// GIL released, in a wait that Ctrl-C ends (the servers started so far are stopped).
PyObject* create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The closing number is how many of the named arguments are required, counted from the front.
    // parse_args puts the arguments into `a` in the order of the names, whether they came by
    // position or by keyword.
    static const bind::Signature sig{"create", {"config_source"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string source;
    if (!config_source_arg(a[0], source)) return nullptr;
    auto created = bind::run_blocking(core::session::Agent::create_async(std::move(source)),
                                      bind::OnRuntimeThread::hand_off);
    // Two failures are kept apart. An empty outer value means the wait itself ended early with the
    // Python exception already set, so null is enough; the inner one is the agent's own error,
    // which still has to be turned into an exception.
    if (!created) return nullptr;
    if (!*created) return bind::raise_core_error("Failed to create agent: ", created->error());
    // The first star opens the outcome of the wait, the second the result of the creation. Moving
    // the pointer out leaves the box as the holder of this share.
    return bind::make_boxed(g_agent_type, AgentBox{std::move(**created)}).release();
}

PyObject* refresh_mcp_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"refresh_mcp_tools", {}, 0};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    // A counted copy: the Python object may go while the GIL is released.
    std::shared_ptr<core::session::Agent> agent = bind::unbox<AgentBox>(self).agent;
    auto refreshed = bind::call_without_gil([&agent] { return agent->refresh_mcp_tools(); });
    if (!refreshed) return nullptr;
    // Listing the connected servers' cached tools has no failure of its own worth raising.
    Py_RETURN_NONE;
}

// Opens a session from either an options object or loose keywords. When `options` is given, model,
// builtin_skills, skill_dirs, agent_dirs and queue_config are still read and type-checked but not
// applied; the planning, goal, retry, timeout and circuit breaker overrides are laid over the
// options in both cases.
PyObject* session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The indexes into `a` below are positions in this list, for example a[6] for queue_config and
    // a[12] for circuit_breaker_threshold. A name added anywhere but at the end shifts the ones
    // after it, and the docstring in the methods table repeats the same order.
    static const bind::Signature sig{"Agent.session",
                                     {"workspace", "options", "model", "builtin_skills", "skill_dirs", "agent_dirs",
                                      "queue_config", "planning_mode", "planning", "goal_tracking",
                                      "max_parse_retries", "tool_timeout_ms", "circuit_breaker_threshold"},
                                     1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string workspace;
    std::optional<opts::SessionOptionsRec> options_rec;
    std::optional<std::string> model;
    std::optional<bool> builtin_skills;
    std::vector<std::string> skill_dirs, agent_dirs;
    std::optional<opts::SessionQueueConfigRec> queue_config;
    plan::SessionKeywordOverrides overrides;
    // The chain stops at the first argument that does not convert and leaves that argument's
    // exception pending. All arguments are read before anything is built, so a call with a wrong
    // type has no effects.
    if (!bind::extract_path_arg(a[0], "workspace", workspace) || !options_arg(a[1], options_rec) ||
        !bind::extract_arg(a[2], "model", model) || !bind::extract_arg(a[3], "builtin_skills", builtin_skills) ||
        !extract_dirs(a[4], "skill_dirs", skill_dirs) || !extract_dirs(a[5], "agent_dirs", agent_dirs)) {
        return nullptr;
    }
    if (bind::given(a[6])) {
        opts::SessionQueueConfigRec rec;
        // The comma expression first calls bind::argument with the argument's name, while the
        // conversion error is pending, and then yields the null to return.
        if (!opts::Conv<opts::SessionQueueConfigRec>::from(a[6], rec)) return bind::argument("queue_config"), nullptr;
        queue_config = std::move(rec);
    }
    if (!bind::extract_arg(a[7], "planning_mode", overrides.planning_mode) ||
        !bind::extract_arg(a[8], "planning", overrides.planning) ||
        !bind::extract_arg(a[9], "goal_tracking", overrides.goal_tracking) ||
        !bind::extract_arg(a[10], "max_parse_retries", overrides.max_parse_retries) ||
        !bind::extract_arg(a[11], "tool_timeout_ms", overrides.tool_timeout_ms) ||
        !bind::extract_arg(a[12], "circuit_breaker_threshold", overrides.circuit_breaker_threshold)) {
        return nullptr;
    }
    // Has to stand before the options are built as well as before the session is opened, since
    // both may wait on the runtime. The other session-opening methods keep the same order.
    if (!may_wait_here()) return nullptr;

    std::optional<core::session::SessionOptions> options;
    if (options_rec) {
        if (!convert_options(options_rec, options)) return nullptr;
    } else {
        // Tells a call with no keywords, where `options` stays empty, from one that names some.
        // The optionals count as soon as they hold a value, so builtin_skills=False is enough. The
        // two bind::given tests are there for empty lists: skill_dirs=[] adds no directory, yet
        // still makes an options object.
        const bool any_keyword = model || builtin_skills || !skill_dirs.empty() || !agent_dirs.empty() ||
                                 queue_config || overrides.planning_mode || overrides.planning ||
                                 overrides.goal_tracking || overrides.max_parse_retries || overrides.tool_timeout_ms ||
                                 overrides.circuit_breaker_threshold || bind::given(a[4]) || bind::given(a[5]);
        if (any_keyword) {
            auto built = core::session::SessionOptions::make();
            if (model) built.model = *model;
            // None and False both leave the options as make() gave them; only True calls
            // with_builtin_skills.
            if (builtin_skills.value_or(false)) built = std::move(built).with_builtin_skills();
            // The with_ calls are made on an rvalue and their result is assigned back, so the
            // chain goes on from one object. Directories are added in the order given.
            for (const auto& dir : skill_dirs) built = std::move(built).with_skills_from_dir(dir);
            for (const auto& dir : agent_dirs) built.agent_dirs.emplace_back(dir);
            if (queue_config) built = std::move(built).with_queue_config(queue_config->config);
            options = std::move(built);
        }
    }
    // Skipping this block loses no override: each of the six is also part of any_keyword, so empty
    // options mean that none was set.
    if (options) {
        auto applied = plan::apply_keyword_overrides(*options, overrides);
        // An override that cannot be applied is the caller's mistake and is raised as ValueError,
        // before a session exists.
        if (!applied) return bind::raise(PyExc_ValueError, applied.error().message());
    }
    return session_result(core_of(self).session(std::move(workspace), std::move(options)), "");
}

PyObject* resume_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Both arguments are required, unlike in the other methods, where options may be left out: the
    // store that holds the saved session is reached through them. That is why the record here is a
    // plain one and not an optional.
    static const bind::Signature sig{"Agent.resume_session", {"session_id", "options"}, 2};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string session_id;
    opts::SessionOptionsRec rec;
    if (!bind::extract_arg(a[0], "session_id", session_id) || !opts::session_options_arg(a[1], "options", rec)) {
        return nullptr;
    }
    if (!may_wait_here()) return nullptr;
    core::session::SessionOptions options;
    // Building the options comes before resuming because it is what opens a file session store,
    // and the resumed session is read from the store these options carry.
    if (!opts::build_core_session_options(rec, options)) return nullptr;
    return session_result(core_of(self).resume_session(session_id, std::move(options)), "Failed to resume session: ");
}

// Looks up a named agent definition and opens a session from it, with the caller's options passed
// alongside. The registry lives only for this call, so definitions found in agent_dirs do not
// carry over to later calls.
PyObject* session_for_agent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Agent.session_for_agent", {"workspace", "agent_name", "agent_dirs", "options"},
                                     2};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string workspace, agent_name;
    std::vector<std::string> agent_dirs;
    std::optional<opts::SessionOptionsRec> options_rec;
    if (!bind::extract_path_arg(a[0], "workspace", workspace) || !bind::extract_arg(a[1], "agent_name", agent_name) ||
        !extract_dirs(a[2], "agent_dirs", agent_dirs) || !options_arg(a[3], options_rec)) {
        return nullptr;
    }
    if (!may_wait_here()) return nullptr;
    // A fresh registry for this call: the built-in agents, then each directory's in order, so a later
    // definition of a name replaces an earlier one.
    core::subagent::AgentRegistry registry;
    for (const auto& dir : agent_dirs) {
        for (auto& definition : core::subagent::load_agents_from_dir(dir)) registry.register_agent(std::move(definition));
    }
    auto definition = registry.get(agent_name);
    // The name is checked before the options are converted, so an unknown agent fails without a
    // session store being opened or a harness connected.
    if (!definition) return bind::raise(PyExc_RuntimeError, "agent '" + agent_name + "' not found");
    std::optional<core::session::SessionOptions> options;
    if (!convert_options(options_rec, options)) return nullptr;
    return session_result(core_of(self).session_for_agent(std::move(workspace), std::move(*definition), std::move(options)),
                          "");
}

// Like session_for_agent, but the definition comes from the caller's spec and not from a registry,
// so there is no name to look up and no directory to read.
PyObject* session_for_worker(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Agent.session_for_worker", {"workspace", "worker", "options"}, 2};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string workspace;
    opts::WorkerAgentSpecRec worker_rec;
    std::optional<opts::SessionOptionsRec> options_rec;
    if (!bind::extract_path_arg(a[0], "workspace", workspace) || !opts::worker_agent_spec_arg(a[1], "worker", worker_rec) ||
        !options_arg(a[2], options_rec)) {
        return nullptr;
    }
    // Converted ahead of may_wait_here and the options, as it needs neither: a spec the core
    // rejects is raised as ValueError before anything that may wait has begun.
    auto worker = plan::worker_agent_spec_to_core(worker_rec);
    if (!worker) return bind::raise(PyExc_ValueError, worker.error().message());
    if (!may_wait_here()) return nullptr;
    std::optional<core::session::SessionOptions> options;
    if (!convert_options(options_rec, options)) return nullptr;
    return session_result(core_of(self).session_for_worker(std::move(workspace), std::move(*worker), std::move(options)),
                          "");
}

// A fixed text for every agent; nothing from its configuration gets into the repr.
PyObject* agent_repr(PyObject*) { return bind::to_py("Agent(...)").release(); }

// _testing.create_agent_with_mcp_servers(config_source, servers_json) -> Agent: as Agent.create with
// global MCP servers added to the configuration (a list of server entries as JSON text), which a
// configuration source cannot name; waits the same way.
PyObject* create_agent_with_mcp_servers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"create_agent_with_mcp_servers", {"config_source", "servers_json"}, 2};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string source, servers_json;
    if (!config_source_arg(a[0], source) || !bind::extract_arg(a[1], "servers_json", servers_json)) {
        return nullptr;
    }
    // Creation is split in two here: the configuration is loaded first, so that the servers can be
    // added to it before from_config_async builds the agent. In create both happen within one
    // call.
    auto config = core::session::load_code_config(source);
    if (!config) return bind::raise_core_error("Failed to create agent: ", config.error());
    // The false turns off the parser's exceptions. Malformed text then gives a discarded value,
    // which is not an array, so broken JSON and JSON of another kind end in the same ValueError
    // below.
    auto servers = nlohmann::json::parse(servers_json, nullptr, false);
    if (!servers.is_array()) return bind::raise(PyExc_ValueError, "servers_json must be a JSON list");
    // Servers go after those the configuration already has, in list order. The first entry that
    // does not read ends the call before an agent is created; an empty list adds nothing.
    for (auto& entry : servers) {
        auto server = core::mcp::McpServerConfig::deserialize(std::move(entry));
        if (!server) return bind::raise(PyExc_ValueError, server.error().message());
        config->mcp_servers.push_back(std::move(*server));
    }
    auto created = bind::run_blocking(CoreAgent::from_config_async(std::move(*config)));
    if (!created) return nullptr;
    if (!*created) return bind::raise_core_error("Failed to create agent: ", created->error());
    return bind::make_boxed(g_agent_type, AgentBox{std::move(**created)}).release();
}

// The table needs static storage, because CPython's function objects keep pointing at their
// entries. The all-null entry marks its end.
PyMethodDef testing_functions[] = {
    {"create_agent_with_mcp_servers",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(create_agent_with_mcp_servers)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Gives a function in the fastcall-with-keywords form the pointer type that PyMethodDef wants. The
// detour through void (*)() avoids a warning about casting between unlike function types. The cast
// hides the real signature, so an entry that uses it must carry METH_FASTCALL | METH_KEYWORDS, or
// the interpreter would call it with the wrong arguments.
template <auto F>
PyCFunction fast() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// The first line of each docstring, up to the "--" line, is what CPython offers as the method's
// text signature, so names and defaults there must be kept in step with the bind::Signature in the
// function. `create` is static: it is called on the type, gets no instance and so has no $self.
PyMethodDef methods[] = {
    {"create", fast<create>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "create(config_source)\n--\n\n"
     "Create an Agent from a config file path or inline config string.\n\n"
     "Accepts ACL-compatible config files (.acl) or inline config strings.\n"
     "JSON config is not supported.\n\n"
     "Args:\n"
     "    config_source: Path to a config file (.acl), or inline config string"},
    {"refresh_mcp_tools", fast<refresh_mcp_tools>(), METH_FASTCALL | METH_KEYWORDS,
     "refresh_mcp_tools($self)\n--\n\n"
     "Update the agent-level cache of global MCP tools from the connected servers.\n\n"
     "New sessions created after this call will see the refreshed tool list.\n"
     "Existing sessions are unaffected."},
    {"session", fast<session>(), METH_FASTCALL | METH_KEYWORDS,
     "session($self, workspace, options=None, model=None, builtin_skills=None, skill_dirs=None, agent_dirs=None, "
     "queue_config=None, planning_mode=None, planning=None, goal_tracking=None, max_parse_retries=None, "
     "tool_timeout_ms=None, circuit_breaker_threshold=None)\n--\n\n"
     "Bind to a workspace directory, returning a Session.\n\n"
     "Args:\n"
     "    workspace: Path to the workspace directory\n"
     "    options: Optional SessionOptions object\n"
     "    model: Optional model override in the form provider/model (e.g. openai/gpt-4o)\n"
     "    builtin_skills: Optional bool to enable built-in skills (default: False)\n"
     "    skill_dirs: Optional list of directories to load skills from\n"
     "    agent_dirs: Optional list of directories to load agent definitions from\n"
     "    queue_config: Optional SessionQueueConfig enabling the lane queue\n"
     "    planning_mode: Optional planning mode: auto, enabled or disabled\n"
     "    planning: Legacy optional bool. None = auto planning, True = force planning, False = disable planning\n"
     "    goal_tracking: Optional bool to enable goal tracking (default: False)\n"
     "    max_parse_retries: Optional max consecutive parse errors before abort\n"
     "    tool_timeout_ms: Optional per-tool execution timeout in milliseconds\n"
     "    circuit_breaker_threshold: Optional max LLM API failures before abort"},
    {"resume_session", fast<resume_session>(), METH_FASTCALL | METH_KEYWORDS,
     "resume_session($self, session_id, options)\n--\n\n"
     "Resume a previously saved session by ID.\n\n"
     "The options' session store must point to the store where the session was saved.\n\n"
     "Example:\n"
     "    opts = SessionOptions()\n"
     "    opts.session_store = FileSessionStore(\"./sessions\")\n"
     "    opts.session_id = \"my-session-id\"\n"
     "    first = agent.session(\".\", opts)\n"
     "    first.send(\"Remember that the build uses make.\")\n"
     "    first.save()\n"
     "    session = agent.resume_session(\"my-session-id\", opts)\n\n"
     "Args:\n"
     "    session_id: The session ID to resume\n"
     "    options: SessionOptions whose session store holds the saved session"},
    {"session_for_agent", fast<session_for_agent>(), METH_FASTCALL | METH_KEYWORDS,
     "session_for_agent($self, workspace, agent_name, agent_dirs=None, options=None)\n--\n\n"
     "Create a session pre-configured from a named agent definition.\n\n"
     "Loads the agent by name from built-in agents and optionally from\n"
     "additional directories, then creates a session with the agent's\n"
     "permissions, system prompt, model, and step limit applied.\n\n"
     "Args:\n"
     "    workspace: Path to the workspace directory\n"
     "    agent_name: Name of the agent definition\n"
     "    agent_dirs: Optional list of directories to scan for agent files\n"
     "    options: Optional session overrides layered on top of the agent definition"},
    {"session_for_worker", fast<session_for_worker>(), METH_FASTCALL | METH_KEYWORDS,
     "session_for_worker($self, workspace, worker, options=None)\n--\n\n"
     "Create a session pre-configured from a disposable worker spec.\n\n"
     "Args:\n"
     "    workspace: Path to the workspace directory\n"
     "    worker: WorkerAgentSpec describing the worker\n"
     "    options: Optional session overrides layered on top of the worker spec"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the testing function to the `_testing` attribute, which must already be on the module.
// GetAttrString returns a new reference, which `testing` owns and gives up at the end. False
// leaves the Python exception pending for the caller.
bool register_agent_testing(PyObject* module) {
    bind::Ref testing = bind::Ref::steal(PyObject_GetAttrString(module, "_testing"));
    return testing && PyModule_AddFunctions(testing.get(), testing_functions) == 0;
}

// Makes the Agent type and exports it on the module. Calling Agent() from Python goes to
// bind::no_constructor, so instances come from make_boxed in the creating functions, which is what
// lets the methods rely on a box that holds an agent.
bool register_agent(PyObject* module) {
    // The slot array may be local, as CPython reads it while the type is being made. `methods` may
    // not: the type's method descriptors go on pointing at its entries.
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("AI coding agent. Create with `Agent.create()`, then call `agent.session()`.")},
        {Py_tp_new, reinterpret_cast<void*>(bind::no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(bind::boxed_dealloc<AgentBox>)},
        {Py_tp_traverse, reinterpret_cast<void*>(bind::boxed_traverse<AgentBox>)},
        {Py_tp_repr, reinterpret_cast<void*>(agent_repr)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    // The size is that of the whole box, because the shared pointer lives inside the Python
    // object. Py_TPFLAGS_HAVE_GC obliges the type to have the traverse slot above; the two must be
    // changed together.
    PyType_Spec spec = {"zelvor_code.Agent", sizeof(bind::Boxed<AgentBox>), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    g_agent_type = bind::create_type(module, &spec);
    // The null test comes first, so a type that could not be made is not exported and the first
    // error stays the one reported.
    return g_agent_type != nullptr && bind::add_exported(module, "Agent", reinterpret_cast<PyObject*>(g_agent_type));
}

}  // namespace zelvor::python
