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
def test_a_failing_provider_fails_the_run_with_its_message(tmp_path, capfd, wire, framing):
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
    assert KEY not in capfd.readouterr().err  # nor in the log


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
