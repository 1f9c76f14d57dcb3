"""Tests of the loopback fake model provider in tests/fixtures/."""

import base64
import http.client
import json
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))

from fake_provider import (  # noqa: E402
    FakeProvider,
    Raw,
    Response,
    ScriptError,
    anthropic_content_block_start,
    anthropic_content_block_stop,
    anthropic_error,
    anthropic_input_json_delta,
    anthropic_message,
    anthropic_message_delta,
    anthropic_message_start,
    anthropic_message_stop,
    anthropic_ping,
    anthropic_sse,
    anthropic_thinking_delta,
    anthropic_tool_use,
    json_response,
    openai_response,
    openai_sse,
    openai_tool_call_delta,
    sse_response,
)

WAIT_S = 10.0  # generous bound for anything that waits on the server


@pytest.fixture
def fp():
    with FakeProvider() as provider:
        yield provider


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
    return sock


def read_until_close(sock):
    data = bytearray()
    while chunk := sock.recv(65536):
        data += chunk
    return bytes(data)


def read_head(sock):
    data = bytearray()
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1)
        assert chunk, "connection closed before the response head ended"
        data += chunk
    return bytes(data)


def split_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
    return lines[0], headers, body


def decode_chunked(body):
    """Returns (chunk sizes, payload, terminated) of a chunked body."""
    sizes, payload = [], bytearray()
    while body:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return sizes, bytes(payload), body == b"\r\n"
        sizes.append(size)
        payload += body[:size]
        assert body[size:size + 2] == b"\r\n"
        body = body[size + 2:]
    return sizes, bytes(payload), False


