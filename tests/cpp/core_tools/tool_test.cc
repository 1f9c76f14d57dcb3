/*
 * Pins down the value types around a tool call: a context turns its workspace argument and
 * relative paths into real paths, its stream sender survives copying, and the output builders fill
 * in fixed defaults. The path tests build a temporary tree and compare against paths under its
 * root, so they depend on that root already being canonical. No state passes between the tests.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "core/tools/tool.h"
#include "support/temp_tree.h"

namespace zelvor::core::tools {
namespace {

namespace fs = std::filesystem;
using zelvor::testing::TempTree;

TEST(ToolContext, WorkspaceIsCanonicalWhenItExists) {
    TempTree tree{{"src/a.txt", "a"}};
    tree.symlink("link", tree.root() / "src");
    EXPECT_EQ(ToolContext(tree.root() / "link").workspace, tree.root() / "src");
    EXPECT_EQ(ToolContext(tree.root() / "src" / ".." / "src").workspace, tree.root() / "src");
    // Not there: kept exactly as given, relative included.
    EXPECT_EQ(ToolContext("no/such/dir").workspace, fs::path("no/such/dir"));
    ToolContext bare(tree.root());
    EXPECT_FALSE(bare.session_id);
    EXPECT_FALSE(bare.stream_tx);
    EXPECT_FALSE(bare.sandbox);
    EXPECT_FALSE(bare.command_env);
}

TEST(ToolContext, ResolvePathKeepsInsideTheWorkspace) {
    TempTree tree{{"src/a.txt", "a"}};
    // The target really exists, so the refusal below comes from the boundary check and not from a
    // missing file.
    std::ofstream(tree.outside_dir() / "secret.txt") << "s";
    ToolContext context(tree.root());
    // Leaving src and coming back stays inside the root, so ".." alone is no ground for refusal.
    auto inside = context.resolve_path("src/../src/a.txt");
    ASSERT_TRUE(inside) << inside.error().message();
    EXPECT_EQ(*inside, tree.root() / "src" / "a.txt");
    auto escaped = context.resolve_path("../outside/secret.txt");
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().message(), "Path escapes workspace: ../outside/secret.txt");
    auto missing = context.resolve_path("nope.txt");
    ASSERT_FALSE(missing);
    // rfind with position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(missing.error().message().rfind("Failed to resolve path: ", 0), 0u);
}

TEST(ToolContext, CopiesShareTheStreamChannel) {
    TempTree tree;
    auto [tx, rx] = rt::channel<ToolStreamEvent>(kToolStreamCapacity);
    ToolContext context(tree.root());
    context.stream_tx = tx;
    // The sender is set before the copy is made, so an event sent through the copy must arrive at
    // the one receiver.
    ToolContext copy = ToolContext(context).with_session_id("s1");
    EXPECT_EQ(copy.session_id, "s1");
    ASSERT_TRUE(copy.stream_tx);
    ASSERT_TRUE(copy.stream_tx->try_send(ToolStreamEvent::output_delta("line\n")));
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ToolStreamEvent::output_delta("line\n"));
}

TEST(ToolOutput, Builders) {
    ToolOutput ok = ToolOutput::success("done");
    EXPECT_TRUE(ok.succeeded);
    EXPECT_EQ(ok.content, "done");
    EXPECT_FALSE(ok.metadata);
    ToolOutput failed = ToolOutput::error("file_path parameter is required")
                            .with_metadata({{"a", 1}})
                            .with_metadata({{"b", 2}});
    EXPECT_FALSE(failed.succeeded);
    // The second with_metadata replaces the first instead of merging: "a" is gone and only "b"
    // remains.
    EXPECT_EQ(failed.metadata, (nlohmann::json{{"b", 2}}));
    ToolResult result = ToolResult::error("bash", "boom");
    EXPECT_EQ(result.name, "bash");
    EXPECT_EQ(result.output, "boom");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(result.metadata);
}

}  // namespace
}  // namespace zelvor::core::tools
