"""Slash commands answered by Python callables: registered on a session, dispatched by send and
stream without a model call."""
import gc
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import zelvor_code as z

from test_session_conversation import agent, project, provider  # noqa: E402,F401  (fixtures)
from test_session_hooks import open_session  # noqa: E402

CONTEXT_KEYS = ["session_id", "workspace", "model", "history_len", "total_tokens", "total_cost", "tool_names"]


@pytest.fixture()
def session(agent, project):  # noqa: F811
    return open_session(agent, project)


class Outer:
    class Oops(Exception):
        pass


def raise_(exc):
    def handler(args, ctx):
        raise exc
    return handler


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("handler, text", [
    (lambda args, ctx: "pong", "pong"),
    (lambda args, ctx: "", ""),
    (lambda args, ctx: f"[{args}]", "[a  b]"),
    (raise_(ValueError("boom")), "Command error: ValueError: boom"),
    (raise_(Outer.Oops("nested")), "Command error: Outer.Oops: nested"),
    (raise_(KeyError("k")), "Command error: KeyError: 'k'"),
    (raise_(Unprintable()), "Command error: Unprintable: <exception str() failed>"),
    (lambda args, ctx: None, "Command error: TypeError: 'NoneType' object cannot be converted to 'PyString'"),
    (lambda args, ctx: 42, "Command error: TypeError: 'int' object cannot be converted to 'PyString'"),
    (lambda args, ctx: b"pong", "Command error: TypeError: 'bytes' object cannot be converted to 'PyString'"),
    ("not callable", "Command error: TypeError: 'str' object is not callable"),
    (lambda args: "one parameter", "Command error: TypeError: <lambda>() takes 1 positional argument but 2 were "
                                   "given"),
])
@pytest.mark.parametrize("method", ["send", "stream"])
def test_the_handler_answers_as_the_commands_text(session, provider, handler, text, method):  # noqa: F811
    session.register_command("ping", "Answer", handler)
    before = len(provider.requests)
    if method == "send":
        assert session.send("  /ping a  b  ").text == text
    else:
        events = list(session.stream("/ping a  b"))
        assert [e.event_type for e in events] == ["text_delta", "end"]
        assert events[0].text == text and events[1].text == text
    assert len(provider.requests) == before  # no model call
    assert session.send("/ping a  b").text == text  # the command stays registered


def test_the_context_describes_the_session_and_is_fresh_each_call(session):
    seen = []

    def handler(args, ctx):
        seen.append((ctx, list(ctx["tool_names"])))
        ctx["tool_names"].append("invented")
        return "ok"

    session.register_command("ctx", "Show the context", handler)
    session.send("/ctx")
    session.send("/ctx")
    (first, first_tools), (second, second_tools) = seen
    assert list(first) == CONTEXT_KEYS
    assert first["session_id"] == session.session_id
    assert first["workspace"] == session.workspace
    assert first["model"] == "openai/scripted"
    assert (first["history_len"], first["total_tokens"], first["total_cost"]) == (0, 0, 0.0)
    assert type(first["total_cost"]) is float and type(first["total_tokens"]) is int
    assert first_tools == second_tools == session.tool_names()  # a change does not reach the session
    assert first["tool_names"] is not second["tool_names"]


def test_history_len_counts_the_session_history(session):
    session.send("The tests fail. Fix the bug and run them again.")
    session.register_command("len", "History length", lambda args, ctx: str(ctx["history_len"]))
    assert session.send("/len").text == str(len(session.history()))


def test_a_python_command_replaces_a_built_in_one_and_is_listed(session):
    session.register_command("clear", "Pretend to clear", lambda args, ctx: "kept")
    session.send("The tests fail. Fix the bug and run them again.")
    length = len(session.history())
    assert session.send("/clear").text == "kept"
    assert len(session.history()) == length  # a Python command asks for no action
    session.register_command("deploy", "Ship it", lambda args, ctx: "shipped")
    session.register_command("deploy", "Ship it again", lambda args, ctx: "shipped twice")
    assert session.send("/deploy").text == "shipped twice"
    listed = {c["name"]: c for c in session.list_commands()}
    assert listed["clear"] == {"name": "clear", "description": "Pretend to clear", "usage": None}
    assert listed["deploy"] == {"name": "deploy", "description": "Ship it again", "usage": None}
    assert "help" in listed


@pytest.mark.parametrize("call, message", [
    (lambda s: s.register_command(1, "d", str), "^argument 'name': 'int' object cannot be converted to 'PyString'$"),
    (lambda s: s.register_command("n", None, str),
     "^argument 'description': 'NoneType' object cannot be converted to 'PyString'$"),
    (lambda s: s.register_command("n", "d"),
     r"^Session\.register_command\(\) missing 1 required positional argument: 'handler'$"),
    (lambda s: s.register_command("n", "d", str, None),
     r"^Session\.register_command\(\) takes 3 positional arguments but 4 were given$"),
    (lambda s: s.register_command("n", "d", handler=str, usage="x"),
     r"^Session\.register_command\(\) got an unexpected keyword argument 'usage'$"),
])
def test_register_command_argument_errors(session, call, message):
    with pytest.raises(TypeError, match=message):
        call(session)
    assert "n" not in [c["name"] for c in session.list_commands()]


# A regression here hangs rather than fails: the thread method ends the whole run with stack dumps.
HANG_GUARD = pytest.mark.timeout(60, method="thread")


