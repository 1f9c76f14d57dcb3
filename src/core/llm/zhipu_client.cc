/*
 * Builds an OpenAI-compatible client, then overwrites its provider name, base URL and request path
 * with this service's own.
 */
#include "core/llm/zhipu_client.h"

#include <utility>

namespace zelvor::core::llm {

ZhipuClient::ZhipuClient(std::string api_key, std::string model) : OpenAiClient(std::move(api_key), std::move(model)) {
    provider = "zhipu";
    base_url = normalize_base_url(kZhipuDefaultBaseUrl);
    chat_completions_path = std::string(kZhipuChatCompletionsPath);
}

}  // namespace zelvor::core::llm
