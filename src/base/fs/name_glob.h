// base/fs — the glob that picks files by name for the search tool ("*.rs", "*.{ts,tsx}").
#pragma once
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/fs/glob_pattern.h"

namespace zelvor::base::fs {

class NameGlob {
public:
    // "*" (any run of characters), "?" (one character), "[...]" and "[!...]" classes with ranges, and
    // "{a,b}" alternation (nesting allowed). Everything else, "/" included, stands for itself, so a
    // glob with a directory part matches no file name. Errors (an unclosed "[" or "{", a reversed
    // range) read "Pattern syntax error near position {}: {}".
    static Result<NameGlob> compile(std::string_view glob);

    // Whether a file name (not a path) matches. A leading "." needs no literal ".".
    bool matches(std::string_view file_name) const;

private:
    std::vector<SegmentPattern> alternatives_;
};

}  // namespace zelvor::base::fs
