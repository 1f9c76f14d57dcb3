// core/llm — ZhipuClient: the provider client for Zhipu's chat-completions service.
// Owns: the service's endpoint, path and provider name.
// Not here: everything on the wire, which is the OpenAI-compatible client's (openai_client.h).
// Uses: openai_client.h.
//
// An OpenAiClient set up with provider "zhipu", the service's endpoint and the path
// "/api/paas/v4/chat/completions". Requests, answers, streams, retries and error texts are exactly
// the OpenAI-compatible ones.
#pragma once
#include <string>
#include <string_view>

#include "core/llm/openai_client.h"

namespace zelvor::core::llm {

inline constexpr std::string_view kZhipuDefaultBaseUrl = "https://open.bigmodel.cn";
inline constexpr std::string_view kZhipuChatCompletionsPath = "/api/paas/v4/chat/completions";

class ZhipuClient final : public OpenAiClient {
public:
    ZhipuClient(std::string api_key, std::string model);

    // The OpenAI-compatible client it is, for setting configured values (base URL, temperature,
    // retries, ...) before the client is shared. Its provider name stays "zhipu".
    OpenAiClient& inner() { return *this; }
    const OpenAiClient& inner() const { return *this; }
};

}  // namespace zelvor::core::llm
