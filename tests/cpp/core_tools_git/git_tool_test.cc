// The git tool against real repositories made here.
#include <stdio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"
#include "core/git/git.h"
#include "core/tools/builtin/git_tool.h"
#include "core_tools_git/git_repo.h"

namespace zelvor::core::tools::builtin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelvor::testing::GitRepo;
using zelvor::testing::TempTree;
using Json = nlohmann::json;

// Runs the tool once and returns its output by value, so a test can read `.content` straight off
// the call. The workspace is a parameter because the tests also run the tool in a plain directory,
// a linked worktree and a bare repository.
ToolOutput call(const fs::path& workspace, const Json& args) { return zelvor::testing::call_git_tool(workspace, args); }

// Pins the name, description and schema the tool presents. Adding a parameter or an example means
// updating the counts here.
TEST(GitTool, IdentityAndSchema) {
    std::shared_ptr<Tool> tool = make_git_tool();
    EXPECT_EQ(tool->name(), "git");
    EXPECT_EQ(tool->description(),
              "Execute Git operations using the system git command. Supports: status, log, branch, checkout, diff, "
              "stash, remote, and worktree management. Auto-installs git if not available.");
    const Json schema = tool->parameters();
    EXPECT_EQ(schema["required"], Json::array({"command"}));
    EXPECT_EQ(schema["properties"].size(), 12u);
    EXPECT_EQ(schema["examples"].size(), 11u);
    // Index 10 is the last of the eleven examples, so this also fixes their order at the end.
    EXPECT_EQ(schema["examples"][10], (Json{{"command", "worktree"}, {"subcommand", "list"}}));
    // nlohmann::json keeps object keys sorted by default, so "additionalProperties" comes ahead of
    // "examples". The expected text is exactly 40 characters long, matching the cut.
    EXPECT_EQ(schema.dump().substr(0, 40), R"({"additionalProperties":false,"examples")");
}

// Shows the order of the checks: first the command parameter, then the repository, then the
// command's name.
TEST(GitTool, RefusesMissingCommandAndNonRepositories) {
    TempTree plain;
    // A command of the wrong type gets the same answer as one left out. The directory is no
    // repository either, so the parameter check has to come first.
    for (const Json& args : {Json::object(), Json{{"command", 5}}}) {
        ToolOutput out = call(plain.root(), args);
        EXPECT_FALSE(out.succeeded);
        EXPECT_EQ(out.content, "command parameter is required");
    }
    // "nonsense" is refused for the missing repository, not for being unknown, because the
    // repository check runs before the name is looked at.
    for (std::string_view command : {"status", "log", "nonsense"}) {
        ToolOutput out = call(plain.root(), {{"command", command}});
        EXPECT_FALSE(out.succeeded);
        EXPECT_EQ(out.content, "Not a git repository: " + plain.root().string());
    }
    // A real repository is needed here to get past the repository check and reach the check on the
    // name.
    GitRepo repo;
    ToolOutput out = call(repo.root(), {{"command", "push"}});
    EXPECT_EQ(out.content, "Unknown command: push. Use: status, log, branch, checkout, diff, stash, remote, worktree");
}

