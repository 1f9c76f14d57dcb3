import pytest

from zelvor_code import _native

T = _native._testing

MSG = {"role": "user", "content": [{"type": "text", "text": "hi"}]}


class Str(str):
    pass


class Req(dict):
    pass


class Msgs(list):
    pass


@pytest.mark.parametrize("prompt, history, expected", [
    ("fix it", None, ("fix it", [], None)),
    (Str(" /help"), None, (" /help", [], None)),
    ("p", [], ("p", [], "[]")),
    ("p", [MSG], ("p", [], '[{"role":"user","content":[{"type":"text","text":"hi"}]}]')),
    # A dict prompt: only its own "history" counts.
    ({"prompt": "p"}, [MSG], ("p", [], None)),
    (Req(prompt="p", history=Msgs(), extra=1), None, ("p", [], "[]")),
    ({"prompt": "p", "attachments": [{"data": b"\x89P", "media_type": "image/png", "x": 0},
                                     {"data": bytearray(b"ab"), "media_type": "image/gif"},
                                     {"data": [1, 2], "media_type": "image/jpeg"}]},
     None, ("p", [(b"\x89P", "image/png"), (b"ab", "image/gif"), (b"\x01\x02", "image/jpeg")], None)),
    ({"prompt": "p", "attachments": []}, None, ("p", [], None)),
])
def test_prompt_parts(prompt, history, expected):
    assert T.session_input(prompt, history) == expected


@pytest.mark.parametrize("prompt, history, exc, message", [
    (1, None, TypeError, "session input must be a prompt string or request dict"),
    (b"p", None, TypeError, "session input must be a prompt string or request dict"),
    ({"history": 1, "attachments": 1}, None, ValueError, "request missing 'prompt' field"),
    ({"prompt": 1}, None, TypeError, "'int' object cannot be converted to 'PyString'"),
    ({"prompt": "p", "history": None}, None, TypeError, "request.history must be a list"),
    ({"prompt": "p", "history": (MSG,)}, None, TypeError, "request.history must be a list"),
    ({"prompt": "p", "attachments": ()}, None, TypeError, "request.attachments must be a list"),
    ({"prompt": "p", "attachments": ["x"]}, None, TypeError, "attachments must contain dict items"),
    ({"prompt": "p", "attachments": [{"media_type": "image/png"}]}, None, ValueError,
     "Attachment missing 'data' field"),
    ({"prompt": "p", "attachments": [{"data": "abc", "media_type": "image/png"}]}, None, TypeError,
     "Can't extract `str` to `Vec`"),
    ({"prompt": "p", "attachments": [{"data": b"a"}]}, None, ValueError, "Attachment missing 'media_type' field"),
    ({"prompt": "p", "attachments": [{"data": [256], "media_type": "x"}]}, None, OverflowError, None),
    ("p", [{"role": "user"}], TypeError, "Invalid history format: missing field `content`"),
    ({"prompt": "p", "history": [{"role": "user"}]}, None, TypeError,
     "Invalid history format: missing field `content`"),
    ("p", [{1, 2}], TypeError, "Object of type set is not JSON serializable"),
    ("p", [{"role": "user", "content": [{"type": "text", "text": float("nan")}]}], TypeError,
     "Invalid history format: "),
])
def test_prompt_errors(prompt, history, exc, message):
    with pytest.raises(exc) as info:
        T.session_input(prompt, history)
    if message is not None:
        assert str(info.value).startswith(message)
