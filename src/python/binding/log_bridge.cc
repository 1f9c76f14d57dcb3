#include "python/binding/log_bridge.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/log/stderr_sink.h"
#include "python/binding/blocking.h"

namespace zelvor::python::bind {
namespace {

namespace log = base::log;

constexpr std::size_t kMaxQueued = 10000;
constexpr std::string_view kRootLogger = "zelvor_code";
// Logging empties every logger's cache when a level changes; this logger's cache is filled only here,
// so an empty one tells that something changed since the core last read the levels.
constexpr const char* kWatchLogger = "zelvor_code._level_watch";
// Python's numbers for the core's levels, trace .. error.
constexpr int kPythonLevels[] = {5, 10, 20, 30, 40};

// The queue between emitting threads and the GIL. Renewed in a forked child (the parent's delivery
// thread does not come along, and another thread may have held the lock).
struct LogQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<log::Event> events;
    std::size_t dropped = 0;
    pid_t delivery_pid = 0;  // the process whose delivery thread runs, 0 before it started
};
LogQueue* g_queue = new LogQueue;  // lives as long as the process

// Touched only with the GIL held.
bool g_delivering = false;
int g_refreshing = 0;                    // threads reading the loggers' levels now
std::uint64_t g_refresh_generation = 0;  // readings begun
// Counts finished deliveries, so a call can wait (without the GIL) for one in progress elsewhere.
std::mutex g_delivered_mutex;
std::condition_variable* g_delivered = new std::condition_variable;  // lives as long as the process
std::uint64_t g_deliveries = 0;  // guarded by g_delivered_mutex
constexpr auto kDeliveryWait = std::chrono::seconds(2);
PyObject* g_logging = nullptr;      // the logging module, once looked up
PyObject* g_root = nullptr;         // logging.getLogger("zelvor_code")
PyObject* g_watch = nullptr;        // logging.getLogger("zelvor_code._level_watch"), asked by nobody else
PyObject* g_cache_name = nullptr;   // "_cache"
std::unordered_map<std::string, PyObject*>* g_loggers = nullptr;  // by target
std::unordered_set<std::string>* g_record_names = nullptr;        // what a LogRecord already holds

void lock_queue_for_fork() { g_queue->mutex.lock(); }
void unlock_queue_after_fork() { g_queue->mutex.unlock(); }
void renew_queue_in_child() {
    // The parent's queue (and the lock this thread holds on it) is left as it is.
    g_queue = new LogQueue;
}

// "zelvor_code_core::agent::x" → "zelvor_code.core.agent.x"; "zelvor_lane::queue" → "zelvor_code.lane.queue".
std::string logger_name(std::string_view target) {
    std::string name(kRootLogger);
    bool first = true;
    while (!target.empty()) {
        const std::size_t cut = target.find("::");
        std::string_view part = target.substr(0, cut);
        target = cut == std::string_view::npos ? std::string_view() : target.substr(cut + 2);
        if (first) {
            first = false;
            if (part == "zelvor_code" || part == "zelvor") continue;
            for (std::string_view prefix : {"zelvor_code_", "zelvor_"}) {
                if (part.starts_with(prefix)) {
                    part.remove_prefix(prefix.size());
                    break;
                }
            }
        }
        if (part.empty()) continue;
        name += '.';
        name += part;
    }
    return name;
}

// With the GIL: the logging module and the package's logger (a NullHandler attached), looked up once.
// Only imports logging when `import_it`; false when it is not there (yet).
bool have_logging(bool import_it) {
    if (g_root != nullptr) return true;
    Ref module;
    if (import_it) {
        module = Ref::steal(PyImport_ImportModule("logging"));
    } else {
        PyObject* modules = PyImport_GetModuleDict();  // borrowed
        module = Ref::borrow(PyDict_GetItemString(modules, "logging"));
    }
    if (!module || !PyModule_Check(module.get())) return false;
    Ref root = Ref::steal(PyObject_CallMethod(module.get(), "getLogger", "s", kRootLogger.data()));
    Ref watch = root ? Ref::steal(PyObject_CallMethod(module.get(), "getLogger", "s", kWatchLogger)) : Ref();
    Ref null_handler = watch ? Ref::steal(PyObject_CallMethod(module.get(), "NullHandler", nullptr)) : Ref();
    Ref added = null_handler ? Ref::steal(PyObject_CallMethod(root.get(), "addHandler", "O", null_handler.get()))
                             : Ref();
    // The attributes a LogRecord has of its own: extra must not name them.
    Ref record = added ? Ref::steal(PyObject_CallMethod(module.get(), "makeLogRecord", "{}")) : Ref();
    Ref attributes = record ? Ref::steal(PyObject_GetAttrString(record.get(), "__dict__")) : Ref();
    if (!attributes || !PyDict_Check(attributes.get())) return false;
    auto* names = new std::unordered_set<std::string>{"message", "asctime"};
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(attributes.get(), &pos, &key, &value)) {
        if (const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr) names->insert(text);
    }
    g_cache_name = PyUnicode_InternFromString("_cache");
    if (g_cache_name == nullptr) return false;
    g_record_names = names;
    g_loggers = new std::unordered_map<std::string, PyObject*>;
    g_logging = module.release();
    g_root = root.release();
    g_watch = watch.release();
    return true;
}

