/*
 * Checks how ACL text becomes a CodeConfig and how LLM settings are then resolved from it. Text
 * that must parse goes through load, which hands back the config; text that must fail goes through
 * load_error, which hands back the formatted message. The tests cover environment lookups, lenient
 * handling of odd values, exact error texts, the fallback from model to provider settings, and
 * reading from disk. The process environment is shared state, so a variable lives only as long as
 * its guard object.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/config/loader.h"
#include "core/error/code_error.h"
#include "support/temp_tree.h"

namespace zelvor::core::config {
namespace {

// On a parse error the test is marked as failed and an empty config comes back, so the caller runs
// on and its own expectations may fail as well. ADD_FAILURE fits here because the fatal ASSERT and
// FAIL macros need a function that returns void.
CodeConfig load(std::string_view text) {
    auto c = CodeConfig::from_acl(text);
    if (!c) {
        ADD_FAILURE() << c.error().chain();
        return {};
    }
    return std::move(c).value();
}

// The error is converted to CodeError before it is printed, so the tests compare the text of that
// type and not the raw error.
std::string load_error(std::string_view text) {
    auto c = CodeConfig::from_acl(text);
    if (c) {
        ADD_FAILURE() << "expected an error";
        return {};
    }
    return CodeError::from_error(c.error()).to_string();
}

// Sets or clears a variable for one scope. The destructor unsets it and does not put back an
// earlier value, so use names that nothing else in the process depends on. A null value clears the
// variable at once, which keeps one inherited from the shell out of the test.
struct EnvVar {
    std::string name;
    EnvVar(std::string n, const char* value) : name(std::move(n)) {
        if (value) setenv(name.c_str(), value, 1); else unsetenv(name.c_str());
    }
    ~EnvVar() { unsetenv(name.c_str()); }
};

constexpr const char* kBasic = R"(
default_model = "openai/gpt-4o"
providers "openai" {
  apiKey = env("ZV_TEST_OPENAI_KEY")
  models "gpt-4o" { }
}
)";

TEST(CodeConfig, DefaultModelFromEnvironmentKey) {
    {
        EnvVar key("ZV_TEST_OPENAI_KEY", "sk-test");
        auto c = load(kBasic);
        ASSERT_EQ(c.providers.size(), 1u);
        EXPECT_EQ(c.providers[0].name, "openai");
        ASSERT_EQ(c.providers[0].models.size(), 1u);
        EXPECT_EQ(c.providers[0].models[0].name, "gpt-4o");
        auto llm = c.default_llm_config();
        ASSERT_TRUE(llm);
        EXPECT_EQ(llm->provider, "openai");
        EXPECT_EQ(llm->model, "gpt-4o");
        EXPECT_EQ(llm->api_key, "sk-test");
    }
    // The text still has to parse here, or load would record a failure: an unset key costs only
    // the resolved LLM config, not the whole file.
    EnvVar unset("ZV_TEST_OPENAI_KEY", nullptr);
    EXPECT_FALSE(load(kBasic).default_llm_config());
}

TEST(CodeConfig, TopLevelKeys) {
    struct Case {
        const char* text;
        std::function<void(const CodeConfig&)> check;
    };
    // Values of the wrong kind are dropped or replaced without an error. An unknown backend name
    // or a number gives file, a list keeps only the entries that yield strings, and a repeated key
    // replaces the earlier list. For max_tool_rounds, 12.9 is cut to 12, 1e12 is clamped to
    // 4294967295 (the largest 32-bit value), and -1 or a quoted number leaves it empty.
    const Case cases[] = {
        {"default_model \"anthropic/claude\" { }", [](auto& c) { EXPECT_EQ(c.default_model, "anthropic/claude"); }},
        {"storage_backend = \"Memory\"", [](auto& c) { EXPECT_EQ(c.storage_backend, StorageBackend::memory); }},
        {"storage_backend = file", [](auto& c) { EXPECT_EQ(c.storage_backend, StorageBackend::file); }},
        {"storage_backend = \"custom\"", [](auto& c) { EXPECT_EQ(c.storage_backend, StorageBackend::custom); }},
        {"storage_backend = \"sqlite\"", [](auto& c) { EXPECT_EQ(c.storage_backend, StorageBackend::file); }},
        {"storage_backend = 3", [](auto& c) { EXPECT_EQ(c.storage_backend, StorageBackend::file); }},
        {"skills = \"one\"", [](auto& c) { EXPECT_EQ(c.skill_dirs, (std::vector<std::filesystem::path>{"one"})); }},
        {"skill_dirs = [\"a\", 5, env(\"ZV_TEST_UNSET_VAR\"), \"b\"]",
         [](auto& c) { EXPECT_EQ(c.skill_dirs, (std::vector<std::filesystem::path>{"a", "b"})); }},
        {"skill_dirs = [\"x\"]\nskill_dirs = []", [](auto& c) { EXPECT_TRUE(c.skill_dirs.empty()); }},
        {"agent_dirs = \"agents\"", [](auto& c) { EXPECT_EQ(c.agent_dirs, (std::vector<std::filesystem::path>{"agents"})); }},
        {"max_tool_rounds = 12.9", [](auto& c) { EXPECT_EQ(c.max_tool_rounds, 12u); }},
        {"max_tool_rounds = -1", [](auto& c) { EXPECT_FALSE(c.max_tool_rounds); }},
        {"max_tool_rounds = \"12\"", [](auto& c) { EXPECT_FALSE(c.max_tool_rounds); }},
        {"max_tool_rounds = 1e12", [](auto& c) { EXPECT_EQ(c.max_tool_rounds, 4294967295u); }},
        {"thinking_budget = 8000", [](auto& c) { EXPECT_EQ(c.thinking_budget, 8000u); }},
        {"sessions_dir = \"/tmp/s\"\nstorage_url = \"x://y\"", [](auto& c) {
             EXPECT_EQ(c.sessions_dir, std::filesystem::path("/tmp/s"));
             EXPECT_EQ(c.storage_url, "x://y");
         }},
        {"unknown_key = 1\nblock \"x\" { a = 1 }", [](auto& c) { EXPECT_TRUE(c.providers.empty()); }},
    };
    for (const auto& c : cases) {
        // Puts the ACL text into failure messages, since a failure raised inside load would look
        // the same for each row.
        SCOPED_TRACE(c.text);
        c.check(load(c.text));
    }
}

TEST(CodeConfig, Errors) {
    EXPECT_EQ(load_error("providers { }"),
              "Config error: providers block requires a label (e.g., providers \"openai\" { ... })");
    // An assignment has no label either, so it ends in the same message as the unlabelled block.
    EXPECT_EQ(load_error("providers = 1"),
              "Config error: providers block requires a label (e.g., providers \"openai\" { ... })");
    EXPECT_EQ(load_error("providers \"p\" { models { } }"),
              "Config error: models block requires a label (e.g., models \"gpt-4\" { ... })");
    EXPECT_EQ(load_error("}"), "Config error: Failed to parse ACL: Parse error at line 1, column 1: Unexpected token: RightBrace");
}

TEST(CodeConfig, ModelFlagsAndLlmConfig) {
    auto c = load(R"(
thinking_budget = 8000
providers "p" {
  api_key = "provider-key"
  base_url = "http://provider"
  sessionIdHeader = "x-session"
  models "thinker" { reasoning = true  temperature = false }
  models "plain"   { reasoning = "yes" tool_call = false toolCall = true apiKey = "model-key" baseUrl = "http://model" }
}
providers "p" { apiKey = "second" models "other" { } }
providers "nokey" { models "m" { } }
)");
    ASSERT_EQ(c.providers.size(), 3u);
    // The string "yes" is not a boolean, so reasoning stays false. Both spellings of the tool call
    // flag feed one field and the later one wins: false, then true, gives true.
    const auto& plain = c.providers[0].models[1];
    EXPECT_FALSE(plain.reasoning);
    EXPECT_TRUE(plain.tool_call);

    // The model block sets no key or URL, so both come from the provider. The global budget of
    // 8000 is passed on because reasoning is true, and temperature = false turns into
    // disable_temperature.
    auto thinker = c.llm_config("p", "thinker");
    ASSERT_TRUE(thinker);
    EXPECT_EQ(thinker->api_key, "provider-key");
    EXPECT_EQ(thinker->base_url, "http://provider");
    EXPECT_EQ(thinker->session_id_header, "x-session");
    EXPECT_EQ(thinker->thinking_budget, 8000u);
    EXPECT_TRUE(thinker->disable_temperature);

    auto p = c.llm_config("p", "plain");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->api_key, "model-key");
    EXPECT_EQ(p->base_url, "http://model");
    // The same global budget is withheld from a model that does not reason.
    EXPECT_FALSE(p->thinking_budget);
    EXPECT_FALSE(p->disable_temperature);

    EXPECT_FALSE(c.llm_config("p", "other"));  // lookups use the first provider of a name
    // The model exists, but neither it nor its provider has a key, and without one no config is
    // returned.
    EXPECT_FALSE(c.llm_config("nokey", "m"));
    EXPECT_FALSE(c.llm_config("missing", "m"));
}

TEST(CodeConfig, DefaultModelSplitsAtFirstSlash) {
    auto c = load("default_model = \"openrouter/meta/llama\"\nproviders \"openrouter\" { apiKey = \"k\" models \"meta/llama\" { } }");
    auto llm = c.default_llm_config();
    ASSERT_TRUE(llm);
    EXPECT_EQ(llm->model, "meta/llama");
    // With no slash there is no model part, so nothing is resolved even though the provider and a
    // model exist.
    auto no_slash = load("default_model = \"openrouter\"\nproviders \"openrouter\" { apiKey = \"k\" models \"x\" { } }");
    EXPECT_FALSE(no_slash.default_llm_config());
}

TEST(CodeConfig, FromFile) {
    zelvor::testing::TempTree tree;
    auto missing = CodeConfig::from_file(tree.root() / "none.acl");
    ASSERT_FALSE(missing);
    // The number 2 is ENOENT, so the text depends on the platform's error codes and wording.
    EXPECT_EQ(CodeError::from_error(missing.error()).to_string(),
              "Config error: Failed to read config file " + (tree.root() / "none.acl").string() +
                  ": No such file or directory (os error 2)");

    auto bad = tree.root() / "bad.acl";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before from_file reads it.
    std::ofstream(bad) << "a = 1\n}";
    auto parsed = CodeConfig::from_file(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(CodeError::from_error(parsed.error()).to_string(),
              "Config error: Failed to parse ACL config " + bad.string() +
                  ": Config error: Failed to parse ACL: Parse error at line 2, column 1: Unexpected token: RightBrace");

    auto good = tree.root() / "good.acl";
    std::ofstream(good) << "max_tool_rounds = 3\n";
    auto ok = CodeConfig::from_file(good);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->max_tool_rounds, 3u);
}

}  // namespace
}  // namespace zelvor::core::config
