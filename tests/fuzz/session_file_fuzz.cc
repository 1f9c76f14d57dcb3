// Fuzz target: the quick reader of session files. Oracle: it either declines or gives exactly what
// the full reader gives (the record as written again, and the history), and the full reader never
// refuses what it read.
#include "base/json/json.h"
#include "core/store/session_data.h"
#include "core/store/written_session.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace store = zelvor::core::store;
    namespace json = zelvor::base::json;
    const std::string_view text = zelvor::fuzz::as_text(data, size);
    auto quick = store::read_written_session(text);
    if (!quick) return 0;
    auto whole = json::read<store::SessionData>(text);
    ZV_FUZZ_CHECK("session_file", whole.has_value());
    ZV_FUZZ_CHECK("session_file", quick->messages == whole->messages);
    ZV_FUZZ_CHECK("session_file", json::write(*quick) == json::write(*whole));
    return 0;
}
