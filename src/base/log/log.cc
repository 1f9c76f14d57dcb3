/*
 * Builds each log call into an Event, runs it through the registered redactors, and hands it to
 * the capture sinks, the stderr logger and an optional forward sink. Thresholds and sinks live in
 * one registry behind one mutex, and every change to what is wanted republishes the lowest enabled
 * level as an atomic. Set-up runs once, on first use, and reads ZELVOR_LOG; it takes the registry
 * mutex, so it has to happen before a caller locks it. The second half keeps a stack of open spans
 * per context, so that fields can be recorded on whichever span is innermost on the current
 * thread.
 */
#include "base/log/log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <pthread.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/log/stderr_sink.h"

namespace zelvor::base::log {

namespace detail {
// Below 0 means that nothing has been published yet; init_lowest_enabled reports such a value as
// kOff.
std::atomic<int> g_lowest_enabled{-1};
}  // namespace detail

namespace {

constexpr std::string_view kSelfTarget = "zelvor::base::log";

// Process-wide sink state. Never destroyed: events may still be emitted while statics go away.
struct Registry {
    // Guards the fields below and also the events_ of every registered CaptureSink.
    std::mutex mutex;
    // Not owned: a CaptureSink adds itself when constructed and takes itself out when destroyed.
    std::vector<CaptureSink*> captures;
    int stderr_threshold = detail::kDefaultThreshold;
    bool threshold_from_env = false;  // ZELVOR_LOG held a level
    std::shared_ptr<spdlog::logger> stderr_logger;
    ForwardSink forward = nullptr;
    int forward_threshold = detail::kOff;
    // Shared so that dispatch can copy the list and still run a redactor that is being
    // unregistered meanwhile.
    std::vector<std::shared_ptr<const Redact>> redactors;
};

void lock_for_fork();
void unlock_after_fork();
void renew_in_child();
void publish_lowest(const Registry& r);

std::shared_ptr<spdlog::logger> make_stderr_logger() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("zelvor", std::move(sink));
    // The pattern adds only the time, as format_line already supplies level and target. The
    // literal Z is true only because the time type is UTC.
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);  // filtering is ours
    return logger;
}

Registry& registry() {
    // A static's initialiser runs once even when threads race, so the handlers are registered
    // once. Registered twice, lock_for_fork would lock the mutex twice in one thread and hang.
    static Registry* r = [] {
        // A fork must not catch the registry half-changed or its lock held by a thread that does
        // not come along: the child would hang on its first event.
        pthread_atfork(&lock_for_fork, &unlock_after_fork, &renew_in_child);
        return new Registry;
    }();
    return *r;
}

// Runs in the forking thread, which must not hold the registry mutex already.
void lock_for_fork() { registry().mutex.lock(); }
void unlock_after_fork() { registry().mutex.unlock(); }

void renew_in_child() {
    Registry& r = registry();
    r.mutex.unlock();
    // The stderr sink has a lock of its own that a writing thread may have held: the child writes
    // through a new one.
    if (r.stderr_logger) {
        try {
            // Made before the old logger is given up: if this throws, the registry still holds
            // what it had and only the threshold needs changing.
            auto logger = make_stderr_logger();
            (void)new std::shared_ptr<spdlog::logger>(std::move(r.stderr_logger));  // the old one is left as it is
            r.stderr_logger = std::move(logger);
        } catch (...) {
            // At kOff dispatch no longer picks the old logger. The mutex is not needed here, since
            // the forked child starts with this one thread.
            r.stderr_threshold = detail::kOff;
            publish_lowest(r);
        }
    }
}

std::once_flag g_init_once;
std::string g_bad_env_value;  // set once by init when ZELVOR_LOG held an unknown level

// Callers hold the registry mutex.
void publish_lowest(const Registry& r) {
    // A capture sink takes every level, so one is enough to lower the result to trace. Without
    // captures, stderr at warn (3) and a forward sink at info (2) give 2.
    int lowest = r.captures.empty() ? r.stderr_threshold : static_cast<int>(Level::trace);
    if (r.forward != nullptr) lowest = std::min(lowest, r.forward_threshold);
    // Relaxed is enough because dispatch compares the level with the real thresholds again under
    // the mutex.
    detail::g_lowest_enabled.store(lowest, std::memory_order_relaxed);
}

