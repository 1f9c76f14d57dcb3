/*
 * Lets a caller's JavaScript run in an embedded engine and call the session's tools from there.
 * ProgramTool checks the request, loads and wraps the source, and fills one ScriptVmState;
 * run_script then adds the prelude and runs the code on a blocking-pool thread. Each tool call
 * from the script comes back through execute_host_tool_json, which applies the allowed names, the
 * call budget and the call gate before the executor runs it, then adds a record to the shared
 * state. When the script ends, its JSON result and those records become the tool output. The state
 * must be complete before the script starts, since host calls read it from then on.
 */
#include "core/tools/builtin/program_tool.h"

#include <variant>

#include "base/rt/rt.h"
#include "base/script/script_engine.h"
#include "base/util/utf8.h"
#include "core/tools/builtin/text_file.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace script = base::script;

// These defaults apply per field when a request leaves a limit out, and to all three when
// script_limits cannot read the object.
constexpr std::uint64_t kDefaultTimeoutMs = 30000;
constexpr std::uint64_t kDefaultMaxToolCalls = 20;
constexpr std::uint64_t kDefaultMaxOutputBytes = 65536;

// In front of every script: the call helper, the frozen `ctx`, the inputs and the globals a script
// must not reach. `{INPUTS}` is replaced by the reading of the inputs' JSON text.
constexpr std::string_view kPrelude = R"(
const __zelvorCallTool = async (tool, args = {}) => {
  const response = await __zelvorHostTool(String(tool), JSON.stringify(args ?? {}));
  return JSON.parse(response);
};

const __zelvorCtx = Object.freeze({
  tool: (tool, args = {}) => __zelvorCallTool(tool, args),
  readFile: async (path) => (await __zelvorCallTool("read", { file_path: path })).output,
  read: (path) => __zelvorCallTool("read", { file_path: path }),
  grep: async (pattern, options = {}) => (await __zelvorCallTool("grep", { pattern, ...options })).output,
  glob: async (pattern, options = {}) => (await __zelvorCallTool("glob", { pattern, ...options })).output,
  ls: async (path = ".") => (await __zelvorCallTool("ls", { path })).output,
  bash: async (command) => (await __zelvorCallTool("bash", { command })).output,
  git: (args = {}) => __zelvorCallTool("git", args),
  webSearch: (params) => __zelvorCallTool("web_search", params),
  verify: (args) => __zelvorCallTool("bash", args),
});

Object.defineProperty(globalThis, "__zelvorCtx", { value: __zelvorCtx, configurable: false, writable: false, enumerable: false });
Object.defineProperty(globalThis, "__zelvorInputs", { value: {INPUTS}, configurable: false, writable: false, enumerable: false });
Object.defineProperty(globalThis, "fetch", { value: undefined, configurable: false, writable: false, enumerable: false });
Object.defineProperty(globalThis, "WebSocket", { value: undefined, configurable: false, writable: false, enumerable: false });
Object.defineProperty(globalThis, "Worker", { value: undefined, configurable: false, writable: false, enumerable: false });
)";

// Goes after the script's own text. The leading line breaks end a trailing "//" comment in the
// script, which would otherwise swallow this call. The global receives a promise for the JSON text
// of what run returns, and the await inside lets run be synchronous or asynchronous.
constexpr std::string_view kEntryPoint =
    "\n\nglobalThis.__zelvorResultJson = (async () => JSON.stringify(await run(globalThis.__zelvorCtx, "
    "globalThis.__zelvorInputs)))();\n";

// Shapes the messages a script sees when a host call is refused. For "tool" and "allowed tool" the
// text starts "Error converting from js 'tool' into type 'allowed tool': ".
std::string rejection(std::string_view from, std::string_view into, const std::string& message) {
    return "Error converting from js '" + std::string(from) + "' into type '" + std::string(into) + "': " + message;
}

