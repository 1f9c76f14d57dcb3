// zelvor_code.SessionOptions: the mutable description of a session before it exists. Only Python
// types are checked here (and the planning-mode text); the rest is checked when a session is built.
#include "python/options/records.h"

namespace zelvor::python::opts {
namespace {

using Rec = SessionOptionsRec;
using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The signature lists no parameters, so a new object takes its values from Rec{} and is filled in
// later through the properties and the add_ methods. The signature is static because it is the
// same for each call.
PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const bind::Signature sig{"SessionOptions", {}, 0};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    return construct(type, Rec{});
}

// Reports to Python's cycle collector the references this object owns: its class, which an
// instance of a heap type must visit itself, and the objects kept in the four Held fields. A Held
// field added to the record must be added here and in clear, or a cycle through it can be neither
// found nor broken.
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    auto& o = bind::unbox<Rec>(self);
    // The list holds pointers to the fields, so the visit sees the references the record owns and
    // not copies of them.
    for (Held* h : {&o.memory_store, &o.session_store, &o.security_provider, &o.ahp_transport}) {
        // Py_VISIT skips a null pointer, so an unset field needs no test. It also returns from
        // traverse at once when the visitor gives a non-zero result, so the last return is reached
        // only when no visit asked to stop.
        Py_VISIT(h->ref.get());
    }
    return 0;
}

// Breaks a reference cycle by dropping the same four references that traverse reports. The record
// itself stays usable: plain settings keep their values, and repr then shows None for the three
// stores and providers it prints.
int clear(PyObject* self) {
    auto& o = bind::unbox<Rec>(self);
    for (Held* h : {&o.memory_store, &o.session_store, &o.security_provider, &o.ahp_transport}) h->ref = Ref();
    return 0;
}

// Gives None while no mode is set, otherwise the text as it was assigned. release() hands the
// reference to the caller, because a getter must return one that the caller owns.
PyObject* get_planning_mode(PyObject* self, void*) {
    return bind::to_py_optional(bind::unbox<Rec>(self).planning_mode).release();
}

// A text must name a planning mode; it is then kept exactly as given.
int set_planning_mode(PyObject* self, PyObject* value, void*) {
    // Python calls a setter with a null value for "del opts.planning_mode". This has to be caught
    // before arg is given the pointer.
    if (value == nullptr) return refuse_delete();
    std::optional<std::string> text;
    if (!arg(value, "value", text)) return -1;
    // An empty optional skips the check and reaches the assignment below, which then unsets the
    // mode.
    if (text) {
        // The parsed mode serves only as a test and is dropped. Since nothing has been stored yet,
        // a text that names no mode leaves the earlier planning_mode in place.
        auto mode = plan::parse_planning_mode(*text);
        if (!mode) {
            value_error(mode.error());
            return -1;
        }
    }
    bind::unbox<Rec>(self).planning_mode = std::move(text);
    return 0;
}

// Shared body of add_instruction and add_persona, which differ only in the name used for argument
// errors and in the kind stamped on the skill. It appends without looking for an equal name, so
// two calls with the same name leave two entries, in call order.
PyObject* add_inline_skill(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           const char* qualname, const char* kind) {
    // Not static, unlike the other signatures in this file: a static one would be set up by the
    // first caller, and a later add_persona call could then report its errors as add_instruction.
    const bind::Signature sig{qualname, {"name", "content"}, 2};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    InlineSkill skill;
    skill.kind = kind;
    // The arguments are converted in order and the first failure stops the rest, so only one
    // exception is raised. The skill is still a local here, so a bad content does not leave a
    // half-filled entry in inline_skills.
    if (!arg(a[0], "name", skill.name) || !arg(a[1], "content", skill.content)) return nullptr;
    bind::unbox<Rec>(self).inline_skills.push_back(std::move(skill));
    Py_RETURN_NONE;
}

PyObject* add_instruction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return add_inline_skill(self, args, nargs, kwnames, "add_instruction", "instruction");
}

// A second persona does not replace the first at this point: after two calls inline_skills holds
// both, the later one last.
PyObject* add_persona(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return add_inline_skill(self, args, nargs, kwnames, "add_persona", "persona");
}

// Appends to the same list that the worker_agents property exposes. The argument is converted into
// a local record first, so a value of the wrong type leaves the list as it was.
PyObject* add_worker_agent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"add_worker_agent", {"worker"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    WorkerAgentSpecRec worker;
    if (!arg(a[0], "worker", worker)) return nullptr;
    bind::unbox<Rec>(self).worker_agents.push_back(std::move(worker));
    Py_RETURN_NONE;
}