void init_once() {
    Registry& r = registry();
    int threshold = detail::kDefaultThreshold;
    bool from_env = false;
    if (const char* env = std::getenv("ZELVOR_LOG"); env != nullptr) {
        // Unknown text keeps the default threshold and is remembered for the warning in
        // ensure_init. A variable that is set but empty keeps the default without a warning.
        if (auto parsed = detail::parse_threshold(env)) {
            threshold = *parsed;
            from_env = true;
        } else {
            g_bad_env_value = env;
        }
    }
    // The guard inside the try is released while the exception unwinds, so the handler can lock
    // the same mutex again.
    try {
        auto logger = make_stderr_logger();
        std::lock_guard lock(r.mutex);
        r.stderr_logger = std::move(logger);
        if (r.forward == nullptr || from_env) r.stderr_threshold = threshold;
        r.threshold_from_env = from_env;
        publish_lowest(r);
    } catch (...) {
        // Without a stderr logger only capture sinks receive events.
        std::lock_guard lock(r.mutex);
        r.stderr_threshold = detail::kOff;
        publish_lowest(r);
    }
}

void ensure_init() {
    bool first = false;
    std::call_once(g_init_once, [&] {
        init_once();
        first = true;
    });
    // Said once, after the sink exists, so the warning goes where the user looks.
    if (first && !g_bad_env_value.empty()) {
        // Logged outside call_once because dispatch calls ensure_init itself and would wait there
        // for its own call to finish. The nested call finds its own `first` false, so the warning
        // does not repeat.
        warn(kSelfTarget, "ZELVOR_LOG holds an unknown level; using warn", {{"value", g_bad_env_value}});
    }
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void append_value(std::string& out, const FieldArg::View& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
                // The debug form quotes and escapes text, so a value with blanks or line feeds
                // stays one field on one line: `a b` prints as "a b" in quotes, while a number
                // prints bare.
                fmt::format_to(std::back_inserter(out), "{:?}", v);
            } else {
                fmt::format_to(std::back_inserter(out), "{}", v);
            }
        },
        value);
}

// The view of a string borrows from `value`, so it must not outlive it.
FieldArg::View view_of(const FieldValue& value) {
    return std::visit([](const auto& v) -> FieldArg::View {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
            return std::string_view(v);
        } else {
            return v;
        }
    }, value);
}

// Whether any redactor is registered: events skip the registry's list while none is.
std::atomic<bool> g_redacting{false};

// Rewrites the message and the text fields; the target, the field names and values of other types
// pass unchanged.
void redact_event(Event& event, const Redact& redact) {
    event.message = redact(event.message);
    for (auto& [name, value] : event.fields) {
        if (auto* text = std::get_if<std::string>(&value)) *text = redact(*text);
    }
}

spdlog::level::level_enum spdlog_level(Level level) {
    switch (level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::err;
}

}  // namespace

// Text is copied here, because an Event in a capture sink outlives the arguments of the log call.
FieldValue FieldArg::to_value() const {
    return std::visit([](const auto& v) -> FieldValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
            return std::string(v);
        } else {
            return v;
        }
    }, v_);
}

// Gives the first field of that name, or null. The pointer leads into this event and holds only
// until its fields change.
const FieldValue* Event::field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
        if (n == name) return &v;
    }
    return nullptr;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
    }
    return "ERROR";
}

