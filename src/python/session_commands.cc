// zelvor_code.Session: slash commands answered by a Python callable. A prompt "/name args" sent to
// the session is dispatched by its command registry to PySlashCommand, which calls
// handler(args, ctx) on the dispatching thread with the GIL taken there and answers with the
// returned str. Whatever goes wrong on the Python side becomes the output text "Command error: ...".
//
// Lock order: the dispatch holds the session's registry lock while the handler waits for the GIL,
// so Python code never waits for that lock with the GIL held (register_command and list_commands
// release it first). A handler that reaches for its own session's registry would wait for a lock its
// own thread holds: that is refused with RuntimeError instead.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/commands/command.h"
#include "core/commands/runtime.h"
#include "python/binding/args.h"
#include "python/binding/blocking.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/session.h"

namespace zelvor::python::session_methods {
namespace {

namespace commands = core::commands;

// The registry whose dispatch is running a Python command on this thread, if any.
thread_local const commands::SessionCommands* t_dispatching = nullptr;

bind::Ref text_to_py(std::string_view text) {
    return bind::Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

bool set_item(PyObject* dict, const char* key, bind::Ref value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The context as the handler sees it: a fresh dict (and a fresh tool list) on every call.
bind::Ref context_to_py(const commands::CommandContext& ctx) {
    bind::Ref dict = bind::Ref::steal(PyDict_New());
    if (!dict) return {};
    const bool built = set_item(dict.get(), "session_id", text_to_py(ctx.session_id)) &&
                       set_item(dict.get(), "workspace", text_to_py(ctx.workspace)) &&
                       set_item(dict.get(), "model", text_to_py(ctx.model)) &&
                       set_item(dict.get(), "history_len", bind::to_py_u64(ctx.history_len)) &&
                       set_item(dict.get(), "total_tokens", bind::to_py_u64(ctx.total_tokens)) &&
                       set_item(dict.get(), "total_cost", bind::Ref::steal(PyFloat_FromDouble(ctx.total_cost))) &&
                       set_item(dict.get(), "tool_names", bind::Ref::steal(text_list(ctx.tool_names)));
    return built ? std::move(dict) : bind::Ref();
}

// "Command error: {type's qualified name}: {str(exception)}" for the pending exception, which is
// cleared.
std::string command_error() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    bind::Ref t = bind::Ref::steal(type), v = bind::Ref::steal(value), tb = bind::Ref::steal(traceback);
    auto utf8 = [](const bind::Ref& text) -> std::optional<std::string> {
        if (!text) return std::nullopt;
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
        if (data == nullptr) return std::nullopt;
        return std::string(data, static_cast<std::size_t>(size));
    };
    std::optional<std::string> name =
        t && PyType_Check(t.get())
            ? utf8(bind::Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(t.get()))))
            : std::nullopt;
    PyErr_Clear();
    std::optional<std::string> message = v ? utf8(bind::Ref::steal(PyObject_Str(v.get()))) : std::string();
    PyErr_Clear();
    return "Command error: " + name.value_or("Exception") + ": " + message.value_or("<exception str() failed>");
}

class PySlashCommand final : public commands::SlashCommand {
public:
    // With the GIL held; takes a new reference to `handler`.
    PySlashCommand(std::string name, std::string description, PyObject* handler,
                   const commands::SessionCommands* owner)
        : name_(std::move(name)), description_(std::move(description)), handler_(Py_NewRef(handler)),
          owner_(owner) {}
    // On any thread: without the GIL the reference goes when the GIL is next taken.
    ~PySlashCommand() override { bind::release_reference(handler_); }
    PySlashCommand(const PySlashCommand&) = delete;
    PySlashCommand& operator=(const PySlashCommand&) = delete;

    std::string name() const override { return name_; }
    std::string description() const override { return description_; }

    commands::CommandOutput execute(std::string_view args, const commands::CommandContext& ctx) override {
        // A dispatch while the interpreter exits does not reach Python.
        std::string text;
        {
            bind::ForeignGil gil;
            if (!gil.held()) return commands::CommandOutput::message("Command error: the interpreter is shutting down");
            const commands::SessionCommands* outer = std::exchange(t_dispatching, owner_);
            {
                bind::detail::CallbackScope running;
                text = call(args, ctx);
            }
            t_dispatching = outer;
        }
        return commands::CommandOutput::message(std::move(text));
    }

private:
    // With the GIL held: the handler's str, or the error text.
    std::string call(std::string_view args, const commands::CommandContext& ctx) {
        bind::Ref context = context_to_py(ctx);
        bind::Ref line = context ? text_to_py(args) : bind::Ref();
        bind::Ref reply = line ? bind::Ref::steal(PyObject_CallFunctionObjArgs(handler_, line.get(), context.get(),
                                                                               nullptr))
                               : bind::Ref();
        std::string text;
        if (reply && bind::extract(reply.get(), text)) return text;
        return command_error();
    }

    std::string name_;
    std::string description_;
    PyObject* handler_;
    const commands::SessionCommands* owner_;
};

}  // namespace

bool inside_own_command(PyObject* self, const char* method) {
    const commands::SessionCommands* registry = core_of(self)->commands.get();
    if (registry == nullptr || t_dispatching != registry) return false;
    bind::raise(PyExc_RuntimeError, std::string(method) +
                                        "() cannot be called from inside one of the same session's slash commands: "
                                        "the command holds the session's command registry");
    return true;
}

PyObject* register_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const bind::Signature sig{"Session.register_command", {"name", "description", "handler"}, 3};
    std::vector<PyObject*> a;
    if (!bind::parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    std::string name, description;
    if (!bind::extract_arg(a[0], "name", name) || !bind::extract_arg(a[1], "description", description)) {
        return nullptr;
    }
    if (inside_own_command(self, "Session.register_command")) return nullptr;
    std::shared_ptr<core::session::AgentSession> session = core_of(self);
    auto command = std::make_shared<PySlashCommand>(std::move(name), std::move(description), a[2],
                                                    session->commands.get());
    base::Result<void> registered = base::ok();
    // A dispatch on another thread may hold the registry lock while its command waits for the GIL.
    Py_BEGIN_ALLOW_THREADS
    registered = session->register_command(std::move(command));
    Py_END_ALLOW_THREADS
    bind::release_pending_references();  // a command it replaced
    if (!registered) return bind::raise_core_error("", registered.error());
    Py_RETURN_NONE;
}

}  // namespace zelvor::python::session_methods