TEST(GitTool, StatusLogAndDiff) {
    GitRepo repo;
    // Eleven commits are one more than the default log length of ten, so the fallback checked
    // further down cannot be confused with a log that shows everything.
    for (int i = 1; i <= 11; ++i) repo.commit_file("f.txt", std::to_string(i), "Change " + std::to_string(i));

    ToolOutput status = call(repo.root(), {{"command", "status"}});
    ASSERT_TRUE(status.succeeded);
    EXPECT_THAT(status.content, StartsWith("Workspace: " + repo.root().string() + "\nBranch:    main\nCommit:    "));
    EXPECT_THAT(status.content, HasSubstr("Change 11\nStatus:    clean\nWorktree:  no (main)"));
    // The whole object is compared, so a key added to the status metadata fails here too.
    EXPECT_EQ(*status.metadata, (Json{{"branch", "main"}, {"dirty_count", 0}, {"is_dirty", false}, {"is_worktree", false}}));

    ToolOutput log = call(repo.root(), {{"command", "log"}, {"max_count", 2}});
    ASSERT_TRUE(log.succeeded);
    const std::string head = repo.head();
    // The log shows the first seven characters of the commit id, taken here from the full id git
    // reports.
    EXPECT_THAT(log.content, StartsWith("Commit log (2 entries):\n\n" + head.substr(0, 7) + " - Test Author ("));
    EXPECT_THAT(log.content, HasSubstr(")\n  Change 11\n\n"));
    EXPECT_EQ((*log.metadata)["count"], 2);
    // Zero shows nothing; a count of the wrong type, or a negative one, means the default of ten.
    EXPECT_EQ(call(repo.root(), {{"command", "log"}, {"max_count", 0}}).content, "No commits found.");
    for (const Json& bad : {Json("5"), Json(-3)}) {
        EXPECT_EQ((*call(repo.root(), {{"command", "log"}, {"max_count", bad}}).metadata)["count"], 10);
    }

    // This has to run before the write below, while the tree still matches the last commit.
    EXPECT_EQ(call(repo.root(), {{"command", "diff"}}).content, "No changes.");
    repo.tree().write("f.txt", "changed");
    ToolOutput stat = call(repo.root(), {{"command", "diff"}});
    // Without a target the diff is a per-file summary. Replacing the single line "11" with
    // "changed" counts as one deletion and one insertion, hence 2.
    EXPECT_THAT(stat.content, HasSubstr("f.txt | 2"));
    // With a target the output is the patch itself, so the new line appears with its plus sign.
    ToolOutput full = call(repo.root(), {{"command", "diff"}, {"target", "HEAD~1"}});
    EXPECT_THAT(full.content, HasSubstr("+changed"));
    EXPECT_EQ(call(repo.root(), {{"command", "diff"}, {"target", "no-such-ref"}}).content, "No changes.");

    ToolOutput dirty = call(repo.root(), {{"command", "status"}});
    // The edit to f.txt is still uncommitted and is the only one, so the count is 1.
    EXPECT_THAT(dirty.content, HasSubstr("Status:    1 uncommitted change(s)"));
}

TEST(GitTool, BranchCreateListAndFailures) {
    GitRepo repo;
    ToolOutput created = call(repo.root(), {{"command", "branch"}, {"name", "feature-x"}});
    ASSERT_TRUE(created.succeeded) << created.content;
    EXPECT_EQ(created.content, "Created branch: feature-x (based on HEAD)");
    // No base was given, and the metadata reports HEAD as the one used.
    EXPECT_EQ(*created.metadata, (Json{{"base", "HEAD"}, {"branch", "feature-x"}}));

    ToolOutput listed = call(repo.root(), {{"command", "branch"}});
    // The star on feature-x shows that creating a branch also switches to it.
    EXPECT_EQ(listed.content, "Branches:\n* feature-x\n  main");
    // A name that is not a string lists instead of creating.
    EXPECT_EQ(call(repo.root(), {{"command", "branch"}, {"name", 7}}).content, listed.content);

    // The base is valid and the name is already taken by the first call, so the duplicate name is
    // what makes this fail.
    ToolOutput again = call(repo.root(), {{"command", "branch"}, {"name", "feature-x"}, {"base", "main"}});
    EXPECT_FALSE(again.succeeded);
    // The prefix does appear twice in the tool's answer, followed by git's own message. Only the
    // start is matched, since the rest is git's wording.
    EXPECT_THAT(again.content, StartsWith("Failed to create branch: Failed to create branch: fatal: "));
    // Here the name is new and the base cannot be resolved, the reverse of the case above.
    ToolOutput bad_base = call(repo.root(), {{"command", "branch"}, {"name", "y"}, {"base", "no-such-base"}});
    EXPECT_FALSE(bad_base.succeeded);
    EXPECT_THAT(bad_base.content, StartsWith("Failed to create branch: Failed to create branch: fatal: "));
}

