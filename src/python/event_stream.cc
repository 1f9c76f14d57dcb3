// zelvor_code.EventStream: the events of a streamed run, for `for` and `async for` alike.
// `for`: each receive waits on the runtime with the GIL released. `async for`: each __anext__ hands
// out an awaitable over a future of the running loop and starts the receive on the runtime, which
// settles the future through the loop's call_soon_threadsafe; no thread waits meanwhile. Cancelling
// the awaiting task stops the receive and cancels the run, as Ctrl-C during a `for` loop's wait does.
// The stream ends when the run's channel closes, not at the first "end" or "error" event: a
// non-terminal error (the duplicate-call guard) and a child run's "end" arriving through a shared lane
// queue are delivered like any other event.
#include "python/event_stream.h"

#include "base/rt/blocking.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/spawn.h"
#include "python/binding/blocking.h"
#include "python/binding/borrow.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/types.h"
#include "python/classes.h"

namespace zelvor::python {
namespace {

struct EventStreamState {
    std::shared_ptr<EventChannel> channel;
    bind::BorrowFlag borrow;
};

using bind::unbox;

PyTypeObject* g_event_stream_type = nullptr;
PyObject* g_settle = nullptr;  // _settle(future, value, failed), made once at registration

PyObject* stop(PyObject* type) { return bind::raise(type, "stream exhausted"); }

// The exception pending on this thread as an object (cleared).
bind::Ref take_exception() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return bind::Ref::steal(value);
}

// Run by the loop on its own thread: the future gets the event, or the exception; nothing when it was
// cancelled meanwhile.
PyObject* settle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) return bind::raise(PyExc_TypeError, "_settle() takes three arguments");
    bind::Ref done = bind::Ref::steal(PyObject_CallMethod(args[0], "done", nullptr));
    if (!done) return nullptr;
    if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
    const char* method = PyObject_IsTrue(args[2]) ? "set_exception" : "set_result";
    return PyObject_CallMethod(args[0], method, "O", args[1]);
}

PyMethodDef settle_def = {"_settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(settle)),
                          METH_FASTCALL, nullptr};

// The loop and the future of one __anext__, for the receive that will settle it.
class LoopDelivery {
public:
    LoopDelivery(PyObject* loop, PyObject* future) : loop_(Py_NewRef(loop)), future_(Py_NewRef(future)) {}
    ~LoopDelivery() {
        bind::release_reference(loop_);
        bind::release_reference(future_);
    }
    LoopDelivery(const LoopDelivery&) = delete;
    LoopDelivery& operator=(const LoopDelivery&) = delete;

    // Without the GIL, on a thread that may wait for it (never a runtime worker): converts the outcome
    // and has the loop settle the future.
    void settle(EventChannel& channel, std::optional<core::agent::AgentEvent> event) {
        // A receive that ends while the interpreter exits settles nothing: nobody waits for it any more.
        bind::ForeignGil gil;
        if (!gil.held()) return;
        {
            bind::Ref value;
            bool failed = false;
            if (event) {
                value = agent_event_to_py(std::move(*event));
            } else {
                channel.done.store(true, std::memory_order_relaxed);
                stop(PyExc_StopAsyncIteration);
            }
            if (!value) {
                value = take_exception();
                failed = true;
            }
            bind::Ref scheduled = bind::Ref::steal(PyObject_CallMethod(
                loop_, "call_soon_threadsafe", "OOOO", g_settle, future_, value.get(), failed ? Py_True : Py_False));
            if (!scheduled) PyErr_Clear();  // the loop is closed: nobody waits for this any more
            Py_CLEAR(loop_);
            Py_CLEAR(future_);
        }
    }

private:
    PyObject* loop_;
    PyObject* future_;
};

rt::Task<void> receive_for_loop(std::shared_ptr<EventChannel> channel, rt::CancellationToken token,
                                std::shared_ptr<LoopDelivery> delivery) {
    auto receiving = receive_event(channel);
    std::optional<std::optional<core::agent::AgentEvent>> received =
        co_await rt::unless_cancelled(std::move(receiving), token);
    if (!received) co_return;  // the future was cancelled
    // Taking the GIL may wait: not on a worker thread.
    auto settling = rt::spawn_blocking([channel, delivery, event = std::move(*received)]() mutable {
        delivery->settle(*channel, std::move(event));
    });
    co_await std::move(settling);
}