def post(port, path, body=b"{}", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_S)
    try:
        conn.request("POST", path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.reason, resp.getheaders(), resp.read()
    finally:
        conn.close()


def fixture_threads():
    return [t for t in threading.enumerate() if t.name.startswith("fake-provider") and t.is_alive()]


# ---- serving scripted responses


@pytest.mark.parametrize("chunked, framing", [
    (False, ("Content-Length", "6")),
    (True, ("Transfer-Encoding", "chunked")),
    (None, ("Connection", "close")),
])
def test_whole_response_keeps_status_headers_and_body(fp, chunked, framing):
    scripted = [("X-Dup", "a"), ("content-type", "text/plain"), ("X-Dup", "b")]
    fp.enqueue(Response(status=201, reason="Made Here", headers=scripted, body="héllo",
                        chunked=chunked))
    status, reason, headers, body = post(fp.port, "/v1/messages")
    assert (status, reason, body) == (201, "Made Here", "héllo".encode())
    assert headers == scripted + [framing]


def test_keep_alive_serves_next_request_on_same_connection_unless_switched_off(fp):
    fp.enqueue(Response(body="one"), Response(body="two", keep_alive=False))
    request = b"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"
    sock = connect(fp.port)
    with sock:
        sock.sendall(request)
        first = read_head(sock)
        assert b"Connection" not in first
        assert sock.recv(3) == b"one"
        sock.sendall(request)
        status, headers, body = split_response(read_until_close(sock))
    assert ("Connection", "close") in headers and body == b"two"
    assert len(fp.requests) == 2


def test_empty_queue_answers_500_with_json_error_and_records_the_request(fp):
    status, _, headers, body = post(fp.port, "/v1/chat/completions", body=b'{"a":1}')
    assert status == 500 and ("Content-Type", "application/json") in headers
    assert "no scripted response queued" in json.loads(body)["error"]["message"]
    assert [r.body for r in fp.requests] == [b'{"a":1}']


def test_one_byte_chunks_reassemble_the_body(fp):
    body = openai_sse("Hé", "llo ✓", usage={"prompt_tokens": 3}).encode()
    fp.enqueue(sse_response(body, chunk_size=1, chunked=True, delay_ms=1),
               sse_response(body, chunk_size=1))
    sock = connect(fp.port)
    with sock:
        sock.sendall(b"POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
                     b"Connection: close\r\n\r\n")
        _, headers, raw_body = split_response(read_until_close(sock))
    sizes, payload, terminated = decode_chunked(raw_body)
    assert sizes == [1] * len(body) and payload == body and terminated
    # The same script framed with Content-Length reads back whole as well.
    assert post(fp.port, "/s")[3] == body


@pytest.mark.parametrize("chunked, cut_after, expected_body", [
    (False, 4, b"0123"),
    (False, 0, b""),
    (True, 4, b"a\r\n0123"),         # chunk announced in full, terminator never sent
    (True, 13, b"a\r\n0123456789\r\n6\r\nabc"),
    (None, 4, b"0123"),
])
def test_cut_after_closes_with_a_short_body(fp, chunked, cut_after, expected_body):
    fp.enqueue(Response(chunks=["0123456789", "abcdef"], chunked=chunked, cut_after=cut_after))
    sock = connect(fp.port)
    with sock:
        sock.sendall(b"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n")
        status_line, headers, body = split_response(read_until_close(sock))
    assert status_line == "HTTP/1.1 200 OK"
    assert body == expected_body
    if chunked is False:
        assert ("Content-Length", "16") in headers


def test_cut_after_is_an_incomplete_read_for_a_client(fp):
    fp.enqueue(json_response(openai_response("hello"), cut_after=10))
    with pytest.raises(http.client.IncompleteRead) as info:
        post(fp.port, "/v1/chat/completions")
    assert len(info.value.partial) == 10


@pytest.mark.parametrize("script, sent_before_stall", [
    (Response(hang=True), b""),
    # A stream delivered whole but never ended: no last chunk, no close.
    (sse_response("data: [DONE]\n\n", hang=True), b"e\r\ndata: [DONE]\n\n\r\n"),
    (Response(body="0123456789", chunked=False, cut_after=4, hang=True), b"0123"),
    (Response(delay_ms=600_000), None),  # the client gives up while the head is still due
], ids=["hang", "hang-after-body", "hang-mid-body", "delay-before-head"])
def test_client_leaving_mid_exchange_is_recorded_and_server_goes_on(fp, script, sent_before_stall):
    fp.enqueue(script, Response(body="after"))
    sock = connect(fp.port)
    with sock:
        sock.sendall(b"POST /v1/messages HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi")
        if sent_before_stall is not None:
            head = read_head(sock)
            assert head.startswith(b"HTTP/1.1 200 OK\r\n")
            # The framing promises more than is ever sent, so a client waits.
            assert b"Transfer-Encoding: chunked\r\n" in head or b"Content-Length: 10\r\n" in head
            received = b""
            while len(received) < len(sent_before_stall):
                received += sock.recv(len(sent_before_stall) - len(received))
            assert received == sent_before_stall
    assert fp.wait_until(lambda p: p.disconnects, timeout=WAIT_S)
    assert fp.disconnects == [0]
    assert fp.requests[0].client_disconnected and fp.requests[0].body == b"hi"
    assert post(fp.port, "/next")[3] == b"after"


def test_client_leaving_after_a_reset_flags_no_newer_request(fp):
    fp.enqueue(Response(hang=True))
    stale = connect(fp.port)
    stale.sendall(b"POST /old HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n")
    read_head(stale)
    fp.reset()
    fp.enqueue(Response(body="new"))
    assert post(fp.port, "/new")[3] == b"new"
    with stale:
        stale.shutdown(socket.SHUT_WR)
        read_until_close(stale)  # the server has seen it leave and flagged it
    # ... on the stale record, not on the request now at its index.
    assert [(r.path, r.client_disconnected) for r in fp.requests] == [("/new", False)]


def test_stop_drops_hanging_and_idle_clients_and_joins_every_thread():
    request = b"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"
    with FakeProvider() as provider:
        provider.enqueue(Response(body="ok"), Response(hang=True), Response(delay_ms=600_000))
        # An answered connection stays open and idle, as a client's pool keeps it.
        socks = [connect(provider.port)]
        socks[0].sendall(request)
        assert read_head(socks[0]).startswith(b"HTTP/1.1 200 OK")
        socks += [connect(provider.port) for _ in range(2)]
        for sock in socks[1:]:
            sock.sendall(request)
        assert provider.wait_until(lambda p: len(p.requests) == 3, timeout=WAIT_S)
    assert fixture_threads() == []
    for sock in socks:
        with sock:
            read_until_close(sock)  # the server closed it; no hang here
    assert provider.disconnects == []  # dropped by us, not left by the client


# ---- recording


BODY = bytes(range(256)) + b"\r\n\r\n{\"k\": \"\xc3\xa9\"}"
HEAD = (b"POST /v1/chat/completions?a=1&b=%20 HTTP/1.1\r\n"
        b"Host: 127.0.0.1\r\nx-API-key: k1\r\nX-Dup: one\r\nX-Dup:  two  \r\n")
EXPECTED_HEADERS = [("Host", "127.0.0.1"), ("x-API-key", "k1"), ("X-Dup", "one"), ("X-Dup", "two")]


def chunked_upload(body):
    return b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 100]), body[i:i + 100])
                    for i in range(0, len(body), 100)) + b"0\r\n\r\n"


