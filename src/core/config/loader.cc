/*
 * Turns ACL text into a CodeConfig and resolves a provider and model from it into an LlmConfig.
 * from_file reads and checks the bytes and hands them to from_acl, which walks the top-level
 * blocks: a later usable value overwrites an earlier one, while providers accumulate. Values of
 * the wrong type are skipped and leave the setting as it was; errors come from unreadable files,
 * bad syntax and missing labels. The lookup methods work on the filled config and report what they
 * cannot resolve as nothing, not as an error.
 */
#include "core/config/loader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <variant>

#include "acl/parser.h"
#include "base/util/utf8.h"
#include "core/error/code_error.h"

namespace zelvor::core::config {
namespace {

base::Error config_error(std::string message) { return CodeError::config(std::move(message)).into_error(); }

// A number not below 0, truncated toward zero and saturated; NaN and negatives give nothing.
std::optional<std::uint32_t> acl_unsigned(const acl::Value* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    double n = value->number;
    if (std::isnan(n) || n < 0) return std::nullopt;
    // Tested before the cast, which is undefined for a double that does not fit: 5e9 and infinity
    // both give 4294967295, while 12.9 reaches the cast and becomes 12.
    if (n >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(n);
}

// Leaves member alone when no key is present or the value yields no text, as with env() of an
// unset variable. A caller can therefore set its default first.
void set_text(std::optional<std::string>& member, const acl::Block& block,
              std::initializer_list<std::string_view> keys) {
    if (const acl::Value* v = acl_attr(block, keys)) {
        if (auto text = acl_string(*v)) member = std::move(*text);
    }
}

// Accepts a real boolean only; the string "true" leaves member as it was.
void set_bool(bool& member, const acl::Block& block, std::string_view key) {
    if (const acl::Value* v = acl_attr(block, {key}); v != nullptr && v->is_bool()) member = v->boolean;
}

base::Result<provider::ModelConfig> read_model(const acl::Block& block) {
    if (block.labels.empty()) {
        return config_error("models block requires a label (e.g., models \"gpt-4\" { ... })");
    }
    provider::ModelConfig model;
    model.id = block.labels.front();
    // The id doubles as the name until a name attribute with usable text replaces it.
    model.name = model.id;
    std::optional<std::string> text;
    if (const acl::Value* v = acl_attr(block, {"name"})) {
        if (auto t = acl_string(*v)) model.name = std::move(*t);
    }
    if (const acl::Value* v = acl_attr(block, {"family"})) {
        if (auto t = acl_string(*v)) model.family = std::move(*t);
    }
    set_text(model.api_key, block, {"apiKey", "api_key"});
    set_text(model.base_url, block, {"baseUrl", "base_url"});
    set_text(model.release_date, block, {"releaseDate", "release_date"});
    set_text(model.session_id_header, block, {"sessionIdHeader", "session_id_header"});
    set_bool(model.attachment, block, "attachment");
    set_bool(model.reasoning, block, "reasoning");
    set_bool(model.temperature, block, "temperature");
    // The spelling is chosen by presence, not by type: with toolCall = "yes" the value is ignored
    // and tool_call is not looked at.
    if (block.attribute("toolCall") != nullptr) {
        set_bool(model.tool_call, block, "toolCall");
    } else {
        set_bool(model.tool_call, block, "tool_call");
    }
    return model;
}

// The key, base URL and session header read here are the fallback for models that set none of
// their own; llm_config makes that choice. Nested blocks other than models are skipped.
base::Result<ProviderConfig> read_provider(const acl::Block& block) {
    if (block.labels.empty()) {
        return config_error("providers block requires a label (e.g., providers \"openai\" { ... })");
    }
    ProviderConfig provider;
    provider.name = block.labels.front();
    set_text(provider.api_key, block, {"apiKey", "api_key"});
    set_text(provider.base_url, block, {"baseUrl", "base_url"});
    set_text(provider.session_id_header, block, {"sessionIdHeader", "session_id_header"});
    for (const auto& nested : block.blocks) {
        if (nested.name != "models") continue;
        provider.models.push_back(ZV_TRY(read_model(nested)));
    }
    return provider;
}

// The pointers lead into providers, so they hold only while that vector and its model lists stay
// in place and unchanged. Matching is case-sensitive, and among models with the same id the first
// wins.
std::optional<std::pair<const ProviderConfig*, const provider::ModelConfig*>> find_model(
    const std::vector<ProviderConfig>& providers, std::string_view provider_name, std::string_view model_id) {
    for (const auto& p : providers) {
        if (p.name != provider_name) continue;
        for (const auto& m : p.models) {
            if (m.id == model_id) return std::make_pair(&p, &m);
        }
        return std::nullopt;  // only the first provider of that name is looked at
    }
    return std::nullopt;
}

}  // namespace

// Gives the text of a string, or of env(...) with its first argument as the variable name. That
// argument goes through this function too, so env(env("A")) reads the variable whose name is
// stored in A. A variable that is set but empty gives an empty string; an unset one gives nothing.
std::optional<std::string> acl_string(const acl::Value& value) {
    if (value.is_string()) return value.text;
    if (value.is_call() && value.text == "env" && !value.items.empty()) {
        auto name = acl_string(value.items.front());
        // A NUL inside the name would cut it short in c_str() and look up a different variable.
        if (!name || name->find('\0') != std::string::npos) return std::nullopt;
        const char* env = std::getenv(name->c_str());
        if (env == nullptr) return std::nullopt;
        // Copied at once, because a later change to the environment may invalidate the pointer
        // from getenv.
        std::string text(env);
        if (!base::util::is_valid_utf8(text)) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

// The order of keys is their precedence: the first one present wins whatever its type, so a
// non-text apiKey hides a valid api_key.
const acl::Value* acl_attr(const acl::Block& block, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        if (const acl::Value* v = block.attribute(std::string(key))) return v;
    }
    return nullptr;
}

// A single string counts as a list of one. Nothing means the attribute is missing or unusable, and
// from_acl then keeps the paths it has.
std::optional<std::vector<std::filesystem::path>> acl_path_list_attr(const acl::Block& block,
                                                                     std::initializer_list<std::string_view> keys) {
    const acl::Value* v = acl_attr(block, keys);
    if (v == nullptr) return std::nullopt;
    if (v->is_list()) {
        std::vector<std::filesystem::path> paths;
        for (const auto& item : v->items) {
            // Items without text are dropped one by one: ["a", 3, "b"] gives a and b. A list with
            // no usable item still returns an empty vector, which replaces earlier paths.
            if (auto text = acl_string(item)) paths.emplace_back(*text);
        }
        return paths;
    }
    if (auto text = acl_string(*v)) return std::vector<std::filesystem::path>{std::filesystem::path(*text)};
    return std::nullopt;
}

base::Result<CodeConfig> CodeConfig::from_acl(std::string_view text) {
    auto parsed = acl::parse_acl(text);
    if (auto* err = std::get_if<acl::ParseError>(&parsed)) {
        return config_error("Failed to parse ACL: " + err->to_string());
    }
    const auto& doc = std::get<acl::Document>(parsed);
    CodeConfig config;
    for (const auto& block : doc.blocks) {
        const std::string& name = block.name;
        if (name == "default_model") {
            // The label form wins; the attribute is read only when the block has no label.
            if (!block.labels.empty()) {
                config.default_model = block.labels.front();
            } else {
                set_text(config.default_model, block, {"default_model"});
            }
        } else if (name == "storage_backend") {
            if (const acl::Value* v = block.attribute("storage_backend")) {
                if (auto t = acl_string(*v)) {
                    std::string lower = *t;
                    // Folds ASCII letters only, independent of the locale, so "Memory" matches
                    // "memory".
                    for (char& c : lower) {
                        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                    }
                    // Any other text, a misspelling included, selects the file backend.
                    config.storage_backend = lower == "memory"   ? StorageBackend::memory
                                             : lower == "custom" ? StorageBackend::custom
                                                                 : StorageBackend::file;
                }
            }
        } else if (name == "sessions_dir") {
            if (const acl::Value* v = block.attribute("sessions_dir")) {
                if (auto t = acl_string(*v)) config.sessions_dir = std::filesystem::path(*t);
            }
        } else if (name == "storage_url") {
            set_text(config.storage_url, block, {"storage_url"});
        } else if (name == "skill_dirs" || name == "skills") {
            // Either block name accepts either attribute name, and skill_dirs wins when a block
            // has both.
            if (auto paths = acl_path_list_attr(block, {"skill_dirs", "skills"})) config.skill_dirs = std::move(*paths);
        } else if (name == "agent_dirs") {
            if (auto paths = acl_path_list_attr(block, {"agent_dirs"})) config.agent_dirs = std::move(*paths);
        } else if (name == "max_tool_rounds") {
            // acl_unsigned accepts a null attribute, so a block without a usable number keeps the
            // earlier setting.
            if (auto n = acl_unsigned(block.attribute("max_tool_rounds"))) config.max_tool_rounds = n;
        } else if (name == "thinking_budget") {
            if (auto n = acl_unsigned(block.attribute("thinking_budget"))) config.thinking_budget = n;
        } else if (name == "providers") {
            // File order is kept, and it matters: find_model stops at the first provider with a
            // matching name.
            config.providers.push_back(ZV_TRY(read_provider(block)));
        }
    }
    return config;
}

base::Result<CodeConfig> CodeConfig::from_file(const std::filesystem::path& path) {
    // Cleared so that a leftover value is not taken for the cause of a failed open. A stream need
    // not set errno, hence the ENOENT fallback below.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    std::string text;
    int err = 0;
    if (!in) {
        err = errno != 0 ? errno : ENOENT;
    } else {
        std::ostringstream buf;
        // An empty file sets failbit on buf, not on in, so it goes on as empty text.
        buf << in.rdbuf();
        if (in.bad()) err = errno != 0 ? errno : EIO;
        text = std::move(buf).str();
    }
    std::error_code ec;
    // On POSIX systems a directory can be opened for reading, so without this test it could pass
    // for an empty config. The error_code overload reports trouble without throwing.
    if (err == 0 && std::filesystem::is_directory(path, ec)) err = EISDIR;
    if (err != 0) {
        return config_error("Failed to read config file " + path.string() + ": " + base::Error::from_errno(err).message());
    }
    if (!base::util::is_valid_utf8(text)) {
        return config_error("Failed to read config file " + path.string() + ": stream did not contain valid UTF-8");
    }
    auto config = from_acl(text);
    // from_acl knows only the text, so the path is added to its message here.
    if (!config) {
        return config_error("Failed to parse ACL config " + path.string() + ": " +
                            CodeError::from_error(config.error()).to_string());
    }
    return config;
}

std::optional<std::pair<const ProviderConfig*, const provider::ModelConfig*>> CodeConfig::default_model_config() const {
    if (!default_model) return std::nullopt;
    // Splitting at the first slash lets model ids contain more of them: "a/b/c" means provider "a"
    // and model "b/c". Without a slash there is no default.
    auto slash = default_model->find('/');
    if (slash == std::string::npos) return std::nullopt;
    return find_model(providers, std::string_view(*default_model).substr(0, slash),
                      std::string_view(*default_model).substr(slash + 1));
}

std::optional<llm::LlmConfig> CodeConfig::default_llm_config() const {
    auto found = default_model_config();
    if (!found) return std::nullopt;
    // Looking the pair up again by name finds the same entry and gives the default model the same
    // fallback rules as an explicit choice.
    return llm_config(found->first->name, found->second->id);
}

std::optional<llm::LlmConfig> CodeConfig::llm_config(std::string_view provider_name, std::string_view model_id) const {
    auto found = find_model(providers, provider_name, model_id);
    if (!found) return std::nullopt;
    const ProviderConfig& p = *found->first;
    const provider::ModelConfig& m = *found->second;
    // The model's own value wins over the provider's, here and for the base URL and session header
    // below. Without a key at either level the result is nothing, even though the model was found.
    const auto& api_key = m.api_key ? m.api_key : p.api_key;
    if (!api_key) return std::nullopt;
    const auto& base_url = m.base_url ? m.base_url : p.base_url;
    const auto& header = m.session_id_header ? m.session_id_header : p.session_id_header;
    // A copy, so the model's headers can be laid over the provider's without changing the stored
    // config; for a name in both, the model's value is used.
    auto headers = p.headers;
    for (const auto& [k, v] : m.headers) headers[k] = v;

    llm::LlmConfig config(p.name, m.id, *api_key);
    if (base_url) config = std::move(config).with_base_url(*base_url);
    if (!headers.empty()) config.headers = std::move(headers);
    if (header) config = std::move(config).with_session_id_header(*header);
    // Zero counts as no limit given, and max_tokens then keeps the value LlmConfig started with.
    if (m.limit.output != 0) config.max_tokens = m.limit.output;
    // The budget is one setting for the whole config but reaches only models marked as reasoning.
    if (thinking_budget && m.reasoning) config.thinking_budget = *thinking_budget;
    if (!m.temperature) config.disable_temperature = true;
    return config;
}

}  // namespace zelvor::core::config
