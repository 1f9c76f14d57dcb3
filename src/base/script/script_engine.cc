#include "base/script/script_engine.h"

#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include "base/script/engine_allocator.h"

namespace zelvor::base::script {
namespace {

using Clock = std::chrono::steady_clock;

// The engine's life in this process. Runs register here for as long as their context lives; at exit
// the running ones are told to stop and waited for, so the engine's state is never torn down under one.
struct EngineLife {
    std::mutex mutex;
    std::condition_variable idle;
    int live_contexts = 0;
    bool exiting = false;
    std::atomic<bool> stop_all{false};  // read by the runs' interrupt checks without the mutex
};

EngineLife& engine_life() {
    static auto* life = new EngineLife;  // never destroyed: runs may still look at it during exit
    return *life;
}

// How long exit waits for running scripts to stop. A script stops at its next interrupt check, which
// the watchdog requests every 20 ms.
constexpr auto kExitWait = std::chrono::seconds(5);

// At exit: stop the running scripts, wait for their contexts to go, then shut the engine down. A run
// that does not end in time keeps the engine up: exit then leaves it alone.
void shut_down_engine() {
    EngineLife& life = engine_life();
    std::unique_lock lock(life.mutex);
    life.exiting = true;
    life.stop_all.store(true, std::memory_order_release);
    if (life.idle.wait_for(lock, kExitWait, [&life] { return life.live_contexts == 0; })) JS_ShutDown();
}

// The engine is initialised once per process, on the first run, and shut down at exit.
bool engine_ready(std::string& error) {
    static std::once_flag once;
    static const char* failure = nullptr;
    std::call_once(once, [] {
        // Before the engine starts, so that everything it allocates is seen. Without it (another
        // platform) a run's limit covers the collected heap only.
        std::string unavailable;
        (void)detail::install_engine_allocator(unavailable);
        failure = JS_InitWithFailureDiagnostic();
        if (failure == nullptr) std::atexit(shut_down_engine);
    });
    if (failure != nullptr) {
        error = std::string("failed to initialise the script engine: ") + failure;
        return false;
    }
    return true;
}

// Counts a run's context for as long as it lives; refused once exit has begun.
bool enter_engine() {
    EngineLife& life = engine_life();
    std::lock_guard lock(life.mutex);
    if (life.exiting) return false;
    ++life.live_contexts;
    return true;
}

void leave_engine() {
    EngineLife& life = engine_life();
    {
        std::lock_guard lock(life.mutex);
        --life.live_contexts;
    }
    life.idle.notify_all();
}

bool stop_requested(const RunSpec& spec) {
    return (spec.stop && spec.stop->requested()) || engine_life().stop_all.load(std::memory_order_acquire);
}

// Replies travel from any thread to the script thread through this queue. It outlives the run
// when a late reply still holds it; `closed` makes such replies vanish.
struct ReplyQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<std::uint64_t, HostReply>> replies;
    bool closed = false;

    void push(std::uint64_t id, HostReply reply) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            replies.emplace_back(id, std::move(reply));
        }
        cv.notify_all();
    }
};

struct RunState {
    const RunSpec* spec = nullptr;
    HostFunction host;
    Clock::time_point deadline;
    std::atomic<bool> interrupted{false};
    std::atomic<bool> stopped{false};
    std::shared_ptr<ReplyQueue> queue = std::make_shared<ReplyQueue>();
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::unique_ptr<JS::PersistentRootedObject>> pending;
    detail::AllocationBudget* budget = nullptr;
    JSContext* cx = nullptr;
    std::atomic<bool> collect_wanted{false};  // the run's memory nears its limit: collect at the next chance
    std::atomic<bool> out_of_memory{false};   // still at its limit after a collection: the run ends

    // Once the script is over, describing its result or failure may take a little more memory.
    void room_to_report() {
        if (budget != nullptr && !reporting) budget->limit += kReportingRoom;
        reporting = true;
    }
    static constexpr std::size_t kReportingRoom = 1u << 20;
    bool reporting = false;
};

