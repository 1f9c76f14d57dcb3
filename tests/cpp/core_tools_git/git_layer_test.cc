// The git command layer: parsers, running git, and the guarded installer.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "base/util/base64.h"
#include "base/util/sha256.h"
#include "base_http/fake_provider_process.h"
#include "core/git/git.h"
#include "core/git/install.h"
#include "core_tools_git/git_repo.h"

namespace zelvor::core::git {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelvor::testing::FakeProviderProcess;
using zelvor::testing::GitRepo;
using zelvor::testing::TempTree;

// Flattens the two layers that block_on gives back: the outer result tells whether the task could
// be run, the inner one is the task's own. An outer failure is returned as if the task had failed,
// so a test checks a single result.
template <class T>
base::Result<T> run(rt::Task<base::Result<T>> task) {
    auto out = rt::block_on(std::move(task));
    if (!out) return std::move(out).error();
    return std::move(*out);
}

// ---- parsers ------------------------------------------------------------------------------------

TEST(GitParsers, SplitLogBranchStashAndWorktreeOutput) {
    // Only the first three bars split a line, so the rest, bars included, lands in the date. The
    // first line thus gives abc, Fix a, b and "Ann|2024-01-02 03:04", with its carriage return
    // gone. "short|line" has too few fields and is dropped, which leaves two entries.
    std::vector<CommitInfo> log = parse_log("abc|Fix a|b|Ann|2024-01-02 03:04\r\nshort|line\nd1|Plain|Bob|2024-05-06 07:08\n");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].hash, "abc");
    EXPECT_EQ(log[0].subject, "Fix a");  // a "|" in the subject shifts the later fields
    EXPECT_EQ(log[0].author, "b");
    EXPECT_EQ(log[0].date, "Ann|2024-01-02 03:04");
    EXPECT_EQ(log[1].date, "2024-05-06 07:08");

    // The two-character prefix tells the current branch from the others and is not part of the
    // name. The blank line at the end adds no entry.
    std::vector<BranchInfo> branches = parse_branches("* main\n  feature/x\n\n");
    ASSERT_EQ(branches.size(), 2u);
    EXPECT_EQ(branches[0].name, "main");
    EXPECT_TRUE(branches[0].is_current);
    EXPECT_EQ(branches[1].name, "feature/x");
    EXPECT_FALSE(branches[1].is_current);

    // A line splits at its first two bars, so "On main: a|b" keeps its own bar. The line without
    // bars is dropped, whereas "weird", which has no stash@{n} to read a number from, is kept with
    // index 0.
    std::vector<StashInfo> stashes = parse_stashes("h1|stash@{2}|On main: a|b\nno bars\nh2|weird|msg\n");
    ASSERT_EQ(stashes.size(), 2u);
    EXPECT_EQ(stashes[0].index, 2u);
    EXPECT_EQ(stashes[0].message, "On main: a|b");
    EXPECT_EQ(stashes[1].index, 0u);

    // Blank lines separate the records, and the last one counts even without a blank line after
    // it. The refs/heads/ prefix is cut from the branch name, a detached tree has an empty branch,
    // and the "locked" line does not disturb its record.
    std::vector<WorktreeInfo> trees = parse_worktrees(
        "worktree /repo\nHEAD 1234\nbranch refs/heads/main\n\nworktree /repo-x\nHEAD 5678\ndetached\nlocked\n\n"
        "worktree /bare.git\nbare\n");
    ASSERT_EQ(trees.size(), 3u);
    EXPECT_EQ(trees[0].path, "/repo");
    EXPECT_EQ(trees[0].branch, "main");
    EXPECT_TRUE(trees[1].is_detached);
    EXPECT_EQ(trees[1].branch, "");
    EXPECT_TRUE(trees[2].is_bare);
}

TEST(GitLayer, AFailedBranchCreationIsAnErrorEvenWhenGitSaysNothing) {
    struct BranchCase {
        GitOutput out;
        // Empty when the creation is expected to succeed.
        std::optional<std::string> error;
    };
    // The success flag alone decides, since git writes to standard error on success too. On
    // failure the text comes from standard error, then from standard output if the former is blank
    // (" \n" gives way to "odd\n"), then from a fixed sentence. Text taken from git keeps its line
    // end.
    const BranchCase cases[] = {
        {{"", "Switched to a new branch 'x'\n", true}, std::nullopt},
        {{"", "fatal: a branch named 'x' already exists\n", false},
         "Failed to create branch: fatal: a branch named 'x' already exists\n"},
        {{"", "", false}, "Failed to create branch: git failed without a message"},
        {{"odd\n", " \n", false}, "Failed to create branch: odd\n"},
    };
    for (const BranchCase& c : cases) {
        SCOPED_TRACE(c.out.stderr_text);
        base::Result<void> result = branch_creation_result(c.out);
        if (!c.error) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), *c.error);
        }
    }
}

