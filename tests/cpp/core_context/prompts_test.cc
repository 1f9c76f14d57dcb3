// System prompts: the templates against their golden copies, every style and slot combination,
// style detection, placeholder rendering and the planning mode's JSON form.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "core/context/prompts.h"
#include "golden.h"

namespace zelvor::core::context {
namespace {

using testing::golden;

// The loops below cover just the styles listed here, so a new style has to be added to this list,
// to `golden_name` and to the expected prompt count.
constexpr AgentStyle kStyles[] = {AgentStyle::general_purpose, AgentStyle::plan, AgentStyle::verification,
                                  AgentStyle::explore, AgentStyle::code_review};

std::string golden_name(AgentStyle style) {
    // There is no default case, so a compiler that warns about unhandled enumerators will point
    // here when a style is added.
    switch (style) {
        case AgentStyle::general_purpose: return "general_purpose.txt";
        case AgentStyle::plan: return "plan.txt";
        case AgentStyle::verification: return "verification.txt";
        case AgentStyle::explore: return "explore.txt";
        case AgentStyle::code_review: return "code_review.txt";
    }
    return "";
}

TEST(StyleTemplates, MatchGoldenCopies) {
    for (AgentStyle style : kStyles) {
        SCOPED_TRACE(style_name(style));
        EXPECT_EQ(style_template(style), golden(golden_name(style)));
        // The slot tests cut one byte off a template to get the built prompt, which is right only
        // while templates end in a single line break.
        EXPECT_TRUE(style_template(style).ends_with(".\n"));
    }
    EXPECT_EQ(style_template(AgentStyle::general_purpose).size(), 1965u);
}

// Every style with every combination of the four slots, against prompts composed independently.
TEST(SystemPrompt, EveryStyleAndSlotCombination) {
    nlohmann::json expected = nlohmann::json::parse(golden("system_prompts.json"));
    const auto& values = expected.at("slots");
    int checked = 0;
    for (AgentStyle style : kStyles) {
        // Each of the four bits switches one slot on, so the 16 masks cover every combination. The
        // letters are appended in a fixed order to form the lookup key: mask 5 sets role and
        // response style and gives "RS", while mask 0 gives "-".
        for (int mask = 0; mask < 16; ++mask) {
            SystemPromptSlots slots;
            std::string keys;
            // The comma joins both assignments into the one statement the condition governs; with
            // a semicolon the letter would be added for every mask.
            if (mask & 1) slots.role = values.at("R").get<std::string>(), keys += 'R';
            if (mask & 2) slots.guidelines = values.at("G").get<std::string>(), keys += 'G';
            if (mask & 4) slots.response_style = values.at("S").get<std::string>(), keys += 'S';
            if (mask & 8) slots.extra = values.at("E").get<std::string>(), keys += 'E';
            std::string name = std::string(style_name(style)) + "/" + (keys.empty() ? "-" : keys);
            SCOPED_TRACE(name);
            EXPECT_EQ(slots.build_with_style(style), expected.at("prompts").at(name).get<std::string>());
            // The slots' own style is ignored by build_with_style and used by build.
            slots.style = AgentStyle::code_review;
            EXPECT_EQ(slots.build_with_style(style), expected.at("prompts").at(name).get<std::string>());
            slots.style = style;
            EXPECT_EQ(slots.build(), expected.at("prompts").at(name).get<std::string>());
            ++checked;
        }
    }
    // Five styles times 16 masks.
    EXPECT_EQ(checked, 80);
}

TEST(SystemPrompt, SlotEdgeCases) {
    std::string general(style_template(AgentStyle::general_purpose));
    // With no slots set the result is the general template less its final line break.
    EXPECT_EQ(SystemPromptSlots{}.build(), general.substr(0, general.size() - 1));

    SystemPromptSlots go;
    // The role takes the place of the template's opening words and a full stop follows it. The
    // dots at its end are removed first, otherwise the sentence would end in four.
    go.role = "You are a Go expert...";
    EXPECT_TRUE(go.build().starts_with(
        "You are a Go expert. You operate in an agentic loop: inspect, act with tools, observe results, and continue "
        "until the user's request is genuinely complete.\n## Core Behaviour\n"));

    SystemPromptSlots blank;
    // Only dots at the very end are removed. Here a space comes last, so the dot before it stays
    // and a second one follows.
    blank.role = "You are a Go expert. ";
    EXPECT_TRUE(blank.build().starts_with("You are a Go expert. . You operate"));

    SystemPromptSlots reviewer;
    // In this style the role is not worked into the opening sentence; it stands in front of the
    // template as a paragraph of its own.
    reviewer.role = "Reviewer.";
    EXPECT_EQ(reviewer.build_with_style(AgentStyle::code_review),
              "Reviewer.\n\n" + std::string(style_template(AgentStyle::code_review)).substr(0, 634));

    SystemPromptSlots one_line;
    one_line.response_style = "Answer in one line.";
    std::string built = one_line.build();
    // The general prompt normally ends in "input."; here it ends with the slot's text, which takes
    // over the closing section instead of being added after it.
    EXPECT_TRUE(built.ends_with("or TODO stubs remain unless the user requested them.\n\n## Response Format\n\nAnswer in one line."));
    EXPECT_EQ(built.find("- During work"), std::string::npos);
    // The explore style keeps its text up to byte 672 and gets the heading and the slot appended
    // after it.
    EXPECT_NE(one_line.build_with_style(AgentStyle::explore).find(std::string(style_template(AgentStyle::explore)).substr(0, 672) +
                                                                 "\n\n## Response Format\n\nAnswer in one line."),
              std::string::npos);

    SystemPromptSlots empty_extra;
    // A slot that is set but empty differs from one left unset: its separating blank line is still
    // written, after the prompt here and before it for the empty role below.
    empty_extra.extra = "";
    EXPECT_TRUE(empty_extra.build().ends_with("input.\n\n"));
    SystemPromptSlots empty_role;
    empty_role.role = "";
    EXPECT_TRUE(empty_role.build_with_style(AgentStyle::plan).starts_with("\n\nYou are a planning agent"));

    SystemPromptSlots carriage;
    carriage.extra = "keep\r\nthis";  // slot texts are never touched
    EXPECT_TRUE(carriage.build().ends_with("keep\r\nthis"));
}

TEST(StyleDetection, Table) {
    struct Case {
        std::string prompt;
        AgentStyle style;
        DetectionConfidence confidence;
    };
    // Key words match inside longer words, so "explanation" counts as "plan" and "preview" as
    // "review". Letter case does not matter, and phrases such as "help me plan" give high
    // confidence and win over a single word like "verify". Chinese characters lead to the general
    // style even beside "review", while kana and Hangul do not. The straight apostrophe in
    // "where's" matches but the typographic one does not, and bytes that are not valid UTF-8 must
    // not stop the search.
    const Case cases[] = {
        {"请帮我 review this code", AgentStyle::general_purpose, DetectionConfidence::low},
        {"Please find the latest version", AgentStyle::verification, DetectionConfidence::medium},
        {"Give me an explanation of this module", AgentStyle::plan, DetectionConfidence::medium},
        {"Show a preview of the page", AgentStyle::code_review, DetectionConfidence::medium},
        {"HELP ME PLAN the migration", AgentStyle::plan, DetectionConfidence::high},
        {"Help me plan and verify", AgentStyle::plan, DetectionConfidence::high},
        {"Try to break the parser", AgentStyle::verification, DetectionConfidence::high},
        {"run a SECURITY AUDIT", AgentStyle::verification, DetectionConfidence::high},
        {"find all files named x", AgentStyle::explore, DetectionConfidence::high},
        {"where's the config?", AgentStyle::explore, DetectionConfidence::medium},
        {"where\u2019s the config?", AgentStyle::general_purpose, DetectionConfidence::low},
        {"Assess the code quality", AgentStyle::code_review, DetectionConfidence::medium},
        {"Look for the bug", AgentStyle::explore, DetectionConfidence::medium},
        {"hello", AgentStyle::general_purpose, DetectionConfidence::low},
        {"", AgentStyle::general_purpose, DetectionConfidence::low},
        {"こんにちは review", AgentStyle::code_review, DetectionConfidence::medium},  // kana are not ideographs
        {"한국어 design", AgentStyle::plan, DetectionConfidence::medium},
        {"\xff\xfe broken bytes then review", AgentStyle::code_review, DetectionConfidence::medium},
        {"ÜBERPRÜFE: VERIFY", AgentStyle::verification, DetectionConfidence::medium},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        StyleDetection got = detect_with_confidence(c.prompt);
        // Compared by name, so that a failure prints readable words instead of enumerator values.
        EXPECT_EQ(style_name(got.style), style_name(c.style));
        EXPECT_EQ(confidence_name(got.confidence), confidence_name(c.confidence));
    }
}

TEST(Render, Placeholders) {
    using Values = std::vector<std::pair<std::string, std::string>>;
    // Values are applied one after another in list order, each over the whole text so far. With a
    // = "{b}" and b = "x", "{a}{b}" becomes "{b}{b}" and then "xx". In the reverse case "{a}"
    // appears only after its own turn has passed, so it stays. For a repeated key the first value
    // has already used up the placeholders.
    EXPECT_EQ(render("Hi {name}, {name}!", Values{{"name", "Ann"}}), "Hi Ann, Ann!");
    // A placeholder without a value is left standing and is no error. Names must match exactly, so
    // inner spaces or another letter case also leave it as it is.
    EXPECT_EQ(render("Hi {name}!", Values{}), "Hi {name}!");
    EXPECT_EQ(render("Hi { name }!", Values{{"name", "Ann"}}), "Hi { name }!");
    EXPECT_EQ(render("{a}{b}", Values{{"a", "{b}"}, {"b", "x"}}), "xx");     // a later key inside a value
    EXPECT_EQ(render("{a}{b}", Values{{"a", "1"}, {"b", "{a}"}}), "1{a}");   // an earlier one is not
    EXPECT_EQ(render("{a}", Values{{"a", "1"}, {"a", "2"}}), "1");
    EXPECT_EQ(render("{A}", Values{{"a", "1"}}), "{A}");
}

TEST(PlanningModeJson, ReadsAndWritesVariantNames) {
    // The written name is "Auto", without the underscore that the C++ enumerator carries.
    EXPECT_EQ(base::json::write(PlanningMode::auto_), "\"Auto\"");
    EXPECT_EQ(base::json::write(PlanningMode::enabled), "\"Enabled\"");
    // Reading allows leading white space, and the line below shows a second accepted form: an
    // object whose one key is the variant name, with null as its value.
    EXPECT_EQ(*base::json::read<PlanningMode>(" \"Disabled\""), PlanningMode::disabled);
    EXPECT_EQ(*base::json::read<PlanningMode>("{\"Enabled\":null}"), PlanningMode::enabled);
    // Variant names are case-sensitive. The error must list the accepted ones, so that whoever
    // wrote the value can correct it.
    for (std::string text : {"\"auto\"", "\"enabled\""}) {
        auto mode = base::json::read<PlanningMode>(text);
        ASSERT_FALSE(mode);
        EXPECT_NE(mode.error().message().find("unknown variant"), std::string::npos) << mode.error().message();
        EXPECT_NE(mode.error().message().find("`Auto`, `Disabled`, `Enabled`"), std::string::npos);
    }
    auto number = base::json::read<PlanningMode>("1");
    ASSERT_FALSE(number);
    // A value of the wrong JSON type is reported differently from an unknown name; the number is
    // not taken as an index into the variants.
    EXPECT_NE(number.error().message().find("invalid type"), std::string::npos);
}

}  // namespace
}  // namespace zelvor::core::context
