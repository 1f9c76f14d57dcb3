// core/config — CodeConfig and its ACL mapping. See provider.h for what the room owns.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acl/ast.h"
#include "base/error/result.h"
#include "base/json/fields.h"
#include "core/config/provider.h"
#include "core/llm/factory.h"
#include "core/mcp/config.h"
#include "search/types.h"

namespace zelvor::core::config {

// Loaded and kept; no operation reads it from the configuration. Written in lower case.
enum class StorageBackend { memory, file, custom };

constexpr auto json_enum(StorageBackend) {
    return base::json::enum_names<StorageBackend>("memory", "file", "custom");
}

struct CodeConfig {
    std::optional<std::string> default_model;  // "provider/model"
    std::vector<ProviderConfig> providers;     // document order
    StorageBackend storage_backend = StorageBackend::file;
    std::optional<std::filesystem::path> sessions_dir;
    std::optional<std::string> storage_url;
    std::vector<std::filesystem::path> skill_dirs;
    std::vector<std::filesystem::path> agent_dirs;
    std::optional<std::uint32_t> max_tool_rounds;
    std::optional<std::uint32_t> thinking_budget;
    // No ACL key fills these two: a configuration built in code may set them.
    std::vector<mcp::McpServerConfig> mcp_servers;
    std::optional<search::SearchConfig> search;

    // Errors are CodeError values of the config kind ("Config error: ...").
    static base::Result<CodeConfig> from_acl(std::string_view text);
    static base::Result<CodeConfig> from_file(const std::filesystem::path& path);

    // The provider and model named by `default_model`, or nothing.
    std::optional<std::pair<const ProviderConfig*, const provider::ModelConfig*>> default_model_config() const;
    // The LlmConfig of the default model; nothing when it names nothing or has no API key.
    std::optional<llm::LlmConfig> default_llm_config() const;
    // The LlmConfig of a provider's model; nothing for an unknown pair or a missing API key.
    std::optional<llm::LlmConfig> llm_config(std::string_view provider_name, std::string_view model_id) const;
};

// The text of an ACL value: a string, or `env(NAME)` read from the environment. Anything else,
// an unset variable or a value that is not valid UTF-8 gives nothing.
std::optional<std::string> acl_string(const acl::Value& value);
// The value of the first of `keys` present in the block's attributes.
const acl::Value* acl_attr(const acl::Block& block, std::initializer_list<std::string_view> keys);
// A list of paths: a list's text elements (others dropped), or one text as a one-element list.
std::optional<std::vector<std::filesystem::path>> acl_path_list_attr(const acl::Block& block,
                                                                     std::initializer_list<std::string_view> keys);

}  // namespace zelvor::core::config
