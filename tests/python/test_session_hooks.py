"""Python hooks on a session: registering them, and their handlers answering the hook events of real
runs against the scripted loopback provider (run the tests, read calc.py, edit it, run the tests)."""
import gc
import json
import logging
import pathlib
import sys
import time
import weakref

import pytest

import zelvor_code as z

ROOT = pathlib.Path(__file__).resolve().parents[2]

from test_session_conversation import PROMPT, agent, project, provider  # noqa: E402,F401  (fixtures)
from test_session_conversation import project_tests_pass as fixed  # noqa: E402

HARNESS = ROOT / "tests" / "fixtures" / "ahp" / "harness.py"
KINDS = ["pre_tool_use", "post_tool_use", "generate_start", "generate_end", "session_start", "session_end",
         "skill_load", "skill_unload", "pre_prompt", "post_response", "on_error", "pre_context_perception",
         "post_context_perception", "on_success", "pre_memory_recall", "post_memory_recall", "pre_planning",
         "post_planning", "pre_reasoning", "post_reasoning", "on_rate_limit", "on_confirmation"]
INVALID_KIND = "^Invalid hook event type: '{}'. Expected one of: " + ", ".join(KINDS) + "$"


def open_session(agent, project, transport=None):
    options = z.SessionOptions()
    options.confirmation_policy = z.ConfirmationPolicy(enabled=False)
    if transport is not None:
        options.ahp_transport = transport
    return agent.session(str(project), options)


@pytest.fixture()
def session(agent, project):  # noqa: F811
    return open_session(agent, project)


def tool_results(session):
    """(tool name, result text) of every tool call in the session history, in order."""
    names, out = {}, []
    for message in session.history():
        for block in message["content"]:
            if block["type"] == "tool_use":
                names[block["id"]] = block["name"]
            elif block["type"] == "tool_result":
                out.append((names[block["tool_use_id"]], block["content"]))
    return out


# ---- registering ----

@pytest.mark.parametrize("call, exc, message", [
    (lambda s: s.register_hook(1, "pre_tool_use"), TypeError,
     "^argument 'hook_id': 'int' object cannot be converted to 'PyString'$"),
    (lambda s: s.register_hook("h", None), TypeError,
     "^argument 'event_type': 'NoneType' object cannot be converted to 'PyString'$"),
    (lambda s: s.register_hook("h", "pre_tool_use", matcher=[("tool", "bash")]), TypeError,
     "^argument 'matcher': 'list' object cannot be converted to 'PyDict'$"),
    (lambda s: s.register_hook("h", "pre_tool_use", config="fast"), TypeError,
     "^argument 'config': 'str' object cannot be converted to 'PyDict'$"),
    (lambda s: s.register_hook("h"), TypeError,
     r"^Session\.register_hook\(\) missing 1 required positional argument: 'event_type'$"),
    (lambda s: s.register_hook("h", "pre_tool_use", None, None, None, None), TypeError,
     r"^Session\.register_hook\(\) takes from 2 to 5 positional arguments but 6 were given$"),
    (lambda s: s.register_hook("h", "intent_detection"), ValueError, INVALID_KIND.format("intent_detection")),
    (lambda s: s.register_hook("h", "PRE_TOOL_USE"), ValueError, INVALID_KIND.format("PRE_TOOL_USE")),
    (lambda s: s.register_hook("h", "pre_tool_use", {"tool": None}), TypeError,
     "^'NoneType' object cannot be converted to 'PyString'$"),
    (lambda s: s.register_hook("h", "pre_tool_use", {"tool": "bash", "skill": 3}), TypeError,
     "^'int' object cannot be converted to 'PyString'$"),
    (lambda s: s.register_hook("h", "pre_tool_use", None, {"async_execution": 1}), TypeError,
     "^'int' object cannot be converted to 'PyBool'$"),
    (lambda s: s.register_hook("h", "pre_tool_use", None, {"priority": "1"}), TypeError,
     "^'str' object cannot be interpreted as an integer$"),
    (lambda s: s.register_hook("h", "pre_tool_use", handler=42), TypeError,
     "^argument 'handler': 'int' object is not callable$"),
    (lambda s: s.register_hook("h", "pre_tool_use", None, None, "not callable"), TypeError,
     "^argument 'handler': 'str' object is not callable$"),
    (lambda s: s.register_hook("h", "pre_tool_use", None, {"timeout_ms": -1}), OverflowError, None),
    (lambda s: s.register_hook("h", "pre_tool_use", None, {"max_retries": -1}), OverflowError, None),
    (lambda s: s.register_hook("h", "pre_tool_use", None, {"priority": 2**31}), OverflowError, None),
    (lambda s: s.register_hook("h", "pre_tool_use", None, {"timeout_ms": 2**64}), OverflowError, None),
])
def test_refused_registrations_change_nothing(session, call, exc, message):
    session.register_hook("h", "post_tool_use")
    with pytest.raises(exc, match=message):
        call(session)
    assert session.hook_count() == 1


