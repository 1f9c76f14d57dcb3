// The git tool in repositories whose own configuration names programs: a model that can write the
// workspace can write .git/config, so none of those programs may start when the tool runs git, and
// every operation must still give its result.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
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
using zelvor::testing::call_git_tool;
using zelvor::testing::GitRepo;
using Json = nlohmann::json;

// A program that leaves the marker `name` in `markers` and passes its input (or the file named by
// its first argument) through, so that it can stand in for a filter, a text conversion or a hook.
fs::path marking_program(const fs::path& dir, const fs::path& markers, const std::string& name) {
    fs::create_directories(dir);
    const fs::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\ntouch '" << (markers / name).string()
                        << "'\nif [ $# -gt 0 ] && [ -f \"$1\" ]; then cat \"$1\"; else cat; fi\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

std::vector<std::string> markers_left(const fs::path& markers) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(markers)) names.push_back(entry.path().filename().string());
    return names;
}

// Makes HEAD a copy of itself that carries a (bogus) signature, so that verifying it runs gpg.program.
void sign_head(GitRepo& repo) {
    std::string commit = repo.git({"cat-file", "commit", "HEAD"});
    const std::size_t body = commit.find("\n\n");
    commit.insert(body, "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----");
    const fs::path file = repo.tree().outside_dir() / "signed-commit";
    std::ofstream(file) << commit;
    std::string id = repo.git({"hash-object", "-t", "commit", "-w", file.string()});
    while (!id.empty() && id.back() == '\n') id.pop_back();
    repo.git({"update-ref", "refs/heads/main", id});
}

struct Operation {
    Json args;
    std::string expected;  // a part of the output
};

// Runs each operation through the tool (after `before_each`): each answers with its result and leaves
// no marker.
void expect_answers_without_programs(const GitRepo& repo, const fs::path& markers, const std::vector<Operation>& operations,
                                     const std::function<void()>& before_each = {}) {
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.args.dump());
        if (before_each) before_each();
        ToolOutput out = call_git_tool(repo.root(), op.args);
        EXPECT_TRUE(out.succeeded) << out.content;
        EXPECT_THAT(out.content, HasSubstr(op.expected));
        EXPECT_EQ(markers_left(markers), std::vector<std::string>{}) << "a program of the repository ran";
    }
}

TEST(GitToolConfiguration, ProgramsTheRepositoryNamesNeverStartAndEveryOperationAnswers) {
    GitRepo repo;
    const fs::path markers = repo.tree().outside_dir() / "markers";
    const fs::path bin = repo.tree().outside_dir() / "bin";
    fs::create_directories(markers);
    repo.commit_file(".gitattributes", "* filter=evil diff=evil\n", "Attributes");
    repo.commit_file("f.txt", "one\n", "File");
    sign_head(repo);

    // Every way the repository's configuration can name a program for the operations the tool offers.
    struct Setting {
        std::string key;
        std::string marker;  // the program's marker; its value is the program's path
    };
    const std::vector<Setting> settings = {
        {"core.fsmonitor", "fsmonitor"},
        {"filter.evil.clean", "filter-clean"},
        {"filter.evil.smudge", "filter-smudge"},
        {"filter.evil.process", "filter-process"},
        {"diff.evil.textconv", "textconv"},
        {"diff.evil.command", "diff-driver"},
        {"diff.external", "external-diff"},
        {"gpg.program", "gpg"},
        {"core.pager", "pager"},
        {"pager.diff", "pager-diff"},
        {"core.editor", "editor"},
        {"sequence.editor", "sequence-editor"},
        {"credential.helper", "credential"},
        {"core.askPass", "askpass"},
        {"core.sshCommand", "ssh"},
    };
    for (const Setting& s : settings) repo.git({"config", s.key, marking_program(bin, markers, s.marker).string()});
    repo.git({"config", "filter.evil.required", "true"});
    repo.git({"config", "log.showSignature", "true"});
    for (std::string hook : {"post-checkout", "reference-transaction", "post-index-change", "pre-auto-gc",
                             "post-commit", "fsmonitor-watchman"}) {
        marking_program(bin / "hooks", markers, hook);
    }
    repo.git({"config", "core.hooksPath", (bin / "hooks").string()});

    // The configuration is live: plain git runs the programs.
    repo.tree().write("f.txt", "changed\n");
    // (Either may fail: the stand-in does not speak the filter process protocol.)
    (void)std::system(("git -C '" + repo.root().string() + "' log -1 >/dev/null 2>&1").c_str());
    (void)std::system(("git -C '" + repo.root().string() + "' status >/dev/null 2>&1").c_str());
    ASSERT_TRUE(fs::exists(markers / "gpg"));
    ASSERT_TRUE(fs::exists(markers / "fsmonitor"));
    fs::remove_all(markers);
    fs::create_directories(markers);

    const std::vector<Operation> operations = {
        {{{"command", "status"}}, "Status:    1 uncommitted change(s)"},
        {{{"command", "log"}, {"max_count", 2}}, "Commit log (2 entries):"},
        {{{"command", "diff"}}, "f.txt | 2 +-"},
        {{{"command", "diff"}, {"target", "HEAD"}}, "+changed"},
        {{{"command", "branch"}, {"name", "feature"}}, "Created branch: feature (based on HEAD)"},
        {{{"command", "branch"}}, "Branches:\n* feature\n  main"},
        {{{"command", "checkout"}, {"ref", "main"}}, "Checked out: main"},
        {{{"command", "stash"}, {"message", "keep"}}, "Created stash"},
        {{{"command", "stash"}}, "Stashes:\n0: On main: keep"},
        {{{"command", "remote"}}, "No remotes configured."},
        {{{"command", "worktree"}, {"subcommand", "create"}, {"name", "side"}, {"path", "wt/side"}},
         "Created worktree at: " + (repo.root() / "wt/side").string()},
        {{{"command", "worktree"}}, "Worktrees (2):"},
        {{{"command", "worktree"}, {"subcommand", "remove"}, {"path", "wt/side"}}, "Removed worktree at: wt/side"},
    };
    expect_answers_without_programs(repo, markers, operations);
    // The files the worktree and the stash wrote back came through unfiltered.
    EXPECT_EQ(repo.tree().read("f.txt"), "one\n");
}