// What `__anext__` returns: an awaitable over the loop future that the receive settles. Awaiting it is
// awaiting the future; what it adds is the end of the wait. An exception thrown into the awaiting
// coroutine stops the receive (so no event is taken for nobody), and a cancellation (the awaiting task
// was cancelled, also just as the event arrived) cancels the run as well.
struct StreamWaitState {
    bind::Ref inner;  // the future's own iterator, future.__await__()
    rt::CancellationToken token;
    std::shared_ptr<EventChannel> channel;
};

PyTypeObject* g_stream_wait_type = nullptr;
PyObject* g_cancelled_error = nullptr;  // asyncio.CancelledError, looked up on first use

PyObject* stream_wait_self(PyObject* self) { return Py_NewRef(self); }

PyObject* stream_wait_next(PyObject* self) {
    PyObject* inner = unbox<StreamWaitState>(self).inner.get();
    return Py_TYPE(inner)->tp_iternext(inner);
}

PyObject* stream_wait_send(PyObject* self, PyObject* value) {
    return PyObject_CallMethod(unbox<StreamWaitState>(self).inner.get(), "send", "O", value);
}

PyObject* stream_wait_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto& state = unbox<StreamWaitState>(self);
    if (nargs < 1) return bind::raise(PyExc_TypeError, "throw expected at least 1 argument, got 0");
    state.token.cancel();
    if (g_cancelled_error == nullptr) {
        bind::Ref asyncio = bind::Ref::steal(PyImport_ImportModule("asyncio"));
        if (!asyncio) return nullptr;
        g_cancelled_error = PyObject_GetAttrString(asyncio.get(), "CancelledError");  // kept for the process
        if (g_cancelled_error == nullptr) return nullptr;
    }
    if (PyErr_GivenExceptionMatches(args[0], g_cancelled_error) && state.channel->cancel_run) {
        Py_BEGIN_ALLOW_THREADS
        state.channel->cancel_run();
        Py_END_ALLOW_THREADS
    }
    bind::Ref method = bind::Ref::steal(PyObject_GetAttrString(state.inner.get(), "throw"));
    if (!method) return nullptr;
    return PyObject_Vectorcall(method.get(), args, static_cast<std::size_t>(nargs), nullptr);
}

PyObject* stream_wait_close(PyObject* self, PyObject*) {
    auto& state = unbox<StreamWaitState>(self);
    state.token.cancel();
    Py_RETURN_NONE;
}

