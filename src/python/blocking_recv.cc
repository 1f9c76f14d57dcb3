// BlockingRecv: the one-shot callable that EventStream.__anext__ hands to `run_in_executor`.
// Not exported from the module; Python meets it only through the executor.
#include "python/binding/types.h"
#include "python/event_stream.h"

namespace zelvor::python {
namespace {

struct BlockingRecvState {
    std::shared_ptr<EventChannel> channel;
};

PyTypeObject* g_blocking_recv_type = nullptr;

// Receives even when the stream ended meanwhile: it then finds the closed channel at once.
PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "BlockingRecv.__call__() takes no arguments");
        return nullptr;
    }
    return next_event(bind::unbox<BlockingRecvState>(self).channel, PyExc_StopAsyncIteration).release();
}

PyType_Slot blocking_recv_slots[] = {
    {Py_tp_doc, const_cast<char*>("One-shot callable used by `run_in_executor` for async iteration.\n\n"
                                  "Each `__anext__` call creates a new instance; `__call__` blocks on the\n"
                                  "next channel receive and raises `StopAsyncIteration` when done.")},
    {Py_tp_new, reinterpret_cast<void*>(bind::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(bind::boxed_dealloc<BlockingRecvState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(bind::boxed_traverse<BlockingRecvState>)},
    {Py_tp_call, reinterpret_cast<void*>(call)},
    {0, nullptr},
};

PyType_Spec blocking_recv_spec = {
    "zelvor_code.BlockingRecv",
    sizeof(bind::Boxed<BlockingRecvState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    blocking_recv_slots,
};

}  // namespace

bool register_blocking_recv(PyObject* module) {
    g_blocking_recv_type = bind::create_type(module, &blocking_recv_spec);
    return g_blocking_recv_type != nullptr;
}

bind::Ref make_blocking_recv(std::shared_ptr<EventChannel> channel) {
    return bind::make_boxed(g_blocking_recv_type, BlockingRecvState{std::move(channel)});
}

}  // namespace zelvor::python
