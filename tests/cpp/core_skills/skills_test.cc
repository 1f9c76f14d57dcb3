/*
 * Covers the life of a skill: parsing its text, reading its tool permissions, and holding it in a
 * registry that searches, forks, validates and loads directories. Parsing tests work on literal
 * texts and temporary files, while registry tests mostly build skills directly with a small
 * helper, which allows values such as an empty name. The exact scores, orders and counts asserted
 * here depend on the four built-in skills, so changing that set means revisiting the search tests.
 * Loading is tested both for files that are skipped or replaced and for failures that stop the
 * whole load.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/log/log.h"
#include "core/skills/registry.h"
#include "support/temp_tree.h"

namespace zelvor::core::skills {
namespace {

// Builds the skill without the parser and hands it out as shared const, so registries can share
// one instance without being able to change it.
SkillPtr make(std::string name, SkillKind kind = SkillKind::Instruction, std::vector<std::string> tags = {}) {
    Skill s;
    s.name = std::move(name);
    s.kind = kind;
    s.tags = std::move(tags);
    return std::make_shared<const Skill>(std::move(s));
}

std::vector<std::string> names(const std::vector<SkillPtr>& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s->name);
    return out;
}

TEST(SkillParse, Acceptance) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Two separators are needed, but they need not stand on lines of their own, and nothing has to
    // follow the second one. The front matter between them must be a YAML mapping, and a known key
    // with a wrong type or value rejects the whole skill.
    const Case cases[] = {
        {"no separators at all", false},
        {"---\nname: a\n", false},
        {"---\nname: a\n---", true},
        {"intro --- name: a --- body", true},
        {"---\nname: a\nname: b\n---\nx", false},            // repeated key
        {"---\nkind: Persona\n---\nx", false},                // kind is case-sensitive
        {"---\nkind: agent\n---\nx", false},
        {"---\ntags: one\n---\nx", false},                    // a single text is not a list
        {"---\nallowed-tools: [Read]\n---\nx", false},        // a YAML list is not accepted
        {"---\nname: a\nauthor: me\n---\nx", true},           // unknown keys ignored
        {"---\nname: [unclosed\n---\nx", false},              // bad YAML
        {"---\njust a scalar\n---\nx", false},                // not a mapping
        {"---\ndisable-model-invocation: maybe\n---\nx", false},
        {"---\ndisable-model-invocation: true\n---\nx", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Skill::parse(c.text).has_value(), c.ok) << c.text;
    }
}

TEST(SkillParse, Fields) {
    auto s = Skill::parse("intro --- name: a --- body");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "a");
    EXPECT_EQ(s->content, "body");

    // Only the first two separators split the text. The third stays in the body, and the blank
    // space around the body is trimmed, so the content starts at "line one" and ends at "still
    // body".
    auto full = Skill::parse(
        "---\nname: r\ndescription: d\nallowed-tools: Read(*), Bash(git:*)\nkind: tool\ntags:\n  - x\n  - y\n"
        "version: 1.0\n---\n\nline one\n---\nstill body\n");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->description, "d");
    EXPECT_EQ(full->allowed_tools, "Read(*), Bash(git:*)");
    EXPECT_EQ(full->kind, SkillKind::Tool);
    EXPECT_EQ(full->tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(full->version, "1.0");  // a number is taken as its text
    EXPECT_EQ(full->content, "line one\n---\nstill body");

    auto empty_body = Skill::parse("---\nname: e\n---\n");
    ASSERT_TRUE(empty_body);
    EXPECT_EQ(empty_body->content, "");
}

TEST(SkillParse, FromFileNamesByStem) {
    zelvor::testing::TempTree tree;
    auto review = tree.write("review.md", "---\ndescription: d\n---\nbody");
    auto skill_md = tree.write("x/SKILL.md", "---\ndescription: d\n---\nbody");
    auto named = tree.write("named.md", "---\nname: keep\n---\nbody");
    auto bad = tree.write("bad.md", "no front matter");
    // A skill without a name takes the file name minus its extension. That holds for SKILL.md too,
    // which becomes "SKILL" and not the name of its directory "x".
    EXPECT_EQ(Skill::from_file(review)->name, "review");
    EXPECT_EQ(Skill::from_file(skill_md)->name, "SKILL");
    EXPECT_EQ(Skill::from_file(named)->name, "keep");
    auto err = Skill::from_file(bad);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "Failed to parse skill file");
    auto missing = Skill::from_file(tree.root() / "none.md");
    ASSERT_FALSE(missing);
    // A file that can't be read reports the system's error text, so callers can tell it from a
    // file that was read but failed to parse.
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(ToolPermissions, ParseAndAllow) {
    struct Case {
        const char* entry;
        std::optional<std::pair<const char*, const char*>> expected;
    };
    // The pattern runs from the first opening to the last closing parenthesis, so "Tool(a)(b)"
    // gives "a)(b" and text after the last one is ignored. Spaces around the tool and the pattern
    // are trimmed, and an empty pattern is accepted. An entry with no closing parenthesis after
    // the opening one gives nothing.
    const Case cases[] = {
        {"Bash(git:*)", std::make_pair("Bash", "git:*")},
        {"  Read ( * )  ", std::make_pair("Read", "*")},
        {"Read()", std::make_pair("Read", "")},
        {"Tool(a)(b)", std::make_pair("Tool", "a)(b")},
        {"Read(*) trailing", std::make_pair("Read", "*")},
        {")Read(", std::nullopt},
        {"Read(", std::nullopt},
        {"Read", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = ToolPermission::parse(c.entry);
        ASSERT_EQ(p.has_value(), c.expected.has_value()) << c.entry;
        if (p) {
            EXPECT_EQ(p->tool, c.expected->first) << c.entry;
            EXPECT_EQ(p->pattern, c.expected->second) << c.entry;
        }
    }

    Skill s;
    s.allowed_tools = "Read, Grep";  // nothing parses: no list at all
    EXPECT_TRUE(s.parse_allowed_tools().empty());
    EXPECT_TRUE(s.is_tool_allowed("Anything"));

    s.allowed_tools = "Bash(git:*), bash(*), Read(), bash(*)";
    EXPECT_EQ(s.parse_allowed_tools().size(), 3u);  // the repeated entry counts once
    // The bash(*) entry grants this, since tool names are compared without regard to case. Read()
    // does not grant Read, because an empty pattern is not the same as "*".
    EXPECT_TRUE(s.is_tool_allowed("Bash"));
    EXPECT_TRUE(s.is_tool_allowed("BASH"));
    EXPECT_FALSE(s.is_tool_allowed("Read"));

    s.allowed_tools = "Bash(git:*)";
    // A narrower pattern such as git:* does not grant the tool as a whole; only the "*" entry did
    // so above.
    EXPECT_FALSE(s.is_tool_allowed("Bash"));

    // Splitting yields "Bash(git add" and "git commit)", and neither half has both parentheses.
    s.allowed_tools = "Bash(git add, git commit)";  // cut at the comma first
    EXPECT_TRUE(s.parse_allowed_tools().empty());
}

TEST(SkillRegistry, BuiltinsAndSearchRanking) {
    auto builtins = builtin_skills();
    EXPECT_EQ(names(builtins), (std::vector<std::string>{"code-search", "code-review", "explain-code", "find-bugs"}));
    for (const auto& s : builtins) {
        EXPECT_EQ(s->version, "1.0.0");
        EXPECT_EQ(s->kind, SkillKind::Instruction);
        EXPECT_FALSE(s->allowed_tools);
    }
    auto reg = SkillRegistry::with_builtins();
    auto review = reg->search("review", 10);
    EXPECT_EQ(names(review), (std::vector<std::string>{"code-review"}));
    EXPECT_EQ(SkillRegistry::score(*reg->get("code-review"), "review"), 125u);

    // The built-in list has code-search first, so this order shows that results are sorted by
    // score: 200 comes before 80.
    EXPECT_EQ(names(reg->search("code-review", 10)), (std::vector<std::string>{"code-review", "code-search"}));
    EXPECT_EQ(SkillRegistry::score(*reg->get("code-review"), "code-review"), 200u);
    EXPECT_EQ(SkillRegistry::score(*reg->get("code-search"), "code-review"), 80u);

    // A blank query matches every built-in skill and returns them by name, which differs from the
    // order of the built-in list.
    auto all = std::vector<std::string>{"code-review", "code-search", "explain-code", "find-bugs"};
    EXPECT_EQ(names(reg->search("", 10)), all);
    EXPECT_EQ(names(reg->search("   ", 10)), all);
    // As in the search tool, a limit of 0 still yields one result.
    EXPECT_EQ(reg->search("", 0).size(), 1u);
}

TEST(SkillRegistry, PersonasAndEmptyFields) {
    SkillRegistry reg;
    // A persona can be fetched by name but is left out of search, and a registry holding nothing
    // else produces an empty system prompt.
    reg.register_unchecked(make("helper", SkillKind::Persona));
    EXPECT_TRUE(reg.search("helper", 5).empty());
    EXPECT_TRUE(reg.get("helper"));
    EXPECT_EQ(reg.to_system_prompt(), "");
    reg.register_unchecked(make("", SkillKind::Tool));
    // An empty name scores as a name match against an unrelated query, and the empty tag further
    // down likewise scores at least 80.
    EXPECT_GE(SkillRegistry::score(*reg.get(""), "anything at all"), 100u);
    // One skill that is not a persona is enough to switch the prompt from empty to the fixed
    // section. The pinned length makes any edit to that constant show up here.
    EXPECT_EQ(reg.to_system_prompt().size(), 203u);
    EXPECT_EQ(reg.to_system_prompt(), kSkillsPromptSection);
    EXPECT_GE(SkillRegistry::score(*make("z", SkillKind::Tool, {""}), "anything"), 80u);
}

TEST(SkillRegistry, ForkIsIndependent) {
    auto base = SkillRegistry::with_builtins();
    auto fork = base->fork();
    // Both registrations happen after the fork, one on each side, so a shared map would show up in
    // either direction.
    fork->register_unchecked(make("extra"));
    base->register_unchecked(make("other"));
    EXPECT_TRUE(fork->get("extra"));
    EXPECT_FALSE(base->get("extra"));
    EXPECT_FALSE(fork->get("other"));
    EXPECT_EQ(fork->get("code-review"), base->get("code-review"));  // the same shared instance
}

// Refuses whatever it is given. A filled optional means refusal, and an empty one would let the
// skill in.
struct RefuseAll : SkillValidator {
    std::optional<SkillValidationError> validate(const Skill&) const override {
        return SkillValidationError{ValidationErrorKind::ReservedName, "no"};
    }
};

TEST(SkillRegistry, ValidatorRefuses) {
    SkillRegistry reg;
    reg.set_validator(std::make_shared<RefuseAll>());
    // The return value is the refusal itself, so a true result here means the skill was not
    // registered, the reverse of the load and parse results.
    auto refusal = reg.register_skill(make("a"));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->to_string(), "ReservedName: no");
    EXPECT_FALSE(reg.get("a"));
    // The fork keeps the validator of its parent, so forking can't be used to register a skill the
    // parent would refuse.
    EXPECT_EQ(reg.fork()->register_skill(make("b"))->kind, ValidationErrorKind::ReservedName);
}

TEST(SkillRegistry, LoadFromDir) {
    // The tree mixes nested skills, two files that share the name x, a readme without front
    // matter, a .txt file with valid front matter, and a file named like a built-in skill.
    zelvor::testing::TempTree tree({
        {"skills/a/SKILL.md", "---\nname: x\ndescription: from a\n---\nA"},
        {"skills/b/SKILL.md", "---\nname: x\ndescription: from b\n---\nB"},
        {"skills/README.md", "plain readme"},
        {"skills/deep/er/notes.md", "---\nname: deep\n---\nD"},
        {"skills/ignored.txt", "---\nname: txt\n---\n"},
        {"skills/code-review.md", "---\nname: code-review\ndescription: mine\n---\nmine"},
    });
    auto reg = SkillRegistry::with_builtins();
    // The sink has to exist before the load, or the duplicate warning would not be captured.
    base::log::CaptureSink capture;
    auto count = reg->load_from_dir(tree.root() / "skills");
    ASSERT_TRUE(count) << count.error().chain();
    // The count is of files loaded, not of distinct names. The readme fails to parse and is passed
    // over without failing the load.
    EXPECT_EQ(*count, 4u);  // x twice, deep, code-review
    // The later file replaces the earlier one, so this relies on directory a being loaded before
    // b. Loaded files replace built-in skills in the same way.
    EXPECT_EQ(reg->get("x")->description, "from b");
    EXPECT_EQ(reg->get("code-review")->description, "mine");
    EXPECT_FALSE(reg->get("txt"));
    EXPECT_TRUE(reg->get("deep"));
    int duplicate_x = 0;
    for (const auto& e : capture.events()) {
        const auto* skill = e.field("skill");
        // The field pointer may be null and is tested before it is read. Matching on the name x
        // keeps messages about other skills, such as the replaced code-review, out of the count.
        if (e.level == base::log::Level::warn && e.target == "zelvor_code_core::skills::registry" &&
            e.message.starts_with("Duplicate skill name") && skill && std::get<std::string>(*skill) == "x") {
            ++duplicate_x;
        }
    }
    EXPECT_EQ(duplicate_x, 1);

    // A missing directory counts as having no skills and succeeds with 0, while a path that exists
    // but is a file is an error.
    EXPECT_EQ(*reg->load_from_dir(tree.root() / "missing"), 0u);
    auto file = reg->load_from_dir(tree.root() / "skills/README.md");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "Path is not a directory: " + (tree.root() / "skills/README.md").string());
}

TEST(SkillRegistry, UnlistableSubdirectoryFailsWholeLoad) {
    // Permission bits don't stop root from listing a directory, so the failure this test needs
    // would not occur.
    if (geteuid() == 0) GTEST_SKIP() << "root can list any directory";
    zelvor::testing::TempTree tree({{"s/ok.md", "---\nname: ok\n---\n"}, {"s/locked/x.md", "---\nname: x\n---\n"}});
    chmod((tree.root() / "s/locked").c_str(), 0);
    SkillRegistry reg;
    auto r = reg.load_from_dir(tree.root() / "s");
    // Access is restored before the assertions, because a failing ASSERT returns at once and would
    // leave a locked directory behind for the clean-up of the tree.
    chmod((tree.root() / "s/locked").c_str(), 0755);
    ASSERT_FALSE(r);
    // ok.md is readable and valid, yet it is not registered, so a failed load leaves none of its
    // skills behind here.
    EXPECT_FALSE(reg.get("ok"));
}

}  // namespace
}  // namespace zelvor::core::skills