TEST(GitTool, CheckoutSwitchesRefsAndNeverRestoresAFile) {
    GitRepo repo;
    // The branch is made at the first commit and never moves, so its README.md keeps the text
    // "hello\n" that the last check of this test looks for.
    repo.git({"branch", "other"});
    ToolOutput out = call(repo.root(), {{"command", "checkout"}, {"ref", "other"}});
    ASSERT_TRUE(out.succeeded) << out.content;
    EXPECT_EQ(out.content, "Checked out: other");
    // Git itself is asked where HEAD is, so the tool's own message is not the only evidence.
    EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "other\n");

    // A detached HEAD from a commit id.
    const std::string head = repo.head();
    out = call(repo.root(), {{"command", "checkout"}, {"ref", head.substr(0, 10)}});
    ASSERT_TRUE(out.succeeded) << out.content;
    // A detached HEAD has no branch name, and status then reports the word "HEAD" as the branch.
    EXPECT_EQ(call(repo.root(), {{"command", "status"}}).metadata->at("branch"), "HEAD");

    // "README.md" names a file, not a commit: the uncommitted change must survive.
    repo.tree().write("README.md", "precious edit\n");
    // Plain `git checkout README.md` would take the name as a path and overwrite the file from the
    // index. The tool has to establish that the value names a commit before it switches.
    out = call(repo.root(), {{"command", "checkout"}, {"ref", "README.md"}});
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, "Failed to checkout: README.md is not a branch, tag or commit");
    EXPECT_EQ(repo.tree().read("README.md"), "precious edit\n");

    EXPECT_EQ(call(repo.root(), {{"command", "checkout"}}).content, "ref parameter is required for checkout");

    // A change in the way: refused unless forced ("true" as text does not force).
    repo.git({"checkout", "-q", "main"});
    // Committing on main makes README.md differ between the two branches. Without that, git would
    // carry the local edit across and nothing would be in the way.
    repo.commit_file("README.md", "on main\n", "Main change");
    repo.tree().write("README.md", "local\n");
    out = call(repo.root(), {{"command", "checkout"}, {"ref", "other"}, {"force", "true"}});
    EXPECT_FALSE(out.succeeded);
    EXPECT_THAT(out.content, StartsWith("Failed to checkout: error: "));
    out = call(repo.root(), {{"command", "checkout"}, {"ref", "other"}, {"force", true}});
    EXPECT_TRUE(out.succeeded) << out.content;
    // This is the file as it stands on "other", so the forced switch has replaced the local edit.
    EXPECT_EQ(repo.tree().read("README.md"), "hello\n");
}

// A bare stash command lists, while a message or include_untracked makes it save.
TEST(GitTool, StashCreatesListsAndSaysWhenThereIsNothingToSave) {
    GitRepo repo;
    EXPECT_EQ(call(repo.root(), {{"command", "stash"}}).content, "No stashes found.");
    // The message asks for a save, but the tree is clean. That counts as success, with git's
    // remark as the content.
    ToolOutput nothing = call(repo.root(), {{"command", "stash"}, {"message", "empty"}});
    EXPECT_TRUE(nothing.succeeded);
    EXPECT_EQ(nothing.content, "No local changes to save");

    repo.tree().write("README.md", "edited\n");
    EXPECT_EQ(call(repo.root(), {{"command", "stash"}, {"message", "WIP: one"}}).content, "Created stash");
    // The README edit is already stashed, so this untracked file is the only thing left to save.
    // No message is given: include_untracked alone is enough to create a stash.
    repo.tree().write("untracked.txt", "u");
    EXPECT_EQ(call(repo.root(), {{"command", "stash"}, {"include_untracked", true}}).content, "Created stash");
    // Stashing an untracked file takes it out of the work tree.
    EXPECT_FALSE(fs::exists(repo.root() / "untracked.txt"));

    ToolOutput listed = call(repo.root(), {{"command", "stash"}});
    EXPECT_THAT(listed.content, StartsWith("Stashes:\n0: "));
    // Stashes are numbered from the newest, so the first one made, "WIP: one", has moved to 1
    // behind the untracked one.
    EXPECT_THAT(listed.content, HasSubstr("\n1: On main: WIP: one"));
    EXPECT_EQ((*listed.metadata)["count"], 2);
}

TEST(GitTool, RemotesAreListed) {
    GitRepo repo;
    EXPECT_EQ(call(repo.root(), {{"command", "remote"}}).content, "No remotes configured.");
    repo.git({"remote", "add", "origin", "https://git.example.com/r.git"});
    // One remote gives two lines, one for fetching and one for pushing, with a tab after the name.
    EXPECT_EQ(call(repo.root(), {{"command", "remote"}}).content,
              "Remotes:\norigin\thttps://git.example.com/r.git (fetch)\norigin\thttps://git.example.com/r.git (push)\n");
}