std::string build_code(const nlohmann::json& inputs, const std::string& source) {
    std::string prelude(kPrelude);
    const std::string marker = "{INPUTS}";
    // Parsed from a string rather than pasted as an object literal: a literal would turn a "__proto__"
    // key into the object's prototype instead of an own key.
    const std::string text = inputs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Dumping the text a second time, as a JSON string, adds the quotes and escapes it needs as a
    // JavaScript literal. Inputs of {"a":1} end up as JSON.parse("{\"a\":1}"). The last argument
    // escapes non-ASCII characters too, so the literal is plain ASCII.
    const std::string literal = nlohmann::json(text).dump(-1, ' ', true);
    // Replaces one occurrence only, so inputs that happen to contain the marker text are left as
    // they are. The prelude must keep its marker, because replace throws when find returns npos.
    prelude.replace(prelude.find(marker), marker.size(), "JSON.parse(" + literal + ")");
    return prelude + "\n" + source;
}

// Host calls in flight for one run; they are aborted when the run ends.
struct HostCalls {
    std::mutex mutex;
    // Once set, a handle that arrives late is no longer stored, so nothing is left behind after
    // the list has been emptied.
    bool closed = false;
    std::vector<rt::JoinHandle<void>> handles;

    void close() {
        // Declared outside the locked block so the handles are destroyed after the mutex is
        // released; whatever an abort sets off does not run under the lock.
        std::vector<rt::JoinHandle<void>> dropped;
        {
            std::lock_guard lock(mutex);
            closed = true;
            dropped.swap(handles);
        }
        // Dropping the handles aborts whatever is still running (a bash call kills its group).
    }
};

// Takes its arguments by value because the task outlives the host callback that creates it. Both
// outcomes end in a reply: the response text on success, the error message otherwise.
rt::Task<void> answer_host_call(std::shared_ptr<ScriptVmState> state, std::string name, std::string args,
                                std::function<void(script::HostReply)> reply) {
    auto result = co_await execute_host_tool_json(std::move(state), std::move(name), std::move(args));
    if (result) {
        reply(script::HostReply{true, std::move(*result)});
    } else {
        reply(script::HostReply{false, result.error().message()});
    }
}

// Blocks its thread until the engine returns, which is why run_script puts it on the blocking
// pool. A string in the returned variant is the result's JSON text; a Failure says at which stage
// the run broke off.
std::variant<std::string, script::Failure> run_on_this_thread(std::string code, std::shared_ptr<ScriptVmState> state,
                                                               std::uint64_t timeout_ms,
                                                               std::shared_ptr<script::StopSignal> stop) {
    // Shared with the host callback, so the list stays valid for as long as any copy of that
    // callback exists.
    auto calls = std::make_shared<HostCalls>();
    script::RunSpec spec;
    spec.code = std::move(code);
    spec.file_name = "eval_script";
    spec.host_function = "__zelvorHostTool";
    spec.memory_limit = 64u << 20;
    spec.stack_limit = 512u << 10;
    // The cap of 2^40 ms, about 34 years, is applied before the cast to a signed type. Without it
    // a huge request such as 2^64 - 1 would turn into -1. The outer time-out in
    // execute_script_program uses the same cap.
    spec.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_ms, 1ull << 40)));
    spec.stop = std::move(stop);
    // Starts the call as a task of its own and returns at once, so a script can have several calls
    // in flight.
    auto host = [state, calls](std::string name, std::string args, std::function<void(script::HostReply)> reply) {
        auto task = answer_host_call(state, std::move(name), std::move(args), std::move(reply));
        auto handle = rt::spawn(std::move(task));
        std::lock_guard lock(calls->mutex);
        // If the run has already closed, the handle is not stored and is dropped on return, which
        // aborts the task. It is declared before the lock, so it is destroyed after the unlock.
        if (!calls->closed) calls->handles.push_back(std::move(handle));
    };
    auto outcome = script::run_promise_script(spec, host);
    // A script may finish without awaiting a call it started, for instance a long grep; this ends
    // such calls with the run.
    calls->close();
    return outcome;
}

