#!/usr/bin/env python3
"""A scripted, OpenAI-compatible chat-completions server on the loopback interface.

The quickstart uses it when no provider key is set, so the whole agent loop (model turn, tool
calls, results, next turn) runs offline. It plays one fixed conversation about the sample project:
run the tests, read calc.py, fix `add`, run the tests again, then report. Which step comes next is
read from the request itself (the number of tool results in it), so retries and resent histories
get the same answer.

    python3 examples/scripted_provider.py [--port 0] [--crlf]

prints "LISTENING <port>" and serves POST /v1/chat/completions until SIGTERM/SIGINT or, when stdin
is a pipe, until stdin closes. In-process:

    with ScriptedProvider() as provider:
        base_url = provider.base_url   # "http://127.0.0.1:<port>/v1"

Streamed answers (request "stream": true) are framed like real provider traffic: an SSE stream over
chunked transfer encoding, "data: " lines with chat.completion.chunk objects, a role-only first
delta, text and tool-call arguments split across several chunks, a finish_reason chunk, a usage
chunk with empty choices when "stream_options": {"include_usage": true} asks for it, and
"data: [DONE]". With --crlf the lines end in CR LF, which the SSE standard also allows, and a
comment line (": keep-alive") precedes the first event. Requests without "stream" get one JSON
chat.completion object. Python standard library only.
"""

from __future__ import annotations

import argparse
import http.server
import json
import os
import signal
import socketserver
import stat
import sys
import threading
import time
import uuid
from typing import Any

__all__ = ["ScriptedProvider", "next_reply", "TEST_COMMAND"]

TEST_COMMAND = "python3 -m unittest -q"

# The conversation, one entry per model turn: (text, tool call or None).
SCRIPT: list[tuple[str, tuple[str, dict[str, Any]] | None]] = [
    ("Let me run the test suite first to see what fails.", ("bash", {"command": TEST_COMMAND})),
    ("`test_add` fails. Let me look at calc.py.", ("read", {"file_path": "calc.py"})),
    ("`add` subtracts instead of adding. Fixing it.",
     ("edit", {"file_path": "calc.py", "old_string": "return a - b", "new_string": "return a + b"})),
    ("Running the tests again to confirm the fix.", ("bash", {"command": TEST_COMMAND})),
    ("Fixed the bug in `calc.py`: `add` returned `a - b` instead of `a + b`. "
     "All tests in the sample project pass now.", None),
]


# The answer to the agent's pre-analysis of a prompt: a plain task, no plan, the prompt as it is.
PRE_ANALYSIS = {
    "intent": "GeneralPurpose",
    "requires_planning": False,
    "goal": {"description": "Fix the failing tests of the sample project", "success_criteria": ["the tests pass"]},
    "execution_plan": {"complexity": "Simple", "steps": [], "required_tools": []},
    "optimized_input": "",
}


def _system_text(request: dict[str, Any]) -> str:
    return "".join(str(m.get("content")) for m in request.get("messages") or []
                   if isinstance(m, dict) and m.get("role") == "system")


def next_reply(request: dict[str, Any]) -> tuple[str, tuple[str, dict[str, Any]] | None]:
    """The scripted answer to a chat-completions request body."""
    if not request.get("tools"):
        if "pre-analysis assistant" in _system_text(request):
            return json.dumps(PRE_ANALYSIS), None
        # Any other call without tools (a planner or a structured-output request): an empty JSON
        # object lets the caller fall back to its defaults.
        return "{}", None
    messages = request.get("messages") or []
    step = sum(1 for m in messages if isinstance(m, dict) and m.get("role") == "tool")
    return SCRIPT[min(step, len(SCRIPT) - 1)]