// Walks through the life of a worktree. The steps build on each other: the listing expects exactly
// the worktrees made before it, and the removal takes away the first.
TEST(GitTool, WorktreesAreCreatedListedAndRemoved) {
    GitRepo repo;
    ToolOutput created =
        call(repo.root(), {{"command", "worktree"}, {"subcommand", "create"}, {"name", "fix"}, {"path", "wt/fix"}});
    ASSERT_TRUE(created.succeeded) << created.content;
    const fs::path fix = repo.root() / "wt" / "fix";
    // The relative path "wt/fix" was resolved against the workspace, and the new branch took its
    // name from `name`.
    EXPECT_EQ(created.content, "Created worktree at: " + fix.string() + "\nBranch: fix");
    EXPECT_TRUE(fs::exists(fix / "README.md"));

    // From inside the linked worktree, status says so.
    ToolOutput linked = call(fix, {{"command", "status"}});
    EXPECT_THAT(linked.content, HasSubstr("Worktree:  yes (linked)"));

    repo.git({"branch", "existing"});
    // With new_branch false the tool checks out a branch that is already there, so the branch is
    // created first with git directly.
    ToolOutput second = call(repo.root(), {{"command", "worktree"}, {"subcommand", "create"}, {"branch", "existing"},
                                           {"new_branch", false}, {"path", "wt/existing"}});
    ASSERT_TRUE(second.succeeded) << second.content;
    // Made with git itself to put a worktree without a branch into the listing.
    repo.git({"worktree", "add", "-q", "--detach", (repo.root() / "wt" / "loose").string()});

    // Leaving out the subcommand lists. The four entries are the main work tree plus the three
    // linked ones.
    ToolOutput listed = call(repo.root(), {{"command", "worktree"}});
    // git lists the linked worktrees by path.
    EXPECT_EQ(listed.content, "Worktrees (4):\n  " + repo.root().string() + " [main]\n  " +
                                  (repo.root() / "wt" / "existing").string() + " [existing]\n  " + fix.string() +
                                  " [fix]\n  " + (repo.root() / "wt" / "loose").string() + " (detached)");

    // A name of the wrong type is an error; the tool does not fall back to the branch "b" given
    // beside it.
    EXPECT_EQ(call(repo.root(), {{"command", "worktree"}, {"subcommand", "create"}, {"name", 3}, {"branch", "b"}}).content,
              "branch name is required for worktree create");
    EXPECT_EQ(call(repo.root(), {{"command", "worktree"}, {"subcommand", "remove"}}).content,
              "path parameter is required for worktree remove");
    EXPECT_EQ(call(repo.root(), {{"command", "worktree"}, {"subcommand", "prune"}}).content,
              "Unknown worktree subcommand: prune. Use: list, create, remove");

    // An absolute path is accepted as long as it lies inside the workspace.
    ToolOutput removed = call(repo.root(), {{"command", "worktree"}, {"subcommand", "remove"}, {"path", fix.string()}});
    ASSERT_TRUE(removed.succeeded) << removed.content;
    EXPECT_FALSE(fs::exists(fix));
    // The path is still inside the workspace, so the call gets as far as git, which no longer
    // knows a worktree there.
    ToolOutput gone = call(repo.root(), {{"command", "worktree"}, {"subcommand", "remove"}, {"path", fix.string()}});
    EXPECT_FALSE(gone.succeeded);
    EXPECT_THAT(gone.content, StartsWith("Failed to remove worktree: Failed to remove worktree: fatal: "));
}