// Prefixes only failures from setting up the host function or evaluating the code; other stages
// pass their message through unchanged, so is_script_timeout can still find the engine's wording.
std::string failure_text(const script::Failure& f) {
    switch (f.stage) {
        case script::FailureStage::install: return "failed to install program host tool: " + f.message;
        case script::FailureStage::evaluate: return "failed to evaluate program script: " + f.message;
        default: return f.message;
    }
}

// Missing and null both mean "not given" and leave valid alone. The flag is only ever cleared
// here, so one flag can cover several fields and be tested once at the end.
std::optional<std::uint64_t> unsigned_field(const nlohmann::json& obj, const char* key, bool& valid) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Parsed non-negative integers are already unsigned; this branch serves values built in code
    // from signed integers. A floating value such as 5000.0 matches neither branch and counts as
    // invalid.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    valid = false;  // negative, fractional or not a number
    return std::nullopt;
}

// Holds the executor weakly: registries own tools and the executor gives access to a registry, so
// a strong pointer here could form a cycle that is never freed.
class ProgramTool final : public Tool {
public:
    ProgramTool(std::weak_ptr<ToolExecutor> executor) : executor_(std::move(executor)) {}

    std::string name() const override { return "program"; }
    std::string description() const override {
        return "Run a sandboxed JavaScript PTC script. The script defines async function run(ctx, inputs) and may "
               "call only allowed ctx tools.";
    }
    // Neither source nor path is listed as required because either one will do; load_script_source
    // refuses a request that has neither.
    nlohmann::json parameters() const override {
        nlohmann::json limit = {{"type", "integer"}, {"minimum", 1}};
        return {
            {"type", "object"},
            {"additionalProperties", false},
            {"required", {"type"}},
            {"properties",
             {{"type",
               {{"type", "string"}, {"enum", {"script"}}, {"description", "Required. Program kind. Only \"script\" is supported."}}},
              {"inputs", {{"type", "object"}, {"description", "Optional. JSON inputs passed to the script as the second argument."}}},
              {"language",
               {{"type", "string"}, {"enum", {"javascript"}}, {"description", "Script language. Only JavaScript is supported."}}},
              {"source", {{"type", "string"}, {"description", "Inline JavaScript source defining async function run(ctx, inputs)."}}},
              {"path",
               {{"type", "string"},
                {"description",
                 "Workspace-relative path to a .js or .mjs script defining async function run(ctx, inputs). Used when "
                 "source is omitted."}}},
              {"allowed_tools",
               {{"type", "array"},
                {"items", {{"type", "string"}}},
                {"description", "Tool names the script may call through ctx. Defaults to all registered tools except program."}}},
              {"limits",
               {{"type", "object"},
                {"additionalProperties", false},
                {"description", "Optional timeoutMs, maxToolCalls, and maxOutputBytes."},
                {"properties", {{"timeoutMs", limit}, {"maxToolCalls", limit}, {"maxOutputBytes", limit}}}}}}},
        };
    }