@pytest.mark.parametrize("framing", ["content-length", "chunked", "expect-continue"])
def test_requests_are_recorded_byte_for_byte(fp, framing):
    fp.enqueue(Response(body="ok"))
    sock = connect(fp.port)
    with sock:
        if framing == "chunked":
            extra = [("Transfer-Encoding", "chunked")]
            sock.sendall(HEAD + b"Transfer-Encoding: chunked\r\n\r\n" + chunked_upload(BODY))
        else:
            extra = [("Content-Length", str(len(BODY)))]
            head = HEAD + b"Content-Length: %d\r\n" % len(BODY)
            if framing == "expect-continue":
                extra.append(("Expect", "100-continue"))
                sock.sendall(head + b"Expect: 100-continue\r\n\r\n")
                assert read_head(sock) == b"HTTP/1.1 100 Continue\r\n\r\n"
                sock.sendall(BODY)
            else:
                sock.sendall(head + b"\r\n" + BODY)
        assert read_head(sock).startswith(b"HTTP/1.1 200 OK")
    (record,) = fp.requests
    assert (record.method, record.path, record.query) == ("POST", "/v1/chat/completions", "a=1&b=%20")
    assert record.headers == EXPECTED_HEADERS + extra
    assert record.body == BODY
    assert record.header("X-API-KEY") == "k1"


def test_malformed_request_gets_400_and_is_not_recorded(fp):
    sock = connect(fp.port)
    with sock:
        sock.sendall(b"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: nine\r\n\r\n")
        status_line, _, _ = split_response(read_until_close(sock))
    assert status_line == "HTTP/1.1 400 Bad Request"
    assert fp.requests == []


@pytest.mark.parametrize("bad, message", [
    ({"status": 99}, "status"),
    ({"status": "200"}, "status"),
    ({"body": "x", "chunks": ["y"]}, "either body or chunks"),
    ({"body": {"a": 1}}, "body must be text"),
    ({"body_base64": "!!"}, "not valid base64"),
    ({"headers": [["X-A", "1\r\nX-Injected: 1"]]}, "line break"),
    ({"headers": [["Bad Name", "1"]]}, "not a valid HTTP token"),
    ({"headers": {"X-A": "1"}}, "list of [name, value] pairs"),
    ({"chunk_size": 0}, "chunk_size"),
    ({"cut_after": -1}, "cut_after"),
    ({"delay_ms": -5}, "delay_ms"),
    ({"chunked": "yes"}, "chunked"),
    ({"chunked": 1}, "chunked"),
    ({"hang": 1}, "hang"),
    ({"chunksize": 1}, "unknown response field(s): chunksize"),
])
def test_bad_scripts_are_refused_and_nothing_is_queued(fp, bad, message):
    with pytest.raises(ScriptError, match=re.escape(message)):
        fp.enqueue([{"body": "fine"}, bad])
    assert fp.queued == 0


# ---- program mode


