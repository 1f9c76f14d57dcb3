import json

import pytest

import zelvor_code
from zelvor_code import _native

T = _native._testing


def event(kind, **fields):
    return T.convert_event(json.dumps({"type": kind, **fields}))


USAGE = {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7}
SUMMARY = {"status": "passed", "report_count": 1, "required_check_count": 1, "pending_required_check_count": 0,
           "failed_check_count": 0, "residual_risk_count": 0}
PLAN = {"goal": "g", "steps": [], "complexity": "Simple", "required_tools": [], "estimated_steps": 1}

# (core event, expected event_type, expected attributes, expected data text or None)
CASES = [
    ({"type": "agent_start", "prompt": "hi"}, "start", {"prompt": "hi", "text": None}, None),
    ({"type": "agent_mode_changed", "mode": "m", "agent": "a", "description": "d"}, "agent_mode_changed", {},
     '{"agent":"a","description":"d","mode":"m"}'),
    ({"type": "turn_start", "turn": 2}, "turn_start", {"turn": 2}, None),
    ({"type": "reasoning_delta", "text": "hmm"}, "unknown", {"text": None}, None),
    ({"type": "tool_input_delta", "delta": "{\"a"}, "tool_input_delta", {"text": "{\"a"}, None),
    ({"type": "tool_end", "id": "c1", "name": "bash", "output": "ok", "exit_code": -3, "metadata": {"k": 1}},
     "tool_end", {"tool_id": "c1", "tool_name": "bash", "tool_output": "ok", "exit_code": -3}, None),
    ({"type": "tool_output_delta", "id": "c1", "name": "bash", "delta": "li"}, "tool_output_delta",
     {"tool_id": "c1", "tool_name": "bash", "text": "li"}, None),
    ({"type": "turn_end", "turn": 1, "usage": USAGE}, "turn_end", {"turn": 1, "total_tokens": 7}, None),
    ({"type": "error", "message": "boom"}, "error", {"error": "boom", "total_tokens": None}, None),
    ({"type": "confirmation_required", "tool_id": "c", "tool_name": "bash", "args": {"z": 1, "a": [2]},
      "timeout_ms": 5}, "confirmation_required", {"tool_id": "c", "tool_name": "bash"},
     '{"args":{"a":[2],"z":1},"timeout_ms":5}'),
    ({"type": "confirmation_received", "tool_id": "c", "approved": True}, "confirmation_received",
     {"tool_id": "c"}, '{"approved":true,"reason":null}'),
    ({"type": "confirmation_timeout", "tool_id": "c", "action_taken": "rejected"}, "confirmation_timeout",
     {"tool_id": "c"}, '{"action_taken":"rejected"}'),
    ({"type": "external_task_pending", "task_id": "t", "session_id": "s", "lane": "Execute",
      "command_type": "bash", "payload": {"b": 1, "a": 0}, "timeout_ms": 9}, "external_task_pending", {},
     '{"command_type":"bash","payload":{"a":0,"b":1},"session_id":"s","task_id":"t","timeout_ms":9}'),
    ({"type": "permission_denied", "tool_id": "c", "tool_name": "rm", "args": {}, "reason": "no"},
     "permission_denied", {"tool_id": "c", "tool_name": "rm"}, '{"args":{},"reason":"no"}'),
    ({"type": "context_resolved", "total_items": 2, "total_tokens": 40}, "context_resolved",
     {"total_tokens": None}, '{"total_items":2,"total_tokens":40}'),
    ({"type": "persistence_failed", "session_id": "s", "operation": "save", "error": "disk"}, "persistence_failed",
     {"error": None}, '{"error":"disk","operation":"save","session_id":"s"}'),
    ({"type": "memory_recalled", "memory_id": "m", "content": "c", "relevance": 0.8}, "memory_recalled", {},
     '{"content":"c","memory_id":"m","relevance":0.800000011920929}'),
    ({"type": "memory_stored", "memory_id": "m", "memory_type": "fact", "importance": 0.5, "tags": ["x"]},
     "memory_stored", {}, '{"importance":0.5,"memory_id":"m","memory_type":"fact","tags":["x"]}'),
    ({"type": "context_compacted", "session_id": "s", "before_messages": 9, "after_messages": 3,
      "percent_before": 1.0}, "context_compacted", {},
     '{"after_messages":3,"before_messages":9,"percent_before":1.0,"session_id":"s"}'),
    ({"type": "memories_searched", "tags": [], "result_count": 0}, "memories_searched", {},
     '{"query":null,"result_count":0,"tags":[]}'),
    ({"type": "subagent_start", "task_id": "t", "session_id": "s2", "parent_session_id": "s1", "agent": "explore",
      "description": "look"}, "subagent_start",
     {"tool_id": "t", "text": "s2", "tool_name": "explore", "prompt": "look", "data": None}, None),
    ({"type": "subagent_progress", "task_id": "t", "session_id": "s2", "status": "running", "metadata": {}},
     "subagent_progress", {"tool_id": "t", "text": "s2: running"}, None),
    ({"type": "subagent_end", "task_id": "t", "session_id": "s2", "agent": "a", "output": "o", "success": False},
     "subagent_end", {"exit_code": 1, "tool_output": "o"}, None),
    ({"type": "subagent_end", "task_id": "t", "session_id": "s2", "agent": "a", "output": "o", "success": True},
     "subagent_end", {"exit_code": 0}, None),
    ({"type": "goal_achieved", "goal": "g", "total_steps": 1, "duration_ms": 5}, "unknown", {}, None),
    ({"type": "step_end", "step_id": "s", "status": "in_progress", "step_number": 1, "total_steps": 2}, "step_end",
     {}, '{"status":"in_progress","step_id":"s","step_number":1,"total_steps":2}'),
    ({"type": "persistence_failed", "session_id": "s", "operation": "save", "error": "a\"\\\n\x01é"},
     "persistence_failed", {}, '{"error":"a\\"\\\\\\n\\u0001é","operation":"save","session_id":"s"}'),
]


