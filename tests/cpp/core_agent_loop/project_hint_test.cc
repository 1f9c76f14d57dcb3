// The project hint reads the workspace's top level once and asks about a marker by path only where
// the listing cannot tell: these cases are the ones where a name alone would answer wrongly. A listing
// kept from an earlier call must answer as a fresh one would.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/agent/loop/context_perception.h"
#include "support/temp_tree.h"

namespace zelvor::core::agent {
namespace {

TEST(ProjectHintListing, LinksCountByTheirTargetAndOtherLetterCasesByWhatTheFileSystemFinds) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        // (link, target relative to the root or absolute)
        std::vector<std::pair<std::string, std::string>> links;
        const char* label;  // empty: no hint
    };
    const Case cases[] = {
        {"a link to a file counts", {"real.toml"}, {{"Cargo.toml", "real.toml"}}, "Rust"},
        {"a link to a directory counts", {"d/x"}, {{"go.mod", "d"}}, "Go"},
        {"a dangling link does not, the next marker decides",
         {"Makefile"},
         {{"Cargo.toml", "missing.toml"}},
         "C / C++ (or generic)"},
        {"a dangling link alone gives nothing", {}, {{"package.json", "nowhere"}}, ""},
        {"a link is asked about in table order",
         {"pom.xml", "x.json"},
         {{"package.json", "x.json"}},
         "Node.js / TypeScript"},
        {"other letter cases count only where the file system finds the marker by its own name",
         {"cargo.toml", "MAKEFILE", "go.mod"},
         {},
         "Go"},
        {"the .NET markers still win over a linked marker", {"App.sln", "t"}, {{"Cargo.toml", "t"}}, "C# / .NET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelvor::testing::TempTree tree;
        for (const auto& f : c.files) tree.write(f, "x");
        for (const auto& [link, target] : c.links) tree.symlink(link, target);
        const std::string hint = detect_project_hint(tree.root());
        if (std::string(c.label).empty()) {
            EXPECT_EQ(hint, "");
        } else {
            EXPECT_NE(hint.find(std::string("This is a **") + c.label + "** project."), std::string::npos) << hint;
        }
    }
}

// Every call looks again: a marker added or removed between two calls is seen at once.
TEST(ProjectHintListing, EachCallLooksAgain) {
    zelvor::testing::TempTree tree;
    EXPECT_EQ(detect_project_hint(tree.root()), "");
    tree.write("requirements.txt", "x");
    EXPECT_NE(detect_project_hint(tree.root()).find("pip-style"), std::string::npos);
    tree.write("pyproject.toml", "x");
    EXPECT_NE(detect_project_hint(tree.root()).find("declared in `pyproject.toml`"), std::string::npos);
    std::filesystem::remove(tree.root() / "pyproject.toml");
    std::filesystem::remove(tree.root() / "requirements.txt");
    EXPECT_EQ(detect_project_hint(tree.root()), "");
}

// A listing is reused only while the directory is unchanged, and never when its time was too recent
// to tell a later change apart; what the listing leaves to a path check is checked again every call.
TEST(ProjectHintListing, AKeptListingNeverHidesAChange) {
    namespace fs = std::filesystem;
    const auto settled = fs::file_time_type::clock::now() - std::chrono::hours(1);
    auto has = [](const fs::path& root, const char* label) {
        return detect_project_hint(root).find(std::string("This is a **") + label + "** project.") != std::string::npos;
    };
    {
        SCOPED_TRACE("a marker added to a settled directory");
        zelvor::testing::TempTree tree;
        fs::last_write_time(tree.root(), settled);
        EXPECT_EQ(detect_project_hint(tree.root()), "");
        EXPECT_EQ(detect_project_hint(tree.root()), "");
        tree.write("go.mod", "x");
        EXPECT_TRUE(has(tree.root(), "Go"));
    }
    {
        SCOPED_TRACE("a change after which the directory's time is put back");
        zelvor::testing::TempTree tree;
        tree.write("Makefile", "x");
        const auto when = fs::last_write_time(tree.root());
        EXPECT_TRUE(has(tree.root(), "C / C++ (or generic)"));
        tree.write("Cargo.toml", "x");
        fs::last_write_time(tree.root(), when);  // as a coarse clock could leave it
        EXPECT_TRUE(has(tree.root(), "Rust"));
    }
    {
        SCOPED_TRACE("a link's target appearing elsewhere");
        zelvor::testing::TempTree tree;
        tree.mkdir("d");
        tree.symlink("Cargo.toml", "d/real.toml");
        fs::last_write_time(tree.root(), settled);
        EXPECT_EQ(detect_project_hint(tree.root()), "");
        tree.write("d/real.toml", "x");  // the top level itself is unchanged
        EXPECT_TRUE(has(tree.root(), "Rust"));
    }
    {
        SCOPED_TRACE("another directory put in its place");
        zelvor::testing::TempTree tree;
        const fs::path ws = tree.mkdir("ws");
        fs::last_write_time(ws, settled);
        EXPECT_EQ(detect_project_hint(ws), "");
        fs::rename(ws, tree.root() / "old");
        tree.write("ws/pom.xml", "x");
        fs::last_write_time(ws, settled);
        EXPECT_TRUE(has(ws, "Java / Maven"));
    }
}

}  // namespace
}  // namespace zelvor::core::agent
