// zelvor_code.SearchConfig, SearchEngineConfig, SearchHealthConfig, HeadlessConfig and
// BrowserBackend: plain holders of web-search settings. No session reads them.
#include <unordered_map>

#include "python/binding/types.h"
#include "python/options/records.h"

namespace zelvor::python::opts {
namespace {

// Wraps a small integer so that the choice of browser can be its own Python class and also a field
// of HeadlessConfigRec.
struct BrowserBackendRec {
    static constexpr const char* kClassName = "BrowserBackend";
    int member = 0;  // 0 Chrome, 1 Lightpanda
};

// The initialisers are the constructor's defaults: engine_create starts from a fresh record and
// overwrites what the caller gave. The doc string in register_search_engine_config repeats them.
struct SearchEngineConfigRec {
    static constexpr const char* kClassName = "SearchEngineConfig";
    bool enabled = true;
    double weight = 1.0;
    std::optional<std::uint64_t> timeout;
};

struct SearchHealthConfigRec {
    static constexpr const char* kClassName = "SearchHealthConfig";
    std::uint32_t max_failures = 3;
    std::uint64_t suspend_seconds = 60;
};

// From Python the backend must be given, so its default of 0 only fills the record until
// headless_create has read the argument. The optional fields keep "not set" distinct from an empty
// string, an empty list or zero.
struct HeadlessConfigRec {
    static constexpr const char* kClassName = "HeadlessConfig";
    BrowserBackendRec backend;
    std::optional<std::string> browser_path;
    std::optional<std::uint64_t> max_tabs;
    std::optional<std::vector<std::string>> launch_args;
    std::optional<std::string> proxy_url;
};

// Health and headless are held by value, so changing the Python object that was passed in does not
// alter the configuration afterwards.
struct SearchConfigRec {
    static constexpr const char* kClassName = "SearchConfig";
    std::uint64_t timeout = 10;
    std::optional<SearchHealthConfigRec> health;
    std::optional<HeadlessConfigRec> headless;
    // Filled only through set_engine; it is neither a constructor argument nor an attribute. The
    // map has no defined order, which shows in engine_names.
    std::unordered_map<std::string, SearchEngineConfigRec> engines;
};

// Supplies both the class attribute names and the repr text, so the two agree. Every value but 1
// reads as "Chrome".
const char* backend_name(int member) { return member == 1 ? "Lightpanda" : "Chrome"; }

// --- BrowserBackend ---

PyObject* backend_repr(PyObject* self) {
    // Member 1 prints as BrowserBackend.Lightpanda, the same expression that fetches it in Python.
    return text_result(std::string("BrowserBackend.") + backend_name(bind::unbox<BrowserBackendRec>(self).member));
}

PyObject* backend_int(PyObject* self) { return PyLong_FromLong(bind::unbox<BrowserBackendRec>(self).member); }

// Equal to a member of the same value or to that value as an int; nothing else is compared.
PyObject* backend_compare(PyObject* self, PyObject* other, int op) {
    // For <, > and the like, NotImplemented lets Python try the other operand and then raise its
    // usual TypeError.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    long mine = bind::unbox<BrowserBackendRec>(self).member;
    long theirs = 0;
    if (is_instance<BrowserBackendRec>(other)) {
        theirs = bind::unbox<BrowserBackendRec>(other).member;
    } else if (PyLong_Check(other)) {
        // PyLong_Check also accepts bool, a subclass of int, so member 1 equals True and member 0
        // equals False.
        int overflow = 0;
        theirs = PyLong_AsLongAndOverflow(other, &overflow);
        // An int too large for a long is mapped to -1, which matches neither member. Comparing
        // with 2**100 therefore gives "not equal" and raises nothing.
        if (overflow != 0) theirs = -1;
        // -1 is also what an ordinary -1 converts to, so only a pending exception marks a real
        // failure.
        if (theirs == -1 && PyErr_Occurred()) return nullptr;
    } else {
        Py_RETURN_NOTIMPLEMENTED;
    }
    // One expression serves both operators. Member 1 != 0 gives (false) == (false), which is true;
    // member 1 == 0 gives (false) == (true), which is false.
    return bind::to_py((mine == theirs) == (op == Py_EQ)).release();
}

// --- SearchEngineConfig ---

PyObject* engine_create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const bind::Signature sig{"SearchEngineConfig", {"enabled", "weight", "timeout"}, 0};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    SearchEngineConfigRec rec;
    // Enabled and weight have plain defaults that stay when the argument is omitted, while timeout
    // is an optional for which None means unset.
    if (!arg_opt(a[0], "enabled", rec.enabled) || !arg_opt(a[1], "weight", rec.weight) ||
        !arg_or_none(a[2], "timeout", rec.timeout)) {
        return nullptr;
    }
    return construct(type, std::move(rec));
}

// Takes a reference so that it can be passed to some() as the formatter of an optional number;
// headless_repr uses it too.
std::string show_u64(const std::uint64_t& n) { return std::to_string(n); }

PyObject* engine_repr(PyObject* self) {
    const auto& e = bind::unbox<SearchEngineConfigRec>(self);
    // The weight goes through float_text because std::to_string would print a double with six
    // decimals, 1.0 as 1.000000.
    return text_result("SearchEngineConfig(enabled=" + flag(e.enabled) + ", weight=" + float_text(e.weight) +
                       ", timeout=" + some(e.timeout, show_u64) + ")");
}

PyGetSetDef engine_getset[] = {
    rw<SearchEngineConfigRec, &SearchEngineConfigRec::enabled>("enabled"),
    rw<SearchEngineConfigRec, &SearchEngineConfigRec::weight>("weight"),
    rw<SearchEngineConfigRec, &SearchEngineConfigRec::timeout>("timeout"),
    getset_end(),
};

// --- SearchHealthConfig ---

PyObject* health_create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const bind::Signature sig{"SearchHealthConfig", {"max_failures", "suspend_seconds"}, 0};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    SearchHealthConfigRec rec;
    // Neither field is an optional, so an omitted argument leaves the record's own 3 or 60 in
    // place.
    if (!arg_opt(a[0], "max_failures", rec.max_failures) || !arg_opt(a[1], "suspend_seconds", rec.suspend_seconds)) {
        return nullptr;
    }
    return construct(type, std::move(rec));
}

