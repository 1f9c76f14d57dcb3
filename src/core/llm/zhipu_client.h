// core/llm — ZhipuClient: the LlmClient for Zhipu's chat-completions service.
// Owns: the service's endpoint, path and provider name.
// Not here: everything on the wire, which is the OpenAI-compatible client's (openai_client.h).
// Uses: openai_client.h.
//
// A thin wrapper: both operations forward to one OpenAiClient set up with provider "zhipu", the
// service's endpoint and the path "/api/paas/v4/chat/completions". Requests, answers, streams,
// retries and error texts are exactly the OpenAI-compatible ones.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/client.h"
#include "core/llm/openai_client.h"

namespace zelvor::core::llm {

inline constexpr std::string_view kZhipuDefaultBaseUrl = "https://open.bigmodel.cn";
inline constexpr std::string_view kZhipuChatCompletionsPath = "/api/paas/v4/chat/completions";

class ZhipuClient final : public LlmClient {
public:
    ZhipuClient(std::string api_key, std::string model);

    // The wrapped client, for setting configured values (base URL, temperature, retries, ...) before
    // the client is shared. Its provider name stays "zhipu".
    OpenAiClient& inner() { return inner_; }
    const OpenAiClient& inner() const { return inner_; }

    rt::Task<base::Result<LlmResponse>> complete(const std::vector<Message>& messages, std::optional<std::string> system,
                                                 const ToolList& tools) override;

    rt::Task<base::Result<StreamReceiver>> complete_streaming(const std::vector<Message>& messages,
                                                              std::optional<std::string> system, const ToolList& tools,
                                                              rt::CancellationToken cancel) override;

private:
    OpenAiClient inner_;
};

}  // namespace zelvor::core::llm