RunState* state_of(JSContext* cx) { return static_cast<RunState*>(JS_GetContextPrivate(cx)); }

// After a collection, a run that still holds (nearly) all its limit is out of memory: it ends at its
// next interrupt check instead of collecting again and again for every allocation.
void after_collection(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
    RunState* s = state_of(cx);
    if (s == nullptr || status != JSGC_END || s->budget == nullptr) return;
    const detail::AllocationBudget& budget = *s->budget;
    if (budget.used.load(std::memory_order_relaxed) >= budget.limit - budget.limit / 16) {
        s->out_of_memory.store(true, std::memory_order_relaxed);
        JS_RequestInterruptCallback(cx);
    }
}

// While the engine collects, no allocation of the run is refused: it cannot recover there.
void collection_slice(JSContext* cx, JS::GCProgress progress, const JS::GCDescription&) {
    RunState* s = state_of(cx);
    if (s == nullptr || s->budget == nullptr) return;
    if (progress == JS::GC_SLICE_BEGIN) s->budget->collecting.fetch_add(1, std::memory_order_relaxed);
    if (progress == JS::GC_SLICE_END) s->budget->collecting.fetch_sub(1, std::memory_order_relaxed);
}

void young_collection(JSContext* cx, JS::GCNurseryProgress progress, JS::GCReason) {
    RunState* s = state_of(cx);
    if (s == nullptr || s->budget == nullptr) return;
    if (progress == JS::GCNurseryProgress::GC_NURSERY_COLLECTION_START) {
        s->budget->collecting.fetch_add(1, std::memory_order_relaxed);
    } else {
        s->budget->collecting.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Called on the script thread by the counting allocator: asks for a collection at the script's
// next interrupt check, so that garbage is freed before the limit is reached.
void memory_pressure(void* arg) {
    auto* s = static_cast<RunState*>(arg);
    s->collect_wanted.store(true, std::memory_order_relaxed);
    JS_RequestInterruptCallback(s->cx);
}

// Called on the script thread by the counting allocator once the run has gone past its limit with
// an allocation it could not refuse: the script ends at its next interrupt check.
void memory_exceeded(void* arg) {
    auto* s = static_cast<RunState*>(arg);
    if (s->budget->collecting.load(std::memory_order_relaxed) > 0) return;  // judged after the collection
    if (!s->out_of_memory.exchange(true, std::memory_order_relaxed)) JS_RequestInterruptCallback(s->cx);
}

void collect_if_wanted(JSContext* cx, RunState& s) {
    if (!s.collect_wanted.exchange(false, std::memory_order_relaxed) || s.budget == nullptr) return;
    JS_GC(cx);
    // The next collection once another eighth of the limit is taken, and not before three quarters.
    detail::AllocationBudget& budget = *s.budget;
    const std::size_t held = budget.used.load(std::memory_order_relaxed);
    budget.pressure_mark.store(std::max(held + budget.limit / 8, budget.limit / 4 * 3), std::memory_order_relaxed);
}

bool interrupt_callback(JSContext* cx) {
    RunState* s = state_of(cx);
    if (s == nullptr) return true;
    if (stop_requested(*s->spec)) {
        s->stopped = true;
        return false;  // ends the running script; nothing can catch this
    }
    if (s->out_of_memory.load(std::memory_order_relaxed)) return false;
    collect_if_wanted(cx, *s);
    if (s->out_of_memory.load(std::memory_order_relaxed)) return false;
    if (Clock::now() >= s->deadline) {
        s->interrupted = true;
        return false;
    }
    return true;
}

std::string to_utf8(JSContext* cx, JS::HandleValue v) {
    JS::RootedString str(cx, JS::ToString(cx, v));
    if (!str) {
        JS_ClearPendingException(cx);
        return {};
    }
    JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, str);
    if (!chars) {
        JS_ClearPendingException(cx);
        return {};
    }
    std::string text(chars.get());
    // Freed by the engine, which counted it against the run: the count goes down with it.
    JS_free(cx, chars.release());
    return text;
}

// "Error: {message}\n{stack}" for an error object; "Error: {value}" for anything else thrown.
std::string describe_exception(JSContext* cx, JS::HandleValue exc) {
    std::string out = "Error:";
    if (exc.isObject()) {
        JS::RootedObject obj(cx, &exc.toObject());
        JS::RootedValue message(cx), stack(cx);
        if (JS_GetProperty(cx, obj, "message", &message) && !message.isUndefined()) {
            out += " " + to_utf8(cx, message);
        }
        JS_ClearPendingException(cx);
        if (JS_GetProperty(cx, obj, "stack", &stack) && !stack.isUndefined()) {
            out += "\n" + to_utf8(cx, stack);
        }
        JS_ClearPendingException(cx);
    } else {
        out += " " + to_utf8(cx, exc);
    }
    return out;
}

// The engine's own text for an exception: "SyntaxError: message" with the place it was raised.
std::string engine_text(JSContext* cx, JS::HandleValue exc) {
    std::string out = to_utf8(cx, exc);
    if (exc.isObject()) {
        JS::RootedObject obj(cx, &exc.toObject());
        JS::RootedValue file(cx), line(cx), stack(cx);
        if (JS_GetProperty(cx, obj, "stack", &stack) && stack.isString() && JS_GetStringLength(stack.toString()) > 0) {
            out += "\n" + to_utf8(cx, stack);
        } else if (JS_GetProperty(cx, obj, "fileName", &file) && file.isString() &&
                   JS_GetProperty(cx, obj, "lineNumber", &line) && line.isNumber()) {
            out += " at " + to_utf8(cx, file) + ":" + to_utf8(cx, line);
        }
        JS_ClearPendingException(cx);
    }
    return out;
}

// The failure of a JSAPI call that returned false: a pending exception, or a termination by the
// interrupt callback (no exception), or an out-of-memory report.
Failure take_failure(JSContext* cx, RunState& s, FailureStage stage, const std::string& prefix = {}) {
    s.room_to_report();
    if (s.stopped) return {FailureStage::stopped, "script stopped"};
    if (s.interrupted) return {FailureStage::interrupted, "interrupted"};
    if (s.out_of_memory.load(std::memory_order_relaxed)) {
        JS_ClearPendingException(cx);
        return {stage, prefix + (stage == FailureStage::evaluate ? "out of memory" : "Error: out of memory")};
    }
    if (JS_IsExceptionPending(cx)) {
        JS::RootedValue exc(cx);
        JS_GetPendingException(cx, &exc);
        JS_ClearPendingException(cx);
        return {stage, prefix + (stage == FailureStage::evaluate ? engine_text(cx, exc) : describe_exception(cx, exc))};
    }
    return {stage, prefix + "uncatchable error (out of memory?)"};
}

const char* type_of(JS::HandleValue v) {
    if (v.isUndefined()) return "undefined";
    if (v.isNull()) return "null";
    if (v.isBoolean()) return "boolean";
    if (v.isNumber()) return "number";
    if (v.isString()) return "string";
    if (v.isSymbol()) return "symbol";
    if (v.isBigInt()) return "bigint";
    return "object";
}

bool host_call(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    RunState* s = state_of(cx);
    JS::RootedValue first(cx, args.get(0)), second(cx, args.get(1));
    std::string a = to_utf8(cx, first);
    std::string b = to_utf8(cx, second);
    JS::RootedObject promise(cx, JS::NewPromiseObject(cx, nullptr));
    if (!promise) return false;
    const std::uint64_t id = s->next_id++;
    s->pending.emplace(id, std::make_unique<JS::PersistentRootedObject>(cx, promise));
    std::weak_ptr<ReplyQueue> queue = s->queue;
    auto reply = [queue, id](HostReply r) {
        if (auto q = queue.lock()) q->push(id, std::move(r));
    };
    s->host(std::move(a), std::move(b), std::move(reply));
    args.rval().setObject(*promise);
    return true;
}

// Settles the promises whose replies arrived; false when there was nothing to do.
bool deliver_replies(JSContext* cx, RunState& s, std::unique_lock<std::mutex>& lock) {
    if (s.queue->replies.empty()) return false;
    auto replies = std::move(s.queue->replies);
    s.queue->replies.clear();
    lock.unlock();
    for (auto& [id, reply] : replies) {
        auto it = s.pending.find(id);
        if (it == s.pending.end()) continue;
        JS::RootedObject promise(cx, *it->second);
        s.pending.erase(it);
        JS::RootedString text(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(reply.text.data(), reply.text.size())));
        if (!text) {
            JS_ClearPendingException(cx);
            continue;
        }
        if (reply.ok) {
            JS::RootedValue value(cx, JS::StringValue(text));
            JS::ResolvePromise(cx, promise, value);
        } else {
            JS::RootedValue error(cx);
            JS::RootedString file(cx, JS_GetEmptyString(cx));
            JS::Rooted<mozilla::Maybe<JS::Value>> cause(cx, mozilla::Nothing());
            if (JS::CreateError(cx, JSEXN_TYPEERR, nullptr, file, 0, 0, nullptr, text, cause, &error)) {
                JS::RejectPromise(cx, promise, error);
            }
        }
        JS_ClearPendingException(cx);
    }
    lock.lock();
    return true;
}

