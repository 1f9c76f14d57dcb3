// base/script — runs one JavaScript program in an embedded engine, on the calling thread.
// Owns: the engine's process-wide initialisation (done lazily, on the first run), one engine
//       context per run with memory and stack limits, a deadline and an outside stop request, a
//       single asynchronous host function returning promises, and the pump that drives promise jobs
//       and host replies until the program's result promise settles.
// Not here: what the host function does (core/tools/builtin/program_tool), which tools a script may call.
// Uses: the standard library here; the engine's headers stay in script_engine.cc.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace zelvor::base::script {

// What the host hands back for one host call: fulfil the call's promise with `text`, or reject it
// with a TypeError whose message is `text`.
struct HostReply {
    bool ok = true;
    std::string text;
};

// Called on the script thread for every call of the host function, with its two arguments turned
// into text. It must not block: it answers later, from any thread, through `reply` (at most once).
// Replies that arrive after the run ended are dropped.
using HostFunction =
    std::function<void(std::string first, std::string second, std::function<void(HostReply)> reply)>;

// Asks a run to end: the running script is interrupted and the run returns `stopped`.
class StopSignal {
public:
    void request() { requested_.store(true, std::memory_order_release); }
    bool requested() const { return requested_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> requested_{false};
};

struct RunSpec {
    std::string code;           // evaluated as a strict global script
    std::string file_name;      // the name stack traces show
    std::string host_function;  // global name under which the host function is installed
    std::size_t memory_limit = 64u << 20;
    std::size_t stack_limit = 512u << 10;
    std::chrono::milliseconds timeout{30000};  // counted from the engine context's creation
    std::shared_ptr<StopSignal> stop;          // optional
};

enum class FailureStage {
    create,       // the engine or its context could not be created
    install,      // the host function could not be defined
    evaluate,     // the code did not compile, or its top-level code threw
    settle,       // the result promise rejected (message: "Error: {message}\n{stack}")
    not_text,     // the result settled with a value that is not a string
    interrupted,  // the deadline passed (message contains "interrupted")
    stopped,      // the stop signal was raised
};

struct Failure {
    FailureStage stage;
    std::string message;
};

// Evaluates `spec.code`; its completion value must be a promise (or a string). Blocks the calling
// thread, which must not be a thread of the asynchronous runtime, until the promise settles, the
// deadline passes or the stop signal is raised. Returns the settled string.
std::variant<std::string, Failure> run_promise_script(const RunSpec& spec, HostFunction host);

}  // namespace zelvor::base::script