// ---- running git ----------------------------------------------------------------------------------

fs::path write_script(TempTree& tree, std::string_view name, std::string_view body) {
    // The mode set on the next line lets the runner start the script directly as a program.
    fs::path path = tree.write(name, "#!/bin/sh\n" + std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(RunGit, PassesArgumentsAsTheyAreWithoutAShellAndWithoutPrompts) {
    TempTree tree;
    // The script prints each argument on a line of its own, so an argument that was split at its
    // spaces or expanded by a shell would change the output. The expected text also pins that -C
    // and the directory come before the caller's arguments.
    fs::path fake = write_script(tree, "fake-git", "printf '%s\\n' \"$@\"; echo \"prompt=$GIT_TERMINAL_PROMPT\"");
    auto out = run(run_git_program(fake.string(), tree.root(), {"log", "a b; rm -rf x", "$(id)"}));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->success);
    EXPECT_EQ(out->stdout_text, "-C\n" + tree.root().string() + "\nlog\na b; rm -rf x\n$(id)\nprompt=0\n");
}

TEST(RunGit, AGitThatNeverFinishesIsStoppedAtTheTimeOut) {
    TempTree tree;
    fs::path fake = write_script(tree, "stuck-git", "sleep 600");
    const auto started = std::chrono::steady_clock::now();
    // The script would sleep for 600 seconds and the limit is 300 ms. The 60 second bound below
    // leaves room for a slow machine, yet is far too short for the script to have ended by itself.
    auto out = run(run_git_program(fake.string(), tree.root(), {"fetch"}, std::chrono::milliseconds(300)));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is_timed_out());
    EXPECT_EQ(out.error().message(), "git fetch did not finish within 300 ms and was stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(RunGit, AProgramThatCannotStartIsReported) {
    TempTree tree;
    // Called directly, the runner reports the system's own reason; the "git is not installed"
    // message in the installer tests comes from going through a GitLocator.
    auto out = run(run_git_program("zelvor-no-such-git", tree.root(), {"status"}));
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().message(), StartsWith("Failed to execute git: No such file or directory"));
}

TEST(GitLayer, StatusOfMainWorktreeDetachedHeadAndEmptyRepository) {
    GitRepo repo;
    // One untracked file and one changed tracked file, which both count towards the two dirty
    // entries.
    repo.tree().write("new.txt", "x");
    repo.tree().write("README.md", "changed\n");
    auto status = run(get_status(repo.root()));
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->branch, "main");
    EXPECT_THAT(status->commit, HasSubstr("Initial commit"));
    EXPECT_FALSE(status->is_worktree);
    EXPECT_EQ(status->dirty_count, 2u);
    EXPECT_TRUE(status->is_dirty);

    // Detaching keeps the commit but leaves no branch name, and the branch field then reads
    // "HEAD".
    repo.git({"checkout", "-q", "--detach"});
    status = run(get_status(repo.root()));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->branch, "HEAD");

    // GitRepo commits in its constructor, so a repository without commits has to be set up by
    // hand. With no commit to describe, the branch reads "(detached)" and the commit is empty, but
    // the untracked file is still counted.
    TempTree empty;
    zelvor::testing::git_in(empty.root(), {"init", "-q"});
    empty.write("a.txt", "a");
    status = run(get_status(empty.root()));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->branch, "(detached)");
    EXPECT_EQ(status->commit, "");
    EXPECT_EQ(status->dirty_count, 1u);
}