    rt::Task<base::Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const override {
        auto type = args.is_object() ? args.find("type") : args.end();
        // From here on args is known to be an object, which the helpers below rely on when they
        // look up fields.
        if (!args.is_object() || type == args.end() || !type->is_string()) {
            co_return ToolOutput::error("type parameter is required");
        }
        if (type->get<std::string>() != "script") {
            co_return ToolOutput::error("Unsupported program type: " + type->get<std::string>() +
                                        ". Only \"script\" is supported.");
        }
        co_return co_await execute_script_program(args, context);
    }

private:
    // Failures are returned as error outputs rather than as base::Error, so the caller gets a
    // readable tool result. The checks that need only the request and its source come first;
    // nothing is spawned for the script until they have passed.
    rt::Task<base::Result<ToolOutput>> execute_script_program(const nlohmann::json& args, const ToolContext& context) const {
        // Only a missing field becomes an empty object. Any other JSON value, null included,
        // reaches the script as given.
        nlohmann::json inputs = args.contains("inputs") ? args.at("inputs") : nlohmann::json::object();
        std::string language = "javascript";
        // A language that is not a string is ignored and the default stays.
        if (auto it = args.find("language"); it != args.end() && it->is_string()) language = it->get<std::string>();
        if (language != "javascript") co_return ToolOutput::error("Unsupported script language: " + language);

        auto loaded = co_await load_script_source(args, context);
        if (!loaded) co_return ToolOutput::error(loaded.error().message());
        std::string source = std::move(*loaded);
        // Measures the caller's text alone, before the prelude and entry point are added: 65536
        // bytes pass, 65537 do not.
        if (source.size() > kMaxScriptSourceBytes) {
            co_return ToolOutput::error("script source is too large: " + std::to_string(source.size()) +
                                        " bytes exceeds " + std::to_string(kMaxScriptSourceBytes) + " bytes");
        }
        if (auto refusal = validate_script_source(source)) co_return ToolOutput::error(*refusal);

        if (auto refusal = nesting_refusal(context, "program")) co_return ToolOutput::error(std::move(*refusal));
        // This strong pointer lives in the coroutine's frame and so keeps the executor alive while
        // the script is awaited; the state below gets only a weak one.
        auto executor = executor_.lock();
        if (!executor) co_return ToolOutput::error("program VM thread failed: the tool executor is gone");
        auto allowed = script_allowed_tools(args, *executor->registry());
        auto limits = script_limits(args);
        const std::uint64_t timeout_ms = limits.timeout_ms.value_or(kDefaultTimeoutMs);

        auto wrapped = script_source_with_host_entrypoint(std::move(source));
        if (!wrapped) co_return ToolOutput::error("program script failed: " + wrapped.error().message());

        // Filled without taking the mutex, because no other task has the state until run_script is
        // called.
        auto state = std::make_shared<ScriptVmState>();
        // The script's calls run one level deeper, known to run inside a program.
        state->tool_context = nested_context(context);
        state->tool_context.inside_program = true;
        state->executor = executor_;
        state->allowed_names = std::move(allowed);
        state->max_tool_calls = limits.max_tool_calls.value_or(kDefaultMaxToolCalls);
        state->max_output_bytes = limits.max_output_bytes.value_or(kDefaultMaxOutputBytes);

        const std::string timed_out = "program script timed out after " + std::to_string(timeout_ms) + " ms";
        // The state is copied, not moved, since the call records are read from it after the run.
        auto run = run_script(std::move(*wrapped), std::move(inputs), state, timeout_ms);
        // The engine gets the same limit through its RunSpec, but this one also covers time spent
        // waiting for a pool thread. When it expires, the abandoned run_script task signals the
        // script to stop.
        auto outcome = co_await rt::with_timeout(std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_ms, 1ull << 40))),
                                                 std::move(run));
        if (!outcome) {
            const auto& error = outcome.error();
            // Either limit may fire first, so both forms of expiry are turned into the same
            // message.
            if (error.kind() == base::ErrorKind::timed_out || is_script_timeout(error.message())) {
                co_return ToolOutput::error(timed_out);
            }
            // This prefix is written by run_script when the script thread throws; the two texts
            // must stay in step, or the message would gain a second heading.
            if (error.kind() == base::ErrorKind::other && error.message().starts_with("program VM thread failed: ")) {
                co_return ToolOutput::error(error.message());
            }
            co_return ToolOutput::error("program script error:\n" + error.message());
        }
        std::vector<ScriptCallRecord> records;
        {
            // Host calls append under this mutex, so the records are copied while holding it and
            // formatted afterwards.
            std::lock_guard lock(state->mutex);
            records = state->call_records;
        }
        nlohmann::json calls = nlohmann::json::array();
        for (const auto& r : records) calls.push_back(script_record_to_value(r));
        // Carries the result and records as structured JSON beside the rendered text, so a
        // consumer need not parse the text.
        nlohmann::json metadata = {
            {"program",
             {{"name", "script"}, {"language", "javascript"}, {"runtime", "embedded-quickjs"}, {"success", true}, {"tool_calls", calls}}},
            {"script_result", *outcome},
        };
        co_return ToolOutput::success(render_script_output(*outcome, records)).with_metadata(std::move(metadata));
    }

    rt::Task<base::Result<std::string>> load_script_source(const nlohmann::json& args, const ToolContext& context) const {
        // Inline source wins when both are given, and the path is then not looked at. An empty
        // string also counts as given and is refused later for lacking a run function.
        if (auto it = args.find("source"); it != args.end() && it->is_string()) co_return it->get<std::string>();
        auto path_it = args.find("path");
        if (path_it == args.end() || !path_it->is_string()) {
            co_return base::Error("program script requires either source or path");
        }
        const std::string path = path_it->get<std::string>();
        // The comparison is case-sensitive, so "job.JS" is refused.
        if (!path.ends_with(".js") && !path.ends_with(".mjs")) {
            co_return base::Error("program script path must point to a .js or .mjs file");
        }
        auto resolved = context.resolve_path(path);
        if (!resolved) co_return base::Error("failed to resolve script path: " + resolved.error().message());
        // Read beneath the workspace: the file opened is the one the resolution checked.
        auto job = rt::spawn_blocking(
            [workspace = context.workspace, file = *resolved] { return read_text_in_workspace(workspace, file); });
        auto text = co_await std::move(job);
        if (!text) co_return base::Error("failed to read script path '" + path + "': " + text.error().message());
        co_return std::move(*text);
    }

    std::weak_ptr<ToolExecutor> executor_;
};

}  // namespace

