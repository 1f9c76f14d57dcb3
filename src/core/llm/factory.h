// core/llm — choosing and configuring a model-provider client.
// Owns: LlmConfig (the provider-neutral description of one model endpoint) and
//       create_client_with_config, which turns one into a shared LlmClient of the right kind.
// Not here: the clients themselves (openai_client.h, zhipu_client.h, anthropic_client.h), filling a
//           configuration from the agent's settings (the configuration loader).
// Uses: the three provider clients, retry.h, base/log.
//
// Provider names, compared byte for byte (no case folding, no trimming):
//   "openai", "gpt"               OpenAI-compatible client, reporting the configured provider name
//   "glm", "zhipu", "bigmodel"    Zhipu client, always reporting "zhipu"
//   "claude", "anthropic"         Anthropic client, reporting the configured provider name
//   anything else                 OpenAI-compatible client, after the info event (target
//                                 "zelvor_code_core::llm::factory")
//                                 "Using OpenAI-compatible client for provider '{}'"
// Only the OpenAI-compatible client sends `headers` and the session header; only the Anthropic
// client uses `thinking_budget`. Nothing is refused: empty values go to the provider as they are.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/llm/client.h"
#include "core/llm/retry.h"

namespace zelvor::core::llm {

struct LlmConfig {
    std::string provider;  // selects the client kind (see above)
    std::string model;
    std::string api_key;
    std::optional<std::string> base_url;          // replaces the client's default endpoint
    std::map<std::string, std::string> headers;   // extra request headers
    std::optional<std::string> session_id_header;  // name of the header that carries session_id
    std::optional<std::string> session_id;
    std::optional<float> temperature;
    std::optional<std::uint64_t> max_tokens;
    std::optional<std::uint64_t> thinking_budget;
    bool disable_temperature = false;  // no temperature is sent, whatever `temperature` holds
    std::optional<RetryConfig> retry_config;  // absent: the defaults of RetryConfig

    LlmConfig() = default;
    LlmConfig(std::string provider, std::string model, std::string api_key);

    LlmConfig with_base_url(std::string url) &&;
    LlmConfig with_session_id(std::string id) &&;
    LlmConfig with_session_id_header(std::string name) &&;
};

// A new client of the kind `config.provider` names, with the configuration applied. Never fails.
std::shared_ptr<LlmClient> create_client_with_config(LlmConfig config);

}  // namespace zelvor::core::llm
