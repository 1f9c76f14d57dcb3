"""A model provider that fails, as the caller of Session.stream and send sees it: the run ends with an
"error" event and an exception that carry the provider's own message, never a success and never the
key (in the log neither). Served by the loopback fake provider in each framing the two wire formats allow: an error status
before the stream, a body cut off mid-stream, and an error reported inside the stream."""
import json
import pathlib
import sys

import pytest

import zelvor_code as z

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fixtures"))

from fake_provider import (  # noqa: E402
    FakeProvider, Raw, anthropic_content_block_start, anthropic_error, anthropic_message_start, anthropic_sse,
    json_response, openai_sse, sse_response)

KEY = "sk-zelvor-test-0123456789abcdef"


def openai_error_chunk(message):
    # Some compatible servers send the error beside the choices of an ordinary chunk.
    return Raw("data: " + json.dumps({"id": "gen-1", "object": "chat.completion.chunk", "created": 0, "model": "m",
                                      "error": {"code": 502, "message": message},
                                      "choices": [{"index": 0, "delta": {"content": ""},
                                                   "finish_reason": "error"}]}) + "\n\n")


FRAMINGS = {
    ("openai", "error status before the stream"): (
        lambda: json_response({"error": {"message": f"Incorrect API key provided: {KEY}", "type": "auth"}},
                              status=401),
        "Incorrect API key provided"),
    ("openai", "body cut off"): (
        lambda: sse_response(openai_sse("Hel", "lo", "never seen"), chunked=False, cut_after=200),
        "transfer closed"),
    ("openai", "error object in the stream"): (
        lambda: sse_response(openai_sse("Hel", Raw("data: " + json.dumps(
            {"error": {"message": f"Overloaded, key {KEY}", "type": "server_error"}}) + "\n\n"))),
        "Overloaded, key [REDACTED]"),
    ("openai", "error beside the choices of a chunk"): (
        lambda: sse_response(openai_sse("Hel", openai_error_chunk("Upstream provider went away"))),
        "Upstream provider went away"),
    ("anthropic", "error status before the stream"): (
        lambda: json_response({"type": "error", "error": {"type": "authentication_error",
                                                          "message": f"invalid x-api-key {KEY}"}}, status=401),
        "invalid x-api-key [REDACTED]"),
    ("anthropic", "body cut off"): (
        lambda: sse_response(anthropic_sse(anthropic_message_start(), anthropic_content_block_start(0), "Hel", "lo",
                                           "never seen"), chunked=False, cut_after=400),
        "transfer closed"),
    ("anthropic", "error event in the stream"): (
        lambda: sse_response(anthropic_sse(anthropic_message_start(), anthropic_content_block_start(0), "Hel",
                                           anthropic_error(message="Overloaded"))),
        "overloaded_error: Overloaded"),
}


def failing_session(fp, wire, tmp_path):
    base = fp.base_url + ("/v1" if wire == "openai" else "")
    agent = z.Agent.create(f'default_model = "{wire}/m"\nproviders "{wire}" {{\n  apiKey = "{KEY}"\n'
                           f'  base_url = {json.dumps(base)}\n  models "m" {{ }}\n}}\n')
    options = z.SessionOptions()
    options.planning_mode = "disabled"  # no planning call: every request is a turn of the run
    return agent.session(str(tmp_path), options)


@pytest.mark.parametrize("wire, framing", list(FRAMINGS))
def test_a_failing_provider_fails_the_run_with_its_message(tmp_path, capfd, caplog, wire, framing):
    respond, reason = FRAMINGS[(wire, framing)]
    with FakeProvider() as fp:
        fp.enqueue(*[respond() for _ in range(16)])
        session = failing_session(fp, wire, tmp_path)

        events = list(session.stream("hi"))
        assert [e.event_type for e in events].count("end") == 0
        assert events[-1].event_type == "error"
        streamed = events[-1].error
        assert reason in streamed and KEY not in streamed

        with pytest.raises(RuntimeError) as raised:
            session.send("hi")
        assert reason in str(raised.value) and KEY not in str(raised.value)
        assert [r["status"] for r in session.runs()] == ["failed", "failed"]
    assert KEY not in capfd.readouterr().err and KEY not in caplog.text  # nor in the log


def test_a_stream_that_ends_early_without_an_end_is_asked_again(tmp_path):
    # The body closes cleanly after some text, with neither a finish reason nor the end marker: that
    # text is no answer. The turn asks again, and the run answers with the whole reply.
    with FakeProvider() as fp:
        fp.enqueue(sse_response(openai_sse("partial ", finish_reason=None, done=False)),
                   sse_response(openai_sse("The whole answer.")))
        session = failing_session(fp, "openai", tmp_path)
        result = session.send("hi")
        assert result.text == "The whole answer."
        assert fp.queued == 0
        assert [r["status"] for r in session.runs()] == ["completed"]


def status_answer(status, key_in_body=False):
    message = f"refused for key {KEY}" if key_in_body else "try later"
    return json_response({"error": {"message": message, "type": "error"}}, status=status,
                         headers=[("Retry-After", "0.05")])


# Requests one prompt costs when the server refuses or keeps failing, with the default retries (four tries
# of a retryable status, the server's Retry-After honoured) and the default circuit breaker. "analysis"
# runs the pre-analysis call first; a refusal of it leaves the run to its main call.
REQUEST_COUNTS = [
    # (wire, status, planning, streamed requests, plain requests)
    *[(wire, status, planning, 1, 1 if planning else 0)
      for wire in ("openai", "anthropic") for status in (400, 401, 403, 404, 422) for planning in (False, True)],
    ("openai", 429, False, 8, 0),
    ("openai", 429, True, 8, 4),
    ("anthropic", 500, False, 8, 0),
    ("anthropic", 503, True, 8, 4),
]


@pytest.mark.parametrize("wire, status, planning, streamed, plain", REQUEST_COUNTS)
def test_a_refusing_or_failing_server_is_asked_only_as_often_as_an_answer_can_change(
        tmp_path, caplog, wire, status, planning, streamed, plain):
    with FakeProvider() as fp:
        fp.enqueue(*[status_answer(status, key_in_body=status == 401) for _ in range(24)])
        base = fp.base_url + ("/v1" if wire == "openai" else "")
        agent = z.Agent.create(f'default_model = "{wire}/m"\nproviders "{wire}" {{\n  apiKey = "{KEY}"\n'
                               f'  base_url = {json.dumps(base)}\n  models "m" {{ }}\n}}\n')
        options = z.SessionOptions()
        options.planning_mode = "auto" if planning else "disabled"
        session = agent.session(str(tmp_path), options)

        events = list(session.stream("hi"))
        assert events[-1].event_type == "error"
        if status in (400, 401, 403, 404, 422):
            assert str(status) in events[-1].error and KEY not in events[-1].error
        kinds = [r.json().get("stream", False) for r in fp.requests]
        assert kinds.count(True) == streamed
        assert kinds.count(False) == plain
        # Plain requests come first (the pre-analysis); none follows a streamed one.
        assert kinds == sorted(kinds)
    waits = [line.split("retrying in ")[1] for line in caplog.messages if "retrying in " in line]
    # Every wait is the server's: three between the four tries of each call.
    retried = status in (429, 500, 503)
    assert waits == ["50ms"] * ((streamed + plain) // 4 * 3 if retried else 0)