// Tries to place and to remove worktrees beyond the workspace by several spellings of the path,
// and checks that refusals leave nothing behind.
TEST(GitTool, WorktreePathsOutsideTheWorkspaceAreRefused) {
    GitRepo repo;
    const fs::path outside = repo.tree().outside_dir();
    // "out" looks like a folder in the workspace but leads out of it, so comparing path text alone
    // would let "out/wt" through.
    repo.tree().symlink("out", outside);
    const fs::path sibling = repo.root().parent_path() / (repo.root().filename().string() + "-fix");
    struct Case {
        Json args;
        fs::path shown;  // the path the refusal names
    };
    // The last two climb out through folders that do not exist. In "new/deeper/../../.." the first
    // two steps up return to the workspace and the third reaches its parent.
    const Case cases[] = {
        {{{"name", "fix"}}, sibling},  // the default: beside the workspace
        {{{"name", "a"}, {"path", "../outside/wt"}}, repo.root() / "../outside/wt"},
        {{{"name", "b"}, {"path", (outside / "wt").string()}}, outside / "wt"},
        {{{"name", "c"}, {"path", "out/wt"}}, repo.root() / "out/wt"},
        {{{"name", "d"}, {"path", "new/../../outside/wt"}}, repo.root() / "new/../../outside/wt"},
        {{{"name", "e"}, {"path", "new/deeper/../../.."}}, repo.root() / "new/deeper/../../.."},
    };
    for (const Case& c : cases) {
        Json args = c.args;
        args["command"] = "worktree";
        args["subcommand"] = "create";
        SCOPED_TRACE(args.dump());
        ToolOutput out = call(repo.root(), args);
        EXPECT_FALSE(out.succeeded);
        // The message shows the path joined to the workspace but not tidied, so "../" parts and
        // links appear as they were given.
        EXPECT_EQ(out.content, "Failed to create worktree: the worktree path " + c.shown.string() +
                                   " lies outside the workspace " + repo.root().string() + "; give a path inside it");
    }
    // A refusal has to come before git starts, because `git worktree add` would create a directory
    // and a branch. Neither may be found.
    EXPECT_FALSE(fs::exists(sibling));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(repo.git({"branch"}), "* main\n");

    // A worktree made outside by someone else is not the tool's to delete.
    repo.git({"worktree", "add", "-q", "-b", "theirs", (outside / "theirs").string()});
    // Three spellings of the same directory: absolute, climbing out with "..", and through the
    // symbolic link. Force does not lift the refusal.
    for (const std::string& path : {(outside / "theirs").string(), std::string("../outside/theirs"),
                                    std::string("out/theirs")}) {
        SCOPED_TRACE(path);
        ToolOutput out = call(repo.root(), {{"command", "worktree"}, {"subcommand", "remove"}, {"path", path}, {"force", true}});
        EXPECT_FALSE(out.succeeded);
        // Unlike creation, removal names the path exactly as the caller wrote it.
        EXPECT_THAT(out.content, StartsWith("Failed to remove worktree: the worktree path " + path + " lies outside"));
        EXPECT_TRUE(fs::exists(outside / "theirs" / "README.md"));
    }
}

TEST(GitTool, AStashThatFailsSaysWhyWhicheverStreamGitUsed) {
    GitRepo repo;
    repo.git({"checkout", "-q", "-b", "other"});
    // Both branches change README.md from the same starting text in different ways, so the merge
    // below is bound to conflict.
    repo.commit_file("README.md", "theirs\n", "Theirs");
    repo.git({"checkout", "-q", "main"});
    repo.commit_file("README.md", "ours\n", "Ours");
    // A conflicted merge: git explains the failed stash on standard output only.
    EXPECT_THROW(repo.git({"merge", "-q", "other"}), std::runtime_error);
    ToolOutput out = call(repo.root(), {{"command", "stash"}, {"message", "during the conflict"}});
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, "Failed to stash: README.md: needs merge\n");
}