std::variant<std::string, Failure> drive(JSContext* cx, RunState& s, JS::HandleObject global) {
    JS::RootedObject global_ref(cx, global);
    if (!JS_DefineFunction(cx, global_ref, s.spec->host_function.c_str(), host_call, 2, 0)) {
        return take_failure(cx, s, FailureStage::install);
    }
    JS::CompileOptions options(cx);
    options.setFileAndLine(s.spec->file_name.c_str(), 1).setForceStrictMode();
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, s.spec->code.data(), s.spec->code.size(), JS::SourceOwnership::Borrowed)) {
        return take_failure(cx, s, FailureStage::evaluate);
    }
    JS::RootedValue completion(cx);
    if (!JS::Evaluate(cx, options, source, &completion)) return take_failure(cx, s, FailureStage::evaluate);

    if (completion.isString()) {
        s.room_to_report();
        return to_utf8(cx, completion);
    }
    if (!completion.isObject()) {
        return Failure{FailureStage::not_text,
                       std::string("Error converting from js '") + type_of(completion) + "' into type 'string'"};
    }
    JS::RootedObject result(cx, &completion.toObject());
    if (!JS::IsPromiseObject(result)) {
        return Failure{FailureStage::not_text, "Error converting from js 'object' into type 'string'"};
    }
    std::unique_lock lock(s.queue->mutex);
    for (;;) {
        lock.unlock();
        js::RunJobs(cx);
        lock.lock();
        if (s.stopped || stop_requested(*s.spec)) return Failure{FailureStage::stopped, "script stopped"};
        if (s.interrupted) return Failure{FailureStage::interrupted, "interrupted"};
        if (s.out_of_memory.load(std::memory_order_relaxed)) return take_failure(cx, s, FailureStage::settle);
        if (JS::GetPromiseState(result) != JS::PromiseState::Pending) break;
        if (deliver_replies(cx, s, lock)) continue;
        // Nothing can move until a host call answers; wake now and then for the deadline and stop.
        if (Clock::now() >= s.deadline) return Failure{FailureStage::interrupted, "interrupted"};
        s.queue->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    lock.unlock();
    s.room_to_report();
    JS::RootedValue settled(cx, JS::GetPromiseResult(result));
    if (JS::GetPromiseState(result) == JS::PromiseState::Rejected) {
        return Failure{FailureStage::settle, describe_exception(cx, settled)};
    }
    if (!settled.isString()) {
        return Failure{FailureStage::not_text,
                       std::string("Error converting from js '") + type_of(settled) + "' into type 'string'"};
    }
    return to_utf8(cx, settled);
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// Requests the engine's interrupt at the deadline and whenever a stop is asked for, until the run
// ends. The callback itself decides whether the script ends.
class Watchdog {
public:
    Watchdog(JSContext* cx, RunState& s) : cx_(cx), s_(s), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        bool deadline_sent = false;
        while (!done_) {
            cv_.wait_for(lock, std::chrono::milliseconds(20));
            if (done_) break;
            const bool stop = stop_requested(*s_.spec);
            if (stop || (!deadline_sent && Clock::now() >= s_.deadline)) {
                deadline_sent = deadline_sent || !stop;
                JS_RequestInterruptCallback(cx_);
                s_.queue->cv.notify_all();
            }
        }
    }

    JSContext* cx_;
    RunState& s_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

std::variant<std::string, Failure> run_promise_script(const RunSpec& spec, HostFunction host) {
    std::string init_error;
    if (!engine_ready(init_error)) return Failure{FailureStage::create, init_error};

    if (!enter_engine()) return Failure{FailureStage::stopped, "script stopped"};
    // Everything the engine allocates for this run on this thread counts against the limit, beside
    // its collected heap; freed memory is given back whichever thread frees it.
    RunState state;
    detail::AllocationBudget budget;
    budget.limit = spec.memory_limit;
    detail::BudgetScope counting(budget);
    JSContext* cx = JS_NewContext(static_cast<uint32_t>(spec.memory_limit));
    if (cx == nullptr) {
        leave_engine();
        return Failure{FailureStage::create, "failed to create the script engine context"};
    }
    state.spec = &spec;
    state.cx = cx;
    state.budget = &budget;
    budget.arg = &state;
    budget.pressure = &memory_pressure;
    budget.exceeded = &memory_exceeded;
    budget.pressure_mark = spec.memory_limit / 4 * 3;
    state.host = std::move(host);
    std::variant<std::string, Failure> outcome = Failure{FailureStage::create, "failed to create the script engine context"};
    {
        JS_SetContextPrivate(cx, &state);
        JS_SetGCParameter(cx, JSGC_MAX_BYTES, static_cast<uint32_t>(spec.memory_limit));
        JS_SetGCCallback(cx, after_collection, nullptr);
        JS::SetGCSliceCallback(cx, collection_slice);
        JS::SetGCNurseryCollectionCallback(cx, young_collection);
        // The young generation counts against the limit too: kept to a small share of it. No empty
        // chunks are made ahead on other threads, where they would not be counted.
        JS_SetGCParameter(cx, JSGC_MAX_NURSERY_BYTES,
                          static_cast<uint32_t>(std::max<std::size_t>(spec.memory_limit / 32, 256u << 10)));
        JS_SetGCParameter(cx, JSGC_MIN_EMPTY_CHUNK_COUNT, 0);
        JS_SetNativeStackQuota(cx, spec.stack_limit);
        js::UseInternalJobQueues(cx);
        if (JS::InitSelfHostedCode(cx)) {
            state.deadline = Clock::now() + spec.timeout;
            JS_AddInterruptCallback(cx, interrupt_callback);
            JS::RealmOptions realm_options;
            JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook,
                                                           realm_options));
            if (global) {
                JSAutoRealm realm(cx, global);
                Watchdog watchdog(cx, state);
                outcome = drive(cx, state, global);
            }
        }
        {
            std::lock_guard lock(state.queue->mutex);
            state.queue->closed = true;  // late replies vanish
        }
        state.pending.clear();  // persistent roots go before the context
        JS_SetContextPrivate(cx, nullptr);
        budget.pressure = nullptr;  // the context is going
        budget.exceeded = nullptr;
        budget.limit = std::numeric_limits<std::size_t>::max() / 2;  // nothing is refused while it goes
    }
    JS_DestroyContext(cx);
    leave_engine();
    return outcome;
}

}  // namespace zelvor::base::script
