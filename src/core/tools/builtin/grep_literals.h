// core/tools/builtin — what a grep pattern says about the lines it can match: a small set of literal
// strings, one of which every matching line contains. The grep tool scans files for those strings and
// lets the regular expression judge only the lines they turn up.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::core::tools::builtin {

struct RequiredLiterals {
    std::vector<std::string> literals;  // sorted; with `fold`, ASCII letters are lower case
    bool fold = false;                  // ASCII letters are compared without regard to case
};

// At most this many strings in a set; a pattern that needs more gets no set.
inline constexpr std::size_t kMaxRequiredLiterals = 16;

// The set for `pattern` (a pattern that compiles), or nothing when the pattern gives no useful one:
// a branch that can match without any fixed text, strings shorter than two bytes, or more than
// kMaxRequiredLiterals of them. Under case folding, "k", "s" and non-ASCII characters, which match
// multi-byte characters too, count as unknown characters. Every line the pattern matches contains
// one of the strings; the converse need not hold.
std::optional<RequiredLiterals> required_literals(std::string_view pattern, bool ignore_case);

// How common a byte is in source code and prose, roughly: higher is more common.
int byte_commonness(unsigned char c);

}  // namespace zelvor::core::tools::builtin
