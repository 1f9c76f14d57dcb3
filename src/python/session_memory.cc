// zelvor_code.Session: the session's memory tiers (working, short-term, long-term store). Every call
// waits on the runtime with the GIL released; a session without memory refuses after its arguments
// have been read.
#include <exception>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/memory/agent_memory.h"
#include "python/binding/args.h"
#include "python/binding/blocking.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/session.h"

namespace zelvor::python::session_methods {
namespace {

using core::memory::AgentMemory;
using core::memory::MemoryItem;
using Items = std::vector<MemoryItem>;

// Hands back a shared owner rather than a raw pointer, which the callers move into a coroutine. On
// null the RuntimeError is already set, so a caller just returns nullptr.
std::shared_ptr<AgentMemory> memory_of(PyObject* self) {
    std::shared_ptr<AgentMemory> memory = core_of(self)->memory;
    if (!memory) bind::raise(PyExc_RuntimeError, "Memory not configured for this session");
    return memory;
}

// The value written as JSON and loaded with json.loads, which must give a `list` or a `dict`.
template <class T>
PyObject* loaded(const T& value, bool want_list) {
    std::string text;
    // A C++ exception must not escape into the interpreter's C frames, so a failed write is turned
    // into a Python error here.
    try {
        text = base::json::write(value);
    } catch (const std::exception& e) {
        return bind::raise(PyExc_RuntimeError, std::string("Serialization error: ") + e.what());
    }
    bind::Ref out = bind::json_string_to_py(text);
    if (!out) return nullptr;
    // The check is on what json.loads produced, not on the C++ type. If a list was wanted and a
    // dict came back, the message reads: Unexpected result: 'dict' object cannot be converted to
    // 'PyList'.
    if (want_list ? !PyList_Check(out.get()) : !PyDict_Check(out.get())) {
        return bind::raise(PyExc_RuntimeError, "Unexpected result: '" + bind::type_name(out.get()) +
                                                   "' object cannot be converted to '" +
                                                   (want_list ? "PyList" : "PyDict") + "'");
    }
    return out.release();
}

// The coroutines keep the memory alive in their frames for the whole wait.
rt::Task<Items> working(std::shared_ptr<AgentMemory> m) { co_return co_await m->get_working(); }
// The working and short-term reads give plain items with no Result, so their callers have only a
// failed wait to handle. The store-backed calls further down return a Result and need a second
// check.
rt::Task<Items> short_term(std::shared_ptr<AgentMemory> m) { co_return co_await m->get_short_term(); }
// Returns true only to give the wait a value. The caller tests whether the optional is filled, not
// the bool inside it, so even a false would count as success.
rt::Task<bool> clear_working_task(std::shared_ptr<AgentMemory> m) {
    co_await m->clear_working();
    co_return true;
}
rt::Task<bool> clear_short_term_task(std::shared_ptr<AgentMemory> m) {
    co_await m->clear_short_term();
    co_return true;
}
rt::Task<base::Result<core::memory::MemoryStats>> memory_stats_task(std::shared_ptr<AgentMemory> m) {
    co_return co_await m->stats();
}
rt::Task<base::Result<Items>> recent_task(std::shared_ptr<AgentMemory> m, std::uint64_t limit) {
    co_return co_await m->get_recent(limit);
}
rt::Task<base::Result<Items>> tags_task(std::shared_ptr<AgentMemory> m, std::vector<std::string> tags,
                                        std::uint64_t limit) {
    co_return co_await m->recall_by_tags(std::move(tags), limit);
}
rt::Task<base::Result<Items>> similar_task(std::shared_ptr<AgentMemory> m, std::string query, std::uint64_t limit) {
    co_return co_await m->recall_similar(std::move(query), limit);
}
rt::Task<base::Result<void>> success_task(std::shared_ptr<AgentMemory> m, std::string task,
                                          std::vector<std::string> tools, std::string result) {
    co_return co_await m->remember_success(std::move(task), std::move(tools), std::move(result));
}
rt::Task<base::Result<void>> failure_task(std::shared_ptr<AgentMemory> m, std::string task, std::string error,
                                          std::vector<std::string> tools) {
    co_return co_await m->remember_failure(std::move(task), std::move(error), std::move(tools));
}

// Common ending of the three recall methods. An empty optional means the wait failed and its
// exception is passed on; an error inside becomes "Recall failed: " plus the error's chain; items
// become a Python list, empty when nothing matched.
PyObject* recalled(std::optional<base::Result<Items>> outcome) {
    if (!outcome) return nullptr;
    if (!*outcome) return bind::raise(PyExc_RuntimeError, "Recall failed: " + outcome->error().chain());
    return loaded(**outcome, true);
}

// Counterpart of recalled() for the writes: the same two failure layers, but success carries no
// value and so gives None.
PyObject* remembered(std::optional<base::Result<void>> outcome) {
    if (!outcome) return nullptr;
    if (!*outcome) return bind::raise(PyExc_RuntimeError, "Remember failed: " + outcome->error().chain());
    Py_RETURN_NONE;
}

// Leaves `limit` alone when the argument is omitted, so the caller's preset value acts as the
// default: memory_recent() keeps 10, memory_recent(3) gets 3. An explicit None is not an omission
// and goes to the conversion.
bool limit_only(const char* qualname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::uint64_t& limit) {
    const bind::Signature sig{qualname, {"limit"}, 0};
    std::vector<PyObject*> a;
    return bind::parse_args(sig, args, nargs, kwnames, a) && (a[0] == nullptr || bind::extract_arg(a[0], "limit", limit));
}

}  // namespace

PyObject* get_working(PyObject* self, PyObject*) {
    auto memory = memory_of(self);
    if (!memory) return nullptr;
    auto items = bind::run_blocking(working(std::move(memory)));
    // The test is for a finished wait, not for content: an empty tier still goes through loaded()
    // and returns an empty list.
    return items ? loaded(*items, true) : nullptr;
}

PyObject* get_short_term(PyObject* self, PyObject*) {
    auto memory = memory_of(self);
    if (!memory) return nullptr;
    auto items = bind::run_blocking(short_term(std::move(memory)));
    return items ? loaded(*items, true) : nullptr;
}

PyObject* clear_working(PyObject* self, PyObject*) {
    auto memory = memory_of(self);
    // The short circuit matters: the memory is moved into the coroutine only once it is known not
    // to be null.
    if (!memory || !bind::run_blocking(clear_working_task(std::move(memory)))) return nullptr;
    Py_RETURN_NONE;
}

PyObject* clear_short_term(PyObject* self, PyObject*) {
    auto memory = memory_of(self);
    if (!memory || !bind::run_blocking(clear_short_term_task(std::move(memory)))) return nullptr;
    Py_RETURN_NONE;
}

PyObject* memory_stats(PyObject* self, PyObject*) {
    auto memory = memory_of(self);
    if (!memory) return nullptr;
    auto outcome = bind::run_blocking(memory_stats_task(std::move(memory)));
    if (!outcome) return nullptr;
    if (!*outcome) return bind::raise(PyExc_RuntimeError, "Stats failed: " + outcome->error().chain());
    // Statistics must load as a dict, hence false, where the item lists pass true.
    return loaded(**outcome, false);
}

// The limit is read before the memory is looked up, so a bad argument is reported as such even
// when the session has no memory.
PyObject* memory_recent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::uint64_t limit = 10;
    if (!limit_only("Session.memory_recent", args, nargs, kwnames, limit)) return nullptr;
    auto memory = memory_of(self);
    if (!memory) return nullptr;
    return recalled(bind::run_blocking(recent_task(std::move(memory), limit)));
}