PyObject* logger_for(const std::string& target) {
    auto found = g_loggers->find(target);
    if (found != g_loggers->end()) return found->second;
    const std::string name = logger_name(target);
    PyObject* logger = PyObject_CallMethod(g_logging, "getLogger", "s#", name.data(), Py_ssize_t(name.size()));
    if (logger == nullptr) return nullptr;
    g_loggers->emplace(target, logger);  // kept, as logging keeps its loggers
    return logger;
}

Ref field_to_py(const log::FieldValue& value) {
    return std::visit(
        [](const auto& v) -> Ref {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return Ref::steal(PyUnicode_DecodeUTF8(v.data(), Py_ssize_t(v.size()), "replace"));
            } else if constexpr (std::is_same_v<T, bool>) {
                return Ref::borrow(v ? Py_True : Py_False);
            } else if constexpr (std::is_same_v<T, double>) {
                return Ref::steal(PyFloat_FromDouble(v));
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return Ref::steal(PyLong_FromLongLong(v));
            } else {
                return Ref::steal(PyLong_FromUnsignedLongLong(v));
            }
        },
        value);
}

// With the GIL: one event to its logger; Python errors are cleared.
void deliver_one(const log::Event& event) {
    const int level = kPythonLevels[static_cast<int>(event.level)];
    PyObject* logger = logger_for(event.target);
    if (logger == nullptr) {
        PyErr_Clear();
        return;
    }
    Ref enabled = Ref::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
    if (!enabled || !PyObject_IsTrue(enabled.get())) {
        PyErr_Clear();
        return;
    }
    const std::string text = log::detail::format_message(event);
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"));
    Ref extra = Ref::steal(PyDict_New());
    Ref py_level = Ref::steal(PyLong_FromLong(level));
    if (!message || !extra || !py_level) {
        PyErr_Clear();
        return;
    }
    for (const auto& [name, value] : event.fields) {
        Ref v = field_to_py(value);
        const std::string key = g_record_names->contains(name) ? "field_" + name : name;
        if (!v || PyDict_SetItemString(extra.get(), key.c_str(), v.get()) < 0) PyErr_Clear();
    }
    Ref method = Ref::steal(PyObject_GetAttrString(logger, "log"));
    Ref args = method ? Ref::steal(PyTuple_Pack(2, py_level.get(), message.get())) : Ref();
    Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref();
    if (kwargs && PyDict_SetItemString(kwargs.get(), "extra", extra.get()) == 0) {
        Ref done = Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
    }
    PyErr_Clear();
}

// With the GIL: the lowest core level some `zelvor_code` logger takes, from logging's own state.
std::optional<int> lowest_wanted() {
    Ref level = Ref::steal(PyObject_CallMethod(g_root, "getEffectiveLevel", nullptr));
    if (!level) return std::nullopt;
    long lowest = PyLong_AsLong(level.get());
    Ref manager = Ref::steal(PyObject_GetAttrString(g_root, "manager"));
    Ref all = manager ? Ref::steal(PyObject_GetAttrString(manager.get(), "loggerDict")) : Ref();
    Ref disable = manager ? Ref::steal(PyObject_GetAttrString(manager.get(), "disable")) : Ref();
    if (!all || !disable || !PyDict_Check(all.get())) return std::nullopt;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    Ref items = Ref::steal(PyDict_Items(all.get()));  // a copy: getEffectiveLevel runs Python code
    if (!items) return std::nullopt;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        key = PyTuple_GET_ITEM(pair, 0);
        value = PyTuple_GET_ITEM(pair, 1);
        const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        if (name == nullptr || !std::string_view(name).starts_with("zelvor_code.")) continue;
        if (!PyObject_HasAttrString(value, "getEffectiveLevel")) continue;  // a placeholder
        Ref own = Ref::steal(PyObject_CallMethod(value, "getEffectiveLevel", nullptr));
        if (own && PyLong_Check(own.get())) lowest = std::min(lowest, PyLong_AsLong(own.get()));
    }
    (void)pos;
    // A record is taken when its level is above logging.disable and at least the logger's level.
    lowest = std::max(lowest, PyLong_AsLong(disable.get()) + 1);
    if (PyErr_Occurred()) return std::nullopt;
    for (int core = 0; core < 5; ++core) {
        if (kPythonLevels[core] >= lowest) return core;
    }
    return log::detail::kOff;
}