TEST(GitTool, ADiffLargerThanGitOutputIsKeptSaysWhereItWasCut) {
    GitRepo repo;
    std::string before;
    // This adds up to about 8.3 million bytes. Once every line is changed, the diff holds each one
    // twice with a sign in front, about 17.2 million bytes and so well past the cap.
    for (int i = 0; i < 300000; ++i) before += "line " + std::to_string(i) + " of a large file\n";
    repo.commit_file("large.txt", before, "Large file");
    std::string after = before;
    // Every line contains an "l", so no line stays the same and none is left out of the diff as
    // unchanged.
    for (char& c : after) {
        if (c == 'l') c = 'L';
    }
    repo.tree().write("large.txt", after);
    ToolOutput out = call(repo.root(), {{"command", "diff"}, {"target", "HEAD"}});
    ASSERT_TRUE(out.succeeded);
    // The whole diff, as plain git writes it.
    std::string full;
    // Git is run here without the tool, to have the uncut text for comparison.
    FILE* pipe = ::popen(("git -C '" + repo.root().string() + "' diff HEAD").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) full.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0);
    // Guards the test itself: if the cap were raised beyond this diff, nothing would be cut and
    // the checks below would mean nothing.
    ASSERT_GT(full.size(), git::kGitOutputCap);
    // The cap is spelled out as 8388608 in the expected text, so changing kGitOutputCap means
    // changing it here too.
    const std::string note = "[git diff output cut: git wrote " + std::to_string(full.size()) +
                             " bytes; only the first 8388608 bytes are kept below, and everything after byte "
                             "8388608 is left out. Diff a narrower target to see the rest.]\n";
    // The note comes on top of the kept bytes and is not counted against the cap.
    EXPECT_EQ(out.content.size(), note.size() + git::kGitOutputCap);
    EXPECT_EQ(out.content.substr(0, note.size()), note);
    EXPECT_EQ(out.content.substr(note.size()), full.substr(0, git::kGitOutputCap));
    // source_bytes gives the size git wrote, not the size that was kept.
    EXPECT_EQ(out.source_bytes, full.size());
}

TEST(GitTool, AGitGoneFromTheSearchPathIsSaidToBeMissingNotTheRepository) {
    GitRepo repo;
    ASSERT_TRUE(call(repo.root(), {{"command", "status"}}).succeeded);  // git found and used once
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // The directory exists but holds nothing, so a search of PATH finds no git.
    const fs::path empty = repo.tree().outside_dir() / "empty-bin";
    fs::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
    // PATH belongs to the whole process, so the output is stored and PATH is put back before
    // anything is checked.
    ToolOutput out = call(repo.root(), {{"command", "status"}});
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(out.succeeded);
    EXPECT_THAT(out.content, StartsWith("git is not installed")) << out.content;
    // With git back on the search path, it is found again.
    EXPECT_TRUE(call(repo.root(), {{"command", "status"}}).succeeded);
}

TEST(GitTool, ABareRepositorysStatusIsGitsErrorNotClean) {
    TempTree tree;
    // A bare repository passes the tool's repository check but has no work tree, so `git status`
    // itself fails and its message must come through.
    zelvor::testing::git_in(tree.root(), {"init", "-q", "--bare"});
    ToolOutput out = call(tree.root(), {{"command", "status"}});
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, "Failed to get status: fatal: this operation must be run in a work tree");
}

TEST(GitTool, ValuesThatLookLikeOptionsAreRefusedBeforeGitRuns) {
    GitRepo repo;
    const fs::path marker = repo.tree().outside_dir() / "written-by-git";
    // Pairs a call with the parameter that the refusal has to name.
    struct Refusal {
        Json args;
        std::string_view parameter;
    };
    const Refusal cases[] = {
        {{{"command", "checkout"}, {"ref", "--orphan=x"}}, "ref"},
        {{{"command", "branch"}, {"name", "-f"}}, "name"},
        {{{"command", "branch"}, {"name", "ok"}, {"base", "--track"}}, "base"},
        {{{"command", "diff"}, {"target", "--output=" + marker.string()}}, "target"},
        {{{"command", "worktree"}, {"subcommand", "create"}, {"name", "-b"}}, "name"},
        {{{"command", "worktree"}, {"subcommand", "create"}, {"branch", "--x"}}, "branch"},
        {{{"command", "worktree"}, {"subcommand", "create"}, {"name", "w"}, {"path", "--force"}}, "path"},
        {{{"command", "worktree"}, {"subcommand", "remove"}, {"path", "-f"}}, "path"},
    };
    // Taken before the refused calls and compared afterwards, to show that no branch was added,
    // moved or switched.
    const std::string branches = repo.git({"branch"});
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.args.dump());
        ToolOutput out = call(repo.root(), c.args);
        EXPECT_FALSE(out.succeeded);
        EXPECT_THAT(out.content, StartsWith("Invalid " + std::string(c.parameter) + ": a value beginning with \"-\""));
    }
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(repo.git({"branch"}), branches);
    // The listing opens with "worktree" at position 0 for the main work tree. Searching from 1
    // would find a second entry, had one been created.
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("worktree", 1), std::string::npos);
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