def test_every_kind_but_intent_detection_registers_and_ids_replace(session):
    for kind in KINDS:
        session.register_hook(kind, kind)
    assert session.hook_count() == len(KINDS)
    session.register_hook("pre_tool_use", "on_error", {"unrelated": 1}, {"priority": -5, "other": "x"})
    assert session.hook_count() == len(KINDS)
    assert session.unregister_hook("pre_tool_use") is True
    assert session.hook_count() == len(KINDS) - 1


# ---- handlers in runs ----

@pytest.mark.parametrize("method", ["send", "stream"])
def test_a_blocking_hook_keeps_the_tool_from_running_and_the_run_sees_the_reason(session, project, method):
    seen = []

    def deny_edits(event):
        seen.append(event)
        return {"action": "block", "reason": "edits are frozen"}

    session.register_hook("freeze", "pre_tool_use", {"tool": "edit"}, handler=deny_edits)
    if method == "send":
        session.send(PROMPT)
    else:
        events = list(session.stream(PROMPT))
        assert events[-1].event_type == "end"
    assert not fixed(project)  # calc.py never edited
    results = tool_results(session)
    assert [name for name, _ in results] == ["bash", "read", "edit", "bash"]
    assert results[2][1] == "Tool 'edit' blocked by hook: edits are frozen"
    assert [list(e) for e in seen] == [["event_type", "payload"]]
    assert seen[0]["event_type"] == "pre_tool_use"
    assert seen[0]["payload"]["tool"] == "edit"
    assert seen[0]["payload"]["session_id"] == session.session_id
    assert seen[0]["payload"]["args"]["file_path"] == "calc.py"


def test_matchers_pick_the_events_their_handlers_see(session, project):
    matchers = {
        "all": None,
        "empty": {},
        "not_a_condition": {"tools": "bash"},
        "bash": {"tool": "bash"},
        "unittest_command": {"command_pattern": r"unittest\s+-q"},
        "python_files": {"path_pattern": "*.py"},
        "edit_python": {"tool": "edit", "path_pattern": "*.py"},
        "read_text_files": {"tool": "read", "path_pattern": "*.txt"},
        "this_session": {"session_id": session.session_id},
        "other_session": {"session_id": "someone-else"},
    }
    seen = {name: [] for name in matchers}
    for name, matcher in matchers.items():
        session.register_hook(name, "pre_tool_use", matcher,
                              handler=lambda event, name=name: seen[name].append(event["payload"]["tool"]))
    session.send(PROMPT)
    every = ["bash", "read", "edit", "bash"]
    assert seen == {
        "all": every, "empty": every, "not_a_condition": every, "bash": ["bash", "bash"],
        "unittest_command": ["bash", "bash"], "python_files": ["read", "edit"], "edit_python": ["edit"],
        "read_text_files": [], "this_session": every, "other_session": [],
    }
    assert fixed(project)


def block(reason="stop"):
    return lambda event: {"action": "block", "reason": reason}


def reply(value):
    return lambda event: value


def raises(event):
    raise RuntimeError("handler bug")


def slow_block(event):
    time.sleep(0.5)
    return {"action": "block", "reason": "too late"}


# Hooks on the edit call: (priority, config, handler) each; the edit's outcome (None: it ran).
@pytest.mark.parametrize("hooks, blocked", [
    ([(100, {}, raises)], None),
    ([(100, {}, reply(None))], None),
    ([(100, {}, reply(["block"]))], None),
    ([(100, {}, reply({"action": "Block"}))], None),
    ([(100, {}, reply({"action": "retry", "delay_ms": 5}))], None),  # a tool call is not retried
    ([(100, {}, reply({"action": "block"}))], "Blocked by hook"),
    ([(100, {}, reply({"action": "block", "reason": 42}))], "Blocked by hook"),
    ([(1, {}, block("first")), (2, {}, block("second"))], "first"),
    ([(2, {}, block("second")), (-1, {}, block("first"))], "first"),
    ([(1, {}, reply({"action": "skip"})), (2, {}, block())], None),  # skip ends the firing
    ([(2, {}, reply({"action": "skip"})), (1, {}, block())], "stop"),
    ([(1, {}, raises), (2, {}, block())], "stop"),  # a failing handler continues to the next
    ([(100, {"async_execution": True}, block())], None),
    ([(100, {"timeout_ms": 50}, slow_block)], None),
])
def test_handler_replies_decide_the_tool_call(session, project, capfd, hooks, blocked):
    for i, (priority, config, handler) in enumerate(hooks):
        session.register_hook(f"h{i}", "pre_tool_use", {"tool": "edit"}, {**config, "priority": priority}, handler)
    session.send(PROMPT)
    edit = [text for name, text in tool_results(session) if name == "edit"]
    if blocked is None:
        assert fixed(project) and not edit[0].startswith("Tool 'edit' blocked")
    else:
        assert not fixed(project) and edit == [f"Tool 'edit' blocked by hook: {blocked}"]
    out, err = capfd.readouterr()
    assert "handler bug" not in out + err, out + err