TEST(GitLayer, ChangingCommandsReportWhatHappened) {
    GitRepo repo;
    ASSERT_TRUE(run(create_branch(repo.root(), "feature", "HEAD")));
    auto again = run(create_branch(repo.root(), "feature", "HEAD"));
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().message(), StartsWith("Failed to create branch: fatal: "));
    EXPECT_THAT(again.error().message(), HasSubstr("already exists\n"));

    // The tree is clean here. Git exits successfully when there is nothing to stash, so this has
    // to come back as an outcome of its own and not as an error.
    auto nothing = run(stash(repo.root(), std::string("empty"), false));
    ASSERT_TRUE(nothing) << nothing.error().message();
    EXPECT_EQ(*nothing, StashOutcome::nothing_to_save);
    repo.tree().write("README.md", "dirty\n");
    auto created = run(stash(repo.root(), std::string("work"), false));
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, StashOutcome::created);
    // The first stash put README.md back to its committed content, so it must be changed again for
    // the second stash to have something to save.
    repo.tree().write("README.md", "dirty again\n");
    created = run(stash(repo.root(), std::nullopt, false));
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, StashOutcome::created);  // a second entry moves the stash ref on
    auto stashes = run(list_stashes(repo.root()));
    ASSERT_TRUE(stashes);
    ASSERT_EQ(stashes->size(), 2u);
    // The newest entry comes first, so the older "work" stash has moved from index 0 to 1.
    EXPECT_EQ((*stashes)[1].index, 1u);
    EXPECT_THAT((*stashes)[1].message, HasSubstr("work"));

    // An unknown ref gives a successful result with empty text, not an error; the result is
    // dereferenced without a check.
    EXPECT_EQ(run(get_diff(repo.root(), std::string("no-such-ref")))->text, "");
    // A limit of 0 means no entries, not an unlimited log.
    auto log = run(get_log(repo.root(), 0));
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->empty());
}

// ---- the installer --------------------------------------------------------------------------------

// A gzip'd tar holding `entry` (a script that answers for git), and its bytes.
std::string fixture_archive(TempTree& tree, const std::string& entry) {
    fs::path staging = tree.mkdir("staging");
    fs::path script = staging / entry;
    fs::create_directories(script.parent_path());
    {
        // The inner scope closes the stream, so the script is completely written before tar reads
        // it.
        std::ofstream out(script);
        out << "#!/bin/sh\necho \"fixture git $*\"\n";
    }
    ::chmod(script.c_str(), 0755);
    // Kept out of the staging directory, which is removed before the archive is read back.
    fs::path archive = tree.outside_dir() / "fixture.tar.gz";
    // Because of -C the archive stores `entry` as a relative path, such as usr/bin/git, without
    // the staging directory in front.
    std::string command = "tar -czf '" + archive.string() + "' -C '" + staging.string() + "' " + entry;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed");
    fs::remove_all(staging);
    std::ifstream in(archive, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One fake server process serves the whole suite, and SetUp resets it so that replies and recorded
// requests do not carry over between tests. The temporary tree is new for each test.
class GitInstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new FakeProviderProcess(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override { fake_->reset(); }

    // Queues one download reply. The archive travels as base64 because its raw bytes are not valid
    // JSON text.
    void serve(const std::string& bytes) {
        fake_->enqueue({{"headers", nlohmann::json::array({nlohmann::json::array({"Content-Type", "application/gzip"})})},
                        {"body_base64", base::util::base64_encode(bytes)}});
    }
    // The caller picks the digest, so a test can make the served bytes match the plan or not.
    InstallPlan plan(const std::string& digest) {
        return InstallPlan{tree_.root() / "install",
                           GitArchive{"git-fixture-bin.tar.gz", fake_->url("/download/git-fixture-bin.tar.gz"), digest}};
    }

    TempTree tree_;
    static FakeProviderProcess* fake_;
};

FakeProviderProcess* GitInstallTest::fake_ = nullptr;

TEST_F(GitInstallTest, APinnedArchiveIsInstalledAndUsedForEveryLaterCall) {
    // The program may sit at the top of the archive or deeper; either way it must end up as
    // install/bin/git.
    for (const std::string entry : {"git", "usr/bin/git"}) {
        SCOPED_TRACE(entry);
        TempTree tree;
        const std::string bytes = fixture_archive(tree, entry);
        // SetUp ran once for both rounds, so without this the second round would also count the
        // first round's request.
        fake_->reset();
        serve(bytes);
        InstallPlan p = plan(base::util::sha256_hex(bytes));
        // plan() points into the fixture's tree, which both rounds share; there the second round
        // would find the first one's installed copy and download nothing.
        p.install_dir = tree.root() / "install";

        // No program has this name, so the locator has to turn to the archive.
        GitLocator locator("zelvor-no-such-git", p);
        auto program = run(locator.program());
        ASSERT_TRUE(program) << program.error().message();
        EXPECT_EQ(*program, (tree.root() / "install" / "bin" / "git").string());
        EXPECT_EQ(locator.known_program(), *program);

        auto out = run(run_git_with(locator, tree.root(), {"status"}));
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->stdout_text, "fixture git -C " + tree.root().string() + " status\n");
        EXPECT_EQ(fake_->requests().size(), 1u);  // downloaded once
        EXPECT_EQ(fake_->requests()[0]["path"], "/download/git-fixture-bin.tar.gz");

        // A new process finds the installed copy and downloads nothing.
        GitLocator later("zelvor-no-such-git", p);
        ASSERT_TRUE(run(later.program()));
        EXPECT_EQ(fake_->requests().size(), 1u);
    }
}

TEST_F(GitInstallTest, AnArchiveWithAnotherDigestIsRefusedAndNothingIsUnpacked) {
    const std::string bytes = fixture_archive(tree_, "git");
    serve(bytes);
    // The digest has the length of a real SHA-256 in hex, so the refusal comes from comparing it
    // with the served bytes.
    GitLocator locator("zelvor-no-such-git", plan(std::string(64, '0')));
    auto program = run(locator.program());
    ASSERT_FALSE(program);
    EXPECT_THAT(program.error().message(),
                StartsWith("Failed to verify the downloaded git archive git-fixture-bin.tar.gz: its SHA-256 digest " +
                           base::util::sha256_hex(bytes) + " does not match the pinned digest"));
    EXPECT_FALSE(fs::exists(tree_.root() / "install" / "bin" / "git"));
    // is_empty throws for a missing path, so this also shows that the bin directory exists by then
    // and that no partial download stays in it.
    EXPECT_TRUE(fs::is_empty(tree_.root() / "install" / "bin"));
    EXPECT_EQ(locator.known_program(), std::nullopt);
}

TEST_F(GitInstallTest, WithoutAPinnedBuildNothingIsDownloaded) {
#if defined(__linux__)
    // On Linux no build is pinned, so the default plan has no archive. The rest of the test passes
    // its own plan without one and holds on each platform.
    EXPECT_EQ(pinned_archive_for_host(), std::nullopt);
    EXPECT_EQ(default_install_plan().archive, std::nullopt);
#endif
    InstallPlan p{tree_.root() / "install", std::nullopt};
    GitLocator locator("zelvor-no-such-git", p);
    auto program = run(locator.program());
    ASSERT_FALSE(program);
    EXPECT_THAT(program.error().message(), StartsWith("git is not installed"));
    auto out = run(run_git_with(locator, tree_.root(), {"status"}));
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().message(), StartsWith("git is not installed"));
#if defined(__linux__)
    EXPECT_THAT(out.error().message(), HasSubstr("(see https://git-scm.com/download/linux)"));
#endif
    EXPECT_TRUE(fake_->requests().empty());
    // Without an archive not even the install directory is created.
    EXPECT_FALSE(fs::exists(tree_.root() / "install"));
}

