// python/binding — the core's log events handed to Python's `logging`.
// Every event goes to the logger named after its target under "zelvor_code" (target
// "zelvor_code_core::agent::execution_mode" → logger "zelvor_code.core.agent.execution_mode"), at the
// matching level (trace is level 5), its named fields written after the message as the stderr line
// writes them and given as `extra` attributes (a name a LogRecord already has gets "field_" before
// it). Only a NullHandler is attached: what is shown is the application's choice.
//
// Cost when a level is off: the core checks one integer, the lowest level any `zelvor_code` logger
// takes, which is read again only when Python's logging has changed since the last look (its own
// per-logger cache has been cleared: a level set, `logging.disable`); the look is made where the module
// is entered with the GIL (refresh_log_level) and on each delivery.
//
// Threads: the core emits from any thread, often holding locks of its own, so an event is only queued
// there. A delivery thread of its own takes the GIL (ForeignGil) and hands the queue to `logging`; a
// blocking call delivers what is queued once it has the GIL back, so what a call logged has reached
// `logging` when it returns. From the interpreter's exit stage on, queued events are dropped. At most
// kMaxQueued events wait; beyond that the newest are dropped and a warning says how many.
#pragma once
#include "python/binding/ref.h"

namespace zelvor::python::bind {

// With the GIL, at import: routes the core's log events to this bridge.
void install_log_bridge();
// With the GIL held: takes the `zelvor_code` loggers' levels again when logging has changed.
void refresh_log_level();
// With the GIL held: hands the queued events to `logging`. A pending exception is kept.
void deliver_pending_logs();

}  // namespace zelvor::python::bind
