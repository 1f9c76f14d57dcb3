/*
 * Checks the tool registry: who may hold a name, which definitions it hands out, and what a call
 * leaves behind. Fake tools are registered as builtin or dynamic, run through the registry's own
 * context, and then judged by their results, by the events in an in-memory trace sink and by the
 * artifact store. Builtin names stay reserved whatever is registered or removed later. Definitions
 * must always match the tools held, and output that is too long is shortened with its content kept
 * as an artifact.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "core/tools/registry.h"
#include "core_tools/fake_tool.h"
#include "support/temp_tree.h"

namespace zelvor::core::tools {
namespace {

using nlohmann::json_literals::operator""_json;
using testing::FakeTool;
using zelvor::testing::TempTree;

// Used where names are compared as a set, so the tests do not depend on the order in which the
// registry lists its tools.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::string description_of(const ToolRegistry& r, const std::string& name) {
    auto tool = r.get(name);
    // The placeholder keeps a missing tool from being dereferenced and shows up plainly in a
    // failed comparison.
    return tool ? tool->description() : "<none>";
}

// Without an argument, args is JSON null rather than an empty object; the fake tools used here
// ignore it.
base::Result<ToolResult> run(ToolRegistry& r, const std::string& name, const nlohmann::json& args = {}) {
    // A named variable, so the context is still alive while wait drives the task.
    ToolContext context = r.context();
    return testing::wait(r.execute_with_context(name, args, context));
}

// Replaces the sink set before; the returned pointer lets the test read the events that arrive
// from now on.
std::shared_ptr<trace::InMemoryTraceSink> install_sink(ToolRegistry& r) {
    auto sink = std::make_shared<trace::InMemoryTraceSink>();
    r.set_trace_sink(sink);
    return sink;
}

std::vector<std::string> names_of(const std::vector<llm::ToolDefinition>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return sorted(out);
}

// The shared list follows every change of the tools; a list handed out before a change keeps what it
// had, and without a change the same list is handed out again.
TEST(ToolRegistry, SharedDefinitionsFollowEveryChange) {
    TempTree tree;
    ToolRegistry r(tree.root(), 8, 1 << 20);
    r.register_builtin(FakeTool::echo("read", "r"));
    llm::ToolList before = r.shared_definitions();
    // Compares addresses, not contents: without a change in between, both calls must hand out the
    // very same list object.
    EXPECT_EQ(&before.get(), &r.shared_definitions().get());

    r.register_tool(FakeTool::echo("mcp__s__t", "first"));
    llm::ToolList added = r.shared_definitions();
    EXPECT_EQ(names_of(added), (std::vector<std::string>{"mcp__s__t", "read"}));
    // The earlier list still has one name, so a change builds a new list instead of altering one
    // that a caller may hold.
    EXPECT_EQ(names_of(before), std::vector<std::string>{"read"});
    EXPECT_EQ(added.get(), r.definitions());

    r.register_builtin(FakeTool::echo("mcp__s__t", "builtin now"));
    EXPECT_EQ(r.shared_definitions().get(), r.definitions());
    // The set of names is the same as before the builtin took over the name, yet the list must be
    // a new object, since the tool behind the name has changed.
    EXPECT_NE(&added.get(), &r.shared_definitions().get());

    r.unregister_by_prefix("mcp__");
    EXPECT_EQ(names_of(r.shared_definitions()), std::vector<std::string>{"read"});
    EXPECT_EQ(names_of(added), (std::vector<std::string>{"mcp__s__t", "read"}));
}

TEST(ToolRegistry, BuiltinNamesAreNeverShadowed) {
    TempTree tree;
    ToolRegistry r(tree.root(), 8, 1 << 20);
    // Created before the registrations so that the warning about the refused one is captured.
    base::log::CaptureSink logs;
    r.register_builtin(FakeTool::echo("read", "builtin read"));
    r.register_tool(FakeTool::echo("read", "dynamic read"));
    EXPECT_EQ(description_of(r, "read"), "fake read");
    // Both tools have the same description, since FakeTool derives it from the name; the output
    // shows which of them answers.
    EXPECT_EQ(run(r, "read")->output, "builtin read");
    bool warned = false;
    for (const auto& e : logs.events()) {
        // Accumulates over all events, because the warning need not be the only thing logged.
        warned |= e.level == base::log::Level::warn &&
                  e.message == "Rejected registration of tool 'read': cannot shadow builtin";
    }
    EXPECT_TRUE(warned);

    // Two dynamic registrations: the second wins. A builtin then replaces it for good.
    r.register_tool(FakeTool::echo("mcp__s__t", "first"));
    r.register_tool(FakeTool::echo("mcp__s__t", "second"));
    EXPECT_EQ(run(r, "mcp__s__t")->output, "second");
    // A dynamic tool gives way to a builtin of the same name, and from then on the name is closed:
    // the third registration below has no effect.
    r.register_builtin(FakeTool::echo("mcp__s__t", "builtin"));
    r.register_tool(FakeTool::echo("mcp__s__t", "third"));
    EXPECT_EQ(run(r, "mcp__s__t")->output, "builtin");

    // Names compare byte for byte.
    r.register_tool(FakeTool::echo("Read", "other case"));
    // "Read" is therefore a free name although the builtin "read" exists.
    EXPECT_EQ(run(r, "Read")->output, "other case");
}

TEST(ToolRegistry, UnregisterByPrefixKeepsBuiltinNamesReserved) {
    TempTree tree;
    ToolRegistry r(tree.root(), 8, 1 << 20);
    r.register_builtin(FakeTool::echo("read", "r"));
    r.register_tool(FakeTool::echo("mcp__docs__search", "s"));
    r.register_tool(FakeTool::echo("mcp__docs__fetch", "f"));
    // Shares the text "mcp__docs" but goes on with "x", so the prefix with its closing underscores
    // must leave it alone.
    r.register_tool(FakeTool::echo("mcp__docsx__other", "o"));
    r.unregister_by_prefix("mcp__docs__");
    EXPECT_EQ(sorted(r.list()), (std::vector<std::string>{"mcp__docsx__other", "read"}));
    r.unregister_by_prefix("");
    EXPECT_TRUE(r.list().empty());
    // The builtin tool is gone by now, but its name is not released: the dynamic registration is
    // refused and is_builtin still says yes.
    r.register_tool(FakeTool::echo("read", "dynamic"));
    EXPECT_TRUE(r.list().empty());
    EXPECT_TRUE(r.is_builtin("read"));
}

TEST(ToolRegistry, DefinitionsListEveryTool) {
    TempTree tree;
    ToolRegistry r(tree.root(), 8, 1 << 20);
    r.register_builtin(FakeTool::echo("read", ""));
    r.register_tool(FakeTool::echo("mine", ""));
    auto defs = r.definitions();
    std::vector<std::string> names;
    for (const auto& d : defs) {
        names.push_back(d.name);
        EXPECT_EQ(d.description, "fake " + d.name);
        // The registry passes on the schema exactly as the tool's parameters method returns it.
        EXPECT_EQ(d.parameters, R"({"type":"object"})"_json);
    }
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"mine", "read"}));
}

// A tool whose description and schema name the registration they came from.
class LabelledTool final : public Tool {
public:
    // Two FakeTools of one name have equal definitions; here the label tells them apart, so a
    // definition left over from an earlier registration becomes visible.
    LabelledTool(std::string name, std::string label) : name_(std::move(name)), label_(std::move(label)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return label_; }
    nlohmann::json parameters() const override { return {{"type", "object"}, {"title", label_}}; }
    rt::Task<base::Result<ToolOutput>> execute(const nlohmann::json&, const ToolContext&) const override {
        co_return ToolOutput::success(label_);
    }

private:
    std::string name_;
    std::string label_;
};

// Definitions are read at registration: each step below must leave exactly the definitions of the
// tools the registry then holds, never those of a replaced, refused or removed tool.
TEST(ToolRegistry, DefinitionsFollowRegistrationReplacementAndRemoval) {
    struct Step {
        const char* action;  // "builtin", "tool" or "unregister"
        const char* name;    // the tool name, or the prefix to remove
        const char* label;
        std::vector<std::pair<std::string, std::string>> expected;  // name -> label, sorted by name
    };
    // The steps build on each other in one registry, so each expected list is the state after all
    // steps up to it. For example, "read" as a dynamic tool changes nothing in the fourth step,
    // the builtin in the fifth replaces the label, and after the removal of everything a dynamic
    // "read" is still refused.
    const std::vector<Step> steps = {
        {"tool", "mcp__s__a", "first", {{"mcp__s__a", "first"}}},
        {"tool", "mcp__s__a", "second", {{"mcp__s__a", "second"}}},
        {"builtin", "read", "builtin read", {{"mcp__s__a", "second"}, {"read", "builtin read"}}},
        {"tool", "read", "shadow", {{"mcp__s__a", "second"}, {"read", "builtin read"}}},
        {"builtin", "read", "new read", {{"mcp__s__a", "second"}, {"read", "new read"}}},
        {"tool", "mcp__t__b", "b", {{"mcp__s__a", "second"}, {"mcp__t__b", "b"}, {"read", "new read"}}},
        {"unregister", "mcp__s__", "", {{"mcp__t__b", "b"}, {"read", "new read"}}},
        {"tool", "mcp__s__a", "third", {{"mcp__s__a", "third"}, {"mcp__t__b", "b"}, {"read", "new read"}}},
        {"unregister", "", "", {}},
        {"tool", "read", "after removal", {}},
    };
    TempTree tree;
    ToolRegistry r(tree.root(), 8, 1 << 20);
    for (const Step& step : steps) {
        // Held as std::string so that == below compares the text and not two pointers.
        const std::string action = step.action;
        if (action == "builtin") r.register_builtin(std::make_shared<LabelledTool>(step.name, step.label));
        if (action == "tool") r.register_tool(std::make_shared<LabelledTool>(step.name, step.label));
        if (action == "unregister") r.unregister_by_prefix(step.name);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& d : r.definitions()) {
            // The tool puts one label into both its description and its schema title, so a
            // mismatch would mean that the two came from different registrations.
            EXPECT_EQ(d.parameters, (nlohmann::json{{"type", "object"}, {"title", d.description}})) << d.name;
            got.emplace_back(d.name, d.description);
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, step.expected) << step.action << " " << step.name << " " << step.label;
        std::vector<std::string> names;
        // The expected pairs are written in name order, so the names need no sorting before the
        // comparison.
        for (const auto& [name, label] : step.expected) names.push_back(name);
        EXPECT_EQ(sorted(r.list()), names) << step.action << " " << step.name;
    }
}

TEST(ToolRegistry, ResultsExitCodesAndTraceEvents) {
    TempTree tree;
    ToolRegistry r(tree.root(), 8, 1 << 20);
    auto sink = install_sink(r);
    r.register_builtin(FakeTool::echo("ok", "fine"));
    // ToolOutput::error is an answer the tool gives: it becomes a result with exit code 1, with
    // its metadata attached. The "broken" tool below returns a base::Error instead, which makes
    // the call itself fail.
    r.register_builtin(FakeTool::sync("failing", [](const nlohmann::json&, const ToolContext&) {
        return base::Result<ToolOutput>(ToolOutput::error("no such file").with_metadata(R"({"b":1,"a":2})"_json));
    }));
    r.register_builtin(FakeTool::sync("broken", [](const nlohmann::json&, const ToolContext&) {
        return base::Result<ToolOutput>(base::Error("Failed to spawn shell"));
    }));

    struct Case {
        const char* name;
        std::string output;
        int exit_code;
        std::vector<std::string> keys;
    };
    // An unknown tool name belongs to the results, not to the errors: it yields exit code 1 and is
    // traced like any other call. The keys of "failing" are expected as a, b although the metadata
    // was written with b first.
    const Case cases[] = {
        {"ok", "fine", 0, {}},
        {"failing", "no such file", 1, {"a", "b"}},
        {"nope", "Unknown tool: nope", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = sink->events().size();
        auto result = run(r, c.name);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->name, c.name);
        EXPECT_EQ(result->output, c.output);
        EXPECT_EQ(result->exit_code, c.exit_code);
        auto events = sink->events();
        // Exactly one more event per call, so the last one must belong to the call just made.
        ASSERT_EQ(events.size(), before + 1);
        const trace::TraceEvent& e = events.back();
        EXPECT_EQ(e.schema, "zelvor.trace_event.v1");
        EXPECT_EQ(e.kind, trace::TraceEventKind::tool_execution);
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.success, c.exit_code == 0);
        EXPECT_EQ(e.exit_code, c.exit_code);
        EXPECT_EQ(e.output_bytes, c.output.size());
        EXPECT_EQ(e.metadata_keys, c.keys);
        EXPECT_TRUE(e.artifact_uris.empty());
        EXPECT_FALSE(e.details);
    }

    // A tool's error passes through unchanged and leaves no event.
    auto before = sink->events().size();
    auto broken = run(r, "broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "Failed to spawn shell");
    EXPECT_EQ(sink->events().size(), before);
}

TEST(ToolRegistry, LongOutputIsCutIntoAnArtifact) {
    TempTree tree;
    ToolRegistry r(tree.root(), 8, 1 << 22);
    auto sink = install_sink(r);
    // Grows to 2 + 3 * 66666 = 200000 bytes, well above the cut at 102400.
    std::string full = "ab";  // then 3-byte characters: the limit falls inside one of them
    while (full.size() < 200000) full += "\xE2\x82\xAC";
    r.register_builtin(FakeTool::sync("mcp__docs__search.page", [full](const nlohmann::json&, const ToolContext&) {
        return base::Result<ToolOutput>(ToolOutput::success(full).with_metadata(R"({"file_path":"x"})"_json));
    }));

    auto result = run(r, "mcp__docs__search.page");
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->metadata);
    const nlohmann::json& meta = *result->metadata;
    ASSERT_TRUE(meta.contains("artifact"));
    EXPECT_EQ(meta["file_path"], "x");
    const std::string uri = meta["artifact"]["artifact_uri"];
    // The dot in the tool name becomes an underscore in the URI, while the stored artifact keeps
    // the name as it was.
    EXPECT_EQ(uri.rfind("zelvor://tool-output/mcp__docs__search_page/", 0), 0u);
    EXPECT_EQ(meta["artifact"]["original_bytes"], full.size());
    std::size_t shown = meta["artifact"]["shown_bytes"];
    // The kept text is 2 + 3 * 34132 = 102398 bytes; one more character would end at byte 102401,
    // past the limit.
    EXPECT_EQ(shown, 102400u - 2);  // 2 + 3k, the straddling character left out
    EXPECT_EQ(result->output.substr(0, shown), full.substr(0, shown));
    // The notice with the URI is part of the output, so a reader of the shortened text can find
    // the rest.
    EXPECT_NE(result->output.find("Full output artifact: " + uri), std::string::npos);

    auto stored = r.artifact_store().ordered_artifacts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, full);
    EXPECT_EQ(stored[0].tool_name, "mcp__docs__search.page");
    EXPECT_EQ(stored[0].artifact_uri, uri);

    auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    // The event measures what the caller receives, the shortened text with its notice, and not the
    // 200000 bytes the tool produced.
    EXPECT_EQ(events[0].output_bytes, result->output.size());
    // The registry adds its artifact entry to the tool's own metadata, so both keys are reported.
    EXPECT_EQ(events[0].metadata_keys, (std::vector<std::string>{"artifact", "file_path"}));
    EXPECT_EQ(events[0].artifact_uris, std::vector<std::string>{uri});

    // The same output again: still one artifact.
    ASSERT_TRUE(run(r, "mcp__docs__search.page"));
    EXPECT_EQ(r.artifact_store().ordered_artifacts().size(), 1u);
}

// Output the tool had already cut is stored as what it is, not as the full output.
TEST(ToolRegistry, OutputTheToolHadCutIsNotCalledTheFullOutput) {
    TempTree tree;
    ToolRegistry r(tree.root(), 8, 1 << 22);
    const std::string full(200000, 'x');
    r.register_builtin(FakeTool::sync("kept", [full](const nlohmann::json&, const ToolContext&) {
        ToolOutput kept = ToolOutput::success(full);
        // A source size above the size of the content says that the tool had dropped data before
        // it answered. The registry then words its notice differently, as the checks below show.
        kept.source_bytes = 9000000;
        return base::Result<ToolOutput>(std::move(kept));
    }));
    auto kept = run(r, "kept");
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->metadata);
    const std::string uri = (*kept->metadata)["artifact"]["artifact_uri"];
    EXPECT_EQ(kept->output.find("Full output"), std::string::npos);
    // Names both sizes: the 200000 bytes that were stored and the 9000000 from which the tool had
    // cut them.
    EXPECT_NE(kept->output.find("Artifact of the 200000 bytes the tool kept (itself cut from 9000000 bytes): " + uri + "."),
              std::string::npos)
        << kept->output.substr(kept->output.size() - 300);
    auto stored = r.artifact_store().ordered_artifacts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, full);
}

TEST(ToolRegistry, TraceEventsOfProgramAndArtifactUris) {
    TempTree tree;
    ToolRegistry r(tree.root(), 8, 1 << 20);
    auto sink = install_sink(r);
    auto with_meta = [](nlohmann::json meta) {
        // Captures the metadata by value, because the inner function outlives the with_meta call
        // that made it.
        return [meta](const nlohmann::json&, const ToolContext&) {
            return base::Result<ToolOutput>(ToolOutput::success("out").with_metadata(meta));
        };
    };
    r.register_builtin(FakeTool::sync("program", with_meta(R"({"trace":{"program_name":"p","step_count":2}})"_json)));
    r.register_builtin(FakeTool::sync("Program", with_meta(R"({"trace":1})"_json)));
    r.register_builtin(FakeTool::sync(
        "uris", with_meta(R"({"b":{"artifact_uri":"z"},"a":[{"artifact_uri":"y"},{"artifact_uri":"z"}]})"_json)));

    ASSERT_TRUE(run(r, "program"));
    auto events = sink->events();
    // One run of the program tool leaves two events, first the one every tool call gets and then
    // one for the program.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, trace::TraceEventKind::tool_execution);
    EXPECT_FALSE(events[0].details);
    EXPECT_EQ(events[1].kind, trace::TraceEventKind::program_execution);
    EXPECT_EQ(events[1].name, "program");
    EXPECT_EQ(events[1].output_bytes, events[0].output_bytes);
    EXPECT_EQ(events[1].metadata_keys, events[0].metadata_keys);
    // The details have a fixed set of four fields; those the trace does not carry, here success
    // and failed_steps, appear as null rather than being left out.
    EXPECT_EQ(events[1].details,
              R"({"program_name":"p","success":null,"step_count":2,"failed_steps":null})"_json);

    ASSERT_TRUE(run(r, "Program"));
    // Only one event is added this time: the tool's name differs in case, and its trace is a
    // number instead of an object.
    EXPECT_EQ(sink->events().size(), 3u);

    ASSERT_TRUE(run(r, "uris"));
    // URIs are collected from any depth, through arrays as well as objects. The metadata holds z
    // twice, and the event lists it once.
    EXPECT_EQ(sink->events().back().artifact_uris, (std::vector<std::string>{"y", "z"}));

    // A sink installed later receives the later events only.
    auto later = install_sink(r);
    ASSERT_TRUE(run(r, "uris"));
    EXPECT_EQ(later->events().size(), 1u);
    // The first sink stays at 2 + 1 + 1 = 4 events, as the last run went to the new sink alone.
    EXPECT_EQ(sink->events().size(), 4u);
}

TEST(ToolRegistry, ContextSettersReachCopies) {
    TempTree tree;
    ToolRegistry r(tree.root() / ".", 8, 1 << 20);
    // The registry was given the root with a trailing "."; the context shows the path without it,
    // so the workspace is normalized.
    EXPECT_EQ(r.context().workspace, tree.root());
    struct Sandbox : BashSandbox {
        rt::Task<base::Result<SandboxOutput>> exec(std::string, std::string) override { co_return SandboxOutput{}; }
    };
    // Shared ownership lets the test compare the very pointer that a context taken after
    // set_sandbox carries.
    auto sandbox = std::make_shared<Sandbox>();
    r.set_sandbox(sandbox);
    EXPECT_EQ(r.context().sandbox, sandbox);
}

}  // namespace
}  // namespace zelvor::core::tools
