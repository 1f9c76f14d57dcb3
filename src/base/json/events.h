// base/json — the strict parser's calls, for a reader that builds its values straight from a text
// instead of from a Document: a text of a known layout read often and at length (a session's
// history) costs about half as much read so. The handler takes the calls listed in parser.h; the
// syntax accepted, the nesting bound and the string checks are the Document's own, so such a reader
// can decline what it does not expect and leave that text to the typed readers.
#pragma once
#include "base/json/parser.h"

namespace zelvor::base::json {

// parse() reads one whole value; parse_elements(from, stop, depth) the elements of an array from
// `from` to `stop` (see parser.h). A handler may throw to stop the reading.
template <class Handler>
using EventParser = detail::Parser<Handler>;

// A string value as a handler with kKeepsEscapes gets it (between the quotes, escapes as written),
// decoded into `out`.
inline void assign_decoded(std::string& out, std::string_view raw, bool borrowed) {
    if (borrowed) {
        out.assign(raw);
        return;
    }
    out.resize(raw.size());
    out.resize(detail::decode_escaped(raw, out.data()));
}

// An array's elements are worth reading on a thread of their own from about this many bytes on,
// on at most this many threads.
inline constexpr std::size_t kPartBytes = detail::kPartBytes;
inline constexpr std::size_t kMaxParts = detail::kMaxParts;

}  // namespace zelvor::base::json