// Joins three kinds of failure into one error type: an exception from the thread, a Failure from
// the engine and a result that does not parse as JSON.
rt::Task<base::Result<nlohmann::json>> run_script(std::string source, nlohmann::json inputs,
                                                  std::shared_ptr<ScriptVmState> state, std::uint64_t timeout_ms) {
    auto stop = std::make_shared<script::StopSignal>();
    // However this wait ends (also when the caller's time-out abandons it), the script thread is told to stop.
    struct StopOnExit {
        std::shared_ptr<script::StopSignal> stop;
        ~StopOnExit() { stop->request(); }
    } guard{stop};
    std::string code = build_code(inputs, source);
    // The lambda is mutable so that it can move its captures onward. It takes a copy of the stop
    // signal, which the guard in this frame also holds, so either side may finish first.
    auto job = rt::spawn_blocking([code = std::move(code), state, timeout_ms, stop]() mutable {
        return run_on_this_thread(std::move(code), std::move(state), timeout_ms, std::move(stop));
    });
    std::variant<std::string, script::Failure> outcome;
    // An exception thrown on the pool thread surfaces at this await; the prefix given to it is
    // what execute_script_program looks for.
    try {
        outcome = co_await std::move(job);
    } catch (const std::exception& e) {
        co_return base::Error(std::string("program VM thread failed: ") + e.what());
    }
    if (auto* failure = std::get_if<script::Failure>(&outcome)) co_return base::Error(failure_text(*failure));
    const std::string& text = std::get<std::string>(outcome);
    try {
        co_return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        co_return base::Error(std::string("program script returned invalid JSON: ") + e.what());
    }
}