PyObject* health_repr(PyObject* self) {
    const auto& h = bind::unbox<SearchHealthConfigRec>(self);
    return text_result("SearchHealthConfig(max_failures=" + std::to_string(h.max_failures) +
                       ", suspend_seconds=" + std::to_string(h.suspend_seconds) + ")");
}

PyGetSetDef health_getset[] = {
    rw<SearchHealthConfigRec, &SearchHealthConfigRec::max_failures>("max_failures"),
    rw<SearchHealthConfigRec, &SearchHealthConfigRec::suspend_seconds>("suspend_seconds"),
    getset_end(),
};

// --- HeadlessConfig ---

PyObject* headless_create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The final 1 makes backend, the first name, the only required argument. Required names must
    // therefore stay ahead of the optional ones.
    static const bind::Signature sig{
        "HeadlessConfig", {"backend", "browser_path", "max_tabs", "launch_args", "proxy_url"}, 1};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    HeadlessConfigRec rec;
    if (!arg(a[0], "backend", rec.backend) || !arg_or_none(a[1], "browser_path", rec.browser_path) ||
        !arg_or_none(a[2], "max_tabs", rec.max_tabs) || !arg_or_none(a[3], "launch_args", rec.launch_args) ||
        !arg_or_none(a[4], "proxy_url", rec.proxy_url)) {
        return nullptr;
    }
    return construct(type, std::move(rec));
}

// This and show_list give some() a plain function of one exact type for the text and list fields.
std::string show_text(const std::string& text) { return debug(text); }
std::string show_list(const std::vector<std::string>& items) { return debug_list(items); }

PyObject* headless_repr(PyObject* self) {
    const auto& h = bind::unbox<HeadlessConfigRec>(self);
    // The backend is printed by its bare name, backend=Chrome, without the "BrowserBackend."
    // prefix that backend_repr adds.
    return text_result(std::string("HeadlessConfig(backend=") + backend_name(h.backend.member) +
                       ", browser_path=" + some(h.browser_path, show_text) + ", max_tabs=" +
                       some(h.max_tabs, show_u64) + ", launch_args=" + some(h.launch_args, show_list) +
                       ", proxy_url=" + some(h.proxy_url, show_text) + ")");
}