@pytest.mark.parametrize("method", ["send", "stream"])
def test_a_raising_handler_is_logged_as_a_warning_naming_the_event(session, project, caplog, method):
    session.register_hook("h", "pre_tool_use", {"tool": "edit"}, handler=raises)
    if method == "send":
        session.send(PROMPT)
    else:
        list(session.stream(PROMPT))
    assert fixed(project)  # the action continued
    warned = [r for r in caplog.records if r.name == "zelvor_code.python.hooks"]
    assert len(warned) == 1
    assert warned[0].levelno == logging.WARNING
    assert warned[0].hook_event == "pre_tool_use"
    assert warned[0].error == "RuntimeError: handler bug"
    assert "pre_tool_use" in warned[0].getMessage() and "RuntimeError: handler bug" in warned[0].getMessage()


@pytest.mark.timeout(60, method="thread")  # a regression hangs rather than fails
@pytest.mark.parametrize("method", ["send", "stream"])
@pytest.mark.parametrize("blocking_call", [
    lambda s: s.bash("true"),
    lambda s: s.send("hello"),
    lambda s: s.save(),
])
def test_a_handler_calling_a_blocking_method_gets_panic_exception_not_a_hang(session, project, method,
                                                                               blocking_call):
    caught = []

    def handler(event):
        try:
            blocking_call(session)
        except BaseException as e:  # PanicException is not an Exception
            caught.append(e)
            raise
        return {"action": "block", "reason": "unreachable"}

    session.register_hook("calls_back", "pre_tool_use", {"tool": "edit"}, handler=handler)
    if method == "send":
        session.send(PROMPT)
    else:
        list(session.stream(PROMPT))
    assert [type(e) for e in caught] == [z.PanicException]
    assert "cannot block on the runtime" in str(caught[0])
    assert fixed(project)  # the exception counted as continue


def test_handlers_may_use_the_hook_registry_of_their_own_session(session, project):
    def add_a_blocker(event):
        session.register_hook("late", "pre_tool_use", {"tool": "edit"}, handler=block("added from a hook"))
        return {"action": "continue", "count": session.hook_count()}

    session.register_hook("first", "pre_tool_use", {"tool": "read"}, handler=add_a_blocker)
    session.send(PROMPT)
    assert session.hook_count() == 2
    assert not fixed(project)
    assert [t for n, t in tool_results(session) if n == "edit"] == ["Tool 'edit' blocked by hook: added from a hook"]


def test_registering_again_without_a_handler_keeps_the_handler(session, project):
    calls = []
    session.register_hook("h", "pre_tool_use", {"tool": "bash"},
                          handler=lambda e: calls.append(e["payload"]["tool"]))
    session.register_hook("h", "pre_tool_use", {"tool": "edit"})  # the new hook, the old handler
    session.send(PROMPT)
    assert calls == ["edit"]


def test_the_handler_is_released_with_its_hook(session):
    class Handler:
        def __call__(self, event):
            return None

    handler = Handler()
    ref = weakref.ref(handler)
    session.register_hook("h", "pre_tool_use", handler=handler)
    del handler
    assert ref() is not None
    session.unregister_hook("h")
    gc.collect()
    assert ref() is None


def test_a_session_with_a_harness_fires_the_harness_not_python_handlers(agent, project, tmp_path):
    log = tmp_path / "harness.jsonl"
    session = open_session(agent, project, z.StdioTransport(sys.executable, [str(HARNESS), "stdio", "--log", str(log)]))
    calls = []
    session.register_hook("h", "pre_tool_use", handler=lambda e: calls.append(e) or {"action": "block"})
    assert session.hook_count() == 1
    session.send(PROMPT)
    assert calls == [] and fixed(project)
    methods = [json.loads(line)["message"].get("method") for line in log.read_text().splitlines()]
    assert methods[0] == "ahp/handshake" and len(methods) > 1
