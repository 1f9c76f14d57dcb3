// Agent creation from a configuration source, and the session options builders.
#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "core/mcp/manager.h"
#include "core/permissions/policy.h"
#include "core/skills/registry.h"
#include "core/store/session_store.h"
#include "core/session/agent.h"
#include "core/session/options.h"
#include "core_session/support.h"
#include "support/temp_tree.h"

namespace zelvor::core::session {
namespace {

using testing::contains;
using testing::warnings;
using zelvor::testing::TempTree;

// Sets or unsets an environment variable for one scope.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string error_of(std::string_view source) {
    auto loaded = load_code_config(source);
    return loaded ? std::string("<loaded>") : loaded.error().chain();
}

TEST(LoadCodeConfig, RefusesWhatIsNotAcl) {
    TempTree tree;
    auto broken = tree.write("broken.acl", "default_model = \n\"x\" {");
    struct Case {
        std::string source;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/nowhere/agent.acl", "Config error: Config file not found: /nowhere/agent.acl"},
        {"/nowhere/agent.hcl", "Config error: HCL config files are not supported in 2.0; rename the file to .acl"},
        {"/nowhere/agent.json", "Config error: JSON config files are not supported; use .acl"},
        {"  \n {\"default_model\": \"a/b\"}", "Config error: JSON config is not supported; use ACL-compatible .acl config"},
        // The extension test is case-sensitive: these are inline ACL text.
        {"/nowhere/agent.ACL", "<loaded>"},
        {"default_model = ", "<parse error>"},
    };
    for (const auto& c : cases) {
        std::string got = error_of(c.source);
        if (c.expected == "<parse error>") {
            EXPECT_TRUE(got.starts_with("Failed to parse config as ACL string: ")) << c.source << " -> " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.source;
        }
    }
    std::string file_error = error_of(broken.string());
    EXPECT_TRUE(file_error.starts_with("Failed to load config: " + broken.string() + ": ")) << file_error;
    EXPECT_NE(file_error.find("line 2, column"), std::string::npos) << file_error;
}

TEST(LoadCodeConfig, ExpandsHomeThroughHomeThenUserProfile) {
    TempTree tree;
    tree.write("agent.acl", "default_model = \"p/m\"\n");
    {
        EnvVar home("HOME", nullptr);
        EnvVar profile("USERPROFILE", tree.root().c_str());
        auto loaded = load_code_config("~/agent.acl");
        ASSERT_TRUE(loaded) << loaded.error().chain();
        EXPECT_EQ(loaded->default_model, "p/m");
    }
    {
        EnvVar home("HOME", nullptr);
        EnvVar profile("USERPROFILE", nullptr);
        EXPECT_EQ(error_of("~/agent.acl"), "Config error: Config file not found: ~/agent.acl");
    }
}

TEST(AgentCreate, NeedsADefaultModelWithAKey) {
    const std::string missing = "default_model must be set in 'provider/model' format with a valid API key";
    EnvVar unset("ZV_SESSION_TEST_KEY", nullptr);
    const std::string env_key =
        "default_model = \"p/m\"\nproviders \"p\" {\n apiKey = env(\"ZV_SESSION_TEST_KEY\")\n models \"m\" { }\n}\n";
    for (std::string source : {std::string("/etc/agent.conf"), std::string("default_model = \"nomodel\""), env_key}) {
        auto agent = Agent::create(source);
        ASSERT_FALSE(agent) << source;
        EXPECT_EQ(agent.error().chain(), missing);
    }
    EnvVar set("ZV_SESSION_TEST_KEY", "k");
    EXPECT_TRUE(Agent::create(env_key));
}

TEST(AgentCreate, BaseConfigurationAndSkills) {
    TempTree tree;
    auto file = tree.write("not_a_dir", "x");
    base::log::CaptureSink sink;
    auto agent = Agent::create(testing::provider_acl("http://127.0.0.1:9", "max_tool_rounds = 7\nskill_dirs = [\"" +
                                                         file.string() + "\", \"/nowhere/skills\"]\n"));
    ASSERT_TRUE(agent) << agent.error().chain();
    EXPECT_EQ((*agent)->config().max_tool_rounds, 7u);
    ASSERT_TRUE((*agent)->config().skill_registry);
    EXPECT_TRUE((*agent)->config().skill_registry->get("code-review"));
    auto warned = warnings(sink);
    EXPECT_EQ(std::count(warned.begin(), warned.end(), "Failed to load skills from directory - skipping"), 1);
    EXPECT_FALSE((*agent)->global_mcp());

    auto plain = Agent::create(testing::provider_acl("http://127.0.0.1:9"));
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)->config().max_tool_rounds, 50u);
    EXPECT_TRUE((*plain)->refresh_mcp_tools());
}

