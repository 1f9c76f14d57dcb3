/*
 * Checks that a permission rule applies to a path however that path is written: absolute, with dot
 * segments, through symbolic links or leading out of the workspace. Guarded builds a small tree
 * with such links, and a table of tool calls is judged against it by check_in, which is given the
 * workspace root. A second test uses check, which has no root and can go by the text alone. The
 * last one looks at path_forms and follow_links directly, to see which spellings a path yields and
 * which place counts for allow rules.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/permissions/path_forms.h"
#include "core/permissions/policy.h"
#include "support/temp_tree.h"

namespace zelvor::core::permissions {
namespace {

using D = PermissionDecision;

// A workspace with a protected directory reached also through links, and a link leading outside.
struct Guarded {
    testing::TempTree tree{{"protected/p.txt", "x"}, {"src/a.rs", "x"}, {".env", "TOKEN=1"}};
    Guarded() {
        tree.symlink("plink", "protected");
        tree.symlink("abslink", tree.root() / "protected");
        // The target does not exist, so a write through this link would create a file inside
        // protected/.
        tree.symlink("dangling", "protected/new.txt");
        // A relative target is resolved from the directory holding the link, so from src this
        // leads to protected/ in the root.
        tree.symlink("src/out", "../protected");
        tree.symlink("away", tree.outside_dir());
        // The two links point at each other, so following them never arrives at a file.
        tree.symlink("loop1", "loop2");
        tree.symlink("loop2", "loop1");
    }
    std::string at(std::string_view relative) const { return (tree.root() / relative).string(); }
};

nlohmann::json file_at(std::string path) { return {{"file_path", std::move(path)}}; }

TEST(PathRules, EveryToolAndSpellingOfAPathMeetsTheRulesForIt) {
    Guarded g;
    PermissionPolicy p;
    // Rules for one tool reach its relatives: in the table the Write rule also stops edit and
    // patch, and the Read rules also stop grep, glob, ls and program. "Read(protected)" names the
    // directory itself and not the files below it.
    p.deny_all({"Write(protected/**)", "Read(.env)", "Read(protected)"});
    // The bare tool names allow every call of ls, grep, glob and patch that no deny rule meets, so
    // a denied row for them shows that deny wins over allow.
    p.allow_all({"Read(src/**)", "Write(src/**)", "ls", "grep", "glob", "patch"});
    p.ask.emplace_back("Edit(src/**)");
    p.default_decision = D::ask;
    PermissionPolicy edit_rule;
    // With allow as the default, a denial under this policy can only come from the Edit rule, here
    // met by write and patch calls.
    edit_rule.deny_all({"Edit(protected/**)"});
    edit_rule.default_decision = D::allow;

    struct Case {
        const PermissionPolicy* policy;
        std::string_view tool;
        nlohmann::json args;
        D expected;
    };
    const Case cases[] = {
        // writes into protected/, however the path is spelled
        {&p, "write", file_at(g.at("protected/p.txt")), D::deny},
        {&p, "write", file_at(g.at("src/../protected/p.txt")), D::deny},
        {&p, "write", file_at("plink/p.txt"), D::deny},
        {&p, "write", file_at("plink/new.txt"), D::deny},
        {&p, "write", file_at(g.at("abslink/p.txt")), D::deny},
        {&p, "write", file_at("dangling"), D::deny},
        {&p, "write", file_at("src/out/p.txt"), D::deny},
        {&p, "edit", file_at(g.at("protected/p.txt")), D::deny},
        {&p, "patch", file_at("plink/p.txt"), D::deny},
        {&p, "patch", file_at(g.at("protected/p.txt")), D::deny},
        {&edit_rule, "write", file_at(g.at("protected/p.txt")), D::deny},
        {&edit_rule, "patch", file_at("protected/p.txt"), D::deny},
        {&edit_rule, "write", file_at("src/a.rs"), D::allow},
        // reads of .env and listings of protected/
        {&p, "read", file_at(g.at(".env")), D::deny},
        {&p, "read", file_at("src/../.env"), D::deny},
        {&p, "grep", {{"pattern", "TOKEN"}, {"path", ".env"}}, D::deny},
        {&p, "grep", {{"pattern", "TOKEN"}, {"path", g.at(".env")}}, D::deny},
        {&p, "glob", {{"pattern", "*"}, {"path", "plink"}}, D::deny},
        {&p, "ls", {{"path", g.at("protected")}}, D::deny},
        {&p, "ls", {{"path", "src/out"}}, D::deny},
        {&p, "grep", {{"pattern", "TOKEN"}}, D::allow},
        {&p, "program", {{"type", "script"}, {"path", g.at(".env")}}, D::deny},
        // allow follows the path to where it leads
        {&p, "read", file_at("src/a.rs"), D::allow},
        {&p, "read", file_at(g.at("src/a.rs")), D::allow},
        {&p, "read", file_at("./src/../src/a.rs"), D::allow},
        {&p, "read", file_at("src/out/p.txt"), D::ask},
        {&p, "write", file_at(g.at("src/new.rs")), D::allow},
        {&p, "read", file_at("away/x"), D::ask},
        {&p, "read", file_at((g.tree.outside_dir() / "x").string()), D::ask},
        {&p, "read", file_at("loop1/x"), D::ask},
        {&p, "edit", file_at(g.at("src/a.rs")), D::ask},
    };
    for (const auto& c : cases) {
        // The root turns relative and absolute spellings into the same place. Tool and arguments
        // are printed because all rows fail on this one line.
        EXPECT_EQ(c.policy->check_in(g.tree.root(), c.tool, c.args), c.expected) << c.tool << " " << c.args.dump();
    }
}

TEST(PathRules, WithoutAWorkspacePathsAreJudgedAsText) {
    PermissionPolicy p;
    p.deny_all({"Write(protected/**)"});
    p.allow_all({"Write(src/**)"});
    EXPECT_EQ(p.check("write", file_at("/ws/protected/p.txt")), D::ask);
    // Dot segments are still resolved as text: the path becomes protected/p.txt, and the deny rule
    // wins although the raw text starts with src/.
    EXPECT_EQ(p.check("write", file_at("src/../protected/p.txt")), D::deny);
    EXPECT_EQ(p.check("patch", file_at("protected/p.txt")), D::deny);
    EXPECT_EQ(p.check("write", file_at("src/x")), D::allow);
}

TEST(PathForms, SpellingsAndThePlaceAllowRulesSee) {
    Guarded g;
    PathForms abs = path_forms(g.at("protected/./p.txt"), &g.tree.root());
    EXPECT_NE(std::find(abs.spellings.begin(), abs.spellings.end(), "protected/p.txt"), abs.spellings.end());
    EXPECT_EQ(abs.allowed_as, "protected/p.txt");
    // As text this reduces to src/a.rs, but on disk src/out is protected/, whose parent is the
    // root, which gives a.rs. The textual form stays among the spellings, while allowed_as holds
    // only the real place.
    PathForms linked = path_forms("src/out/../a.rs", &g.tree.root());
    EXPECT_EQ(linked.allowed_as, "a.rs");  // ".." after a link leaves the place the link leads to
    EXPECT_NE(std::find(linked.spellings.begin(), linked.spellings.end(), "src/a.rs"), linked.spellings.end());
    PathForms root = path_forms(".", &g.tree.root());
    EXPECT_EQ(root.allowed_as, ".");
    // A path that leaves the workspace gets no allowed_as at all; its absolute target is still
    // listed among the spellings.
    PathForms away = path_forms("away/x", &g.tree.root());
    EXPECT_FALSE(away.allowed_as);
    EXPECT_NE(std::find(away.spellings.begin(), away.spellings.end(), (g.tree.outside_dir() / "x").string()),
              away.spellings.end());
    EXPECT_EQ(follow_links(g.tree.root(), "abslink/p.txt"), g.tree.root() / "protected/p.txt");
    EXPECT_EQ(follow_links("/", "/a/../b/./c"), std::filesystem::path("/b/c"));
}

}  // namespace
}  // namespace zelvor::core::permissions
