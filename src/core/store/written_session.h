// core/store — a session file read straight from the text this program writes for it.
// Owns: read_written_session.
// Uses: base/json (its parser's calls), base/rt (threads for a long history).
#pragma once
#include <optional>
#include <string_view>

#include "core/store/session_data.h"

namespace zelvor::core::store {

// The record of a session file, where the file is laid out as this program writes it: its history's
// messages read on a few threads straight from the text (no parsed document), the other fields by
// the full reader. Declines (nothing) any other text, so that the full reader reads it: a history
// block it does not expect (an image, a tool result in parts, an unknown or repeated key, a kind
// not named first), a record it cannot find the history of, or any error. What it gives equals what
// `json::read<SessionData>` gives for the same text.
std::optional<SessionData> read_written_session(std::string_view text);

}  // namespace zelvor::core::store
