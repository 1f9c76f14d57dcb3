#include "core/llm/zhipu_client.h"

#include <utility>

namespace zelvor::core::llm {
namespace {

OpenAiClient make_inner(std::string api_key, std::string model) {
    OpenAiClient client(std::move(api_key), std::move(model));
    client.provider = "zhipu";
    return std::move(client).with_base_url(kZhipuDefaultBaseUrl).with_chat_completions_path(kZhipuChatCompletionsPath);
}

}  // namespace

ZhipuClient::ZhipuClient(std::string api_key, std::string model)
    : inner_(make_inner(std::move(api_key), std::move(model))) {}

rt::Task<base::Result<LlmResponse>> ZhipuClient::complete(const std::vector<Message>& messages,
                                                          std::optional<std::string> system,
                                                          const ToolList& tools) {
    return inner_.complete(messages, std::move(system), tools);
}

rt::Task<base::Result<StreamReceiver>> ZhipuClient::complete_streaming(const std::vector<Message>& messages,
                                                                       std::optional<std::string> system,
                                                                       const ToolList& tools,
                                                                       rt::CancellationToken cancel) {
    return inner_.complete_streaming(messages, std::move(system), tools, std::move(cancel));
}

}  // namespace zelvor::core::llm
