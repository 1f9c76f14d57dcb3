// zelvor_code.EventStream: the events of a streamed run, for `for` and `async for` alike.
// Each receive waits on the runtime with the GIL released. The stream ends when the run's channel
// closes, not at the first "end" or "error" event: a non-terminal error (the duplicate-call guard)
// and a child run's "end" arriving through a shared lane queue are delivered like any other event.
#include "python/event_stream.h"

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

PyObject* stop(PyObject* type) { return bind::raise(type, "stream exhausted"); }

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
    return next_event(state.channel, PyExc_StopIteration).release();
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
    bind::Ref recv = make_blocking_recv(std::move(channel));
    if (!recv) return nullptr;
    bind::Ref asyncio = bind::Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    bind::Ref loop = bind::Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    if (!loop) return nullptr;
    return PyObject_CallMethod(loop.get(), "run_in_executor", "OO", Py_None, recv.get());
}

PyType_Slot event_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("Iterator / async-iterator that yields AgentEvents from a streaming execution.\n\n"
                                  "Sync usage:  `for event in session.stream(prompt):`\n"
                                  "Async usage: `async for event in session.stream(prompt):`")},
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

bind::Ref next_event(const std::shared_ptr<EventChannel>& channel, PyObject* stop_type) {
    std::optional<std::optional<core::agent::AgentEvent>> received = bind::run_blocking(receive_event(channel));
    if (!received) return {};
    if (!*received) {
        channel->done.store(true, std::memory_order_relaxed);
        stop(stop_type);
        return {};
    }
    return agent_event_to_py(std::move(**received));
}

bool register_event_stream(PyObject* module) {
    g_event_stream_type = bind::create_type(module, &event_stream_spec);
    if (g_event_stream_type == nullptr) return false;
    if (!register_blocking_recv(module)) return false;
    return bind::add_exported(module, "EventStream", reinterpret_cast<PyObject*>(g_event_stream_type));
}

bind::Ref event_stream_from_receiver(rt::Receiver<core::agent::AgentEvent> receiver) {
    return bind::make_boxed(g_event_stream_type, EventStreamState{std::make_shared<EventChannel>(std::move(receiver)), {}});
}

}  // namespace zelvor::python
