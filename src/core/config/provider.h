// core/config — the agent-wide configuration read from ACL text.
// Owns: CodeConfig and its ACL mapping (loader.h), ProviderConfig and ModelConfig (this file),
//       and turning a provider/model pair into the LlmConfig the client factory builds from.
// Not here: the ACL language itself (acl/), where the configuration source comes from (core/session: the Agent).
// Uses: acl/, core/llm (LlmConfig), core/error.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvor::core::config {

namespace provider {

struct ModelLimit {
    std::uint32_t context = 0;
    std::uint32_t output = 0;
};

// One `models` block of a provider. `id` is the model name sent to the provider.
struct ModelConfig {
    std::string id;
    std::string name;  // defaults to the id
    std::string family;
    std::optional<std::string> api_key;
    std::optional<std::string> base_url;
    std::optional<std::string> session_id_header;
    std::optional<std::string> release_date;
    std::map<std::string, std::string> headers;
    ModelLimit limit;
    bool attachment = false;
    bool reasoning = false;
    bool tool_call = true;
    bool temperature = true;
};

}  // namespace provider

// One `providers` block; `name` is its first label.
struct ProviderConfig {
    std::string name;
    std::optional<std::string> api_key;
    std::optional<std::string> base_url;
    std::optional<std::string> session_id_header;
    std::map<std::string, std::string> headers;
    std::vector<provider::ModelConfig> models;
};

}  // namespace zelvor::core::config
