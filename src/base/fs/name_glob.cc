/*
 * Expands a glob's braces into a list of plain patterns once, at compile time, so that matching a
 * file name is just trying each pattern in turn until one accepts.
 */
#include "base/fs/name_glob.h"

namespace zelvor::base::fs {
namespace {

const GlobSyntax kNameSyntax{
    .backslash_escapes = false,
    .caret_negates = false,
    .posix_classes = false,
    .braces = true,
    .split_components = false,
    .utf8 = true,
    .reversed_range_is_error = true,
};

// Alternation multiplies: "{a,b}{c,d}" is four patterns. Past this a glob is refused, not expanded.
constexpr std::size_t kMaxAlternatives = 1024;

}  // namespace

Result<NameGlob> NameGlob::compile(std::string_view glob) {
    auto alternatives = compile_alternatives(glob, kNameSyntax, kMaxAlternatives);
    if (!alternatives) return std::move(alternatives).error();
    NameGlob out;
    out.alternatives_ = std::move(*alternatives);
    return out;
}

bool NameGlob::matches(std::string_view file_name) const {
    for (const SegmentPattern& p : alternatives_) {
        if (p.matches(file_name)) return true;
    }
    // A default-constructed NameGlob has no alternatives, so it matches nothing.
    return false;
}

}  // namespace zelvor::base::fs
