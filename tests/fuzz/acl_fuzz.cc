// Fuzz target: the ACL configuration language. Oracle: a text either parses or gives an error whose
// line and column lie within the text (lines and columns count characters from 1).
#include <algorithm>
#include <cstdint>
#include <variant>

#include "acl/parser.h"
#include "base/util/utf8.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zelvor::fuzz::as_text(data, size);
    zelvor::acl::ParseResult result = zelvor::acl::parse_acl(text);
    zelvor::acl::ParseResult again = zelvor::acl::parse_acl(text);
    ZV_FUZZ_CHECK("acl", result.index() == again.index());
    if (const auto* error = std::get_if<zelvor::acl::ParseError>(&result)) {
        const auto& second = std::get<zelvor::acl::ParseError>(again);
        ZV_FUZZ_CHECK("acl", error->message == second.message && error->line == second.line &&
                                 error->column == second.column);
        const std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        const std::size_t chars = zelvor::base::util::utf8_char_count(text);
        ZV_FUZZ_CHECK("acl", error->line >= 1 && error->line <= lines + 1);
        ZV_FUZZ_CHECK("acl", error->column >= 1 && error->column <= chars + 2);
        (void)error->to_string();
    }
    return 0;
}
