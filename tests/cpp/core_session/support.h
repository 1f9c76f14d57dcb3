// Shared by the session suites: an agent whose one provider is the loopback fake provider, a run of a
// session's loop, and reading log captures.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base_http/fake_provider_process.h"
#include "core/agent/loop/agent_loop.h"
#include "core/session/agent.h"
#include "core/session/agent_session.h"

namespace zelvor::core::session::testing {

// Builds what a session test needs around a loopback provider: configuration text for an agent,
// canned chat-completion replies, one blocking prompt run and filters over captured log events. A
// test passes the configuration to the agent at creation, queues replies on the fake provider,
// then runs prompts whose model calls consume them in turn. The configuration declares two models
// under one provider with the first as default, so a test can switch models without a second
// provider, and `extra` is appended after the provider block.
inline std::string provider_acl(const std::string& base_url, const std::string& extra = "") {
    return "default_model = \"openai/m\"\n"
           "providers \"openai\" {\n"
           "  apiKey = \"test-key\"\n"
           "  base_url = \"" + base_url + "\"\n"
           "  models \"m\" { }\n"
           "  models \"other\" { }\n"
           "}\n" + extra;
}

inline nlohmann::json chat_answer(const std::string& text) {
    nlohmann::json body = {{"id", "chatcmpl-1"},
                           {"object", "chat.completion"},
                           {"created", 0},
                           {"model", "m"},
                           {"choices", {{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", text}}},
                                         {"finish_reason", "stop"}}}},
                           {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
    // The header pairs need explicit json::array calls: a plain brace list of two strings inside
    // another list would be read as an object with the key Content-Type. The body is dumped
    // because the reply carries it as text.
    return {{"status", 200},
            {"headers", nlohmann::json::array({nlohmann::json::array({"Content-Type", "application/json"})})},
            {"body", body.dump()}};
}

inline nlohmann::json chat_tool_call(const std::string& name, const nlohmann::json& args) {
    // In the chat-completion format the arguments are a string holding JSON, so {"a": 1} travels
    // as the text "{\"a\":1}".
    nlohmann::json call = {{"id", "call_1"},
                           {"type", "function"},
                           {"function", {{"name", name}, {"arguments", args.dump()}}}};
    nlohmann::json body = {{"id", "chatcmpl-2"},
                           {"object", "chat.completion"},
                           {"created", 0},
                           {"model", "m"},
                           {"choices", {{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}}},
                                         {"finish_reason", "tool_calls"}}}},
                           {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
    return {{"status", 200},
            {"headers", nlohmann::json::array({nlohmann::json::array({"Content-Type", "application/json"})})},
            {"body", body.dump()}};
}

// One blocking run of a fresh loop of the session, with the session history.
inline base::Result<agent::AgentResult> run_prompt(const AgentSession& session, const std::string& prompt) {
    auto loop = session.build_agent_loop();
    auto history = session.history_messages();
    // Nothing here writes the result back to the session, so a caller that wants it there must do
    // so itself.
    auto done = rt::block_on(loop->execute_loop(history, prompt, session.session_id, std::nullopt,
                                                rt::CancellationToken{}, std::nullopt, true));
    if (!done) return std::move(done).error();
    return std::move(*done);
}

// Takes the warn level alone, in capture order; events at error level are left out.
inline std::vector<std::string> warnings(const base::log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& event : sink.events()) {
        if (event.level == base::log::Level::warn) out.push_back(event.message);
    }
    return out;
}

// Matches a whole item, not a part of one: "disk" is not found in a list holding "disk full".
inline bool contains(const std::vector<std::string>& list, const std::string& text) {
    for (const auto& item : list) {
        if (item == text) return true;
    }
    return false;
}

}  // namespace zelvor::core::session::testing
