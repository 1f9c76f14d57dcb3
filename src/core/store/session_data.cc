/*
 * Supplies the conversions that the field tables in the header hand over to custom code. Queue
 * settings go through the queue module's own value functions, which decide their keys, and the
 * model selection is written through a struct that has no key member.
 */
#include "core/store/session_data.h"

namespace zelvor::core::store {

namespace {

// A persisted field added to LlmConfigData must be added here and in LlmConfigWithoutKey::write,
// or it is read but not written.
struct LlmConfigWritten {
    std::string provider;
    std::string model;
    std::optional<std::string> base_url;

    static constexpr std::string_view json_name = "LlmConfigData";
    static constexpr auto fields = json::fields(
        json::required("provider", &LlmConfigWritten::provider),
        json::required("model", &LlmConfigWritten::model),
        json::optional("base_url", &LlmConfigWritten::base_url).write_null());
};

}  // namespace

bool QueueConfigForm::read(json::ValueRef v, queue::SessionQueueConfig& out, json::ReadContext& c) {
    auto config = queue::queue_config_from_value(v.to_json());
    if (!config) return c.fail(v, config.error().message());
    // Reached only after a successful parse, so a rejected config leaves out untouched.
    out = std::move(*config);
    return true;
}

void QueueConfigForm::write(json::Writer& w, const queue::SessionQueueConfig& v) {
    json::write_ordered(w, queue::queue_config_to_value(v));
}

void LlmConfigWithoutKey::write(json::Writer& w, const LlmConfigData& v) {
    json::write_value(w, LlmConfigWritten{v.provider, v.model, v.base_url});
}

std::vector<std::string> SessionData::tool_names_from_definitions(const std::vector<llm::ToolDefinition>& tools) {
    std::vector<std::string> names;
    names.reserve(tools.size());
    for (const auto& tool : tools) names.push_back(tool.name);
    return names;
}

}  // namespace zelvor::core::store
