#!/usr/bin/env python3
"""Cost of `Session.send` beyond the provider's own answer time, against the loopback fake provider.

Usage: bench/python_send.py [--pythonpath DIR] [--repeat N] [--warmup W]
DIR defaults to build/dev/python (build target _native first). The fake provider runs as its own
process (tests/fixtures/fake_provider.py) and answers every request with the same streamed answer
(one event-stream chunk per event, the connection closed afterwards). Equal work on both sides:

  provider  the exact request the session sent (its head and body as recorded by the provider),
            written by a plain socket client on a new connection, the whole answer read to its end;
  send      `Session.send(prompt, history=[])`: one run with one model call (planning off, no
            tools called, the session's history untouched so every request is the same).

Before timing, the send's answer text is checked equal to the text the plain client's stream
carries and every send is checked to make exactly one request. Both run on this process's main
thread, interleaved (the order flips every round). Prints min and median of both, the overhead
(median difference, target: at most 1 ms), "ratio send/provider <x>" and, last, a line a script can
read: "overhead_ms <x>".
"""

import argparse
import base64
import http.client
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
FIXTURES = REPO / "tests" / "fixtures"
TARGET_MS = 1.0
PROMPT = "Say hello."
PIECES = ["Hello", "! How can", " I help", " you today?"]


def answer_script() -> dict:
    """The queued answer: a streamed chat completion, one HTTP chunk per event, then close."""
    sys.path.insert(0, str(FIXTURES))
    from fake_provider import openai_sse  # noqa: E402 (the fixture is not a package)

    body = openai_sse({"role": "assistant", "content": ""}, *PIECES,
                      usage={"prompt_tokens": 12, "completion_tokens": 8, "total_tokens": 20})
    events = [e + "\n\n" for e in body.split("\n\n") if e]
    return {"status": 200, "headers": [["Content-Type", "text/event-stream"], ["Cache-Control", "no-cache"]],
            "chunks": events, "chunked": True, "keep_alive": False}


class Provider:
    """The fake provider as a separate process, scripted over its control endpoints."""

    def __init__(self) -> None:
        self.proc = subprocess.Popen([sys.executable, str(FIXTURES / "fake_provider.py"), "--port", "0"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "LISTENING":
            sys.exit(f"fake provider did not start: {line}")
        self.port = int(line[1])
        self.control = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def call(self, method: str, path: str, body: object = None) -> dict:
        data = None if body is None else json.dumps(body)
        self.control.request(method, "/__control/" + path, body=data,
                             headers={"Content-Type": "application/json"} if data else {})
        reply = self.control.getresponse()
        payload = json.loads(reply.read())
        if reply.status != 200:
            sys.exit(f"fake provider control {path} failed: {payload}")
        return payload

    def close(self) -> None:
        self.control.close()
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def raw_request(recorded: dict) -> bytes:
    """The recorded request as bytes on the wire (a chunked body is sent with its length instead)."""
    body = base64.b64decode(recorded["body_base64"] or "")
    head = [f"{recorded['method']} {recorded['target']} {recorded['version']}"]
    for name, value in recorded["headers"]:
        if name.lower() in ("transfer-encoding", "content-length"):
            continue
        head.append(f"{name}: {value}")
    head.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


def plain_call(port: int, request: bytes) -> bytes:
    """Writes the request on a new connection and reads the answer until the provider closes it."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(request)
        parts = []
        while chunk := sock.recv(65536):
            parts.append(chunk)
    return b"".join(parts)


def streamed_text(response: bytes) -> str:
    """The content deltas of a chunked event-stream answer, joined."""
    head, _, body = response.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit(f"plain client got: {head[:200]!r}")
    data = bytearray()
    while body:
        size_line, _, rest = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        data += rest[:size]
        body = rest[size + 2:]
    text = []
    for line in data.decode().splitlines():
        if line.startswith("data: ") and line != "data: [DONE]":
            for choice in json.loads(line[6:]).get("choices", []):
                text.append(choice.get("delta", {}).get("content") or "")
    return "".join(text)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pythonpath", default=str(REPO / "build" / "dev" / "python"))
    parser.add_argument("--repeat", type=int, default=200)
    parser.add_argument("--warmup", type=int, default=20)
    args = parser.parse_args()
    sys.path.insert(0, args.pythonpath)
    import zelvor_code as z

    provider = Provider()
    script = answer_script()
    try:
        acl = ('default_model = "openai/fake-model"\nproviders "openai" {\n  apiKey = "k"\n'
               f'  base_url = "http://127.0.0.1:{provider.port}/v1"\n  models "fake-model" {{ }}\n}}\n')
        agent = z.Agent.create(acl)
        workspace = tempfile.mkdtemp(prefix="zelvor-bench-")
        session = agent.session(workspace, planning_mode="disabled")

        def send() -> str:
            provider.call("POST", "enqueue", script)
            start = time.perf_counter()
            result = session.send(PROMPT, history=[])
            elapsed = time.perf_counter() - start
            times["send"].append(elapsed)
            return result.text

        def plain() -> str:
            provider.call("POST", "enqueue", script)
            start = time.perf_counter()
            response = plain_call(provider.port, request)
            elapsed = time.perf_counter() - start
            times["provider"].append(elapsed)
            return streamed_text(response)

        times = {"provider": [], "send": []}
        provider.call("POST", "reset")
        expected = send()
        recorded = provider.call("GET", "requests")["requests"]
        if len(recorded) != 1:
            sys.exit(f"one send made {len(recorded)} requests; the comparison needs exactly one")
        request = raw_request(recorded[0])
        got = plain()
        if got != expected or expected != "".join(PIECES):
            sys.exit(f"outputs differ: send {expected!r}, plain client {got!r}")

        for _ in range(args.warmup):
            send(), plain()
        provider.call("POST", "reset")
        times = {"provider": [], "send": []}
        for i in range(args.repeat):
            pair = (send, plain) if i % 2 == 0 else (plain, send)
            for run in pair:
                if run() != expected:
                    sys.exit("an answer changed during the run")
        made = len(provider.call("GET", "requests")["requests"])
        if made != 2 * args.repeat:
            sys.exit(f"{made} requests for {args.repeat} rounds; expected one per call")
    finally:
        provider.close()

    for name in ("provider", "send"):
        values = times[name]
        print(f"{name:8s} min {min(values) * 1000:7.3f} ms  median {statistics.median(values) * 1000:7.3f} ms")
    overhead = (statistics.median(times["send"]) - statistics.median(times["provider"])) * 1000
    low = (min(times["send"]) - min(times["provider"])) * 1000
    print(f"send overhead (median difference) {overhead:.3f} ms, min difference {low:.3f} ms "
          f"(target <= {TARGET_MS} ms; {args.repeat} interleaved rounds)")
    print(f"ratio send/provider {statistics.median(times['send']) / statistics.median(times['provider']):.3f}")
    print(f"overhead_ms {overhead:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