PyMethodDef stream_wait_methods[] = {
    {"send", stream_wait_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_wait_throw)), METH_FASTCALL, nullptr},
    {"close", stream_wait_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_wait_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(bind::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(bind::boxed_dealloc<StreamWaitState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(bind::boxed_traverse<StreamWaitState>)},
    {Py_tp_iter, reinterpret_cast<void*>(stream_wait_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(stream_wait_next)},
    {Py_am_await, reinterpret_cast<void*>(stream_wait_self)},
    {Py_tp_methods, stream_wait_methods},
    {0, nullptr},
};

PyType_Spec stream_wait_spec = {
    "zelvor_code.EventStreamWait",
    sizeof(bind::Boxed<StreamWaitState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    stream_wait_slots,
};

PyObject* iter(PyObject* self) {
    auto borrow = bind::Borrow::shared(unbox<EventStreamState>(self).borrow);
    if (!borrow) return nullptr;
    return Py_NewRef(self);
}

PyObject* next(PyObject* self) {
    auto& state = unbox<EventStreamState>(self);
    auto borrow = bind::Borrow::exclusive(state.borrow);
    if (!borrow) return nullptr;
    if (state.channel->done.load(std::memory_order_relaxed)) return stop(PyExc_StopIteration);
    std::optional<std::optional<core::agent::AgentEvent>> received = bind::run_blocking(receive_event(state.channel));
    if (!received) {
        // Ctrl-C (or another signal's exception) ended the wait: like a blocking send, the run ends with it.
        if (!PyErr_ExceptionMatches(bind::panic_exception()) && state.channel->cancel_run) {
            Py_BEGIN_ALLOW_THREADS
            state.channel->cancel_run();
            Py_END_ALLOW_THREADS
        }
        return nullptr;
    }
    if (!*received) {
        state.channel->done.store(true, std::memory_order_relaxed);
        return stop(PyExc_StopIteration);
    }
    return agent_event_to_py(std::move(**received)).release();
}

PyObject* anext(PyObject* self) {
    auto& state = unbox<EventStreamState>(self);
    std::shared_ptr<EventChannel> channel;
    {
        auto borrow = bind::Borrow::shared(state.borrow);
        if (!borrow) return nullptr;
        if (state.channel->done.load(std::memory_order_relaxed)) return stop(PyExc_StopAsyncIteration);
        channel = state.channel;
    }
    bind::Ref asyncio = bind::Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    bind::Ref loop = bind::Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    if (!loop) return nullptr;
    bind::Ref future = bind::Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return nullptr;
    std::string error;
    if (!bind::detail::ensure_runtime(error)) return bind::raise_panic("the asynchronous runtime could not be created: " + error);
    bind::Ref inner = bind::Ref::steal(PyObject_CallMethod(future.get(), "__await__", nullptr));
    if (!inner) return nullptr;
    rt::CancellationToken token;
    bind::Ref wait = bind::make_boxed(g_stream_wait_type, StreamWaitState{std::move(inner), token, channel});
    if (!wait) return nullptr;
    auto delivery = std::make_shared<LoopDelivery>(loop.get(), future.get());
    rt::spawn_detached(receive_for_loop(std::move(channel), std::move(token), std::move(delivery)));
    return wait.release();
}

PyType_Slot event_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("Iterator / async-iterator that yields AgentEvents from a streaming execution.\n\n"
                                  "Sync usage:  `for event in session.stream(prompt):`\n"
                                  "Async usage: `async for event in session.stream(prompt):`\n\n"
                                  "Cancelling the task that awaits the next event cancels the run.")},
    {Py_tp_new, reinterpret_cast<void*>(bind::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(bind::boxed_dealloc<EventStreamState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(bind::boxed_traverse<EventStreamState>)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(next)},
    {Py_am_aiter, reinterpret_cast<void*>(iter)},
    {Py_am_anext, reinterpret_cast<void*>(anext)},
    {0, nullptr},
};

PyType_Spec event_stream_spec = {
    "zelvor_code.EventStream",
    sizeof(bind::Boxed<EventStreamState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    event_stream_slots,
};

}  // namespace

rt::Task<std::optional<core::agent::AgentEvent>> receive_event(std::shared_ptr<EventChannel> channel) {
    rt::MutexGuard guard = co_await channel->mutex.lock();
    std::optional<core::agent::AgentEvent> event = co_await channel->receiver.recv();
    co_return event;
}

bool register_event_stream(PyObject* module) {
    g_event_stream_type = bind::create_type(module, &event_stream_spec);
    if (g_event_stream_type == nullptr) return false;
    if (g_settle == nullptr) g_settle = PyCFunction_New(&settle_def, nullptr);
    if (g_settle == nullptr) return false;
    g_stream_wait_type = bind::create_type(module, &stream_wait_spec);
    if (g_stream_wait_type == nullptr) return false;
    return bind::add_exported(module, "EventStream", reinterpret_cast<PyObject*>(g_event_stream_type));
}

bind::Ref event_stream_from_receiver(rt::Receiver<core::agent::AgentEvent> receiver, std::function<void()> cancel_run) {
    auto channel = std::make_shared<EventChannel>(std::move(receiver));
    channel->cancel_run = std::move(cancel_run);
    return bind::make_boxed(g_event_stream_type, EventStreamState{std::move(channel), {}});
}

}  // namespace zelvor::python
