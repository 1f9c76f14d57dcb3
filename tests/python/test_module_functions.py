import inspect
import json

import pytest

import zelvor_code
from zelvor_code import _native

SUMMARY = {
    "status": "passed",
    "report_count": 1,
    "required_check_count": 1,
    "pending_required_check_count": 0,
    "failed_check_count": 0,
    "residual_risk_count": 0,
}


def test_builtin_skills_are_new_objects_in_core_order():
    first = zelvor_code.builtin_skills()
    second = zelvor_code.builtin_skills()
    assert [s.name for s in first] == ["code-search", "code-review", "explain-code", "find-bugs"]
    assert {s.kind for s in first} == {"instruction"}
    assert first[1].description == "Review code for best practices, bugs, and improvements"
    assert first is not second and first[0] is not second[0]
    assert repr(first[0]) == (
        "SkillInfo(name='code-search', kind='instruction', "
        "description='Search codebase for patterns, functions, or types')"
    )
    with pytest.raises(AttributeError):
        first[0].name = "x"
    with pytest.raises(TypeError, match="^No constructor defined for SkillInfo$"):
        zelvor_code.SkillInfo()


def test_format_verification_summary_accepts_dict_and_text():
    text = "Verification passed: 1 report, 1 required check."
    assert zelvor_code.format_verification_summary(SUMMARY) == text
    assert zelvor_code.format_verification_summary(summary=json.dumps(SUMMARY)) == text


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda f: f(), TypeError, "format_verification_summary() missing 1 required positional argument: 'summary'"),
        (lambda f: f(SUMMARY, 1), TypeError, "format_verification_summary() takes 1 positional argument but 2 were given"),
        (lambda f: f(SUMMARY, x=1), TypeError, "format_verification_summary() got an unexpected keyword argument 'x'"),
        (lambda f: f(SUMMARY, summary=SUMMARY), TypeError, "format_verification_summary() got multiple values for argument 'summary'"),
        (lambda f: f(dict(SUMMARY, status="ok")), ValueError, "Invalid verification summary: unknown variant `ok`"),
        (lambda f: f({k: v for k, v in SUMMARY.items() if k != "report_count"}), ValueError,
         "Invalid verification summary: missing field `report_count`"),
        (lambda f: f({1, 2}), TypeError, "Object of type set is not JSON serializable"),
    ],
)
def test_format_verification_summary_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(zelvor_code.format_verification_summary)
    assert str(info.value).startswith(message)


def test_module_exports_and_signatures():
    assert _native.__doc__ == "ZELVOR Code - Native AI coding agent library for Python."
    assert _native.__all__.index("format_verification_summary") < _native.__all__.index("builtin_skills")
    assert str(inspect.signature(zelvor_code.format_verification_summary)) == "(summary)"
    assert str(inspect.signature(zelvor_code.builtin_skills)) == "()"
    assert issubclass(zelvor_code.PanicException, BaseException)
    assert not issubclass(zelvor_code.PanicException, Exception)
