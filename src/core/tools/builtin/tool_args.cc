/*
 * Reads the loosely typed JSON arguments of a tool call into C++ values, looking a key up through
 * one helper and checking its JSON type before converting, and works out where a search starts.
 */
#include "core/tools/builtin/tool_args.h"

#include "common/workspace_path.h"

namespace zelvor::core::tools::builtin {
namespace {

// The pointer refers into `args`, so it is valid only while `args` lives unchanged.
const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> string_arg(const nlohmann::json& args, std::string_view key) {
    const nlohmann::json* value = member(args, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::uint64_t> count_arg(const nlohmann::json& args, std::string_view key) {
    const nlohmann::json* value = member(args, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // A non-negative number can also be stored as signed, as in a json built from the C++ int 5;
    // it counts like a parsed 5, while -1 falls through.
    if (value->is_number_integer()) {
        const std::int64_t n = value->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;  // negative, fractional, or not a number at all
}

bool flag_arg(const nlohmann::json& args, std::string_view key) {
    const nlohmann::json* value = member(args, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

base::Result<std::filesystem::path> search_base(const std::filesystem::path& workspace,
                                                const std::optional<std::string>& path) {
    if (!path) return workspace;
    if (base::Result<void> text = common::check_path_text(*path); !text) return text.error();
    // operator/ keeps `workspace` in front of a relative path only; an absolute one replaces it.
    return workspace / std::filesystem::path(*path);
}

}  // namespace zelvor::core::tools::builtin
