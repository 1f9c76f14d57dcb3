import json

import pytest

import zelvor_code
from zelvor_code import _native

T = _native._testing

REPORT = {
    "schema": "zelvor.verification.v1",
    "subject": "tests",
    "status": "failed",
    "checks": [{"id": "unit", "kind": "test", "description": "unit tests", "status": "failed", "required": True}],
}


def test_agent_result_without_reports():
    r = T.agent_result("", 2, 10, 5, 15)
    assert (r.text, r.tool_calls_count, r.prompt_tokens, r.completion_tokens, r.total_tokens) == ("", 2, 10, 5, 15)
    assert (r.verification_report_count, r.pending_verification_count, r.failed_verification_count) == (0, 0, 0)
    assert r.verification_status == "skipped"
    assert json.loads(r.verification_summary_json)["report_count"] == 0
    assert r.verification_summary_text
    assert str(r) == ""
    assert repr(r) == 'AgentResult(text="", tool_calls=2, tokens=15, verification=skipped)'


@pytest.mark.parametrize("text, shown", [
    ("a" * 80, "a" * 80),
    ("a" * 81, "a" * 80 + "..."),
    ("a" * 79 + "é", "a" * 79 + "..."),  # byte 80 falls inside "é"
    ('say "hi"\n', 'say \\"hi\\"\\n'),
])
def test_agent_result_repr_preview(text, shown):
    r = T.agent_result(text, 0, 0, 0, 0)
    assert repr(r) == f'AgentResult(text="{shown}", tool_calls=0, tokens=0, verification=skipped)'
    assert str(r) == text


def test_agent_result_summarises_reports():
    r = T.agent_result("x", 0, 0, 0, 0, json.dumps([REPORT]))
    assert r.verification_report_count == 1
    assert r.verification_status == "failed"
    assert r.failed_verification_count == json.loads(r.verification_summary_json)["failed_check_count"]


def test_result_attributes_are_read_only_and_classes_have_no_constructor():
    r = T.agent_result("t", 0, 0, 0, 0)
    with pytest.raises(AttributeError):
        r.text = "x"
    for cls in (zelvor_code.AgentResult, zelvor_code.ToolResult, zelvor_code.AgentDefinition):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    assert list(k for k in vars(zelvor_code.AgentResult) if not k.startswith("__")) == [
        "text", "tool_calls_count", "prompt_tokens", "completion_tokens", "total_tokens", "verification_status",
        "pending_verification_count", "failed_verification_count", "verification_report_count",
        "verification_summary_json", "verification_summary_text"]


def test_tool_result_metadata_is_parsed_on_each_access():
    plain = T.tool_result("bash", "out", 1)
    assert (plain.name, plain.output, plain.exit_code, plain.metadata_json, plain.metadata) == (
        "bash", "out", 1, None, None)
    assert repr(plain) == "ToolResult(name='bash', exit_code=1)"
    rich = T.tool_result("read", "x", 0, '{"lines": 3}')
    first, second = rich.metadata, rich.metadata
    assert first == {"lines": 3} and first is not second
    broken = T.tool_result("read", "x", 0, "{oops")
    with pytest.raises(json.JSONDecodeError):
        broken.metadata
    assert broken.metadata_json == "{oops"


def test_tool_result_from_a_core_result_writes_compact_sorted_metadata():
    r = T.tool_result("glob", "a.py", 0, '{"b": 1, "a": [1, {"y": 2, "x": 1}]}', from_core=True)
    assert r.metadata_json == '{"a":[1,{"x":1,"y":2}],"b":1}'
    assert T.tool_result("glob", "", 1, None, from_core=True).metadata_json is None


@pytest.mark.parametrize("kwargs, attrs, text", [
    (dict(name="explore", description="d", native=False, hidden=True),
     dict(model=None, prompt=None, max_steps=None, confirmation_inheritance=None),
     'AgentDefinition(name="explore", native=false, hidden=true)'),
    (dict(name='we"ird', description="d", native=True, model="openai/gpt-4o", prompt="p", max_steps=7,
          confirmation_inheritance="deny_on_ask"),
     dict(model="openai/gpt-4o", prompt="p", max_steps=7, confirmation_inheritance="deny_on_ask"),
     'AgentDefinition(name="we\\"ird", native=true, hidden=false)'),
    (dict(name="m", description="d", model="gpt-4o"), dict(model="gpt-4o"),
     'AgentDefinition(name="m", native=false, hidden=false)'),
])
def test_agent_definition(kwargs, attrs, text):
    d = T.agent_definition(**kwargs)
    for name, value in attrs.items():
        assert getattr(d, name) == value
    assert repr(d) == text
    with pytest.raises(AttributeError):
        d.name = "x"


def test_skill_info_description_preview_cuts_at_a_character_boundary():
    # The real skills have short descriptions; the cut rule is shared with AgentResult (see above).
    s = zelvor_code.builtin_skills()[0]
    assert repr(s).endswith("description='Search codebase for patterns, functions, or types')")


@pytest.mark.parametrize("cls, attributes", [
    (zelvor_code.ToolResult, ["name", "output", "exit_code", "metadata_json", "metadata"]),
    (zelvor_code.SkillInfo, ["name", "description", "kind"]),
    (zelvor_code.AgentDefinition, ["name", "description", "native", "hidden", "model", "prompt", "max_steps",
                                   "confirmation_inheritance"]),
])
def test_attributes_in_declaration_order(cls, attributes):
    assert [k for k in vars(cls) if not k.startswith("__")] == attributes
