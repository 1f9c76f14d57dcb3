// base/log — the logging facade the whole system writes through.
// Owns: levels, events (level, target, message, named fields), the stderr sink whose level comes
// from ZELVOR_LOG, one forwarding sink an embedder installs (the Python module hands events to its
// host's logging through it), redaction every event passes while a redactor is registered, a
// capture sink for tests, and minimal spans with declared fields.
// Not here: the sink library itself (kept out of includers' builds), telemetry built on spans.
// Uses: fmt and the standard library only.
//
// A call names its level, its target (the module path) and a format string, optionally followed
// by named fields, then the format arguments:
//     log::warn("zelvor_code_core::llm::openai", "Failed to parse tool arguments for '{}': {}",
//               {{"tool", name}}, name, err);
// Nothing is formatted or copied when no sink wants the level.
#pragma once
#include <atomic>
#include <concepts>
#include <functional>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace zelvor::base::log {

enum class Level { trace, debug, info, warn, error };

// A field value that outlives the call: what capture sinks and spans keep.
using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

// A field value as written at a call site. Text is borrowed for the duration of the call only,
// so building one costs nothing when the level is disabled.
class FieldArg {
public:
    using View = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

    FieldArg(std::string_view text) : v_(text) {}
    FieldArg(const char* text) : v_(std::string_view(text)) {}
    FieldArg(const std::string& text) : v_(std::string_view(text)) {}
    FieldArg(bool flag) : v_(flag) {}
    template <std::signed_integral T>
        requires(!std::same_as<T, bool>)
    FieldArg(T number) : v_(static_cast<std::int64_t>(number)) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    FieldArg(T number) : v_(static_cast<std::uint64_t>(number)) {}
    template <std::floating_point T>
    FieldArg(T number) : v_(static_cast<double>(number)) {}

    const View& view() const { return v_; }
    FieldValue to_value() const;

private:
    View v_;
};

struct Field {
    std::string_view name;
    FieldArg value;
};
using Fields = std::initializer_list<Field>;

// One emitted event as a sink sees it.
struct Event {
    Level level = Level::info;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, FieldValue>> fields;  // in call order

    // The value of the first field of that name, or nullptr.
    const FieldValue* field(std::string_view name) const;
};

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// Text redaction: while the handle returned by keep_redacting lives, every event's message and text
// fields pass through `redact` before any sink sees them (several registered apply one after the
// other). A session with a security provider registers its provider here, so no sink receives a
// value it would redact elsewhere.
using Redact = std::function<std::string(std::string_view)>;
[[nodiscard]] std::shared_ptr<void> keep_redacting(Redact redact);

// The forwarding sink: called on the emitting thread, with no lock of the facade held, for every
// event at or above its threshold. Installing it stops the stderr sink unless ZELVOR_LOG was set,
// so the embedder decides where events go. Thresholds are integers: 0 (trace) .. 4 (error), 5 = none.
using ForwardSink = void (*)(const Event& event) noexcept;
void install_forward_sink(ForwardSink sink, int threshold);
// Changes the forwarding sink's threshold; cheap, from any thread.
void set_forward_threshold(int threshold) noexcept;

namespace detail {
// The lowest level any sink accepts (5 = none); -1 until ZELVOR_LOG has been read.
extern std::atomic<int> g_lowest_enabled;
int init_lowest_enabled() noexcept;
void dispatch(Level level, std::string_view target, fmt::string_view format, fmt::format_args args,
              Fields fields) noexcept;
}  // namespace detail