namespace detail {

// Ignores case and surrounding blanks: " Warn " gives 3. Empty or unknown text gives nullopt, so
// the caller can tell it from "off".
std::optional<int> parse_threshold(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    static constexpr std::pair<std::string_view, int> kNames[] = {
        {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", kOff},
    };
    for (const auto& [name, value] : kNames) {
        if (iequals(text, name)) return value;
    }
    return std::nullopt;
}

// The level is right-aligned to five characters: an INFO event for target `net` with message `up`
// and field port 80 gives " INFO net: up port=80".
std::string format_line(const Event& event) {
    return fmt::format("{:>5} {}: {}", level_name(event.level), event.target, format_message(event));
}

std::string format_message(const Event& event) {
    std::string out = event.message;
    for (const auto& [name, value] : event.fields) {
        out += ' ';
        out += name;
        out += '=';
        append_value(out, view_of(value));
    }
    return out;
}

int init_lowest_enabled() noexcept {
    try {
        ensure_init();
    } catch (...) {
    }
    int lowest = g_lowest_enabled.load(std::memory_order_relaxed);
    return lowest < 0 ? kOff : lowest;
}

// Redaction comes before any delivery, so captures, stderr and the forward sink all get the
// redacted event.
void dispatch(Level level, std::string_view target, fmt::string_view format, fmt::format_args args,
              Fields fields) noexcept {
    try {
        ensure_init();
        Event event;
        event.level = level;
        event.target = std::string(target);
        event.message = fmt::vformat(format, args);
        event.fields.reserve(fields.size());
        for (const Field& f : fields) event.fields.emplace_back(std::string(f.name), f.value.to_value());

        Registry& r = registry();
        if (g_redacting.load(std::memory_order_acquire)) {
            std::vector<std::shared_ptr<const Redact>> redactors;
            {
                // Only the copying is done under the lock, so a slow redactor does not hold up
                // other threads. One unregistered just after the copy may still run for this
                // event.
                std::lock_guard lock(r.mutex);
                redactors = r.redactors;
            }
            for (const auto& redact : redactors) redact_event(event, *redact);
        }
        std::shared_ptr<spdlog::logger> logger;
        ForwardSink forward = nullptr;
        {
            std::lock_guard lock(r.mutex);
            // Captures ignore the thresholds. The pointers are good here because ~CaptureSink
            // needs this same mutex to leave the list.
            for (CaptureSink* sink : r.captures) sink->events_.push_back(event);
            if (static_cast<int>(level) >= r.stderr_threshold) logger = r.stderr_logger;
            if (static_cast<int>(level) >= r.forward_threshold) forward = r.forward;
        }
        // Writing and forwarding happen after the lock is released, so a forward sink may log or
        // use the registry without hanging. The line is passed as an argument, so braces in it are
        // not read as a format.
        if (logger) logger->log(spdlog_level(level), "{}", format_line(event));
        if (forward != nullptr) forward(event);
    } catch (...) {
        // Logging never takes the caller down.
    }
}

}  // namespace detail

std::shared_ptr<void> keep_redacting(Redact redact) {
    ensure_init();
    auto shared = std::make_shared<const Redact>(std::move(redact));
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        r.redactors.push_back(shared);
        g_redacting.store(true, std::memory_order_release);
    }
    // Only compared, never followed. Each registration has its own allocation, so releasing a
    // handle removes just its own redactor.
    const Redact* key = shared.get();
    // A shared_ptr made with a deleter runs it even for a null pointer, so the last copy to go
    // unregisters the redactor. The handle itself tests as null, and dropping it at once ends the
    // redaction.
    return std::shared_ptr<void>(nullptr, [key](void*) {
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        std::erase_if(reg.redactors, [key](const auto& held) { return held.get() == key; });
        // Set under the mutex from the list as it now stands, so registrations and releases on
        // different threads cannot leave the flag out of step.
        g_redacting.store(!reg.redactors.empty(), std::memory_order_release);
    });
}

void install_forward_sink(ForwardSink sink, int threshold) {
    ensure_init();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.forward = sink;
    r.forward_threshold = std::clamp(threshold, 0, detail::kOff);
    // A forward sink replaces stderr output unless ZELVOR_LOG named a level. ensure_init above has
    // already settled threshold_from_env.
    if (sink != nullptr && !r.threshold_from_env) r.stderr_threshold = detail::kOff;
    publish_lowest(r);
}

// Out-of-range values are clamped, so -3 becomes 0. While no forward sink is installed the number
// has no effect on the published level, and install_forward_sink overwrites it.
void set_forward_threshold(int threshold) noexcept {
    threshold = std::clamp(threshold, 0, detail::kOff);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.forward_threshold == threshold) return;
    r.forward_threshold = threshold;
    publish_lowest(r);
}

CaptureSink::CaptureSink() {
    // Must come before the lock: init_once takes the same mutex.
    ensure_init();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.captures.push_back(this);
    publish_lowest(r);
}

CaptureSink::~CaptureSink() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.captures, this);
    publish_lowest(r);
}

std::vector<Event> CaptureSink::events() const {
    std::lock_guard lock(registry().mutex);
    return events_;
}

void CaptureSink::clear() {
    std::lock_guard lock(registry().mutex);
    events_.clear();
}