// Runs a shell line of plain git (with the user's settings, nothing of the tool's), for set-up.
void plain(const std::string& line) { ASSERT_EQ(std::system(line.c_str()), 0) << line; }

TEST(GitToolConfiguration, NoProgramASubmodulesConfigurationNamesStarts) {
    GitRepo repo;
    const fs::path markers = repo.tree().outside_dir() / "markers";
    const fs::path bin = repo.tree().outside_dir() / "bin";
    const fs::path source = repo.tree().outside_dir() / "sub-source";
    fs::create_directories(markers);
    const std::string top = "git -C '" + repo.root().string() + "' ";
    const std::string sub = "git -C '" + (repo.root() / "sub").string() + "' ";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string ident = "-c user.name=T -c user.email=t@example.com -c commit.gpgsign=false ";

    // A submodule whose files all go through its "evil" filter and diff driver, at one commit on
    // main and at another on "moved".
    fs::create_directories(source);
    std::ofstream(source / ".gitattributes") << "* filter=evil diff=evil\n";
    std::ofstream(source / "a.txt") << "a\n";
    const std::string src = "git -C '" + source.string() + "' ";
    plain(src + "init -q -b main" + quiet);
    plain(src + "add ." + quiet);
    plain(src + ident + "commit -q -m s" + quiet);
    plain(top + "-c protocol.file.allow=always submodule add -q '" + source.string() + "' sub" + quiet);
    plain(top + "config -f .gitmodules submodule.sub.ignore none");
    plain(top + "add .gitmodules");
    plain(top + ident + "commit -q -m Submodule" + quiet);
    repo.commit_file("r.txt", "one\n", "File");
    const std::string pinned = repo.git({"rev-parse", "HEAD:sub"});
    plain(top + "checkout -q -b moved");
    std::ofstream(repo.root() / "sub" / "a.txt") << "a2\n";
    plain(sub + ident + "commit -q -am moved" + quiet);
    plain(top + "add sub");
    plain(top + ident + "commit -q -m Moved" + quiet);
    plain(top + "checkout -q main");
    plain(sub + "checkout -q " + pinned.substr(0, 40));

    // The submodule's own configuration names the programs; the top one asks for every recursion.
    const std::string modules = "git config -f '" + (repo.root() / ".git/modules/sub/config").string() + "' ";
    for (const auto& [key, marker] : std::vector<std::pair<std::string, std::string>>{
             {"filter.evil.clean", "filter-clean"},
             {"filter.evil.smudge", "filter-smudge"},
             {"diff.evil.command", "diff-driver"},
             {"diff.evil.textconv", "textconv"}}) {
        plain(modules + key + " '" + marking_program(bin, markers, marker).string() + "'");
    }
    plain(modules + "filter.evil.required true");
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"submodule.recurse", "true"}, {"diff.submodule", "diff"}, {"submodule.sub.ignore", "none"},
             {"status.submoduleSummary", "true"}}) {
        repo.git({"config", key, value});
    }
    // A changed file inside the submodule and one outside it; and a file of the submodule whose time
    // differs from its index while its size does not, so only its filtered content can tell.
    std::ofstream(repo.root() / "sub" / "a.txt", std::ios::app) << "b\n";
    fs::last_write_time(repo.root() / "sub" / ".gitattributes",
                        fs::last_write_time(repo.root() / "sub" / ".gitattributes") + std::chrono::seconds(2));
    repo.tree().write("r.txt", "changed\n");

    // The configuration is live: plain git runs the submodule's programs.
    (void)std::system((top + "status" + quiet).c_str());
    (void)std::system((top + "diff HEAD" + quiet).c_str());
    ASSERT_TRUE(fs::exists(markers / "filter-clean"));
    ASSERT_TRUE(fs::exists(markers / "diff-driver"));
    fs::remove_all(markers);
    fs::create_directories(markers);

    const std::vector<Operation> operations = {
        {{{"command", "status"}}, "Status:    1 uncommitted change(s)"},
        {{{"command", "diff"}}, "r.txt | 2 +-"},
        {{{"command", "diff"}, {"target", "HEAD"}}, "+changed"},
        {{{"command", "diff"}, {"target", "moved"}}, "-Subproject commit "},
        {{{"command", "log"}, {"max_count", 1}}, "Commit log (1 entries):"},
        {{{"command", "branch"}, {"name", "feature"}}, "Created branch: feature (based on HEAD)"},
        {{{"command", "checkout"}, {"ref", "moved"}}, "Checked out: moved"},
        {{{"command", "checkout"}, {"ref", "main"}}, "Checked out: main"},
        {{{"command", "stash"}, {"message", "keep"}}, "Created stash"},
        {{{"command", "stash"}}, "Stashes:\n0: On main: keep"},
        {{{"command", "worktree"}, {"subcommand", "create"}, {"name", "side"}, {"path", "wt/side"}},
         "Created worktree at: " + (repo.root() / "wt/side").string()},
        {{{"command", "worktree"}, {"subcommand", "remove"}, {"path", "wt/side"}, {"force", true}},
         "Removed worktree at: wt/side"},
    };
    // Before each operation the submodule's files look changed again, so that a git that looked inside
    // would have to run its clean filter to tell.
    auto when = fs::file_time_type::clock::now();
    expect_answers_without_programs(repo, markers, operations, [&] {
        when += std::chrono::seconds(4);
        fs::last_write_time(repo.root() / "sub" / ".gitattributes", when);
    });
    // The submodule stayed where it was, its own changes untouched.
    EXPECT_EQ(repo.git({"-C", "sub", "rev-parse", "HEAD"}), pinned);
    EXPECT_EQ(repo.tree().read("sub/a.txt"), "a\nb\n");
}