// True when some sink would take an event of this level. Reads ZELVOR_LOG on first use.
inline bool enabled(Level level) noexcept {
    int lowest = detail::g_lowest_enabled.load(std::memory_order_relaxed);
    if (lowest < 0) [[unlikely]] {
        lowest = detail::init_lowest_enabled();
    }
    return static_cast<int>(level) >= lowest;
}

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Fields fields,
          Args&&... args) {
    if (!enabled(level)) return;
    detail::dispatch(level, target, format, fmt::make_format_args(args...), fields);
}

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::trace, target, format, {}, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Fields fields, Args&&... args) {
    emit(Level::trace, target, format, fields, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::debug, target, format, {}, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Fields fields, Args&&... args) {
    emit(Level::debug, target, format, fields, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::info, target, format, {}, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Fields fields, Args&&... args) {
    emit(Level::info, target, format, fields, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::warn, target, format, {}, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Fields fields, Args&&... args) {
    emit(Level::warn, target, format, fields, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::error, target, format, {}, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Fields fields, Args&&... args) {
    emit(Level::error, target, format, fields, std::forward<Args>(args)...);
}

// Collects every event (all levels) while it exists; for tests. Several may be installed at once,
// each sees every event emitted while it is installed, from any thread.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Event> events() const;  // a snapshot, oldest first
    void clear();

private:
    friend void detail::dispatch(Level, std::string_view, fmt::string_view, fmt::format_args,
                                 Fields) noexcept;
    std::vector<Event> events_;  // guarded by the sink registry's mutex
};

class Span;
class SpanContext;

namespace detail {
struct SpanState;
}  // namespace detail

// Keeps a span current in the entering thread or task until it goes. On a plain thread the guard
// must end on that thread; inside a task of the runtime it belongs to the task and may be held
// across co_await.
class [[nodiscard]] SpanGuard {
public:
    ~SpanGuard();
    SpanGuard(const SpanGuard&) = delete;
    SpanGuard& operator=(const SpanGuard&) = delete;

private:
    friend class Span;
    explicit SpanGuard(std::shared_ptr<detail::SpanState> span);
    std::shared_ptr<detail::SpanState> span_;
    std::shared_ptr<SpanContext> context_;  // where it was entered
};

// A named region that declares up front which fields it may carry. Recording a field the span
// did not declare is skipped silently, so callers may record unconditionally. The system's own
// code opens no spans; embedders may, and telemetry records on whatever span is current.
//
// Tasks see the span that was current where they were spawned (or handed to block_on), also on
// other threads and after the Span object itself is gone: recording then goes nowhere.
class Span {
public:
    Span(std::string name, std::initializer_list<std::string_view> declared_fields);
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    const std::string& name() const;
    bool declares(std::string_view field) const;

    // Sets `field` when this span declares it (a later value replaces an earlier one).
    void record(std::string_view field, FieldArg value);
    // The value recorded for `field`, if any.
    std::optional<FieldValue> recorded(std::string_view field) const;

    // Makes this span the current one in this thread or task; spans entered later nest inside it.
    SpanGuard enter() { return SpanGuard(state_); }

private:
    friend Span* current_span() noexcept;
    std::shared_ptr<detail::SpanState> state_;
};

// The spans entered in one line of work. Every thread has its own; the runtime gives each task
// one, which it carries across awaits and threads, so telemetry inside a coroutine sees the span
// its caller opened.
class SpanContext {
public:
    SpanContext() = default;
    SpanContext(const SpanContext&) = delete;
    SpanContext& operator=(const SpanContext&) = delete;

    // A fresh context whose outermost span is the one current here, if any.
    static std::shared_ptr<SpanContext> inherit_current();

    // Makes `context` current on this thread until the scope ends, then restores the previous one.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<SpanContext> context) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<SpanContext> previous_;
    };

private:
    friend class SpanGuard;
    friend Span* current_span() noexcept;
    friend void record_on_current_span(std::string_view field, FieldArg value);
    std::shared_ptr<detail::SpanState> top() const;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<detail::SpanState>> stack_;
};

// The innermost span current in the calling task or thread, or nullptr (also when that span's
// object is gone). The pointer is only good while its owner keeps the Span; to record, prefer
// record_on_current_span, which is safe from any task at any time.
Span* current_span() noexcept;

// Sets `field` on the current span when it declares it; otherwise (no span, field not declared)
// nothing happens.
void record_on_current_span(std::string_view field, FieldArg value);

}  // namespace zelvor::base::log
