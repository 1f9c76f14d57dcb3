// Direct tool calls and verification commands of a session, through its real tool executor.
#include <gtest/gtest.h>

#include "core/error/code_error.h"
#include "core_controls/test_session.h"
#include "support/temp_tree.h"

namespace zelvor::core::controls {
namespace {

using test::run;
using test::TestSession;

// The count line is dropped only as the last line: in the fourth case "7 file(s) found" stays as a
// path and just the closing "1 file(s) found" goes. Blank lines and the \r of \r\n endings are
// dropped too, and the no-match sentence and empty text both give an empty list.
TEST(ParseGlobOutput, KeepsOnlyPaths) {
    struct Case {
        std::string_view output;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"a.txt\nsrc/b.rs\n\n2 file(s) found", {"a.txt", "src/b.rs"}},
        {"a.txt\r\nb.txt\r\n\r\n2 file(s) found", {"a.txt", "b.txt"}},
        {"No files found matching pattern: *.zz", {}},
        {"7 file(s) found\n\n1 file(s) found", {"7 file(s) found"}},  // a file may have that name
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.output));
        EXPECT_EQ(parse_glob_output(c.output), c.paths);
    }
}

// A tool that ran and failed still gives a successful Result. bash() and read_file() hand back
// bare text, so a caller who must tell failure from success needs tool(), whose result carries the
// exit code.
TEST(DirectTools, ToolFailuresAreAnswersNotErrors) {
    testing::TempTree tree{{"notes.txt", "alpha\nbeta\n"}, {"src/one.rs", "fn one() {}\n"}, {"src/two.rs", "beta\n"}};
    TestSession session(tree.root());
    DirectToolRuntime direct = DirectToolRuntime::from_session(session);

    // The command prints before it exits with 3, so the call has to succeed and also keep the
    // output made before the failure.
    auto bash = run(direct.bash("echo out; exit 3"));
    ASSERT_TRUE(bash) << bash.error().chain();
    EXPECT_NE(bash->find("out"), std::string::npos);

    auto read = run(direct.read_file("notes.txt"));
    ASSERT_TRUE(read);
    EXPECT_NE(read->find("alpha"), std::string::npos);
    auto missing = run(direct.read_file("missing.txt"));
    ASSERT_TRUE(missing);
    // The same missing file read through the raw tool call: the text is identical, but here the
    // failure also shows as exit code 1.
    auto missing_call = run(direct.tool("read", {{"file_path", "missing.txt"}}));
    ASSERT_TRUE(missing_call);
    EXPECT_EQ(missing_call->exit_code, 1);
    EXPECT_EQ(*missing, missing_call->output);

    auto grep = run(direct.grep("beta"));
    ASSERT_TRUE(grep);
    EXPECT_NE(grep->find("notes.txt"), std::string::npos);
    EXPECT_NE(grep->find("two.rs"), std::string::npos);

    auto unknown = run(direct.tool("no_such_tool", {{"x", 1}}));
    ASSERT_TRUE(unknown);
    // Comparing the whole struct pins the echoed tool name and the empty last member along with
    // the message.
    EXPECT_EQ(*unknown, (ToolCallResult{"no_such_tool", "Unknown tool: no_such_tool", 1, std::nullopt}));
}

// glob() returns a list of paths, which has no room for a failure text, so here a failing tool
// does become an error.
TEST(DirectTools, GlobGivesPathsOrTheToolsFailure) {
    testing::TempTree tree{{"src/one.rs", ""}, {"src/two.rs", ""}, {"README.md", ""}};
    TestSession session(tree.root());
    DirectToolRuntime direct = DirectToolRuntime::from_session(session);

    auto two = run(direct.glob("src/*.rs"));
    ASSERT_TRUE(two) << two.error().chain();
    ASSERT_EQ(two->size(), 2u);
    // The order is part of the check; only the endings are compared, so relative and absolute
    // paths both pass.
    EXPECT_TRUE((*two)[0].ends_with("one.rs")) << (*two)[0];
    EXPECT_TRUE((*two)[1].ends_with("two.rs")) << (*two)[1];

    auto none = run(direct.glob("*.zz"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // The unclosed bracket makes the pattern invalid. The raw call gives the tool's own message,
    // which the error of glob() must then repeat exactly once it is read as a CodeError.
    auto tool_answer = run(direct.tool("glob", {{"pattern", "src/[a"}}));
    ASSERT_TRUE(tool_answer);
    ASSERT_EQ(tool_answer->exit_code, 1);
    auto invalid = run(direct.glob("src/[a"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(CodeError::from_error(invalid.error()).to_string(), tool_answer->output);
}

// Builds a required check. The description reads c.id because id has already been moved from by
// then.
verification::VerificationCommand command(std::string id, std::string line, std::optional<std::uint64_t> timeout_ms = {}) {
    verification::VerificationCommand c;
    c.id = std::move(id);
    c.kind = "test";
    c.description = "check " + c.id;
    c.command = std::move(line);
    c.required = true;
    c.timeout_ms = timeout_ms;
    return c;
}

TEST(VerifyCommands, RecordsAReportPerCall) {
    testing::TempTree tree;
    TestSession session(tree.root());
    verification::VerificationReport empty = run(VerificationRuntime::from_session(session).verify_commands("nothing", {}));
    EXPECT_EQ(empty.status, verification::VerificationStatus::skipped);
    EXPECT_TRUE(empty.checks.empty());
    EXPECT_EQ(empty.schema, "zelvor.verification_report.v1");

    // The checks keep the order of the commands. "slow" gets 300 ms for a 20 s sleep, and "ok"
    // passing does not keep the whole report from being failed.
    verification::VerificationReport report = run(VerificationRuntime::from_session(session).verify_commands(
        "build", {command("ok", "true"), command("bad", "exit 2"), command("slow", "sleep 20", 300)}));
    EXPECT_EQ(report.subject, "build");
    EXPECT_EQ(report.status, verification::VerificationStatus::failed);
    ASSERT_EQ(report.checks.size(), 3u);
    EXPECT_EQ(report.checks[0].status, verification::VerificationStatus::passed);
    EXPECT_FALSE(report.checks[0].residual_risk);
    EXPECT_EQ(report.checks[0].suggested_tools, std::vector<std::string>{"bash"});
    EXPECT_EQ(report.checks[1].status, verification::VerificationStatus::failed);
    EXPECT_EQ(report.checks[1].residual_risk, "verification command exited with code 2: exit 2");
    // The command's own time limit reached the bash tool: it ended long before its 20 s.
    EXPECT_EQ(report.checks[2].status, verification::VerificationStatus::failed);
    EXPECT_TRUE(report.checks[2].residual_risk);

    std::vector<verification::VerificationReport> recorded = session.reports();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0], empty);
    EXPECT_EQ(recorded[1], report);
    // One save per call, not per command: two calls ran three commands in all and left two
    // reports.
    EXPECT_EQ(session.saves(), 2);
}

}  // namespace
}  // namespace zelvor::core::controls
