/*
 * Pins down how subagents are defined and found: the built-in agents with their limits and
 * permissions, the parsing of worker kinds and model references, the turning of a worker spec into
 * an agent definition, and the loading of definitions from Markdown or YAML. The parsing tests
 * match error wording too, so a changed message fails them. The last test follows the whole path
 * from files in a directory, through the loader and its warnings, into a registry where a loaded
 * agent takes the place of a built-in one of the same name.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "core/subagent/registry.h"
#include "support/temp_tree.h"

namespace zelvor::core::subagent {
namespace {

using permissions::PermissionDecision;

// Asks the agent's own policy about one shell command, passing the command in the JSON arguments
// as a tool call would.
PermissionDecision bash(const AgentDefinition& d, const char* command) {
    return d.permissions.check("bash", nlohmann::json{{"command", command}});
}

TEST(Subagent, BuiltinAgentsAndProfiles) {
    auto agents = builtin_agents();
    std::vector<std::string> names;
    for (const auto& a : agents) names.push_back(a.name);
    // The order is part of the check, and the lines below rely on it: index 0 is explore, 1
    // general, 2 plan and 4 review.
    EXPECT_EQ(names, (std::vector<std::string>{"explore", "general", "plan", "verification", "review"}));
    const auto& explore = agents[0];
    EXPECT_TRUE(explore.native);
    EXPECT_EQ(explore.max_steps, 20u);
    // Prompts are pinned by byte length only, so an edit that changes the length must update the
    // number here and wherever the same prompt is checked through a worker kind.
    EXPECT_EQ(explore.prompt->size(), 673u);
    // Explore decides bash by the command, allowing ls and denying rm, whereas plan further down
    // denies even ls.
    EXPECT_EQ(bash(explore, "ls -la"), PermissionDecision::allow);
    EXPECT_EQ(bash(explore, "rm -rf x"), PermissionDecision::deny);
    EXPECT_EQ(explore.permissions.check("write", nlohmann::json::object()), PermissionDecision::deny);
    EXPECT_EQ(explore.permissions.check("web_fetch", nlohmann::json::object()), PermissionDecision::ask);
    EXPECT_EQ(agents[1].max_steps, 50u);
    // The general agent has no prompt at all, which is different from an empty one.
    EXPECT_FALSE(agents[1].prompt);
    EXPECT_EQ(agents[2].prompt->size(), 823u);
    EXPECT_EQ(agents[4].prompt->size(), 635u);
    EXPECT_EQ(agents[4].max_steps, 25u);
    EXPECT_EQ(agents[2].permissions.check("bash", nlohmann::json{{"command", "ls"}}), PermissionDecision::deny);
}

TEST(Subagent, KindFromStrAndModelRefs) {
    struct Case {
        const char* text;
        // An empty kind stands for a name that must be refused.
        std::optional<WorkerAgentKind> kind;
    };
    const Case cases[] = {
        {"  Scanner ", WorkerAgentKind::ReadOnly}, {"CODE_REVIEWER", WorkerAgentKind::Reviewer},
        {"tester", WorkerAgentKind::Verifier},     {"executor", WorkerAgentKind::Implementer},
        {"custom", WorkerAgentKind::Custom},       {"", std::nullopt},
        {"wizard", std::nullopt},
    };
    for (const auto& c : cases) {
        auto k = worker_kind_from_str(c.text);
        // Fatal, so that past this line both sides hold a value or neither does, and reading
        // c.kind under the check of k is sound.
        ASSERT_EQ(k.has_value(), c.kind.has_value()) << c.text;
        if (k) {
            EXPECT_EQ(*k, *c.kind);
        }
    }
    // The message quotes the name after trimming and lowercasing, so blanks alone show as '' and "
    // Wizard" as 'wizard'.
    EXPECT_EQ(worker_kind_from_str("   ").error().message(), "unknown worker agent kind ''");
    EXPECT_EQ(worker_kind_from_str(" Wizard").error().message(), "unknown worker agent kind 'wizard'");

    // Only the first slash separates the provider; later ones stay in the model, so
    // "openrouter/meta/llama" gives "openrouter" and "meta/llama", and joining them restores the
    // input.
    auto two = ModelConfig::from_model_ref("openrouter/meta/llama");
    EXPECT_EQ(two.provider, "openrouter");
    EXPECT_EQ(two.model, "meta/llama");
    EXPECT_EQ(two.model_ref(), "openrouter/meta/llama");
    EXPECT_FALSE(ModelConfig::from_model_ref("gpt").provider);
    // A leading slash gives a provider that is present but empty, while a reference without a
    // slash, as above, gives none. The comparison with "" would fail on an unset optional.
    EXPECT_EQ(ModelConfig::from_model_ref("/m").provider, "");
}

TEST(Subagent, WorkerSpecIntoDefinition) {
    WorkerAgentSpec custom;
    custom.name = "c";
    custom.description = "d";
    // The conversion consumes the spec, hence the move. With no kind set, the definition gets 30
    // steps and neither a prompt nor rules.
    auto d = std::move(custom).into_agent_definition();
    EXPECT_EQ(d.max_steps, 30u);
    EXPECT_FALSE(d.prompt);
    EXPECT_FALSE(d.has_rules());
    EXPECT_FALSE(d.native);

    WorkerAgentSpec own;
    own.name = "r";
    own.description = "d";
    own.kind = WorkerAgentKind::Reviewer;
    permissions::PermissionPolicy p;
    p.allow_all({"read"});
    auto d2 = std::move(own).with_permissions(p).into_agent_definition();
    EXPECT_EQ(d2.permissions, p);  // replaces the kind's set entirely
    // Overriding the permissions leaves the rest of the kind in place: the prompt has the same 635
    // bytes as that of the built-in review agent.
    EXPECT_EQ(d2.prompt->size(), 635u);
}

TEST(Subagent, AgentFiles) {
    struct Case {
        const char* text;
        bool markdown;
        std::string error;  // empty: parses
    };
    // A kind key sends the text down the worker path, which shows in the "worker agent YAML"
    // wording. Kinds in files are matched strictly: "scanner" is refused here although
    // worker_kind_from_str accepts it as an alias, and so is "Explore" with a capital.
    const Case cases[] = {
        {"Title line\n---\nname: a\ndescription: d\n---\nBody prompt", true, ""},
        {"---\nname: a\n", true, "Invalid markdown format: missing YAML frontmatter"},
        {"---\nname: [x\n---\n", true, "Failed to parse agent frontmatter: "},
        {"---\nname: '  '\ndescription: d\n---\n", true, "Agent name is required"},
        {"---\nname: a\ndescription: d\nname: b\n---\n", true, "Failed to parse agent frontmatter: "},
        {"", false, "Failed to parse agent YAML: missing field `name`"},
        {"- a\n- b\n", false, "Failed to parse agent YAML: invalid type: sequence"},
        {"just text", false, "Failed to parse agent YAML: invalid type: string"},
        {"name: a\ndescription: d\nmodel: openai/gpt-4o\n", false, "Failed to parse agent YAML: invalid type: string"},
        {"name: a\ndescription: d\nnative: ~\n", false, "Failed to parse agent YAML: invalid type"},
        {"name: w\ndescription: d\nkind: scanner\n", false, "Failed to parse worker agent YAML: unknown variant `scanner`"},
        {"name: w\ndescription: d\nkind: Explore\n", false, "Failed to parse worker agent YAML: unknown variant `Explore`"},
        {"name: w\ndescription: d\nkind: explore\nconfirmation_inheritance: sometimes\n", false,
         "Failed to parse worker agent YAML: unknown variant `sometimes`"},
        // A typo'd rule refuses the file instead of loading as a rule that matches nothing.
        {"---\nname: a\ndescription: d\npermissions:\n  deny: [\"Bash(rm *\"]\n---\n", true,
         "Failed to parse agent frontmatter: invalid permission rule \"Bash(rm *\": the \"(\" is never closed"},
        {"name: a\ndescription: d\npermissions:\n  allow:\n    - rule: \"Bash(ls:*))\"\n", false,
         "Failed to parse agent YAML: invalid permission rule \"Bash(ls:*))\""},
        {"name: w\ndescription: d\nkind: explore\npermissions:\n  ask: [\"(rm)\"]\n", false,
         "Failed to parse worker agent YAML: invalid permission rule \"(rm)\": the tool name is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = c.markdown ? parse_agent_md(c.text) : parse_agent_yaml(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            // Only the start of the message is compared, so an expected text may stop before
            // details such as those added by the YAML parser.
            EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << r.error().message();
        }
    }
    // Text before the first --- is ignored, and the body after the frontmatter becomes the prompt
    // with its surrounding blank lines trimmed.
    auto md = parse_agent_md("Title\n---\nname: a\ndescription: d\n---\n\nBody prompt\n");
    EXPECT_EQ(md->prompt, "Body prompt");
    // An explicit prompt key takes precedence over the body.
    auto wins = parse_agent_md("---\nname: a\ndescription: d\nprompt: own\n---\nbody");
    EXPECT_EQ(wins->prompt, "own");
    // With an empty body, the prompt comes from the kind: 823 bytes, as for the built-in plan
    // agent.
    auto worker = parse_agent_md("---\nname: w\ndescription: d\nkind: plan\n---\n");
    EXPECT_EQ(worker->prompt->size(), 823u);
    EXPECT_EQ(worker->max_steps, 30u);
    // A --- in the middle of a value cuts it short: the parse still succeeds, and the description
    // comes back as "x".
    auto cut = parse_agent_md("---\nname: a\ndescription: x---y\n---\nbody");
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_EQ(cut->description, "x");
    // Here the model is a mapping, as the plain string form is refused in the table above. A null
    // prompt counts as absent, unlike a null native, which is an error.
    auto yaml = parse_agent_yaml(
        "name: y\ndescription: d\nmodel: {model: gpt-4o, provider: openai}\nmax_steps: 7\n"
        "confirmation_inheritance: auto_approve\npermissions:\n  allow: [read]\n  default_decision: deny\nprompt: ~\n");
    ASSERT_TRUE(yaml) << yaml.error().message();
    EXPECT_EQ(yaml->model->model_ref(), "openai/gpt-4o");
    EXPECT_EQ(yaml->max_steps, 7u);
    EXPECT_EQ(yaml->confirmation_inheritance, ConfirmationInheritance::auto_approve);
    EXPECT_EQ(yaml->permissions.default_decision, PermissionDecision::deny);
    EXPECT_FALSE(yaml->prompt);
}

TEST(Subagent, RegistryAndDirectoryLoading) {
    // Only explore.yaml and b.md should load. The others cover an upper-case extension,
    // frontmatter that is never closed, a subdirectory that must not be entered, and bytes that
    // are not UTF-8.
    zelvor::testing::TempTree tree({
        {"agents/explore.yaml", "name: explore\ndescription: mine\n"},
        {"agents/b.md", "---\nname: b\ndescription: d\n---\n"},
        {"agents/upper.MD", "---\nname: upper\ndescription: d\n---\n"},
        {"agents/single.md", "---\nname: s\n"},
        {"agents/sub/deep.md", "---\nname: deep\ndescription: d\n---\n"},
        {"agents/binary.txt", "\xff\xfe"},
    });
    // Has to exist before the load, since the warnings counted below are emitted during it.
    base::log::CaptureSink capture;
    auto loaded = load_agents_from_dir(tree.root() / "agents");
    // A set makes the check independent of the order in which the directory is listed.
    std::set<std::string> names;
    for (const auto& d : loaded) names.insert(d.name);
    EXPECT_EQ(names, (std::set<std::string>{"explore", "b"}));
    int parse_warnings = 0, read_warnings = 0;
    for (const auto& e : capture.events()) {
        if (e.level != base::log::Level::warn) continue;
        if (e.message.find("Failed to parse agent file") == 0 &&
            e.message.find("Invalid markdown format: missing YAML frontmatter") != std::string::npos) {
            ++parse_warnings;
        }
        if (e.message.find("Failed to read agent file") == 0) ++read_warnings;
    }
    // The one parse warning comes from single.md, whose failure does not keep the other files from
    // loading.
    EXPECT_EQ(parse_warnings, 1);
    EXPECT_EQ(read_warnings, 1);  // the file that is not UTF-8, whatever its extension

    AgentRegistry session;
    // Moves the definitions out of loaded, so the names had to be gathered before this.
    for (auto& d : loaded) session.register_agent(std::move(d));
    EXPECT_EQ(session.get("explore")->description, "mine");
    // A second registry still has the built-in explore, which shows that registering changes one
    // registry and no shared state. Lookup is case-sensitive.
    AgentRegistry other;
    EXPECT_NE(other.get("explore")->description, "mine");
    EXPECT_FALSE(other.get("Explore"));
    EXPECT_TRUE(load_agents_from_dir(tree.root() / "missing").empty());
}

}  // namespace
}  // namespace zelvor::core::subagent
