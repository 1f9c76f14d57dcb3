/*
 * Checks how loosely shaped tool arguments become a skill name and prompt, and what the skill
 * search tool returns for them. The argument cases call the parser directly, while the search
 * cases go through a helper that runs the tool to completion and hands back one result. The search
 * tests use the built-in skills, so the expected counts and texts depend on that set and must
 * change with it.
 */
#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "core/skills/skill_tools.h"

namespace zelvor::core::skills {
namespace {

using nlohmann::json_literals::operator""_json;

// Blocks until the tool finishes, so the context and arguments, which live in the caller's or this
// frame, outlast the execution. A failure of the execution is passed on as the returned error.
base::Result<tools::ToolOutput> run(const tools::Tool& tool, const nlohmann::json& args) {
    tools::ToolContext context;
    auto outer = rt::block_on(tool.execute(args, context));
    if (!outer) return std::move(outer).error();
    return std::move(outer).value();
}

TEST(SkillArgs, Shapes) {
    struct Case {
        nlohmann::json args;
        std::optional<std::string> name;
        std::optional<std::string> prompt;
    };
    // A bare string is the skill name, and an object may use several key spellings or be nested
    // under input. The first spelling present decides even when its type is wrong: a prompt of 5
    // hides the query "q", and a skill_name of 5 hides the name "b". A string under input is taken
    // whole as the name and is not parsed as JSON again.
    const Case cases[] = {
        {R"("code-review")"_json, "code-review", std::nullopt},
        {R"({"skillName":"a"})"_json, "a", std::nullopt},
        {R"({"name":"a","query":"q"})"_json, "a", "q"},
        {R"({"skill_name":"a","prompt":5,"query":"q"})"_json, "a", std::nullopt},
        {R"({"input":{"skill_name":"a","prompt":"p"}})"_json, "a", "p"},
        {R"({"arguments":"a"})"_json, "a", std::nullopt},
        {R"({"input":"{\"skill_name\":\"a\"}"})"_json, "{\"skill_name\":\"a\"}", std::nullopt},
        {R"({"skill_name":5,"name":"b"})"_json, std::nullopt, std::nullopt},
        {R"(5)"_json, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = SkillArgs::from_tool_args(c.args);
        ASSERT_EQ(a.has_value(), c.name.has_value()) << c.args.dump();
        if (a) {
            EXPECT_EQ(a->skill_name, *c.name);
            EXPECT_EQ(a->prompt, c.prompt) << c.args.dump();
        }
    }
}

TEST(SearchSkillsTool, LimitsAndTexts) {
    std::shared_ptr<SkillRegistry> registry = SkillRegistry::with_builtins();
    auto tool = make_search_skills_tool(registry);
    EXPECT_EQ(tool->name(), "search_skills");
    // A limit of 0 is raised to 1, so one skill still comes back.
    auto one = run(*tool, R"({"query":"","limit":0})"_json);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->metadata->at("skills").size(), 1u);
    // Unusable limits are dropped in favour of the default, not clamped, rounded or parsed: those
    // would give 1, 2 and 3 results in place of 4. The last case also shows that q works as the
    // query key.
    for (auto args : {R"({"query":"","limit":-1})"_json, R"({"query":"","limit":2.5})"_json,
                      R"({"q":"","limit":"3"})"_json}) {
        auto r = run(*tool, args);
        ASSERT_TRUE(r) << args.dump();
        EXPECT_EQ(r->metadata->at("skills").size(), 4u) << args.dump();  // default 5, four skills exist
    }
    auto review = run(*tool, R"({"query":"review"})"_json);
    EXPECT_EQ(review->content,
              "Found 1 matching skill(s). Invoke one with Skill using its skill_name.\n"
              "- code-review (instruction): Review code for best practices, bugs, and improvements Allowed tools: "
              "not specified.");
    // Comparing the dumped text is stable because nlohmann::json keeps object keys in sorted order
    // by default.
    EXPECT_EQ(review->metadata->at("skills")[0].dump(),
              R"({"allowed_tools":null,"description":"Review code for best practices, bugs, and improvements","kind":"instruction","name":"code-review","tags":["review","quality"]})");
    auto none = run(*tool, R"("zzzz-nothing")"_json);
    EXPECT_EQ(none->content, "No matching skills found. Continue with the core tools.");
    EXPECT_FALSE(none->metadata);
    // An empty query is valid, as used above, but an absent one is an error.
    auto missing = run(*tool, R"({"limit":3})"_json);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field 'query'");
    auto wrong = run(*tool, R"(5)"_json);
    EXPECT_EQ(wrong.error().message(), "search_skills expects an object with a 'query' field");
}

}  // namespace
}  // namespace zelvor::core::skills