def _pieces(text: str, parts: int) -> list[str]:
    """`text` cut into about `parts` pieces (never empty pieces, at least one)."""
    if not text:
        return [""]
    size = max(1, -(-len(text) // parts))
    return [text[i:i + size] for i in range(0, len(text), size)]


def _usage(request: dict[str, Any], completion: str) -> dict[str, int]:
    prompt = len(json.dumps(request.get("messages", []))) // 4
    done = max(1, len(completion) // 4)
    return {"prompt_tokens": prompt, "completion_tokens": done, "total_tokens": prompt + done}


def stream_chunks(request: dict[str, Any]) -> list[dict[str, Any]]:
    """The chat.completion.chunk objects of the streamed answer, in order."""
    text, call = next_reply(request)
    base = {"id": f"chatcmpl-{uuid.uuid4().hex[:24]}", "object": "chat.completion.chunk",
            "created": int(time.time()), "model": request.get("model", "scripted"), "system_fingerprint": "fp_scripted"}

    def chunk(delta: dict[str, Any], finish: str | None = None) -> dict[str, Any]:
        return {**base, "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}]}

    chunks = [chunk({"role": "assistant", "content": ""})]
    chunks += [chunk({"content": piece}) for piece in _pieces(text, 4)]
    arguments = ""
    if call is not None:
        name, args = call
        arguments = json.dumps(args)
        call_id = f"call_{uuid.uuid4().hex[:24]}"
        chunks.append(chunk({"tool_calls": [{"index": 0, "id": call_id, "type": "function",
                                             "function": {"name": name, "arguments": ""}}]}))
        chunks += [chunk({"tool_calls": [{"index": 0, "function": {"arguments": piece}}]})
                   for piece in _pieces(arguments, 3)]
    chunks.append(chunk({}, "tool_calls" if call is not None else "stop"))
    if (request.get("stream_options") or {}).get("include_usage"):
        chunks.append({**base, "choices": [], "usage": _usage(request, text + arguments)})
    return chunks


def whole_response(request: dict[str, Any]) -> dict[str, Any]:
    text, call = next_reply(request)
    message: dict[str, Any] = {"role": "assistant", "content": text}
    arguments = ""
    if call is not None:
        arguments = json.dumps(call[1])
        message["tool_calls"] = [{"id": f"call_{uuid.uuid4().hex[:24]}", "type": "function",
                                  "function": {"name": call[0], "arguments": arguments}}]
    return {"id": f"chatcmpl-{uuid.uuid4().hex[:24]}", "object": "chat.completion", "created": int(time.time()),
            "model": request.get("model", "scripted"),
            "choices": [{"index": 0, "message": message, "logprobs": None,
                         "finish_reason": "tool_calls" if call is not None else "stop"}],
            "usage": _usage(request, text + arguments)}


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "scripted-provider/1"

    def log_message(self, fmt: str, *args: Any) -> None:  # quiet: the quickstart prints the agent's events
        pass

    def _send_json(self, status: int, body: dict[str, Any]) -> None:
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self) -> None:  # noqa: N802 (the standard library's name)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        if not self.path.rstrip("/").endswith("/chat/completions"):
            self._send_json(404, {"error": {"message": f"unknown path {self.path}", "type": "invalid_request_error"}})
            return
        try:
            request = json.loads(raw)
        except ValueError as e:
            self._send_json(400, {"error": {"message": f"invalid JSON body: {e}", "type": "invalid_request_error"}})
            return
        self.server.requests.append(request)  # type: ignore[attr-defined]
        if not request.get("stream"):
            self._send_json(200, whole_response(request))
            return
        end = b"\r\n" if self.server.crlf else b"\n"  # type: ignore[attr-defined]
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream; charset=utf-8")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        if self.server.crlf:  # type: ignore[attr-defined]
            self._write_chunk(b": keep-alive" + end + end)
        for c in stream_chunks(request):
            self._write_chunk(b"data: " + json.dumps(c, separators=(",", ":")).encode() + end + end)
        self._write_chunk(b"data: [DONE]" + end + end)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def _write_chunk(self, data: bytes) -> None:
        self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
        self.wfile.flush()


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that hangs up (its connection reset or closed mid-answer) is no fault of the server's.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


class ScriptedProvider:
    """The server on 127.0.0.1 in a background thread; `requests` records every request body."""

    def __init__(self, port: int = 0, crlf: bool = False) -> None:
        self._server = _Server(("127.0.0.1", port), _Handler)
        self._server.requests = []  # type: ignore[attr-defined]
        self._server.crlf = crlf  # type: ignore[attr-defined]
        self._thread = threading.Thread(target=self._server.serve_forever, name="scripted-provider", daemon=True)

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}/v1"

    @property
    def requests(self) -> list[dict[str, Any]]:
        return self._server.requests  # type: ignore[attr-defined]

    def start(self) -> "ScriptedProvider":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self) -> "ScriptedProvider":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--crlf", action="store_true", help="end SSE lines with CR LF")
    args = parser.parse_args()
    provider = ScriptedProvider(args.port, args.crlf).start()
    print(f"LISTENING {provider.port}", flush=True)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    if stat.S_ISFIFO(os.fstat(0).st_mode):
        threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    stop.wait()
    provider.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
