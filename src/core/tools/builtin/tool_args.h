// core/tools/builtin — lenient reading of a tool call's arguments, shared by the builtin tools.
// A value of another JSON type than the schema asks for counts as absent, so the tool's default
// applies instead of an error.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error/result.h"

namespace zelvor::core::tools::builtin {

// The member `key` when `args` is an object holding a JSON string there.
std::optional<std::string> string_arg(const nlohmann::json& args, std::string_view key);

// The member `key` when it is a JSON integer of at least 0; negative numbers and numbers written
// with a fraction or exponent count as absent.
std::optional<std::uint64_t> count_arg(const nlohmann::json& args, std::string_view key);

// True only when the member `key` is the JSON value true (the text "true" is not).
bool flag_arg(const nlohmann::json& args, std::string_view key);

// Where a search of the workspace starts: the optional `path` argument joined to `workspace`, or the
// workspace itself. A path holding a NUL byte would silently be cut short, so it is refused, as every
// file tool refuses it; the error's message is the whole output for the model.
base::Result<std::filesystem::path> search_base(const std::filesystem::path& workspace,
                                                const std::optional<std::string>& path);

}  // namespace zelvor::core::tools::builtin