// A call passes through parsing, the name check, the budget, the gate and the executor, in that
// order. An error at any of these becomes a rejected call in the script and leaves no record.
rt::Task<base::Result<std::string>> execute_host_tool_json(std::shared_ptr<ScriptVmState> state, std::string name,
                                                           std::string args_text) {
    nlohmann::json args;
    try {
        args = nlohmann::json::parse(args_text);
    } catch (const nlohmann::json::exception& e) {
        co_return base::Error(rejection("string", "object", std::string("invalid tool args JSON: ") + e.what()));
    }
    ToolContext context;
    std::shared_ptr<ToolExecutor> executor;
    std::uint64_t max_output = 0;
    {
        // What the call needs is copied out in this block so that the mutex is released before the
        // first co_await; parallel calls would otherwise block on it.
        std::lock_guard lock(state->mutex);
        // Comes before the counter, so a refused name costs nothing from the budget.
        if (!state->allowed_names.contains(name)) {
            co_return base::Error(rejection("tool", "allowed tool", "tool '" + name + "' is not allowed for this PTC script"));
        }
        // Counts first and compares afterwards: with a limit of 20, the 20th call passes and the
        // 21st is refused. A call the gate turns down later has still been counted.
        if (++state->calls_made > state->max_tool_calls) {
            co_return base::Error(rejection("tool call", "limited tool call",
                                            "PTC script exceeded maxToolCalls=" + std::to_string(state->max_tool_calls)));
        }
        context = state->tool_context;
        executor = state->executor.lock();
        max_output = state->max_output_bytes;
    }
    if (!executor) co_return base::Error(rejection("tool", "result", "the tool executor is gone"));
    // The same rules as the model's own calls: the pipeline's gate may refuse this one.
    auto gate = context.call_gate;
    if (gate) {
        auto verdict = co_await gate->check(name, args, context);
        if (!verdict) co_return base::Error(verdict.error().message());
    }
    const auto started = std::chrono::steady_clock::now();
    auto result = co_await executor->execute_with_context(name, args, context);
    // Reported for failed executions too, hence before the error check below. A call the gate
    // refused never gets here, so completed follows only a passed check.
    if (gate) gate->completed(name, args, result, std::chrono::steady_clock::now() - started);
    if (!result) co_return base::Error(rejection("tool", "result", result.error().message()));
    std::string output = result->output;
    // The limit holds for each call, not for the run as a whole. The cut moves back to a character
    // boundary: with a limit of 65536 and a three-byte character starting at byte 65535, 65535
    // bytes remain.
    if (output.size() > max_output) {
        output.resize(base::util::floor_char_boundary(output, static_cast<std::size_t>(max_output)));
    }
    {
        std::lock_guard lock(state->mutex);
        // Records appear in the order calls finish, which may differ from the order they began.
        // The size stored is that of the output after cutting.
        state->call_records.push_back(ScriptCallRecord{name, result->exit_code == 0, result->exit_code, output.size(),
                                                       result->metadata});
    }
    // These keys are the object a script gets from ctx.tool; helpers such as ctx.readFile pick
    // "output" from it, so renaming that key would break them.
    nlohmann::json response = {
        {"name", result->name},
        {"output", output},
        {"exitCode", result->exit_code},
        {"metadata", result->metadata ? *result->metadata : nlohmann::json(nullptr)},
    };
    // Tool output may hold bytes that are not UTF-8. The replace handler substitutes them, where
    // the default handler would throw.
    co_return response.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A request of timeoutMs 5000 with maxToolCalls -1 loses its time-out as well: the result is empty
// and the caller falls back to 30000 ms, 20 calls and 65536 bytes.
ScriptLimits script_limits(const nlohmann::json& args) {
    ScriptLimits limits;
    auto it = args.find("limits");
    if (it == args.end() || !it->is_object()) return limits;
    bool valid = true;
    auto timeout = unsigned_field(*it, "timeoutMs", valid);
    auto calls = unsigned_field(*it, "maxToolCalls", valid);
    auto output = unsigned_field(*it, "maxOutputBytes", valid);
    if (!valid) return limits;  // an unreadable object leaves every limit unset
    return ScriptLimits{timeout, calls, output};
}

// An empty array allows no tools at all, while a missing or non-array field allows all registered
// ones. Listed names are not checked against the registry here.
std::set<std::string> script_allowed_tools(const nlohmann::json& args, const ToolRegistry& registry) {
    std::set<std::string> names;
    if (auto it = args.find("allowed_tools"); it != args.end() && it->is_array()) {
        for (const auto& v : *it) {
            if (v.is_string()) names.insert(v.get<std::string>());
        }
    } else {
        for (auto& n : registry.list()) names.insert(std::move(n));
    }
    // Applies to both branches, so a script cannot start another program through ctx even if the
    // request lists it.
    names.erase("program");
    return names;
}

// A plain text search that knows nothing of JavaScript syntax: the words are also found in
// comments and strings, and a function named "retrieval(" matches "eval(". The first matching rule
// supplies the message.
std::optional<std::string> validate_script_source(const std::string& source) {
    static const std::pair<const char*, const char*> rules[] = {
        {"import ", "imports are not allowed inside PTC scripts"},
        {"import(", "dynamic imports are not allowed inside PTC scripts"},
        {"eval(", "eval is not allowed inside PTC scripts"},
        {"Function(", "Function constructor is not allowed inside PTC scripts"},
        {"Worker(", "Worker is not allowed inside PTC scripts"},
        {"WebSocket", "WebSocket is not allowed inside PTC scripts"},
        {"fetch(", "fetch is not allowed inside PTC scripts; use ctx tools instead"},
    };
    for (const auto& [needle, message] : rules) {
        if (source.find(needle) != std::string::npos) return std::string(message);
    }
    return std::nullopt;
}

base::Result<std::string> script_source_with_host_entrypoint(std::string source) {
    auto replace_first = [&source](std::string_view from, std::string_view to) {
        auto at = source.find(from);
        if (at == std::string::npos) return false;
        source.replace(at, from.size(), to);
        return true;
    };
    // The second form is tried only if the first is absent, so at most one export is removed.
    // "export default async function run(ctx)" becomes "async function run(ctx)", a plain
    // declaration the entry point can call by name.
    if (!replace_first("export default async function run", "async function run") &&
        !replace_first("export default function run", "function run")) {
        // Looks for a declaration in this exact spelling; "const run = async () => ..." is refused
        // even though it defines run.
        if (source.find("async function run") == std::string::npos && source.find("function run") == std::string::npos) {
            return base::Error("PTC script must define async function run(ctx, inputs)");
        }
    }
    return source + std::string(kEntryPoint);
}

// Writes the text shown to the caller, with one line per call such as "1. grep (ok, exit_code=0,
// output_bytes=120)". A string "summary" in the result is lifted to the top and still appears in
// the full dump below.
std::string render_script_output(const nlohmann::json& result, const std::vector<ScriptCallRecord>& records) {
    std::string out = "Program script completed.";
    if (result.is_object()) {
        if (auto it = result.find("summary"); it != result.end() && it->is_string()) out += "\n" + it->get<std::string>();
    }
    out += "\n\nTool calls: " + std::to_string(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        out += "\n" + std::to_string(i + 1) + ". " + r.tool_name + " (" + (r.success ? "ok" : "failed") +
               ", exit_code=" + std::to_string(r.exit_code) + ", output_bytes=" + std::to_string(r.output_bytes) + ")";
    }
    out += "\n\nResult:\n";
    out += result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return out;
}

// Missing metadata is written as null, so the key is present in each record.
nlohmann::json script_record_to_value(const ScriptCallRecord& record) {
    return {
        {"tool_name", record.tool_name},
        {"success", record.success},
        {"exit_code", record.exit_code},
        {"output_bytes", record.output_bytes},
        {"metadata", record.metadata ? *record.metadata : nlohmann::json(nullptr)},
    };
}

// Works on the text because run_script has already reduced the engine's Failure to a message.
// QuickJS words a stop by its interrupt handler as "InternalError: interrupted".
bool is_script_timeout(const std::string& error_message) {
    return error_message.find("interrupted") != std::string::npos ||
           error_message.find("InternalError") != std::string::npos;
}

std::shared_ptr<Tool> make_program_tool(std::weak_ptr<ToolExecutor> executor, ProgramCatalog) {
    return std::make_shared<ProgramTool>(std::move(executor));
}

// The shared pointer becomes a weak one in this call, so registering the tool does not prolong the
// executor's life.
void register_program(ToolRegistry& registry, const std::shared_ptr<ToolExecutor>& executor) {
    registry.register_builtin(make_program_tool(executor, ProgramCatalog::with_builtin_programs()));
}

}  // namespace zelvor::core::tools::builtin