PyGetSetDef headless_getset[] = {
    rw<HeadlessConfigRec, &HeadlessConfigRec::backend>("backend"),
    rw<HeadlessConfigRec, &HeadlessConfigRec::browser_path>("browser_path"),
    rw<HeadlessConfigRec, &HeadlessConfigRec::max_tabs>("max_tabs"),
    rw<HeadlessConfigRec, &HeadlessConfigRec::launch_args>("launch_args"),
    rw<HeadlessConfigRec, &HeadlessConfigRec::proxy_url>("proxy_url"),
    getset_end(),
};

// --- SearchConfig ---

PyObject* config_create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Engines are left out of the signature: a new configuration starts with none, and they are
    // added one at a time by set_engine.
    static const bind::Signature sig{"SearchConfig", {"timeout", "health", "headless"}, 0};
    std::vector<PyObject*> a;
    if (!parse_new(sig, args, kwargs, a)) return nullptr;
    SearchConfigRec rec;
    if (!arg_opt(a[0], "timeout", rec.timeout) || !arg_or_none(a[1], "health", rec.health) ||
        !arg_or_none(a[2], "headless", rec.headless)) {
        return nullptr;
    }
    return construct(type, std::move(rec));
}

PyObject* config_repr(PyObject* self) {
    const auto& c = bind::unbox<SearchConfigRec>(self);
    // A summary only: engines appear as a count, health as a flag for whether it is set, and
    // headless is not shown.
    return text_result("SearchConfig(timeout=" + std::to_string(c.timeout) + ", engines=" +
                       std::to_string(c.engines.size()) + ", health=" + flag(c.health.has_value()) + ")");
}

PyObject* set_engine(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"set_engine", {"name", "config"}, 2};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string name;
    SearchEngineConfigRec config;
    // Both arguments are converted before the map is touched, so a failed call leaves the existing
    // engines as they were.
    if (!arg(a[0], "name", name) || !arg(a[1], "config", config)) return nullptr;
    // Setting a name that is already present replaces its whole configuration; nothing is merged
    // from the old entry.
    bind::unbox<SearchConfigRec>(self).engines[std::move(name)] = std::move(config);
    Py_RETURN_NONE;
}

PyObject* get_engine(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"get_engine", {"name"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string name;
    if (!arg(a[0], "name", name)) return nullptr;
    const auto& engines = bind::unbox<SearchConfigRec>(self).engines;
    auto it = engines.find(name);
    // An unknown name returns None and raises no KeyError, so callers can use this to test whether
    // an engine is set.
    if (it == engines.end()) Py_RETURN_NONE;
    return Conv<SearchEngineConfigRec>::to(it->second).release();
}

PyObject* engine_names(PyObject* self, PyObject*) {
    std::vector<std::string> names;
    // The names come out in the map's iteration order, which is unspecified and can change when an
    // insertion rehashes it. Callers that need a stable order must sort.
    for (const auto& [name, config] : bind::unbox<SearchConfigRec>(self).engines) names.push_back(name);
    return Conv<std::vector<std::string>>::to(names).release();
}

using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// The step through void (*)() is the customary way to cast between unlike function types without a
// compiler warning. CPython picks the calling form from the flags, so whatever passes through here
// needs METH_FASTCALL | METH_KEYWORDS in its table entry; engine_names already has the plain
// PyCFunction shape and needs no cast.
PyCFunction search_config_fast(FastFn fn) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)); }