// Prints a chosen part of the settings; planning_mode and ahp_transport, for instance, are not in
// it. Nested objects are reduced to Some(...) or None and the skills to their number, so two added
// skills read as inline_skills=2.
PyObject* repr(PyObject* self) {
    const auto& o = bind::unbox<Rec>(self);
    // Looks only at whether a reference is set and never calls the object's own repr, so no Python
    // code of a store runs here and a cycle cannot cause endless recursion.
    auto held = [](const Held& h) { return std::string(h.ref ? "Some(...)" : "None"); };
    return text_result("SessionOptions(model=" + debug_opt(o.model) + ", builtin_skills=" + flag(o.builtin_skills) +
                       ", queue_config=" + (o.queue_config ? "Some(...)" : "None") +
                       ", auto_compact=" + flag(o.auto_compact) + ", memory_store=" + held(o.memory_store) +
                       ", session_store=" + held(o.session_store) +
                       ", security_provider=" + held(o.security_provider) +
                       ", inline_skills=" + std::to_string(o.inline_skills.size()) + ")");
}

// A method table stores two-parameter function pointers, while these functions take four. The step
// through void (*)() keeps compilers from warning about the mismatched cast. Python casts back
// according to the flags, so each entry that uses this must carry METH_FASTCALL | METH_KEYWORDS.
PyCFunction fast(FastFn fn) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)); }

// Python keeps pointers into this table, so it must live as long as the class does, and the null
// entry marks its end. The first line of each docstring, up to the "--" line, is what Python reads
// as the text signature; its parameter names must match those in the bind::Signature of the
// function.
PyMethodDef methods[] = {
    {"add_instruction", fast(add_instruction), METH_FASTCALL | METH_KEYWORDS,
     "add_instruction($self, name, content)\n--\n\n"
     "Register an instruction skill programmatically.\n\n"
     "Instructions are injected into the system prompt at session start.\n"
     "Use this instead of skill files for simple, one-off guidance.\n\n"
     "Args:\n"
     "    name: Unique skill name (kebab-case recommended, e.g. \"type-hints\").\n"
     "    content: Markdown content describing the instruction."},
    {"add_persona", fast(add_persona), METH_FASTCALL | METH_KEYWORDS,
     "add_persona($self, name, content)\n--\n\n"
     "Register a persona skill programmatically.\n\n"
     "Personas replace the default role section of the system prompt.\n"
     "Only one persona is active at a time (last registered wins).\n\n"
     "Args:\n"
     "    name: Unique persona name (e.g. \"python-expert\").\n"
     "    content: System prompt content for this persona."},
    {"add_worker_agent", fast(add_worker_agent), METH_FASTCALL | METH_KEYWORDS,
     "add_worker_agent($self, worker)\n--\n\nAdd one disposable worker agent to this session option set."},
    {nullptr, nullptr, 0, nullptr},
};

// Argument name handed to the generated properties below. It is the same word that
// set_planning_mode passes to arg, so the setters of this class share one name for the assigned
// value.
constexpr const char* kValue = "value";

