#include "core/security/config.h"

#include <gtest/gtest.h>

namespace zelvor::core::security {
namespace {

SecurityConfig sample() {
    SecurityConfig c;
    c.enabled = true;
    c.classification_rules = {{"card", "[0-9", common::SensitivityLevel::highly_sensitive, ""}};
    c.redaction_strategy = common::RedactionStrategy::hash;
    c.network_whitelist = {"127.0.0.1"};
    c.dangerous_commands = {"rm -rf"};
    c.features = {true, false, true, false};
    return c;
}

TEST(SecurityConfig, RoundTripInKeyOrder) {
    std::string text = write_security_config(sample());
    EXPECT_EQ(text,
              R"({"enabled":true,"classification_rules":[{"name":"card","pattern":"[0-9","level":"HighlySensitive",)"
              R"("description":""}],"redaction_strategy":"Hash","network_whitelist":["127.0.0.1"],)"
              R"("dangerous_commands":["rm -rf"],"features":{"output_sanitizer":true,"taint_tracking":false,)"
              R"("tool_interceptor":true,"injection_defense":false}})");
    auto back = read_security_config(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, sample());
}

TEST(SecurityConfig, ReadingRules) {
    auto extra = read_security_config(
        R"({"features":{"output_sanitizer":true,"taint_tracking":true,"tool_interceptor":true,"injection_defense":true},)"
        R"("enabled":false,"classification_rules":[{"name":"n","pattern":"p","level":{"Public":null},"description":"d","note":1}],)"
        R"("redaction_strategy":"Mask","network_whitelist":[],"dangerous_commands":[]})");
    ASSERT_TRUE(extra) << extra.error().message();
    EXPECT_EQ(extra->classification_rules[0].level, common::SensitivityLevel::public_);
    auto array = read_security_config(R"([true,[],"Remove",[],[],[false,false,false,false]])");
    ASSERT_TRUE(array) << array.error().message();
    EXPECT_EQ(array->redaction_strategy, common::RedactionStrategy::remove);

    struct Bad {
        std::string_view text;
        std::string_view message;
    };
    const Bad bad[] = {
        {R"({"enabled":true,"classification_rules":[],"redaction_strategy":"Mask","network_whitelist":[],"dangerous_commands":[]})",
         "missing field `features`"},
        {R"({"enabled":true,"classification_rules":[],"redaction_strategy":"Mask","network_whitelist":[],"dangerous_commands":[],)"
         R"("features":{"output_sanitizer":true,"taint_tracking":true,"injection_defense":true}})",
         "missing field `tool_interceptor`"},
        {R"({"enabled":true,"classification_rules":[{"name":"n","pattern":"p","level":"public","description":""}]})",
         "unknown variant `public`, expected one of `Public`, `Normal`, `Sensitive`, `HighlySensitive`, `Critical`"},
        {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
        {R"(5)", "invalid type: integer `5`, expected struct SecurityConfig"},
        {R"([true,[]])", "invalid length 2, expected struct SecurityConfig with 6 elements"},
        {R"([true,[],"Mask",[],[],[true]])", "invalid length 1, expected struct FeatureToggles with 4 elements"},
    };
    for (const auto& b : bad) {
        auto got = read_security_config(b.text);
        ASSERT_FALSE(got) << b.text;
        EXPECT_TRUE(got.error().message().starts_with(b.message)) << got.error().message();
    }
}

}  // namespace
}  // namespace zelvor::core::security
