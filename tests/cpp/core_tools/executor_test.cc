/*
 * Tests what ToolExecutor does around a tool call: judging whether a path argument stays in the
 * workspace, snapshotting a file before it is changed, tagging the result with the path and
 * passing on extra environment variables. The boundary tests call the static check directly on
 * real files and links in a temporary tree. The others register fake tools and go through
 * execute_with_context, which enforces the boundary, or through execute, which does not. Results,
 * call counts, the file history and captured log events together show which steps took place.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "core/tools/executor.h"
#include "core_tools/fake_tool.h"
#include "support/temp_tree.h"

namespace zelvor::core::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json_literals::operator""_json;
using testing::FakeTool;
using zelvor::testing::TempTree;

// Both refusals stop the call but carry different messages: escapes means the target is known and
// lies outside, unresolvable means that no target could be worked out.
enum class Outcome { pass, escapes, unresolvable };

struct BoundaryCase {
    const char* tool;
    nlohmann::json args;
    Outcome outcome;
};

TEST(WorkspaceBoundary, LinksInAndOutTable) {
    TempTree tree{{"src/main.cc", ""}, {"README.md", ""}};
    std::ofstream(tree.outside_dir() / "secret.txt") << "secret";
    tree.symlink("out", tree.outside_dir());
    tree.symlink("in_link", tree.root() / "src");
    tree.symlink("dangling_out", tree.outside_dir() / "nothing.txt");
    // A relative target counts from the directory that holds the link, here the workspace root,
    // and so leads to the outside directory next to it.
    tree.symlink("dangling_rel_out", "../outside/nothing.txt");
    // The first hop stays inside the workspace and only the second leaves it, so links must be
    // followed to the end.
    tree.symlink("chain", "dangling_out");
    tree.symlink("dangling_in", tree.root() / "new_target.txt");
    tree.symlink("loop", "loop");
    // With a root of /w this makes /w2, and /w2/x.txt begins with the text "/w". A plain string
    // prefix test would let it pass; only a comparison by whole path components refuses it.
    fs::create_directories(tree.root().string() + "2");  // a sibling whose name extends the root's
    const std::string sibling = tree.root().string() + "2/x.txt";
    const std::string outside_abs = (tree.outside_dir() / "secret.txt").string();

    // read, write, edit and patch are judged by "file_path", and ls, glob and grep by "path".
    // Parts that do not exist yet are no obstacle: in in_link/deep/er/new.txt only in_link exists,
    // it leads to src, and the rest would be created below that. README.md/x is different, because
    // a regular file cannot have children, so it cannot be resolved.
    const BoundaryCase cases[] = {
        {"read", {{"file_path", "src/main.cc"}}, Outcome::pass},
        {"read", {{"file_path", "./src/../README.md"}}, Outcome::pass},
        {"read", {{"file_path", tree.root().string()}}, Outcome::pass},
        {"read", {{"file_path", "../outside/secret.txt"}}, Outcome::escapes},
        {"read", {{"file_path", outside_abs}}, Outcome::escapes},
        {"read", {{"file_path", sibling}}, Outcome::escapes},
        {"read", {{"file_path", "out/secret.txt"}}, Outcome::escapes},
        {"read", {{"file_path", "in_link/main.cc"}}, Outcome::pass},
        {"write", {{"file_path", "new.txt"}}, Outcome::pass},
        // Directories that do not exist yet below the workspace: write creates them.
        {"write", {{"file_path", "a/b/new.txt"}}, Outcome::pass},
        {"write", {{"file_path", "in_link/deep/er/new.txt"}}, Outcome::pass},
        // Dangling links are judged by where they point: creating through them lands there.
        {"write", {{"file_path", "dangling_out"}}, Outcome::escapes},
        {"write", {{"file_path", "dangling_rel_out"}}, Outcome::escapes},
        {"write", {{"file_path", "chain"}}, Outcome::escapes},
        {"write", {{"file_path", "dangling_in"}}, Outcome::pass},
        {"write", {{"file_path", "out/new/deep.txt"}}, Outcome::escapes},
        {"write", {{"file_path", "a/../../outside/x.txt"}}, Outcome::escapes},
        {"edit", {{"file_path", "loop"}}, Outcome::unresolvable},
        {"patch", {{"file_path", "README.md/x"}}, Outcome::unresolvable},
        {"ls", {{"path", "."}}, Outcome::pass},
        {"glob", {{"path", "../"}}, Outcome::escapes},
        {"grep", {{"path", "out"}}, Outcome::escapes},
        // Unchecked: other tools, other keys, non-string values.
        {"bash", {{"file_path", "../x"}, {"path", "../x"}}, Outcome::pass},
        {"web_fetch", {{"path", "/etc"}}, Outcome::pass},
        {"mcp__fs__read", {{"file_path", "/etc/passwd"}}, Outcome::pass},
        {"read", {{"path", "../x"}}, Outcome::pass},
        {"ls", {{"path", 5}}, Outcome::pass},
        {"read", {{"file_path", {"../x"}}}, Outcome::pass},
        {"read", nlohmann::json::array({"../x"}), Outcome::pass},
    };
    // Relative paths in the cases are resolved against this directory and not against the
    // process's current one.
    ToolContext context(tree.root());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
        auto got = ToolExecutor::check_workspace_boundary(c.tool, c.args, context);
        std::string given;
        if (c.args.is_object()) {
            // The messages quote the path as the caller wrote it, not the resolved one, so the raw
            // argument is picked out for the comparison. The case with both keys is expected to
            // pass, so it does not matter which of them ends up here.
            for (const char* key : {"file_path", "path"}) {
                if (c.args.contains(key) && c.args[key].is_string()) given = c.args[key];
            }
        }
        switch (c.outcome) {
            case Outcome::pass:
                // GoogleTest evaluates the streamed part only when the expectation fails, so
                // error() is not called on a successful result.
                EXPECT_TRUE(got) << got.error().message();
                break;
            case Outcome::escapes:
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error().message(),
                          fmt::format("Workspace boundary violation: tool '{}' path '{}' escapes workspace '{}'",
                                      c.tool, given, tree.root().string()));
                break;
            case Outcome::unresolvable:
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error().message(),
                          fmt::format("Workspace boundary check failed: cannot resolve path '{}' for tool '{}'",
                                      given, c.tool));
                break;
        }
    }
}

// Without a root to compare with, a checked call is refused and not let through. Tools outside the
// check, such as bash, are unaffected.
TEST(WorkspaceBoundary, MissingWorkspaceFailsEveryCheckedCall) {
    TempTree tree;
    ToolContext context(tree.root() / "gone");
    auto got = ToolExecutor::check_workspace_boundary("read", R"({"file_path":"a"})"_json, context);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), fmt::format("Workspace boundary check failed: cannot canonicalize workspace "
                                                 "'{}': No such file or directory (os error 2)",
                                                 (tree.root() / "gone").string()));
    EXPECT_TRUE(ToolExecutor::check_workspace_boundary("bash", R"({"file_path":"a"})"_json, context));
}

// Records what each call saw; answers with the content given in the arguments' "reply" (default "ok").
std::shared_ptr<FakeTool> recording_tool(std::string name, bool succeed = true) {
    // The lambda copies succeed because the tool lives on after this function has returned.
    return FakeTool::sync(std::move(name), [succeed](const nlohmann::json& args, const ToolContext& context) {
        std::string reply = args.value("reply", std::string("ok"));
        // A variable K in the context wins over "reply", which lets a test read from the output
        // whether the environment arrived.
        if (context.command_env && context.command_env->contains("K")) reply = context.command_env->at("K");
        return base::Result<ToolOutput>(succeed ? ToolOutput::success(reply) : ToolOutput::error(reply));
    });
}

struct ExecutorFixture {
    // Declared first because the executor is built from its root. bin.dat holds two bytes that
    // never occur in UTF-8, so reading it as text must fail.
    TempTree tree{{"a.txt", "old"}, {"bin.dat", "\xFF\xFE"}};
    std::shared_ptr<ToolExecutor> executor = ToolExecutor::new_with_options(tree.root().string(), std::nullopt, 256,
                                                                            16 * 1024 * 1024);
    std::shared_ptr<FakeTool> read = recording_tool("read");
    std::shared_ptr<FakeTool> write = recording_tool("write");
    // This one fails on each call, so the tests can see that a failed change is handled like a
    // successful one.
    std::shared_ptr<FakeTool> edit = recording_tool("edit", false);

    ExecutorFixture() {
        for (const auto& t : {read, write, edit}) executor->registry()->register_builtin(t);
    }
    base::Result<ToolResult> call(const std::string& name, const nlohmann::json& args) {
        ToolContext context = executor->registry()->context();
        return testing::wait(executor->execute_with_context(name, args, context));
    }
};

// execute runs the very arguments that execute_with_context refuses, and the call count moves from
// 0 to 1 only then. A caller that relies on the boundary must therefore take the path with a
// context.
TEST(ToolExecutor, RefusalStopsTheCallOnlyOnTheAgentPath) {
    ExecutorFixture f;
    auto refused = f.call("read", R"({"file_path":"../outside.txt"})"_json);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("Workspace boundary violation: tool 'read' path '../outside.txt' escapes workspace '{}'",
                          f.tree.root().string()));
    EXPECT_EQ(f.read->calls(), 0);

    auto direct = testing::wait(f.executor->execute("read", R"({"file_path":"../outside.txt"})"_json));
    ASSERT_TRUE(direct);
    EXPECT_EQ(f.read->calls(), 1);
}

TEST(WorkspaceBoundary, NulByteInAPathIsRefused) {
    TempTree tree{{"a.txt", ""}};
    ToolContext context(tree.root());
    // Cut at the NUL byte the path would be a.txt, inside; the whole text names something else.
    const nlohmann::json args = {{"path", std::string("a.txt\0/../../outside", 20)}};
    auto got = ToolExecutor::check_workspace_boundary("grep", args, context);
    ASSERT_FALSE(got);
    // The message shows the NUL as a backslash and a zero, so the text stays printable and is not
    // cut short by C string handling.
    EXPECT_EQ(got.error().message(),
              "Workspace boundary check failed: cannot resolve path 'a.txt\\0/../../outside' for tool 'grep'");
}

TEST(ToolExecutor, SnapshotsBeforeChangesAndTagsFilePath) {
    ExecutorFixture f;
    // Must exist before the first call, since the log line of that write is looked for further
    // down.
    base::log::CaptureSink logs;

    auto existing = f.call("write", R"({"file_path":"a.txt","content":"new"})"_json);
    ASSERT_TRUE(existing);
    EXPECT_EQ(existing->metadata, R"({"file_path":"a.txt"})"_json);
    auto versions = f.executor->file_history()->list_versions("a.txt");
    ASSERT_EQ(versions.size(), 1u);
    // 3 is the length of "old", so the snapshot was taken from the file as it stood before the
    // call.
    EXPECT_EQ(versions[0].size, 3u);
    EXPECT_EQ(versions[0].tool_name, "write");

    // A file missing from the workspace gets an empty snapshot, even when the process's current
    // directory holds a file of that name.
    TempTree elsewhere{{"ghost.txt", "not the workspace's"}};
    fs::path cwd = fs::current_path();
    // The current directory belongs to the whole process. It is put back before the next
    // assertion, because a failing ASSERT returns at once and would leave later tests in a
    // directory that is about to be removed.
    fs::current_path(elsewhere.root());
    auto created = f.call("write", R"({"file_path":"ghost.txt","content":"x"})"_json);
    fs::current_path(cwd);
    ASSERT_TRUE(created);
    versions = f.executor->file_history()->list_versions("ghost.txt");
    ASSERT_EQ(versions.size(), 1u);
    // A lookup in the current directory would have found 19 bytes, so a size of 0 shows that the
    // workspace was consulted.
    EXPECT_EQ(versions[0].size, 0u);

    // Not UTF-8: a warning, no snapshot; the edit still runs and its failure is tagged.
    auto edited = f.call("edit", R"({"file_path":"bin.dat"})"_json);
    ASSERT_TRUE(edited);
    // The exit code comes from the failing fake tool; the snapshot that could not be taken does
    // not turn the call into an error.
    EXPECT_EQ(edited->exit_code, 1);
    EXPECT_EQ(edited->metadata, R"({"file_path":"bin.dat"})"_json);
    EXPECT_EQ(f.edit->calls(), 1);
    EXPECT_TRUE(f.executor->file_history()->list_versions("bin.dat").empty());
    bool warned = false, executing = false;
    for (const auto& e : logs.events()) {
        // Only the start is compared, which leaves the wording of the cause open. The flags are
        // gathered with |= because other events may lie between the two that matter.
        warned |= e.level == base::log::Level::warn && e.message.starts_with("Failed to capture snapshot for bin.dat: ");
        // The arguments are logged as compact JSON with sorted keys, so "content" stands first
        // although the call named "file_path" first.
        executing |= e.level == base::log::Level::info &&
                     e.message == R"(Executing tool: write with args: {"content":"new","file_path":"a.txt"})";
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(executing);

    // A FIFO is not opened in a way that waits for a writer: a warning, no snapshot, and the call runs.
    ASSERT_EQ(::mkfifo((f.tree.root() / "pipe").c_str(), 0600), 0);
    auto piped = f.call("edit", R"({"file_path":"pipe"})"_json);
    ASSERT_TRUE(piped);
    // The second edit in this test, after the one on bin.dat.
    EXPECT_EQ(f.edit->calls(), 2);
    EXPECT_TRUE(f.executor->file_history()->list_versions("pipe").empty());
    bool warned_pipe = false;
    for (const auto& e : logs.events()) {
        warned_pipe |= e.message == "Failed to capture snapshot for pipe: not a regular file";
    }
    EXPECT_TRUE(warned_pipe);

    // Reads are neither snapshotted nor tagged.
    auto read = f.call("read", R"({"file_path":"a.txt"})"_json);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->metadata);
    // Still the single version from the write at the top; the read added none.
    EXPECT_EQ(f.executor->file_history()->list_versions("a.txt").size(), 1u);
}

TEST(ToolExecutor, FilePathTagKeepsToolMetadata) {
    ExecutorFixture f;
    struct Case {
        std::optional<nlohmann::json> metadata;
        nlohmann::json tagged;
    };
    // The call's own path replaces a "file_path" set by the tool, and the other keys stay. JSON
    // null counts as no metadata here, unlike in the artifact merge, where it is kept as the
    // previous value. Any other non-object is moved under "previous_metadata".
    const Case cases[] = {
        {std::nullopt, R"({"file_path":"a.txt"})"_json},
        {nlohmann::json(nullptr), R"({"file_path":"a.txt"})"_json},
        {R"({"diff":"d","file_path":"other"})"_json, R"({"diff":"d","file_path":"a.txt"})"_json},
        {nlohmann::json("text"), R"({"file_path":"a.txt","previous_metadata":"text"})"_json},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metadata ? c.metadata->dump() : "absent");
        ToolResult result;
        result.metadata = c.metadata;
        ToolExecutor::attach_diff_metadata("write", R"({"file_path":"a.txt"})"_json, result);
        EXPECT_EQ(result.metadata, c.tagged);
    }
    // read is not among the tools that change files, so the result must come back without
    // metadata.
    ToolResult untouched;
    ToolExecutor::attach_diff_metadata("read", R"({"file_path":"a.txt"})"_json, untouched);
    EXPECT_FALSE(untouched.metadata);
}

TEST(ToolExecutor, StartsWithBuiltinsFiledUnderTheirOwnNames) {
    TempTree tree;
    auto executor = ToolExecutor::new_with_options(tree.root().string(), std::nullopt, 256, 1 << 20);
    // The names a fresh executor may hold. Of these only "batch" is required to be there; each
    // name that is registered must be on the list.
    const std::vector<std::string> core = {"read", "write", "edit", "patch", "bash", "grep", "glob", "ls",
                                           "web_fetch", "web_search", "git", "batch", "program"};
    std::vector<std::string> names = executor->registry()->list();
    EXPECT_NE(std::find(names.begin(), names.end(), "batch"), names.end());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::find(core.begin(), core.end(), name), core.end());
        // A tool filed under a key other than its own name would be called by one name and report
        // another.
        EXPECT_EQ(executor->registry()->get(name)->name(), name);
        EXPECT_TRUE(executor->registry()->is_builtin(name));
    }
}

TEST(ToolExecutor, UnknownToolAndBuiltinsAndEnvironment) {
    TempTree tree;
    auto executor = ToolExecutor::new_with_options(tree.root().string(), CommandEnv{{"K", "from-env"}}, 256, 1 << 20);
    auto unknown = testing::wait(executor->execute("nope", nlohmann::json::object()));
    ASSERT_TRUE(unknown);
    // An unknown name gives a normal result with exit code 1, so the caller gets the reason as
    // output and not as an Error.
    EXPECT_EQ(unknown->exit_code, 1);
    EXPECT_EQ(unknown->output, "Unknown tool: nope");

    // batch is a builtin: a dynamic tool cannot take its name.
    ASSERT_TRUE(executor->registry()->get("batch"));
    executor->register_dynamic_tool(FakeTool::echo("batch", "impostor"));
    // Both tools would answer to the name "batch", so the description is what tells the builtin
    // from the fake.
    EXPECT_NE(executor->registry()->get("batch")->description(), "fake batch");

    // The executor's extra environment reaches the tools on both paths.
    executor->register_dynamic_tool(recording_tool("envy"));
    auto direct = testing::wait(executor->execute("envy", nlohmann::json::object()));
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->output, "from-env");
    // Built by hand without any environment. The output is still "from-env" and not "ok", so the
    // executor adds its variables to a context that lacks them.
    ToolContext bare(tree.root());
    auto agent = testing::wait(executor->execute_with_context("envy", nlohmann::json::object(), bare));
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->output, "from-env");

    // "env" is a prefix of "envy", so the tool is removed and the lookup after it comes back
    // empty.
    executor->unregister_tools_by_prefix("env");
    EXPECT_FALSE(executor->registry()->get("envy"));
}

}  // namespace
}  // namespace zelvor::core::tools
