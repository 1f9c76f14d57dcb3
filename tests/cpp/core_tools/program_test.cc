/*
 * Runs the program tool end to end: JavaScript sources go through a real ToolExecutor, call
 * registered fake and builtin tools, and come back as output text, exit code and metadata. The
 * fixture supplies a small file tree and three fake tools, and the tests cover request checks,
 * passing of inputs, limits, time-outs, the call gate and nesting. Two further tests look at the
 * template catalog and at the reading of limits without running a script. A failing script is a
 * result with exit code 1, not an error of the call.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "core/tools/builtin/program_catalog.h"
#include "core/tools/builtin/program_tool.h"
#include "core/tools/executor.h"
#include "core_tools/fake_tool.h"
#include "support/temp_tree.h"

namespace zelvor::core::tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json_literals::operator""_json;
using testing::FakeTool;
using zelvor::testing::TempTree;

// The text is taken by value since it must survive the suspension in sleep.
rt::Task<base::Result<ToolOutput>> after(std::chrono::milliseconds delay, std::string text) {
    co_await rt::sleep(delay);
    co_return ToolOutput::success(std::move(text));
}

struct ProgramFixture {
    TempTree tree{{"notes.txt", "hello notes"},
                  {"scripts/s.js", "async function run(ctx) { return {v: 7}; }"},
                  {"dir.js/inside.txt", ""}};
    // Declared after tree because its initializer reads tree.root(), and members are initialized
    // in order of declaration.
    std::shared_ptr<ToolExecutor> executor =
        ToolExecutor::new_with_options(tree.root().string(), std::nullopt, 256, 16 * 1024 * 1024);

    ProgramFixture() {
        // "slow" answers after the delay its arguments name, so completion order can differ from call order.
        executor->registry()->register_builtin(std::make_shared<FakeTool>("slow", [](nlohmann::json args, ToolContext) {
            return after(std::chrono::milliseconds(args.value("ms", 0)), "slept " + std::to_string(args.value("ms", 0)));
        }));
        executor->registry()->register_builtin(FakeTool::echo("broken", "it broke", false));
        // Three characters of two bytes each in UTF-8, so an odd byte limit falls inside a
        // character.
        executor->registry()->register_builtin(FakeTool::echo("wide", "\xC3\xA9\xC3\xA9\xC3\xA9"));
    }
    base::Result<ToolResult> program(nlohmann::json args) {
        // Set on every request, so a test of a missing or wrong type has to call the executor
        // directly.
        args["type"] = "script";
        return testing::wait(executor->execute_with_context("program", args, executor->registry()->context()));
    }
    // The output of a run that must fail, or a test failure.
    std::string failure(nlohmann::json args) {
        auto r = program(std::move(args));
        // An error of the call itself becomes text as well, so the caller's comparison fails and
        // shows the message instead of reading an empty result.
        if (!r) return "ERROR " + r.error().message();
        EXPECT_EQ(r->exit_code, 1) << r->output;
        return r->output;
    }
};

TEST(ProgramTool, RequestChecks) {
    ProgramFixture f;
    // The prefix comes on top of the 65536 filler bytes: 37 + 65536 = 65573 bytes, over the limit.
    std::string big = "async function run() { return 1; }\n//" + std::string(65536, 'x');
    std::string exact = "async function run() { return 1; }\n//";
    // Filled up to 65536 bytes in total. The run further down must succeed, which makes the limit
    // inclusive.
    exact += std::string(65536 - exact.size(), 'x');
    struct Case {
        nlohmann::json args;
        std::string output;
    };
    // The source checks look at text, not at parsed code: sumFunction(, retrieval( and prefetch(
    // are refused because they end in Function(, eval( and fetch(. The rows also pin that language
    // and file extension are compared by exact case.
    const Case cases[] = {
        {{{"source", "x"}, {"language", "JavaScript"}}, "Unsupported script language: JavaScript"},
        {nlohmann::json::object(), "program script requires either source or path"},
        {{{"path", "s.JS"}}, "program script path must point to a .js or .mjs file"},
        {{{"path", "../outside.js"}}, "failed to resolve script path: "},
        {{{"path", "dir.js"}}, "failed to read script path 'dir.js': "},
        {{{"source", big}}, "script source is too large: " + std::to_string(big.size()) + " bytes exceeds 65536 bytes"},
        {{{"source", "const x = sumFunction(1);"}}, "Function constructor is not allowed inside PTC scripts"},
        {{{"source", "retrieval(1)"}}, "eval is not allowed inside PTC scripts"},
        {{{"source", "prefetch(1)"}}, "fetch is not allowed inside PTC scripts; use ctx tools instead"},
        {{{"source", "// import something\nimport(x)"}}, "imports are not allowed inside PTC scripts"},
        {{{"source", ""}, {"path", "scripts/s.js"}}, "program script failed: PTC script must define async function run(ctx, inputs)"},
    };
    for (const auto& c : cases) {
        // Cut to 120 characters, as one case carries a source of more than 64 KiB.
        SCOPED_TRACE(c.args.dump().substr(0, 120));
        std::string out = f.failure(c.args);
        // Only the start is compared, because the expected texts for path failures stop where the
        // underlying cause would follow.
        EXPECT_EQ(out.substr(0, c.output.size()), c.output) << out;
    }
    auto missing_type = testing::wait(f.executor->execute_with_context("program", R"({"source":"x"})"_json,
                                                                       f.executor->registry()->context()));
    ASSERT_TRUE(missing_type);
    EXPECT_EQ(missing_type->output, "type parameter is required");
    auto wrong_type = testing::wait(f.executor->execute_with_context("program", R"({"type":"wasm"})"_json,
                                                                     f.executor->registry()->context()));
    EXPECT_EQ(wrong_type->output, "Unsupported program type: wasm. Only \"script\" is supported.");

    auto ok = f.program({{"source", exact}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->exit_code, 0) << ok->output;
    // A language that is not a string does not trip the language check; the script runs as
    // JavaScript.
    auto numeric_language = f.program({{"source", "async function run() { return 2; }"}, {"language", 5}});
    EXPECT_EQ(numeric_language->exit_code, 0) << numeric_language->output;
}

TEST(ProgramTool, RunsScriptsAgainstTools) {
    ProgramFixture f;
    auto r = f.program({{"source",
                         "export default async function run(ctx, inputs) {\n"
                         "  const text = await ctx.readFile('notes.txt');\n"
                         "  const whole = await ctx.read('notes.txt');\n"
                         "  return {summary: 'read ' + inputs.n, text, keys: Object.keys(whole).sort()};\n"
                         "}"},
                        {"inputs", {{"n", 2}}}});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->exit_code, 0) << r->output;
    // The summary field of the returned object becomes the text under the heading, here "read "
    // plus inputs.n = 2. Both readFile and read count as tool calls and are listed as read.
    EXPECT_NE(r->output.find("Program script completed.\nread 2\n\nTool calls: 2\n1. read (ok, exit_code=0"),
              std::string::npos)
        << r->output;
    const auto& meta = *r->metadata;
    // ctx.read resolves to an object with these four keys, whereas ctx.readFile resolves to the
    // text alone, as the next check shows.
    EXPECT_EQ(meta["script_result"]["keys"], R"(["exitCode","metadata","name","output"])"_json);
    EXPECT_NE(meta["script_result"]["text"].get<std::string>().find("hello notes"), std::string::npos);
    EXPECT_EQ(meta["program"]["runtime"], "embedded-quickjs");
    EXPECT_EQ(meta["program"]["tool_calls"].size(), 2u);

    // A source that is not a string counts as not given, so the path is used.
    auto from_file = f.program({{"source", 5}, {"path", "scripts/s.js"}});
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->metadata->at("script_result"), R"({"v":7})"_json);
}

// Inputs reach the script as the very value given: a key named __proto__ stays an own key (it never
// replaces the object's prototype), and texts that end lines in JavaScript stay text.
TEST(ProgramTool, InputsArriveAsData) {
    ProgramFixture f;
    // The script reports on its inputs in three ways: the own keys, whether the prototype is still
    // the ordinary one, and the whole value sent back for comparison with what was given.
    const std::string source =
        "async function run(ctx, inputs) {\n"
        "  return {keys: Object.keys(inputs).sort(), plain: Object.getPrototypeOf(inputs) === Object.prototype,\n"
        "          same: inputs};\n"
        "}";
    struct Row {
        std::string name;
        nlohmann::json inputs;
        nlohmann::json keys;
    };
    // The last row mixes quotes, a backtick, a template placeholder and the separators U+2028 and
    // U+2029, which would end or alter a literal if the inputs were pasted into source text
    // unescaped.
    const std::vector<Row> rows = {
        {"__proto__ key", R"({"__proto__": {"polluted": true}, "a": 1})"_json, R"(["__proto__", "a"])"_json},
        {"nested __proto__", R"({"list": [{"__proto__": 5}], "deep": {"__proto__": null}})"_json,
         R"(["deep", "list"])"_json},
        {"line separators in text", {{"t", "a\u2028b\u2029c</script>\"'`${x}"}}, R"(["t"])"_json},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = f.program({{"source", source}, {"inputs", row.inputs}});
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->exit_code, 0) << r->output;
        const auto& result = r->metadata->at("script_result");
        EXPECT_EQ(result["keys"], row.keys);
        EXPECT_EQ(result["plain"], true);
        EXPECT_EQ(result["same"], row.inputs);
    }
}

TEST(ProgramTool, BudgetAllowedSetAndOutputLimit) {
    ProgramFixture f;
    // Four calls meet a budget of two: the first two yield output, the other two are caught as
    // messages. The allowed list holds program and a number besides wide; the number does not stop
    // the run, and naming program does not permit it.
    auto r = f.program({{"source",
                         "async function run(ctx) {\n"
                         "  const out = [];\n"
                         "  for (let i = 0; i < 4; ++i) {\n"
                         "    try { out.push((await ctx.tool('wide')).output); } catch (e) { out.push(e.message); }\n"
                         "  }\n"
                         "  try { await ctx.tool('program', {}); } catch (e) { out.push(e.message); }\n"
                         "  try { await __zelvorHostTool('wide', 'not json'); } catch (e) { out.push(e.constructor.name + ':' + e.message.slice(0, 60)); }\n"
                         "  return out;\n"
                         "}"},
                        {"allowed_tools", {"wide", "program", 1}},
                        {"limits", {{"maxToolCalls", 2}, {"maxOutputBytes", 3}}}});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->exit_code, 0) << r->output;
    auto result = r->metadata->at("script_result");
    // The limit is 3 bytes: the first character takes 2 and the second would end at byte 4, so 2
    // bytes remain.
    EXPECT_EQ(result[0], "\xC3\xA9");  // cut before the character that would not fit
    EXPECT_EQ(result[1], "\xC3\xA9");
    EXPECT_EQ(result[2], "Error converting from js 'tool call' into type 'limited tool call': PTC script exceeded maxToolCalls=2");
    EXPECT_EQ(result[3], result[2]);  // the counter keeps counting
    // The budget is already spent at this point, yet the refusal names the tool, so the allowed
    // set is checked ahead of the call count.
    EXPECT_EQ(result[4], "Error converting from js 'tool' into type 'allowed tool': tool 'program' is not allowed for this PTC script");
    // The arguments text must parse as JSON even when a script calls the host function directly.
    // The message ends in "invali" because the script slices it to 60 characters.
    EXPECT_EQ(result[5], "TypeError:Error converting from js 'string' into type 'object': invali");
    // Refused calls leave no record: of the attempts above only the two that ran are listed. Their
    // output_bytes is the size after the cut, 2 rather than 6.
    EXPECT_EQ(r->metadata->at("program")["tool_calls"].size(), 2u);
    EXPECT_EQ(r->metadata->at("program")["tool_calls"][0]["output_bytes"], 2);
}

TEST(ProgramTool, ConcurrentCallsRecordedInCompletionOrder) {
    ProgramFixture f;
    auto r = f.program({{"source",
                         "async function run(ctx) {\n"
                         "  const rs = await Promise.all([ctx.tool('slow', {ms: 300}), ctx.tool('slow', {ms: 10}), ctx.tool('broken')]);\n"
                         "  return rs.map(x => x.exitCode);\n"
                         "}"}});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->exit_code, 0) << r->output;
    // Promise.all keeps call order whatever finishes first. The failing tool shows up as exit code
    // 1 in its place; it does not reject the promise, or the script would have thrown.
    EXPECT_EQ(r->metadata->at("script_result"), R"([0,0,1])"_json);
    const auto& calls = r->metadata->at("program")["tool_calls"];
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2]["tool_name"], "slow");  // the 300 ms call finished last
    EXPECT_NE(r->output.find("broken (failed, exit_code=1"), std::string::npos) << r->output;
}

TEST(ProgramTool, ScriptErrorsAndTimeouts) {
    ProgramFixture f;
    std::string thrown = f.failure({{"source", "async function run() { throw new Error('boom'); }"}});
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(thrown.rfind("program script error:\nError: boom\n", 0), 0u) << thrown;
    EXPECT_NE(thrown.find("eval_script"), std::string::npos) << thrown;

    // A run function that returns nothing is reported as a script error, not as an empty success.
    std::string undefined_result = f.failure({{"source", "async function run() {}"}});
    EXPECT_EQ(undefined_result.rfind("program script error:\n", 0), 0u) << undefined_result;

    // The loop never awaits, so the time-out has to interrupt running code; waiting for the script
    // to yield would hang here.
    EXPECT_EQ(f.failure({{"source", "async function run() { for (;;) {} }"}, {"limits", {{"timeoutMs", 300}}}}),
              "program script timed out after 300 ms");
    // The script declares a name that clashes during evaluation, so the failure is reported for
    // the evaluation step and run is never called.
    EXPECT_EQ(f.failure({{"source", "const __zelvorCtx = 1; async function run() { return 1; }"}}).rfind(
                  "program script error:\nfailed to evaluate program script: ", 0),
              0u);
    // Memory beyond the limit ends the script at once (the buffers are not the collected heap's).
    std::string hungry = f.failure(
        {{"source", "async function run() { const k = []; for (;;) k.push(new Uint8Array(1 << 20).fill(1)); }"}});
    EXPECT_EQ(hungry.rfind("program script error:\n", 0), 0u) << hungry;
    EXPECT_NE(hungry.find("out of memory"), std::string::npos) << hungry;
    // The textual check for fetch lets this source through, as it contains no call. The refusal
    // comes when the assignment runs, because the property is read-only.
    std::string assigned = f.failure({{"source", "async function run() { globalThis.fetch = 1; return 1; }"}});
    EXPECT_NE(assigned.find("read-only"), std::string::npos) << assigned;
}

// Counts the entries of the process's task directory, one for each thread plus "." and "..". The
// two extras cancel out because counts are only compared with each other. If the directory cannot
// be opened the result is 0.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST(ProgramTool, NeverSettlingScriptReleasesItsThread) {
    ProgramFixture f;
    // Warm the runtime and the blocking pool first so the count below compares like with like.
    ASSERT_TRUE(f.program({{"source", "async function run() { return 1; }"}}));
    // Gives threads that the warm-up run started or freed time to settle before they are counted.
    std::this_thread::sleep_for(200ms);
    const int before = thread_count();
    // No script code runs while this promise is pending, unlike the endless loop tested above, so
    // the time-out must also end a script that is merely waiting.
    EXPECT_EQ(f.failure({{"source", "async function run() { await new Promise(() => {}); }"}, {"limits", {{"timeoutMs", 200}}}}),
              "program script timed out after 200 ms");
    // The script thread stops soon after the time-out; its pool thread goes back to the pool.
    bool released = false;
    // Polls for up to 100 times 50 ms, about 5 seconds, and stops at the first count that fits.
    // One thread more than before is tolerated.
    for (int i = 0; i < 100 && !released; ++i) {
        std::this_thread::sleep_for(50ms);
        released = thread_count() <= before + 1;
    }
    EXPECT_TRUE(released) << thread_count() << " threads, " << before << " before";
}

// A gate that answers with an Error refuses the call and one that answers ok lets it pass. Only
// wide is refused, so the outer program call still gets through.
class DenyWide final : public ToolCallGate {
public:
    rt::Task<base::Result<void>> check(std::string tool_name, nlohmann::json, ToolContext) const override {
        if (tool_name == "wide") co_return base::Error("Permission denied by rule for wide");
        co_return base::ok();
    }
};

TEST(ProgramTool, InnerCallsPassTheGate) {
    ProgramFixture f;
    // The gate is set on the context of the outer call alone; that ctx.tool is refused shows the
    // context's gate being handed on to calls made by the script.
    auto context = f.executor->registry()->context().with_call_gate(std::make_shared<DenyWide>());
    nlohmann::json args = {{"type", "script"},
                           {"source",
                            "async function run(ctx) { try { await ctx.tool('wide'); return 'ran'; } catch (e) { return e.message; } }"}};
    auto r = testing::wait(f.executor->execute_with_context("program", args, context));
    ASSERT_TRUE(r);
    // The gate's message reaches the script's catch block unchanged, without the conversion prefix
    // seen on budget refusals.
    EXPECT_EQ(r->metadata->at("script_result"), "Permission denied by rule for wide");
}

// Tools that call tools cannot nest without bound: a program reaches no program through a batch, and
// nothing nests deeper than the limit.
TEST(ProgramTool, NestingIsBounded) {
    ProgramFixture f;
    auto through_batch = f.program({{"source",
                                     "async function run(ctx) {\n"
                                     "  const inner = {type: 'script', source: 'async function run() { return 1; }'};\n"
                                     "  const r = await ctx.tool('batch', {invocations: [{tool: 'read', args: {file_path: 'notes.txt'}},"
                                     " {tool: 'program', args: inner}]});\n"
                                     "  return [r.exitCode, r.output];\n"
                                     "}"}});
    ASSERT_TRUE(through_batch) << through_batch.error().message();
    ASSERT_EQ(through_batch->exit_code, 0) << through_batch->output;
    // The read listed first does not save the batch: it answers with exit code 1 and the refusal
    // as its whole output. The script receives this as an ordinary result, since nothing is
    // thrown.
    EXPECT_EQ(through_batch->metadata->at("script_result"),
              nlohmann::json::array({1, "program calls are not allowed in a batch that a program runs"}));

    struct Row {
        std::string tool;
        nlohmann::json args;
    };
    const std::vector<Row> rows = {
        {"program", {{"type", "script"}, {"source", "async function run() { return 1; }"}}},
        {"batch", {{"invocations", {{{"tool", "read"}, {"args", {{"file_path", "notes.txt"}}}}}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tool);
        // Tries both sides of the limit: one level below it the tool must still run, at the limit
        // it must be refused.
        for (std::uint32_t depth : {kMaxToolNesting - 1, kMaxToolNesting}) {
            ToolContext context = f.executor->registry()->context();
            context.nesting = depth;
            auto r = testing::wait(f.executor->execute_with_context(row.tool, row.args, context));
            ASSERT_TRUE(r) << r.error().message();
            const std::string refusal = "Tool '" + row.tool +
                                        "' cannot run here: tools that call other tools nest at most " +
                                        std::to_string(kMaxToolNesting) + " levels deep.";
            // Comparing two truth values checks both directions at once: the refusal appears at
            // the limit and does not appear below it.
            EXPECT_EQ(r->output == refusal, depth == kMaxToolNesting) << r->output;
            EXPECT_EQ(r->exit_code, depth == kMaxToolNesting ? 1 : 0) << r->output;
        }
    }
}

TEST(ProgramCatalog, BuiltinTemplates) {
    using namespace builtin;
    auto catalog = ProgramCatalog::with_builtin_programs();
    ASSERT_EQ(catalog.templates().size(), 2u);
    EXPECT_EQ(catalog.templates()[0].name, "program_code_search");
    const auto& search = catalog.templates()[0];
    ASSERT_EQ(search.parameters.size(), 3u);
    EXPECT_TRUE(search.parameters[0].required);
    EXPECT_EQ(search.parameters[1].default_value, nlohmann::json("."));
    EXPECT_EQ(search.parameters[2].default_value, nlohmann::json("*"));
    // The placeholders in double braces are still unfilled in the catalog. The keys appear in
    // alphabetical order because nlohmann::json keeps its objects sorted.
    EXPECT_EQ(search.steps[0].arguments.dump(), R"({"context":2,"glob":"{{glob}}","path":"{{path}}","pattern":"{{query}}"})");
    std::vector<std::string> labels;
    // Dereferencing the optional requires every step of this template to carry a label.
    for (const auto& s : catalog.templates()[1].steps) labels.push_back(*s.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"list_root", "find_Cargo.toml", "find_package.json", "find_pyproject.toml",
                                                "find_go.mod", "find_README.md", "find_AGENTS.md"}));
    // Inserting a name the catalog already holds replaces that template where it stands: the size
    // stays 2 and index 1 now has the new description. A new name, as below, goes to the end.
    catalog.insert(ProgramTemplate::make("program_repo_map", "mine"));
    ASSERT_EQ(catalog.templates().size(), 2u);
    EXPECT_EQ(catalog.templates()[1].description, "mine");
    catalog.insert(ProgramTemplate::make("third", "x"));
    EXPECT_EQ(catalog.templates()[2].name, "third");
}

TEST(ProgramTool, LimitsReading) {
    using builtin::script_limits;
    // A null limit counts as not set and leaves the others readable.
    auto a = script_limits(R"({"limits":{"timeoutMs":null,"maxToolCalls":3}})"_json);
    EXPECT_FALSE(a.timeout_ms);
    EXPECT_EQ(a.max_tool_calls, 3u);
    // An invalid value discards the whole limits object: because of the -1 even the valid
    // maxToolCalls of 3 is dropped.
    auto b = script_limits(R"({"limits":{"timeoutMs":-1,"maxToolCalls":3}})"_json);
    EXPECT_FALSE(b.timeout_ms);
    EXPECT_FALSE(b.max_tool_calls);
    // A key that is not known is ignored and does not discard the rest, in contrast to the invalid
    // value above.
    auto c = script_limits(R"({"limits":{"timeoutMs":1000,"other":1}})"_json);
    EXPECT_EQ(c.timeout_ms, 1000u);
}

}  // namespace
}  // namespace zelvor::core::tools
