import pytest

import zelvor_code
from zelvor_code import _native

# The module's export order; classes built elsewhere may still be missing, those present keep it.
ORDER = [
    "Agent", "Session", "AgentResult", "AgentEvent", "ToolResult", "WebSearchParams", "EventStream", "SkillInfo",
    "FileMemoryStore", "FileSessionStore", "MemorySessionStore", "DefaultSecurityProvider", "StdioTransport",
    "HttpTransport", "WebSocketTransport", "UnixSocketTransport", "PermissionPolicy", "ConfirmationPolicy",
    "WorkerAgentSpec", "AgentDefinition", "SessionOptions", "SessionQueueConfig", "SearchConfig",
    "SearchEngineConfig", "SearchHealthConfig", "BrowserBackend", "HeadlessConfig", "EventType", "AhpEventType",
    "Fact", "MemorySummary", "SessionStats", "IdleDecision", "AhpEventContext", "TargetHints",
    "IntentDetectionEvent", "IntentDetectionDecision", "format_verification_summary", "builtin_skills",
]


def test_exports_follow_the_module_order():
    assert _native.__all__ == [name for name in ORDER if name in _native.__all__]
    for name in ("AgentResult", "AgentEvent", "ToolResult", "EventStream", "SkillInfo", "AgentDefinition",
                 "EventType", "format_verification_summary", "builtin_skills"):
        assert name in _native.__all__
        assert getattr(zelvor_code, name) is getattr(_native, name)
    assert _native.__doc__ == "ZELVOR Code - Native AI coding agent library for Python."


def test_panic_exception_is_a_base_exception():
    assert issubclass(zelvor_code.PanicException, BaseException)
    assert not issubclass(zelvor_code.PanicException, Exception)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: zelvor_code.builtin_skills(1), TypeError, "builtin_skills() takes 0 positional arguments but 1 was given"),
    (lambda: zelvor_code.builtin_skills(x=1), TypeError, "builtin_skills() got an unexpected keyword argument 'x'"),
    (lambda: zelvor_code.AgentEvent(), TypeError, "No constructor defined for AgentEvent"),
    (lambda: zelvor_code.AgentResult(text="x"), TypeError, "No constructor defined for AgentResult"),
    (lambda: zelvor_code.ToolResult(), TypeError, "No constructor defined for ToolResult"),
    (lambda: zelvor_code.EventStream(), TypeError, "No constructor defined for EventStream"),
    (lambda: zelvor_code.SkillInfo(), TypeError, "No constructor defined for SkillInfo"),
    (lambda: zelvor_code.AgentDefinition(), TypeError, "No constructor defined for AgentDefinition"),
    (lambda: zelvor_code.EventType(), TypeError, "No constructor defined for EventType"),
    (lambda: _native._testing.wait(), TypeError, "wait() missing 1 required positional argument: 'ms'"),
    (lambda: _native._testing.wait("1"), TypeError, "argument 'ms': 'str' object cannot be interpreted as an integer"),
    (lambda: _native._testing.wait(-1), OverflowError, None),
    (lambda: _native._testing.wait(1, ms=2), TypeError, "wait() got multiple values for argument 'ms'"),
    (lambda: _native._testing.tool_result("n", "o", 2**31), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: _native._testing.agent_definition("n", "d", native=1), TypeError,
     "argument 'native': 'int' object cannot be converted to 'PyBool'"),
    (lambda: _native._testing.event_stream("abc"), TypeError, "argument 'events': Can't extract `str` to `Vec`"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_the_module_is_made_once_and_refuses_sub_interpreters():
    import importlib
    import sys

    del sys.modules["zelvor_code._native"]
    try:
        again = importlib.import_module("zelvor_code._native")
    finally:
        sys.modules["zelvor_code._native"] = _native
    assert again is _native

    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(Exception) as info:
            interpreters.run_string(interp, "import zelvor_code._native")
        assert "sub-interpreters are not supported" in str(info.value)
    finally:
        interpreters.destroy(interp)
