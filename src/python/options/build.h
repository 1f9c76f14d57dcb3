// python/options — the conversion a session-creating method runs on its options object.
#pragma once
#include "core/session/options.h"
#include "python/options/records.h"

namespace zelvor::python::opts {

// Converts a copy of a SessionOptions record into the core options. Called with the interpreter
// lock held and the runtime entered on this thread; the lock is released while the file session
// store opens and while a harness connects. On failure a Python exception is set (ValueError for
// refused values) and false is returned; nothing has been started then.
bool build_core_session_options(const SessionOptionsRec& rec, core::session::SessionOptions& out);

}  // namespace zelvor::python::opts