namespace detail {

// What a Span records into; shared with the contexts it was entered in, so a task that outlives
// the Span object never touches freed memory.
struct SpanState {
    std::string name;
    std::vector<std::string> declared;
    // The live Span, or null once it is destroyed; the state itself may live on in contexts and
    // guards.
    std::atomic<Span*> owner{nullptr};
    // Guards `values` only; `name` and `declared` are filled in by the Span constructor and just
    // read afterwards.
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, FieldValue>> values;

    bool declares(std::string_view field) const {
        return std::find(declared.begin(), declared.end(), field) != declared.end();
    }

    // Undeclared fields are dropped silently. Recording a field again replaces its value and keeps
    // its place in the list.
    void record(std::string_view field, const FieldArg& value) {
        if (!declares(field)) return;
        std::lock_guard lock(mutex);
        for (auto& [n, v] : values) {
            if (n == field) {
                v = value.to_value();
                return;
            }
        }
        values.emplace_back(std::string(field), value.to_value());
    }
};

}  // namespace detail

namespace {

// The context current on this thread: a task's while one of its handlers runs, else the thread's own.
thread_local std::shared_ptr<SpanContext> t_context;

// With no Scope active, the thread gets a context of its own, made on first use. t_context stays
// empty then, which is what a Scope saves and later restores.
const std::shared_ptr<SpanContext>& current_context() {
    if (!t_context) {
        thread_local std::shared_ptr<SpanContext> own = std::make_shared<SpanContext>();
        return own;
    }
    return t_context;
}

}  // namespace

std::shared_ptr<detail::SpanState> SpanContext::top() const {
    std::lock_guard lock(mutex_);
    return stack_.empty() ? nullptr : stack_.back();
}

// Carries over only the innermost span: with A and then B open, the new context starts with B
// alone. It keeps B after the guard in the original context has ended.
std::shared_ptr<SpanContext> SpanContext::inherit_current() {
    auto fresh = std::make_shared<SpanContext>();
    if (auto span = current_context()->top()) fresh->stack_.push_back(std::move(span));
    return fresh;
}

// Scopes must end on the thread that made them and in reverse order, since each puts back the
// thread-local value it found.
SpanContext::Scope::Scope(std::shared_ptr<SpanContext> context) noexcept
    : previous_(std::exchange(t_context, std::move(context))) {}

SpanContext::Scope::~Scope() { t_context = std::move(previous_); }

// The guard holds on to the context it pushed into, so its end removes the span from there even if
// another context is current by then.
SpanGuard::SpanGuard(std::shared_ptr<detail::SpanState> span) : span_(std::move(span)), context_(current_context()) {
    std::lock_guard lock(context_->mutex_);
    context_->stack_.push_back(span_);
}

SpanGuard::~SpanGuard() {
    // Normally the top; searching from the top keeps an out-of-order end from removing another.
    std::lock_guard lock(context_->mutex_);
    auto& stack = context_->stack_;
    auto it = std::find(stack.rbegin(), stack.rend(), span_);
    // base() of a reverse iterator points one past its element, hence the step. With A, B, A on
    // the stack, ending A erases the last entry and leaves A, B.
    if (it != stack.rend()) stack.erase(std::next(it).base());
}

Span::Span(std::string name, std::initializer_list<std::string_view> declared_fields)
    : state_(std::make_shared<detail::SpanState>()) {
    state_->name = std::move(name);
    for (std::string_view f : declared_fields) state_->declared.emplace_back(f);
    state_->owner.store(this);
}

Span::~Span() { state_->owner.store(nullptr); }

const std::string& Span::name() const { return state_->name; }

bool Span::declares(std::string_view field) const { return state_->declares(field); }

void Span::record(std::string_view field, FieldArg value) { state_->record(field, value); }

// Returns a copy taken under the lock; nullopt covers both undeclared fields and declared ones not
// yet recorded.
std::optional<FieldValue> Span::recorded(std::string_view field) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& [name, v] : state_->values) {
        if (name == field) return v;
    }
    return std::nullopt;
}

// Null when no span is open or when the innermost one's Span object is gone. The pointer is not
// owning, so the Span must outlive its use.
Span* current_span() noexcept {
    std::shared_ptr<detail::SpanState> top = current_context()->top();
    return top ? top->owner.load() : nullptr;
}

void record_on_current_span(std::string_view field, FieldArg value) {
    // Goes through the shared state rather than the owner, so it works even after the Span object
    // is destroyed.
    if (std::shared_ptr<detail::SpanState> top = current_context()->top()) top->record(field, value);
}

}  // namespace zelvor::base::log