@HANG_GUARD
@pytest.mark.parametrize("blocking_call", [
    lambda s: s.send("hello"),
    lambda s: s.bash("true"),
])
def test_a_handler_calling_a_blocking_method_gets_panic_exception(session, blocking_call):
    caught = []

    def handler(args, ctx):
        try:
            blocking_call(session)
        except BaseException as e:  # PanicException is not an Exception
            caught.append(e)
            raise
        return "unreachable"

    session.register_command("nested", "Calls back", handler)
    text = session.send("/nested").text
    assert [type(e) for e in caught] == [z.PanicException]
    assert text == "Command error: PanicException: " + str(caught[0])
    assert "cannot block on the runtime" in text


@HANG_GUARD
@pytest.mark.parametrize("use_registry", [
    lambda s: s.list_commands(),
    lambda s: s.register_command("other", "d", lambda a, c: "x"),
])
def test_a_handler_using_its_own_sessions_registry_gets_an_error_not_a_hang(agent, project, session,  # noqa: F811
                                                                          use_registry):
    neighbour = open_session(agent, project)

    def handler(args, ctx):
        neighbour.register_command("from_elsewhere", "d", lambda a, c: "neighbour")  # another session: fine
        use_registry(session)
        return "unreachable"

    session.register_command("self", "Uses its own registry", handler)
    text = session.send("/self").text
    assert text.startswith("Command error: RuntimeError: Session.")
    assert "cannot be called from inside one of the same session's slash commands" in text
    assert neighbour.send("/from_elsewhere").text == "neighbour"
    assert "other" not in [c["name"] for c in session.list_commands()]  # usable again afterwards


@HANG_GUARD
@pytest.mark.parametrize("other_thread_call", [
    lambda s: s.register_command("late", "d", lambda a, c: "late"),
    lambda s: s.list_commands(),
])
def test_another_thread_waits_for_a_running_command_without_holding_the_gil(session, other_thread_call):
    started, answers = threading.Event(), []

    def slow(args, ctx):
        started.set()
        time.sleep(0.3)  # lets the other thread run and reach the registry
        return "slow done"

    session.register_command("slow", "Takes a while", slow)
    worker = threading.Thread(target=lambda: answers.append(session.send("/slow").text))
    worker.start()
    assert started.wait(10)
    other_thread_call(session)
    worker.join(10)
    assert not worker.is_alive() and answers == ["slow done"]


def test_a_replaced_handler_is_released(session):
    class Handler:
        def __call__(self, args, ctx):
            return "first"

    handler = Handler()
    ref = weakref.ref(handler)
    session.register_command("c", "d", handler)
    assert session.send("/c").text == "first"
    del handler
    session.register_command("c", "d", lambda args, ctx: "second")
    gc.collect()
    assert ref() is None
    assert session.send("/c").text == "second"


def test_handlers_dropped_off_the_gil_after_a_sub_interpreter_existed_do_not_crash(tmp_path):
    # Once a sub-interpreter has existed the interpreter's own "do I hold the GIL" check answers yes
    # everywhere; dropping a session (with the GIL released) must still defer the handlers' release.
    pytest.importorskip("_xxsubinterpreters")
    code = textwrap.dedent(f"""
        import gc, _xxsubinterpreters as interpreters
        import zelvor_code as z
        interpreters.destroy(interpreters.create())
        agent = z.Agent.create('default_model = "openai/m"\\nproviders "openai" {{\\n  apiKey = "k"\\n'
                               '  base_url = "http://127.0.0.1:9"\\n  models "m" {{ }}\\n}}\\n')
        session = agent.session({str(tmp_path)!r})
        session.register_command("c", "d", lambda args, ctx: "x" * 3)
        session.register_hook("h", "pre_tool_use", handler=lambda event: None)
        assert session.send("/c").text == "xxx"
        del session
        gc.collect()
        agent.session({str(tmp_path)!r}).bash("true")  # takes the GIL back after a wait: deferred releases run
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout) == (0, "ok\n"), out.stderr


def test_a_handler_opens_whole_sessions_and_agents(tmp_path):
    # A handler runs on one of the runtime's own threads; what it opens there has every piece that
    # waits on the runtime: the lane queue, the file memory store, the file session store and a
    # `sessions_dir` store of an agent it creates.
    sessions_dir = tmp_path / "sessions"
    acl = ('default_model = "openai/m"\nproviders "openai" {\n  apiKey = "k"\n'
           '  base_url = "http://127.0.0.1:9"\n  models "m" { }\n}\n'
           f'sessions_dir = "{sessions_dir}"\n')
    outer = z.Agent.create(acl).session(str(tmp_path))
    opened = {}

    def open_things(args, ctx):
        options = z.SessionOptions()
        options.queue_config = z.SessionQueueConfig()
        options.memory_store = z.FileMemoryStore(str(tmp_path / "memory"))
        options.session_store = z.FileSessionStore(str(tmp_path / "store"))
        opened["session"] = outer_agent.session(str(tmp_path), options)
        opened["agent"] = z.Agent.create(acl)
        opened["from_agent"] = opened["agent"].session(str(tmp_path))
        return "opened"

    outer_agent = z.Agent.create(acl)
    outer.register_command("open", "opens", open_things)
    assert outer.send("/open").text == "opened"
    session = opened["session"]
    assert session.has_queue() and session.has_memory and session.init_warning is None
    session.save()
    assert (tmp_path / "store" / f"{session.session_id}.json").exists()
    opened["from_agent"].save()
    assert (sessions_dir / f"{opened['from_agent'].session_id}.json").exists()
