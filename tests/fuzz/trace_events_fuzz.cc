// Fuzz target: the quick reader of trace event lists. Oracle: it either declines or gives exactly
// what the full reader gives, and the full reader never refuses what it read.
#include <vector>

#include "base/json/json.h"
#include "core/trace/trace.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace trace = zelvor::core::trace;
    const std::string_view text = zelvor::fuzz::as_text(data, size);
    auto quick = trace::read_written_events(text);
    if (!quick) return 0;
    auto whole = zelvor::base::json::read<std::vector<trace::TraceEvent>>(text);
    ZV_FUZZ_CHECK("trace_events", whole.has_value());
    ZV_FUZZ_CHECK("trace_events", *quick == *whole);
    return 0;
}
