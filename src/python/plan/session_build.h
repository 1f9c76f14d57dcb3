// python/plan — the core session options built from the fields of a Python SessionOptions object.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ahp/client.h"
#include "base/error/result.h"
#include "core/session/options.h"
#include "python/plan/records.h"

namespace zelvor::python::plan {

// What the objects a SessionOptions holds by reference were recognised as (by their class).
struct HeldChoices {
    std::optional<std::string> memory_dir;          // a FileMemoryStore's directory
    std::optional<std::string> file_session_store;  // a FileSessionStore's directory
    bool memory_session_store = false;              // a MemorySessionStore
    bool default_security = false;                  // a DefaultSecurityProvider
    std::optional<ahp::Transport> ahp_transport;    // one of the four transports
};

// Receives each warning line (without its newline).
using WarningSink = std::function<void(std::string_view)>;

// Validates the fields and builds the core options, except the two steps that wait on the runtime:
// the file session store (`choices.file_session_store`) and the harness connection
// (`choices.ahp_transport`) are left to the caller. The first refusal is returned, checked in this
// order: worker specs, permission policy, confirmation policy (time-out action, then lanes),
// planning mode. Inline skills that do not parse are skipped with a warning.
base::Result<core::session::SessionOptions> build_session_options(const SessionOptionsFields& fields,
                                                                 const HeldChoices& choices,
                                                                 const WarningSink& warn);

// The keyword arguments of a session-creating method that also takes an options object; they apply
// after the conversion. A planning-mode text wins over the planning flag; goal tracking can only be
// switched on.
struct SessionKeywordOverrides {
    std::optional<std::string> planning_mode;
    std::optional<bool> planning;
    std::optional<std::uint64_t> tool_timeout_ms;
    std::optional<std::uint32_t> max_parse_retries;
    std::optional<std::uint32_t> circuit_breaker_threshold;
    std::optional<bool> goal_tracking;
};
base::Result<void> apply_keyword_overrides(core::session::SessionOptions& options,
                                           const SessionKeywordOverrides& overrides);

}  // namespace zelvor::python::plan
