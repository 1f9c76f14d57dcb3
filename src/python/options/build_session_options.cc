// Building the core session options from a Python SessionOptions record when a session is created.
#include <cstdio>

#include "base/rt/rt.h"
#include "python/binding/blocking.h"
#include "core/ahp_executor/executor.h"
#include "python/binding/errors.h"
#include "python/options/build.h"
#include "python/plan/session_build.h"

namespace zelvor::python::opts {
namespace {

// Written by length, since a string_view need not end in a zero byte, and flushed at once so the
// line shows even when stderr is buffered.
void write_stderr_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The held objects are recognised by class; any other object counts as unset.
plan::HeldChoices recognise(const SessionOptionsRec& rec) {
    plan::HeldChoices choices;
    // is_instance accepts subclasses too, so an object of a Python subclass of the store is read
    // through the record it holds.
    if (PyObject* o = rec.memory_store.ref.get(); o != nullptr && is_instance<FileMemoryStoreRec>(o)) {
        choices.memory_dir = bind::unbox<FileMemoryStoreRec>(o).dir;
    }
    if (PyObject* o = rec.session_store.ref.get(); o != nullptr) {
        if (is_instance<FileSessionStoreRec>(o)) {
            choices.file_session_store = bind::unbox<FileSessionStoreRec>(o).dir;
        } else if (is_instance<MemorySessionStoreRec>(o)) {
            choices.memory_session_store = true;
        }
    }
    if (PyObject* o = rec.security_provider.ref.get(); o != nullptr) {
        // Assigned in both cases: a provider of another class gives false, while an absent one
        // leaves the initial value.
        choices.default_security = is_instance<DefaultSecurityProviderRec>(o);
    }
    if (PyObject* o = rec.ahp_transport.ref.get(); o != nullptr) {
        if (is_instance<StdioTransportRec>(o)) {
            choices.ahp_transport = plan::transport_to_core(bind::unbox<StdioTransportRec>(o));
        } else if (is_instance<HttpTransportRec>(o)) {
            choices.ahp_transport = plan::transport_to_core(bind::unbox<HttpTransportRec>(o));
        } else if (is_instance<WebSocketTransportRec>(o)) {
            choices.ahp_transport = plan::transport_to_core(bind::unbox<WebSocketTransportRec>(o));
        } else if (is_instance<UnixSocketTransportRec>(o)) {
            choices.ahp_transport = plan::transport_to_core(bind::unbox<UnixSocketTransportRec>(o));
        }
    }
    return choices;
}

}  // namespace

bool build_core_session_options(const SessionOptionsRec& rec, core::session::SessionOptions& out) {
    plan::HeldChoices choices = recognise(rec);
    auto built = plan::build_session_options(rec, choices, write_stderr_line);
    // A refused value ends the call here, before the store directory or the harness is touched.
    if (!built) {
        value_error(built.error());
        return false;
    }
    core::session::SessionOptions opts = std::move(built).value();
    // Opening the store directory and the harness handshake wait on the runtime; other Python
    // threads run meanwhile.
    if (choices.file_session_store) {
        // The interpreter lock is released from here to the matching macro, so the code between
        // may use C++ values only, and must not return early, which would leave the lock released.
        Py_BEGIN_ALLOW_THREADS
        opts = std::move(opts).with_file_session_store(*choices.file_session_store);
        Py_END_ALLOW_THREADS
    }
    if (choices.ahp_transport) {
        // Ctrl-C ends the handshake's wait (and the harness with it).
        auto created = bind::run_blocking(core::ahp_executor::AhpHookExecutor::create(std::move(*choices.ahp_transport)),
                                          bind::OnRuntimeThread::hand_off);
        // Two failures are kept apart. An empty result means the wait itself broke off, as on
        // Ctrl-C, and ends the build; an error inside the result means only that the harness could
        // not be set up.
        if (!created) return false;
        auto& executor = *created;
        if (executor) {
            opts = std::move(opts).with_hook_executor(std::move(executor).value());
        } else {
            // A failed harness costs the session its hook executor, not its start: opts goes on as
            // it was.
            write_stderr_line("zelvor-code: failed to create AHP executor: " + executor.error().message() +
                              " \xe2\x80\x94 continuing without AHP");
        }
    }
    // out is written only after the last step that can fail, so a false return leaves the caller's
    // options as they were.
    out = std::move(opts);
    return true;
}

}  // namespace zelvor::python::opts