PyObject* recall_by_tags(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.recall_by_tags", {"tags", "limit"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::vector<std::string> tags;
    std::uint64_t limit = 10;
    // Tags are required, while a null limit slot skips the conversion and keeps 10. A limit of 0
    // gets no special treatment here and is passed on as it is.
    if (!bind::extract_arg(a[0], "tags", tags) || (a[1] && !bind::extract_arg(a[1], "limit", limit))) return nullptr;
    auto memory = memory_of(self);
    if (!memory) return nullptr;
    return recalled(bind::run_blocking(tags_task(std::move(memory), std::move(tags), limit)));
}

// Works like recall_by_tags, but takes one query string and falls back to 5 items instead of 10.
PyObject* recall_similar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.recall_similar", {"query", "limit"}, 1};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string query;
    std::uint64_t limit = 5;
    if (!bind::extract_arg(a[0], "query", query) || (a[1] && !bind::extract_arg(a[1], "limit", limit))) return nullptr;
    auto memory = memory_of(self);
    if (!memory) return nullptr;
    return recalled(bind::run_blocking(similar_task(std::move(memory), std::move(query), limit)));
}

// All three arguments are required. Their positional order is task, tools, result, whereas
// remember_failure takes task, error, tools, so positional calls cannot be switched from one to
// the other.
PyObject* remember_success(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.remember_success", {"task", "tools", "result"}, 3};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string task, result;
    std::vector<std::string> tools;
    if (!bind::extract_arg(a[0], "task", task) || !bind::extract_arg(a[1], "tools", tools) ||
        !bind::extract_arg(a[2], "result", result)) {
        return nullptr;
    }
    auto memory = memory_of(self);
    if (!memory) return nullptr;
    // The strings and the tool list are moved into the coroutine's frame, so they live as long as
    // the wait does and the locals must not be read afterwards.
    return remembered(bind::run_blocking(success_task(std::move(memory), std::move(task), std::move(tools),
                                                      std::move(result))));
}

PyObject* remember_failure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.remember_failure", {"task", "error", "tools"}, 3};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string task, error;
    std::vector<std::string> tools;
    // `task` and `error` are both strings, so swapping them here or in failure_task would still
    // compile. The slots must follow the order of names in the signature.
    if (!bind::extract_arg(a[0], "task", task) || !bind::extract_arg(a[1], "error", error) ||
        !bind::extract_arg(a[2], "tools", tools)) {
        return nullptr;
    }
    auto memory = memory_of(self);
    if (!memory) return nullptr;
    return remembered(bind::run_blocking(failure_task(std::move(memory), std::move(task), std::move(error),
                                                      std::move(tools))));
}

}  // namespace zelvor::python::session_methods