// Only planning_mode has hand-written accessors, because its text is checked on assignment; the
// other entries are generated from a member pointer, with rw_path for the two directory lists. In
// the docs of auto_compact_threshold and temperature the literal is split after \x93 on purpose: a
// hex escape takes in every hex digit that follows, so the "1" of "1.0" would otherwise become
// part of it.
PyGetSetDef getset[] = {
    rw<Rec, &Rec::model>("model", "Override the default model. Format: \"provider/model\".", kValue),
    rw<Rec, &Rec::builtin_skills>("builtin_skills", "Enable built-in skills.", kValue),
    rw_path<Rec, &Rec::skill_dirs>("skill_dirs", "Extra directories to scan for skill files.", kValue),
    rw_path<Rec, &Rec::agent_dirs>("agent_dirs", "Extra directories to scan for agent files.", kValue),
    rw<Rec, &Rec::worker_agents>("worker_agents", "Reproducible disposable workers to register for task delegation.",
                                 kValue),
    rw<Rec, &Rec::queue_config>("queue_config",
                                "Optional advanced queue configuration for explicit external/hybrid lane dispatch.\n"
                                "Ordinary sessions are queue-free unless this is set.",
                                kValue),
    rw<Rec, &Rec::permission_policy>("permission_policy",
                                     "Explicit permission policy for tool execution.\n"
                                     "Use this to make tool access explicit for real applications.",
                                     kValue),
    rw<Rec, &Rec::confirmation_policy>("confirmation_policy", "HITL confirmation policy configuration.", kValue),
    rw<Rec, &Rec::auto_compact>("auto_compact", "Enable auto-compaction when context window fills up.", kValue),
    rw<Rec, &Rec::auto_compact_threshold>("auto_compact_threshold",
                                          "Context usage threshold (0.0\xe2\x80\x93" "1.0) to trigger auto-compaction.",
                                          kValue),
    rw<Rec, &Rec::memory_store>("memory_store",
                                "Long-term memory store backend.\n"
                                "Assign a zelvor_code.FileMemoryStore, e.g.\n"
                                "    opts.memory_store = FileMemoryStore(\"./memory\")",
                                kValue),
    rw<Rec, &Rec::session_store>("session_store",
                                 "Session persistence store backend.\n"
                                 "Assign a zelvor_code.FileSessionStore or zelvor_code.MemorySessionStore, e.g.\n"
                                 "    opts.session_store = FileSessionStore(\"./sessions\")",
                                 kValue),
    rw<Rec, &Rec::security_provider>("security_provider",
                                     "Security provider.\n"
                                     "Assign a zelvor_code.DefaultSecurityProvider, e.g.\n"
                                     "    opts.security_provider = DefaultSecurityProvider()",
                                     kValue),
    rw<Rec, &Rec::role>("role",
                        "Custom role/identity prepended before the core agentic prompt.\n"
                        "Example: \"You are a senior Python developer.\"",
                        kValue),
    rw<Rec, &Rec::guidelines>("guidelines",
                              "Custom coding guidelines appended after the core prompt.\n"
                              "Example: \"Always add type hints.\"",
                              kValue),
    rw<Rec, &Rec::response_style>("response_style", "Custom response style (replaces default Response Format section).",
                                  kValue),
    rw<Rec, &Rec::extra>("extra", "Freeform extra instructions appended at the end.", kValue),
    rw<Rec, &Rec::max_tool_rounds>("max_tool_rounds", "Override maximum number of tool-call rounds for this session.",
                                   kValue),
    {"planning_mode", get_planning_mode, set_planning_mode,
     "Explicit planning mode: \"auto\", \"enabled\", or \"disabled\".", nullptr},
    rw<Rec, &Rec::planning>("planning", "Legacy planning shortcut. None = auto, True = force, False = disabled.",
                            kValue),
    rw<Rec, &Rec::goal_tracking>("goal_tracking", "Enable goal tracking (default: False).", kValue),
    rw<Rec, &Rec::max_parse_retries>("max_parse_retries", "Max consecutive parse errors before abort (default: 2).",
                                     kValue),
    rw<Rec, &Rec::tool_timeout_ms>("tool_timeout_ms", "Per-tool execution timeout in milliseconds.", kValue),
    rw<Rec, &Rec::circuit_breaker_threshold>("circuit_breaker_threshold",
                                             "Max LLM API failures before abort (default: 3).", kValue),
    rw<Rec, &Rec::temperature>("temperature",
                               "Sampling temperature (0.0\xe2\x80\x93" "1.0). Overrides the provider default.\n"
                               "Only applied when `model` is also set.",
                               kValue),
    rw<Rec, &Rec::thinking_budget>("thinking_budget",
                                   "Extended thinking token budget. Enables chain-of-thought reasoning.\n"
                                   "Only applied when `model` is also set.",
                                   kValue),
    rw<Rec, &Rec::continuation_enabled>("continuation_enabled",
                                        "Enable or disable continuation injection (default: True).", kValue),
    rw<Rec, &Rec::max_continuation_turns>("max_continuation_turns",
                                          "Maximum continuation injections per execution (default: 3).", kValue),
    rw<Rec, &Rec::max_execution_time_ms>("max_execution_time_ms", "Maximum execution time in milliseconds.", kValue),
    rw<Rec, &Rec::session_id>("session_id",
                              "Session ID (auto-generated if not set). Set to save and resume sessions by name.",
                              kValue),
    rw<Rec, &Rec::auto_save>("auto_save", "Automatically save the session after each turn (default: False).", kValue),
    rw<Rec, &Rec::ahp_transport>("ahp_transport", "AHP transport configuration for external agent supervision.",
                                 kValue),
    getset_end(),
};

}  // namespace

// Lets code outside this file turn a Python argument into a SessionOptionsRec with the same
// conversion the setters use. The name is the one to report when the conversion fails, and false
// means it failed.
bool session_options_arg(PyObject* obj, const char* name, SessionOptionsRec& out) { return arg(obj, name, out); }

// Ties the functions and tables above into one class. Slots hold untyped pointers, hence the
// casts, and a function of the wrong shape would not be caught by the compiler. traverse and clear
// are passed together because the record owns references to Python objects.
bool register_session_options(PyObject* module) {
    return register_record<Rec>(
        module,
        {"zelvor_code.SessionOptions",
         {
             {Py_tp_doc, const_cast<char*>("SessionOptions()\n--\n\n"
                                           "Per-session configuration options.\n\n"
                                           "Pass to `agent.session(workspace, options)` to override defaults.")},
             {Py_tp_new, reinterpret_cast<void*>(create)},
             {Py_tp_repr, reinterpret_cast<void*>(repr)},
             {Py_tp_getset, getset},
             {Py_tp_methods, methods},
         }},
        traverse, clear);
}

}  // namespace zelvor::python::opts