TEST(AgentCreate, GlobalMcpServerThatFailsStaysRegistered) {
    auto config = load_code_config(testing::provider_acl("http://127.0.0.1:9"));
    ASSERT_TRUE(config);
    mcp::McpServerConfig broken;
    broken.name = "broken";
    broken.transport.kind = mcp::McpTransportConfig::Stdio{"/nonexistent/mcp-server", {}};
    mcp::McpServerConfig disabled = broken;
    disabled.name = "off";
    disabled.enabled = false;
    config->mcp_servers = {broken, disabled};
    base::log::CaptureSink sink;
    auto agent = Agent::from_config(std::move(*config));
    ASSERT_TRUE(agent) << agent.error().chain();
    EXPECT_TRUE(contains(warnings(sink), "Failed to connect to MCP server - skipping"));
    ASSERT_TRUE((*agent)->global_mcp());
    auto status = rt::block_on((*agent)->global_mcp()->get_status());
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->contains("broken"));
    EXPECT_FALSE(status->at("broken").connected);
    EXPECT_TRUE(status->at("broken").error.has_value());
    EXPECT_FALSE(status->contains("off"));
    EXPECT_TRUE((*agent)->global_mcp_tools().empty());
}

TEST(SessionOptionsBuilders, ClampAndReplace) {
    struct Case {
        float given;
        float stored;
    };
    for (auto c : {Case{1.5f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.3f, 0.3f}}) {
        auto options = SessionOptions::make().with_auto_compact_threshold(c.given);
        EXPECT_EQ(options.auto_compact_threshold, c.stored);
        EXPECT_FALSE(options.auto_compact);
    }

    permissions::PermissionPolicy policy;
    policy.deny_all({"bash(rm:*)"});
    auto checker = std::make_shared<permissions::PermissionPolicy>();
    auto policy_then_checker = SessionOptions::make().with_permission_policy(policy).with_permission_checker(checker);
    EXPECT_EQ(policy_then_checker.permission_policy, policy);
    EXPECT_EQ(policy_then_checker.permission_checker, checker);
    auto checker_then_policy = SessionOptions::make().with_permission_checker(checker).with_permission_policy(policy);
    EXPECT_NE(checker_then_policy.permission_checker, checker);
    EXPECT_EQ(checker_then_policy.permission_checker->check("bash", {{"command", "rm -rf x"}}),
              permissions::PermissionDecision::deny);

    auto dirs = SessionOptions::make().with_agent_dir("/a").with_agent_dir("/a");
    EXPECT_EQ(dirs.agent_dirs.size(), 2u);
}

TEST(SessionOptionsBuilders, SkillsFromDirectory) {
    TempTree tree;
    tree.write("skills/mine/SKILL.md", "---\nname: mine\ndescription: My own skill\n---\nDo it my way.\n");
    auto file = tree.write("plain.txt", "x");
    base::log::CaptureSink sink;

    auto loaded = SessionOptions::make().with_skills_from_dir(tree.root() / "skills");
    ASSERT_TRUE(loaded.skill_registry);
    EXPECT_TRUE(loaded.skill_registry->get("mine"));
    EXPECT_FALSE(loaded.skill_registry->get("code-review"));

    auto missing = SessionOptions::make().with_skills_from_dir(tree.root() / "nowhere");
    ASSERT_TRUE(missing.skill_registry);
    EXPECT_EQ(missing.skill_registry->size(), 0u);
    EXPECT_TRUE(warnings(sink).empty());

    auto not_dir = SessionOptions::make().with_skills_from_dir(file);
    ASSERT_TRUE(not_dir.skill_registry);
    EXPECT_TRUE(contains(warnings(sink), "Failed to load skills from directory — continuing without them"));

    auto builtins = std::move(loaded).with_builtin_skills();
    EXPECT_FALSE(builtins.skill_registry->get("mine"));
    EXPECT_TRUE(builtins.skill_registry->get("code-review"));
}

TEST(SessionOptionsBuilders, FileSessionStore) {
    TempTree tree;
    auto opened = SessionOptions::make().with_file_session_store(tree.root() / "a" / "b");
    EXPECT_TRUE(opened.session_store);
    EXPECT_TRUE(std::filesystem::is_directory(tree.root() / "a" / "b"));

    // From one of the runtime's own threads (a handler) the store opens just the same.
    auto earlier = std::make_shared<store::MemorySessionStore>();
    auto on_worker = rt::block_on([](std::shared_ptr<store::MemorySessionStore> earlier,
                                     std::filesystem::path dir) -> rt::Task<SessionOptions> {
        co_return SessionOptions::make().with_session_store(earlier).with_file_session_store(dir);
    }(earlier, tree.root() / "c"));
    ASSERT_TRUE(on_worker);
    EXPECT_TRUE(on_worker->session_store);
    EXPECT_NE(on_worker->session_store, earlier);
    EXPECT_TRUE(std::filesystem::is_directory(tree.root() / "c"));
}

}  // namespace
}  // namespace zelvor::core::session