def control(port, method, name, payload=None):
    data = None if payload is None else json.dumps(payload).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/__control/{name}", data=data,
                                 method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=WAIT_S) as resp:
            return resp.status, json.load(resp)
    except urllib.error.HTTPError as err:
        return err.code, json.load(err)


@pytest.mark.parametrize("stop", ["close-stdin", "sigterm"])
def test_program_prints_listening_and_obeys_the_control_api(stop):
    proc = subprocess.Popen([sys.executable, str(FIXTURES / "fake_provider.py"), "--port", "0"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = proc.stdout.readline().decode()
        match = re.fullmatch(r"LISTENING (\d+)\n", line)
        assert match, line
        port = int(match.group(1))

        raw = b"\x00\xff\xfe binary"
        assert control(port, "POST", "enqueue", [
            {"status": 200, "headers": [["X-A", "1"], ["X-A", "2"]], "body": "first"},
            {"body_base64": base64.b64encode(raw).decode(), "chunked": True},
            {"hang": True},
        ]) == (200, {"queued": 3})
        status, reply = control(port, "POST", "enqueue", {"body": "x", "bogus": 1})
        assert status == 400 and "bogus" in reply["error"]["message"]
        assert control(port, "POST", "enqueue", "not an object")[0] == 400
        assert control(port, "GET", "nowhere")[0] == 404
        assert control(port, "GET", "reset")[0] == 405

        assert post(port, "/v1/a?q=1", body=raw)[2:] == ([("X-A", "1"), ("X-A", "2"),
                                                          ("Content-Length", "5")], b"first")
        assert post(port, "/v1/b")[3] == raw
        sock = connect(port)
        with sock:
            sock.sendall(b"POST /v1/c HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n")
            read_head(sock)
        assert post(port, "/v1/d")[0] == 500  # the queue is empty now

        deadline = time.monotonic() + WAIT_S
        while True:
            status, listing = control(port, "GET", "requests")
            records = listing["requests"]
            if records[2]["client_disconnected"] or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert [r["path"] for r in records] == ["/v1/a", "/v1/b", "/v1/c", "/v1/d"]
        assert [r["client_disconnected"] for r in records] == [False, False, True, False]
        first = records[0]
        assert (first["method"], first["query"]) == ("POST", "q=1")
        assert base64.b64decode(first["body_base64"]) == raw
        assert first["body"] == raw.decode("utf-8", errors="replace")
        assert ["Content-Length", "10"] in first["headers"]
        assert listing["queued"] == 0

        assert control(port, "POST", "reset", {}) == (200, {"queued": 0})
        assert control(port, "GET", "requests")[1]["requests"] == []
    finally:
        if stop == "close-stdin":
            proc.stdin.close()
        else:
            proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise
        rest = proc.stdout.read()
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            pipe.close()
    assert code == 0 and rest == b""


# ---- body helpers


def sse_events(text, crlf):
    nl = "\r\n" if crlf else "\n"
    assert text.endswith(nl + nl)
    return [event.split(nl) for event in text[:-2 * len(nl)].split(nl + nl)]


@pytest.mark.parametrize("crlf", [False, True])
def test_openai_sse_body_follows_the_chunk_format(crlf):
    text = openai_sse(
        {"role": "assistant", "content": ""},
        "Hel",
        openai_tool_call_delta(0, id="call_1", name="read", arguments=""),
        openai_tool_call_delta(0, arguments='{"path":"a"}'),
        Raw(": keep-alive comment\n\n"),
        finish_reason="tool_calls",
        usage={"prompt_tokens": 5, "completion_tokens": 2, "total_tokens": 7},
        crlf=crlf,
    )
    events = sse_events(text.replace(": keep-alive comment\n\n", ""), crlf)
    assert all(len(e) == 1 and e[0].startswith("data: ") for e in events)
    assert events[-1] == ["data: [DONE]"]
    chunks = [json.loads(e[0][6:]) for e in events[:-1]]
    assert all(c["object"] == "chat.completion.chunk" for c in chunks)
    deltas = [c["choices"][0]["delta"] for c in chunks[:-1]]
    assert deltas == [
        {"role": "assistant", "content": ""},
        {"content": "Hel"},
        {"tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                         "function": {"name": "read", "arguments": ""}}]},
        {"tool_calls": [{"index": 0, "function": {"arguments": '{"path":"a"}'}}]},
        {},
    ]
    assert chunks[-2]["choices"][0]["finish_reason"] == "tool_calls"
    assert chunks[-1]["choices"] == [] and chunks[-1]["usage"]["total_tokens"] == 7
    assert not openai_sse("x", finish_reason=None, done=False).count("[DONE]")


@pytest.mark.parametrize("crlf", [False, True])
def test_anthropic_sse_body_names_each_event_by_its_type(crlf):
    text = anthropic_sse(
        anthropic_message_start(input_tokens=10),
        anthropic_ping(),
        anthropic_content_block_start(0, {"type": "thinking", "thinking": ""}),
        anthropic_thinking_delta(0, "hmm"),
        anthropic_content_block_stop(0),
        anthropic_content_block_start(1),
        "Hel",
        anthropic_content_block_stop(1),
        anthropic_content_block_start(2, anthropic_tool_use("toolu_1", "read")),
        anthropic_input_json_delta(2, '{"path":'),
        anthropic_content_block_stop(2),
        anthropic_message_delta("tool_use", output_tokens=5),
        anthropic_message_stop(),
        anthropic_error("overloaded_error", "Overloaded"),
        crlf=crlf,
    )
    events = sse_events(text, crlf)
    data = []
    for event_line, data_line in events:
        assert data_line.startswith("data: ")
        data.append(json.loads(data_line[6:]))
        assert event_line == "event: " + data[-1]["type"]
    assert [d["type"] for d in data] == [
        "message_start", "ping", "content_block_start", "content_block_delta",
        "content_block_stop", "content_block_start", "content_block_delta", "content_block_stop",
        "content_block_start", "content_block_delta", "content_block_stop", "message_delta",
        "message_stop", "error"]
    assert data[0]["message"]["usage"] == {"input_tokens": 10, "output_tokens": 0}
    assert data[3]["delta"] == {"type": "thinking_delta", "thinking": "hmm"}
    assert data[6] == {"type": "content_block_delta", "index": 1,
                       "delta": {"type": "text_delta", "text": "Hel"}}
    assert data[8]["content_block"] == {"type": "tool_use", "id": "toolu_1", "name": "read",
                                        "input": {}}
    assert data[9]["delta"] == {"type": "input_json_delta", "partial_json": '{"path":'}
    assert data[11]["delta"]["stop_reason"] == "tool_use"
    assert data[11]["usage"] == {"output_tokens": 5}
    assert data[13]["error"] == {"type": "overloaded_error", "message": "Overloaded"}


def test_whole_bodies_use_the_wire_field_names():
    body = openai_response("hi", tool_calls=[{"id": "c1", "name": "read", "arguments": {"b": 1, "a": 2}}],
                           reasoning_content="r", finish_reason="tool_calls",
                           usage={"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3})
    choice = body["choices"][0]
    assert choice["finish_reason"] == "tool_calls"
    assert choice["message"] == {
        "role": "assistant", "content": "hi", "reasoning_content": "r",
        "tool_calls": [{"id": "c1", "type": "function",
                        "function": {"name": "read", "arguments": '{"b":1,"a":2}'}}]}
    assert body["usage"]["total_tokens"] == 3

    message = anthropic_message(["hi", anthropic_tool_use("t1", "read", {"p": 1})],
                                stop_reason="tool_use",
                                usage={"input_tokens": 100, "output_tokens": 20})
    assert message["type"] == "message" and message["stop_reason"] == "tool_use"
    assert message["content"] == [{"type": "text", "text": "hi"},
                                  {"type": "tool_use", "id": "t1", "name": "read", "input": {"p": 1}}]
    assert message["usage"] == {"input_tokens": 100, "output_tokens": 20}