TEST_F(GitInstallTest, AGitThatCannotBeStartedAnyMoreIsLookedForAgain) {
    // A git found once that then goes away, as when the search path changes.
    GitRepo repo;
    const fs::path bin = tree_.root() / "bin";
    fs::create_directories(bin);
    std::string real = "/usr/bin/git";
    // Takes the first git that exists. The test reaches it through a link of its own, which it can
    // remove without touching the installed program.
    for (const char* dir : {"/usr/local/bin/git", "/usr/bin/git", "/bin/git"}) {
        if (fs::exists(dir)) {
            real = dir;
            break;
        }
    }
    fs::create_symlink(real, bin / "git");
    GitLocator locator((bin / "git").string(), InstallPlan{tree_.root() / "install", std::nullopt});
    auto first = run(run_git_with(locator, repo.root(), {"status"}));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->success);
    fs::remove(bin / "git");
    // The remembered path no longer starts. The locator drops it and looks again, and as the plan
    // has no archive it ends with "git is not installed" instead of the system's error.
    auto later = run(run_git_with(locator, repo.root(), {"status"}));
    ASSERT_FALSE(later);
    EXPECT_THAT(later.error().message(), StartsWith("git is not installed"));
    EXPECT_EQ(locator.known_program(), std::nullopt);
    // Once it is back, it is found again.
    fs::create_symlink(real, bin / "git");
    // The failed search was not remembered either, so the same locator recovers.
    auto again = run(run_git_with(locator, repo.root(), {"status"}));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->success);
}

TEST_F(GitInstallTest, AGitOnTheSearchPathIsUsedAsItIs) {
    // The plan's digest would fail any install, so success shows that the archive was not needed.
    // The program stays the plain name "git", not a resolved path.
    GitLocator locator("git", plan(std::string(64, '0')));
    auto program = run(locator.program());
    ASSERT_TRUE(program);
    EXPECT_EQ(*program, "git");
    EXPECT_TRUE(fake_->requests().empty());
}

}  // namespace
}  // namespace zelvor::core::git