// "$self" in a doc string marks the bound argument, which Python leaves out of the signature it
// shows for a method called on an object.
PyMethodDef config_methods[] = {
    {"set_engine", search_config_fast(set_engine), METH_FASTCALL | METH_KEYWORDS,
     "set_engine($self, name, config)\n--\n\nSet engine configuration."},
    {"get_engine", search_config_fast(get_engine), METH_FASTCALL | METH_KEYWORDS,
     "get_engine($self, name)\n--\n\nGet engine configuration."},
    {"engine_names", engine_names, METH_NOARGS, "engine_names($self)\n--\n\nGet all engine names."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef config_getset[] = {
    rw<SearchConfigRec, &SearchConfigRec::timeout>("timeout"),
    rw<SearchConfigRec, &SearchConfigRec::health>("health"),
    rw<SearchConfigRec, &SearchConfigRec::headless>("headless"),
    getset_end(),
};

}  // namespace

// The only class here with a method table, since its engines are reached by calls and not through
// attributes.
bool register_search_config(PyObject* module) {
    return register_record<SearchConfigRec>(
        module, {"zelvor_code.SearchConfig",
                 {
                     {Py_tp_doc, const_cast<char*>("SearchConfig(timeout=10, health=None, headless=None)\n--\n\n"
                                                   "Search engine configuration (zelvor-search integration).")},
                     {Py_tp_new, reinterpret_cast<void*>(config_create)},
                     {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
                     {Py_tp_getset, config_getset},
                     {Py_tp_methods, config_methods},
                 }});
}

bool register_search_engine_config(PyObject* module) {
    return register_record<SearchEngineConfigRec>(
        module, {"zelvor_code.SearchEngineConfig",
                 {
                     {Py_tp_doc, const_cast<char*>("SearchEngineConfig(enabled=True, weight=1.0, timeout=None)\n--\n\n"
                                                   "Configuration for a search engine.")},
                     {Py_tp_new, reinterpret_cast<void*>(engine_create)},
                     {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
                     {Py_tp_getset, engine_getset},
                 }});
}

bool register_search_health_config(PyObject* module) {
    return register_record<SearchHealthConfigRec>(
        module, {"zelvor_code.SearchHealthConfig",
                 {
                     {Py_tp_doc, const_cast<char*>("SearchHealthConfig(max_failures=3, suspend_seconds=60)\n--\n\n"
                                                   "Health monitor configuration for search engines.")},
                     {Py_tp_new, reinterpret_cast<void*>(health_create)},
                     {Py_tp_repr, reinterpret_cast<void*>(health_repr)},
                     {Py_tp_getset, health_getset},
                 }});
}

// Works in two steps: the class is registered without a usable constructor, then its two members
// are attached as class attributes. The hash slot makes members unhashable, so they cannot serve
// as dict keys or set elements.
bool register_browser_backend(PyObject* module) {
    if (!register_record<BrowserBackendRec>(
            module, {"zelvor_code.BrowserBackend",
                     {
                         {Py_tp_doc, const_cast<char*>("Headless browser backend selection.")},
                         {Py_tp_new, reinterpret_cast<void*>(bind::no_constructor)},
                         {Py_tp_repr, reinterpret_cast<void*>(backend_repr)},
                         {Py_tp_richcompare, reinterpret_cast<void*>(backend_compare)},
                         {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
                         {Py_nb_int, reinterpret_cast<void*>(backend_int)},
                     }})) {
        return false;
    }
    // The type pointer is read only after register_record has succeeded, because the members are
    // instances of that type.
    auto* type = reinterpret_cast<PyObject*>(ClassOf<BrowserBackendRec>::type);
    for (int member : {0, 1}) {
        Ref value = bind::make_boxed(ClassOf<BrowserBackendRec>::type, BrowserBackendRec{member});
        // Setting an attribute on a type works only while the type is mutable. The attribute holds
        // its own reference, so value can release its one at the end of each pass.
        if (!value || PyObject_SetAttrString(type, backend_name(member), value.get()) < 0) return false;
    }
    return true;
}

// The doc string shows backend without a default, in line with the one required argument in
// headless_create.
bool register_headless_config(PyObject* module) {
    return register_record<HeadlessConfigRec>(
        module, {"zelvor_code.HeadlessConfig",
                 {
                     {Py_tp_doc, const_cast<char*>("HeadlessConfig(backend, browser_path=None, max_tabs=None, "
                                                   "launch_args=None, proxy_url=None)\n--\n\n"
                                                   "Headless browser configuration for JS-rendered search engines.")},
                     {Py_tp_new, reinterpret_cast<void*>(headless_create)},
                     {Py_tp_repr, reinterpret_cast<void*>(headless_repr)},
                     {Py_tp_getset, headless_getset},
                 }});
}

}  // namespace zelvor::python::opts