TEST(GitToolConfiguration, OnlyTheRepositorysOwnFilterDriversAreLeftUnset) {
    using namespace std::string_literals;
    const std::string listing = "global\0filter.lfs.process\ngit-lfs filter-process\0"s +
                                "local\0filter.evil.clean\ntouch x\0"s + "local\0filter.a.b=c.smudge\nx\0"s +
                                "worktree\0filter.w.process\ny\0"s + "local\0filter.evil.required\ntrue\0"s +
                                "command\0filter.c.clean\nz\0"s;
    const git::ConfigOverrides overrides = git::repository_filter_overrides(listing);
    std::vector<std::string> keys;
    for (const auto& [key, value] : overrides) keys.push_back(key + "=" + value);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "filter.evil.clean=", "filter.evil.smudge=", "filter.evil.process=", "filter.evil.required=false",
                        "filter.a.b=c.clean=", "filter.a.b=c.smudge=", "filter.a.b=c.process=", "filter.a.b=c.required=false",
                        "filter.w.clean=", "filter.w.smudge=", "filter.w.process=", "filter.w.required=false"}));
    EXPECT_TRUE(git::repository_filter_overrides("").empty());
    EXPECT_TRUE(git::repository_filter_overrides("not the listing at all").empty());
}

}  // namespace
}  // namespace zelvor::core::tools::builtin
