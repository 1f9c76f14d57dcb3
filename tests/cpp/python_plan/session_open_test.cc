// A session opened on the core options built from a full set of Python option fields.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/session/agent.h"
#include "core/session/agent_session.h"
#include "core/skills/registry.h"
#include "core/subagent/registry.h"
#include "python/plan/session_build.h"
#include "support/temp_tree.h"

namespace zelvor::python::plan {
namespace {

// The default model is the provider's name and the model's name joined by a slash, so it has to
// match the two blocks below it. The base URL is a loopback address.
constexpr const char* kConfig =
    "default_model = \"openai/m\"\n"
    "providers \"openai\" { apiKey = \"k\" baseUrl = \"http://127.0.0.1:9\" models \"m\" { } }\n";

// Carries the fields through both stages, conversion and opening, then reads the values back from
// the live session. A field that converts well but is dropped by the core would fail here and not
// in the conversion tests.
TEST(SessionOpenTest, FullOptionsReachTheSession) {
    testing::TempTree tree;
    auto agent = core::session::Agent::create(kConfig);
    ASSERT_TRUE(agent) << agent.error().chain();

    SessionOptionsFields f;
    f.session_id = "named";
    f.planning_mode = "on";
    f.goal_tracking = true;
    f.max_tool_rounds = 7;
    f.role = "You are terse.";
    f.builtin_skills = true;
    f.inline_skills = {{"type-hints", "instruction", "Use type hints."}};
    WorkerAgentSpecRec worker;
    worker.name = "check";
    worker.description = "runs the tests";
    worker.kind = "verifier";
    f.worker_agents = {worker};
    f.queue_config = SessionQueueConfigRec{};
    f.permission_policy = PermissionPolicyRec{};
    f.permission_policy->deny = {"bash"};
    f.confirmation_policy = ConfirmationPolicyRec{};
    f.confirmation_policy->yolo_lanes = {"query"};
    HeldChoices choices;
    // Memory and sessions are kept in the outside directory, while the tree's root serves as the
    // workspace, so stored state does not mix with workspace files.
    choices.memory_dir = (tree.outside_dir() / "memory").string();
    choices.default_security = true;
    auto built = build_session_options(f, choices, [](std::string_view) {});
    ASSERT_TRUE(built) << built.error().message();
    // The options are moved out of built, which is not read again. The store is checked at once,
    // so a failure to set it up shows here and not as a puzzling failure after the session opens.
    auto options = std::move(built).value().with_file_session_store(tree.outside_dir() / "sessions");
    ASSERT_TRUE(options.session_store);

    // The options are given away in this call, so everything below has to be read from the session
    // itself.
    auto session = (*agent)->session(tree.root().string(), std::move(options));
    ASSERT_TRUE(session) << session.error().chain();
    const auto& s = **session;
    EXPECT_EQ(s.session_id, "named");
    EXPECT_EQ(s.config.planning_mode, core::context::PlanningMode::enabled);
    EXPECT_TRUE(s.config.goal_tracking);
    EXPECT_EQ(s.config.max_tool_rounds, 7u);
    EXPECT_EQ(s.config.prompt_slots.role, "You are terse.");
    ASSERT_TRUE(s.config.permission_checker);
    EXPECT_EQ(s.config.permission_checker->check("bash", {{"command", "ls"}}),
              core::permissions::PermissionDecision::deny);
    EXPECT_TRUE(s.config.security_provider);
    // The queue settings were all left at their defaults, and the session still has a lane queue.
    EXPECT_TRUE(s.lane_queue);
    EXPECT_TRUE(s.session_store);
    EXPECT_TRUE(s.memory);
    ASSERT_TRUE(s.skill_registry);
    // Inline skills and worker agents are looked up by the names given in the fields, which shows
    // they were registered and not just copied along.
    EXPECT_TRUE(s.skill_registry->get("type-hints"));
    ASSERT_TRUE(s.agent_registry);
    EXPECT_TRUE(s.agent_registry->get("check"));
    // The test never makes these two directories itself, so finding them shows that the given
    // paths were really put to use.
    EXPECT_TRUE(std::filesystem::is_directory(tree.outside_dir() / "memory"));
    EXPECT_TRUE(std::filesystem::is_directory(tree.outside_dir() / "sessions"));
}

}  // namespace
}  // namespace zelvor::python::plan
