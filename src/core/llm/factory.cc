/*
 * Turns a provider-neutral configuration into a ready client: the provider string picks a kind,
 * the key and model construct the client, and the remaining settings are then copied onto it.
 * Absent optional settings are skipped, so the values the client was constructed with stay in
 * force. The OpenAI-compatible and Zhipu branches share one settings helper, while the Anthropic
 * branch sets its own fields. The configuration is taken by value and emptied piece by piece, so a
 * field must be read before the line that moves it out.
 */
#include "core/llm/factory.h"

#include <string_view>
#include <utility>

#include "base/log/log.h"
#include "core/llm/anthropic_client.h"
#include "core/llm/openai_client.h"
#include "core/llm/zhipu_client.h"

namespace zelvor::core::llm {
namespace {

constexpr std::string_view kFactoryLog = "zelvor_code_core::llm::factory";

enum class ClientKind { openai, zhipu, anthropic };

// Exact names only: a capitalised or padded name is an unknown provider.
std::optional<ClientKind> known_kind(std::string_view provider) {
    if (provider == "openai" || provider == "gpt") return ClientKind::openai;
    if (provider == "glm" || provider == "zhipu" || provider == "bigmodel") return ClientKind::zhipu;
    if (provider == "claude" || provider == "anthropic") return ClientKind::anthropic;
    return std::nullopt;
}

// The disable flag beats a set value: temperature 0.7 with the flag on gives nullopt, and the
// callers then leave the client's temperature field alone.
std::optional<float> applied_temperature(const LlmConfig& config) {
    if (config.disable_temperature) return std::nullopt;
    return config.temperature;
}

// The OpenAI-compatible settings shared by the plain client and Zhipu's wrapped one.
void apply_common(OpenAiClient& client, const LlmConfig& config, const RetryConfig& retry) {
    // The setter is called on an rvalue and its result assigned back, so the object behind the
    // reference is updated in place, even when it sits inside a Zhipu client.
    if (config.base_url) client = std::move(client).with_base_url(*config.base_url);
    client.retry_config = retry;
    if (config.max_tokens) client.max_tokens = config.max_tokens;
    if (std::optional<float> temperature = applied_temperature(config)) client.temperature = temperature;
}

}  // namespace

LlmConfig::LlmConfig(std::string provider_name, std::string model_id, std::string key)
    : provider(std::move(provider_name)), model(std::move(model_id)), api_key(std::move(key)) {}

// Callable only on a temporary or a moved configuration, so calls can be chained; the object it is
// called on is left moved-from.
LlmConfig LlmConfig::with_base_url(std::string url) && {
    base_url = std::move(url);
    return std::move(*this);
}

LlmConfig LlmConfig::with_session_id(std::string id) && {
    session_id = std::move(id);
    return std::move(*this);
}

LlmConfig LlmConfig::with_session_id_header(std::string name) && {
    session_id_header = std::move(name);
    return std::move(*this);
}

std::shared_ptr<LlmClient> create_client_with_config(LlmConfig config) {
    const RetryConfig retry = config.retry_config.value_or(RetryConfig{});
    std::map<std::string, std::string> headers = config.headers;
    // Both the name and the id are needed. The session id replaces a configured header stored
    // under the same key.
    if (config.session_id_header && config.session_id) {
        headers.insert_or_assign(*config.session_id_header, *config.session_id);
    }

    std::optional<ClientKind> kind = known_kind(config.provider);
    if (!kind) {
        base::log::info(kFactoryLog, "Using OpenAI-compatible client for provider '{}'", config.provider);
        kind = ClientKind::openai;
    }

    switch (*kind) {
        case ClientKind::zhipu: {
            auto client = std::make_shared<ZhipuClient>(std::move(config.api_key), std::move(config.model));
            // The key and model are already moved out here; this helper reads neither.
            apply_common(client->inner(), config, retry);
            return client;
        }
        case ClientKind::anthropic: {
            auto client = std::make_shared<AnthropicClient>(std::move(config.api_key), std::move(config.model));
            client->provider = std::move(config.provider);
            if (config.base_url) client->with_base_url(*config.base_url);
            client->retry_config = retry;
            if (config.max_tokens) client->max_tokens = *config.max_tokens;
            if (std::optional<float> temperature = applied_temperature(config)) client->temperature = temperature;
            client->thinking_budget = config.thinking_budget;
            return client;
        }
        // Known and unknown OpenAI-compatible names both leave the switch and are built below.
        case ClientKind::openai:
            break;
    }
    auto client = std::make_shared<OpenAiClient>(std::move(config.api_key), std::move(config.model));
    client->provider = std::move(config.provider);
    apply_common(*client, config, retry);
    if (!headers.empty()) client->headers = std::move(headers);
    return client;
}

}  // namespace zelvor::core::llm