@pytest.mark.parametrize("core, event_type, attrs, data", CASES, ids=[c[0]["type"] for c in CASES])
def test_core_events_convert_by_the_table(core, event_type, attrs, data):
    e = T.convert_event(json.dumps(core))
    assert e.event_type == event_type
    for name, value in attrs.items():
        assert getattr(e, name) == value, name
    assert e.data == data
    if event_type == "unknown":
        assert all(getattr(e, a) is None for a in ATTRS[1:])


ATTRS = ["event_type", "text", "tool_name", "tool_id", "tool_output", "exit_code", "turn", "prompt", "error",
         "total_tokens", "verification_summary_json", "verification_summary_text", "data"]


def test_end_event_carries_text_tokens_and_both_verification_texts():
    e = event("agent_end", text="done", usage=USAGE, verification_summary=SUMMARY)
    assert (e.event_type, e.text, e.total_tokens, e.data) == ("end", "done", 7, None)
    assert json.loads(e.verification_summary_json)["status"] == "passed"
    assert " " not in e.verification_summary_json
    keys = list(json.loads(e.verification_summary_json))
    assert keys == sorted(keys)
    assert e.verification_summary_text == zelvor_code.format_verification_summary(SUMMARY)
    assert repr(e) == "AgentEvent(type='end', tokens=7)"


def test_planning_end_data_has_sorted_keys_throughout():
    e = event("planning_end", plan=PLAN, estimated_steps=1)
    data = json.loads(e.data)
    assert list(data) == ["estimated_steps", "plan"]
    assert list(data["plan"]) == sorted(data["plan"])


@pytest.mark.parametrize("core, text", [
    ({"type": "text_delta", "text": "\n"}, "AgentEvent(type='text_delta', text=\"\\n\")"),
    ({"type": "text_delta", "text": "a\"b\\\t\x00\x1b"}, "AgentEvent(type='text_delta', text=\"a\\\"b\\\\\\t\\0\\u{1b}\")"),
    ({"type": "text_delta", "text": "é\u200b\u2028\x85 \u3000x"},
     "AgentEvent(type='text_delta', text=\"é\\u{200b}\\u{2028}\\u{85} \\u{3000}x\")"),
    ({"type": "tool_start", "id": "1", "name": "grep"}, "AgentEvent(type='tool_start', tool='grep')"),
    ({"type": "turn_start", "turn": 1}, "AgentEvent(type='turn_start')"),
])
def test_repr_forms(core, text):
    e = T.convert_event(json.dumps(core))
    assert repr(e) == text and str(e) == text


def test_event_class_is_read_only_and_has_no_constructor():
    e = event("turn_start", turn=1)
    assert [name for name in vars(zelvor_code.AgentEvent) if name in ATTRS] == ATTRS
    with pytest.raises(AttributeError):
        e.text = "x"
    with pytest.raises(TypeError, match="^No constructor defined for AgentEvent$"):
        zelvor_code.AgentEvent()
    assert zelvor_code.AgentEvent.__doc__ == "A single event from the agent's streaming output."
    assert zelvor_code.AgentEvent.data.__doc__ == (
        "Extra data for events that don't map to standard fields (JSON-encoded)")
    assert zelvor_code.AgentEvent.text.__doc__ is None


def test_event_type_constants():
    E = zelvor_code.EventType
    assert (E.END, E.TOOL_OUTPUT_DELTA, E.EXTERNAL_TASK_COMPLETED) == ("end", "tool_output_delta",
                                                                        "external_task_completed")
    assert not hasattr(E, "AGENT_MODE_CHANGED")
    assert sum(1 for k in vars(E) if k.isupper()) == 15
    with pytest.raises(TypeError, match="^No constructor defined for EventType$"):
        E()
    assert "EventType.TEXT_DELTA" in E.__doc__ and "EventType.END" in E.__doc__
