import pytest

from zelvor_code import _native

T = _native._testing


class Dict(dict):
    pass


def reply(value):
    return lambda event: value


def raises(event):
    raise ValueError("handler failed")


@pytest.mark.parametrize("handler, outcome", [
    (reply(None), ("continue", None)),
    (reply([]), ("continue", None)),
    (reply("block"), ("continue", None)),
    (reply({}), ("continue", None)),
    (reply({"action": 1}), ("continue", None)),
    (reply({"action": "BLOCK"}), ("continue", None)),
    (reply({"action": " block"}), ("continue", None)),
    (reply({"action": "continue", "payload": {"x": 1}}), ("continue", None)),  # no modified data
    (reply({"action": "block"}), ("block", "Blocked by hook")),
    (reply({"action": "block", "reason": 42}), ("block", "Blocked by hook")),
    (reply({"action": "block", "reason": "no rm"}), ("block", "no rm")),
    (reply(Dict(action="block", reason="sub")), ("block", "sub")),
    (reply({"action": "retry"}), ("retry", 1000)),
    (reply({"action": "retry", "delay_ms": -5}), ("retry", 1000)),
    (reply({"action": "retry", "delay_ms": "250"}), ("retry", 1000)),
    (reply({"action": "retry", "delay_ms": 1.5}), ("retry", 1000)),
    (reply({"action": "retry", "delay_ms": 2**64}), ("retry", 1000)),
    (reply({"action": "retry", "delay_ms": 250}), ("retry", 250)),
    (reply({"action": "skip", "reason": "x"}), ("skip", None)),
    (raises, ("continue", None)),
])
def test_replies_map_to_hook_results(handler, outcome):
    assert T.fire_hook(handler) == outcome


def test_the_handler_gets_the_event_dict_and_failures_stay_silent(capfd):
    seen = []

    def handler(event):
        seen.append(event)
        raise RuntimeError("boom")

    assert T.fire_hook(handler, tool="read_file", args_json='{"path": "a.txt"}') == ("continue", None)
    assert list(seen[0]) == ["event_type", "payload"]
    assert seen[0]["event_type"] == "pre_tool_use"
    assert seen[0]["payload"]["tool"] == "read_file"
    assert seen[0]["payload"]["args"] == {"path": "a.txt"}
    out, err = capfd.readouterr()
    assert err == "" and out == ""


def test_the_handler_reference_is_released_after_the_engine_drops_it():
    import gc
    import weakref

    class Handler:
        def __call__(self, event):
            return None

    h = Handler()
    ref = weakref.ref(h)
    T.fire_hook(h)
    del h
    T.wait(0)  # a blocking call drains references dropped off the GIL
    gc.collect()
    assert ref() is None
