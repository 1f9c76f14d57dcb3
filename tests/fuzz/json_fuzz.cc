// Fuzz target: the strict JSON reader. Oracle: a value that reads writes out (compact and pretty)
// as text that reads back to the same value, and writing that again gives the same text.
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace json = zelvor::base::json;
    auto value = json::parse(zelvor::fuzz::as_text(data, size));
    if (!value) return 0;
    for (bool pretty : {false, true}) {
        auto text = pretty ? json::try_dump_pretty(*value) : json::try_dump(*value);
        if (!text) continue;  // nested deeper than the writers go: refused, not a fault
        auto again = json::parse(*text);
        ZV_FUZZ_CHECK("json", again.has_value());
        ZV_FUZZ_CHECK("json", *again == *value);
        auto second = pretty ? json::try_dump_pretty(*again) : json::try_dump(*again);
        ZV_FUZZ_CHECK("json", second && *second == *text);
    }
    return 0;
}