void refresh_level_with_gil() {
    if (!have_logging(false)) {
        PyErr_Clear();
        return;
    }
    // While the watch logger's cache holds an answer and no other thread is reading the levels,
    // nothing changed since the threshold was taken.
    Ref cache = Ref::steal(PyObject_GetAttr(g_watch, g_cache_name));
    if (g_refreshing == 0 && cache && PyDict_Check(cache.get()) && PyDict_GET_SIZE(cache.get()) > 0) return;
    PyErr_Clear();
    // Reading the levels runs Python code, which lets the GIL go: another thread may change a level
    // or read them too meanwhile. The cache is filled before the reading, so a change made during it
    // empties the cache again and the next look reads anew; of two readings, only the later is kept.
    const std::uint64_t mine = ++g_refresh_generation;
    ++g_refreshing;
    Ref filled = Ref::steal(PyObject_CallMethod(g_watch, "isEnabledFor", "i", 50));
    PyErr_Clear();
    std::optional<int> lowest = lowest_wanted();
    --g_refreshing;
    if (!lowest) {
        PyErr_Clear();
        return;
    }
    if (mine == g_refresh_generation) log::set_forward_threshold(*lowest);
}

void deliver_with_gil() {
    if (g_delivering) return;  // the thread delivering now empties the queue
    g_delivering = true;
    for (;;) {
        std::deque<log::Event> batch;
        std::size_t dropped = 0;
        {
            std::lock_guard lock(g_queue->mutex);
            batch.swap(g_queue->events);
            dropped = std::exchange(g_queue->dropped, 0);
        }
        if (batch.empty() && dropped == 0) break;
        if (!have_logging(true)) {
            PyErr_Clear();
            break;
        }
        for (const log::Event& event : batch) deliver_one(event);
        if (dropped > 0) {
            log::Event note;
            note.level = log::Level::warn;
            note.target = "zelvor_code::log";
            note.message = std::to_string(dropped) + " log records were dropped: they came faster than logging took them";
            deliver_one(note);
        }
    }
    g_delivering = false;
    std::lock_guard lock(g_delivered_mutex);
    ++g_deliveries;
    g_delivered->notify_all();
}

// With the GIL: when another thread is delivering (its handlers may let the GIL go meanwhile), waits
// for it to finish, the GIL let go, so what was queued before now has reached logging.
void await_other_delivery() {
    if (!g_delivering) return;
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(g_delivered_mutex);
        seen = g_deliveries;
    }
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock lock(g_delivered_mutex);
        g_delivered->wait_for(lock, kDeliveryWait, [seen] { return g_deliveries != seen; });
    }
    Py_END_ALLOW_THREADS
}

// The delivery thread: waits for events, then delivers them under the GIL.
void delivery_loop(LogQueue* queue) {
    for (;;) {
        {
            std::unique_lock lock(queue->mutex);
            queue->wake.wait(lock, [queue] { return !queue->events.empty() || queue->dropped > 0; });
        }
        bool busy = false;
        {
            ForeignGil gil;
            if (!gil.held()) {
                // The interpreter is exiting: nobody will read these any more.
                std::lock_guard lock(queue->mutex);
                queue->events.clear();
                queue->dropped = 0;
                continue;
            }
            PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            busy = g_delivering;
            refresh_level_with_gil();
            deliver_with_gil();
            PyErr_Restore(type, value, traceback);
        }
        // Another thread was delivering: it empties the queue; look again shortly.
        if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void queue_event(const log::Event& event) noexcept {
    try {
        LogQueue* queue = g_queue;
        std::lock_guard lock(queue->mutex);
        if (queue->events.size() >= kMaxQueued) {
            ++queue->dropped;
        } else {
            queue->events.push_back(event);
        }
        const pid_t pid = getpid();
        if (queue->delivery_pid != pid) {
            std::thread(&delivery_loop, queue).detach();
            queue->delivery_pid = pid;
        }
        queue->wake.notify_one();
    } catch (...) {
        // Logging never takes the caller down.
    }
}

}  // namespace

void install_log_bridge() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    pthread_atfork(&lock_queue_for_fork, &unlock_queue_after_fork, &renew_queue_in_child);
    // Until logging is looked at, its default: warnings and errors.
    log::install_forward_sink(&queue_event, static_cast<int>(log::Level::warn));
    refresh_level_with_gil();
}

void refresh_log_level() { refresh_level_with_gil(); }

void deliver_pending_logs() {
    {
        std::lock_guard lock(g_queue->mutex);
        if (g_queue->events.empty() && g_queue->dropped == 0 && !g_delivering) return;
    }
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    await_other_delivery();
    deliver_with_gil();
    PyErr_Restore(type, value, traceback);
}

}  // namespace zelvor::python::bind
