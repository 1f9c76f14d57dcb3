#!/usr/bin/env python3
"""What `Session.send` costs beyond the model provider's own answer time, against a loopback provider.

Usage: bench/python_send.py [--pythonpath DIR] [--repeat N]
DIR defaults to build/dev/python (build target _native first). The provider is the examples' scripted
OpenAI-compatible server in a process of its own, answering every turn with the same streamed text.
Two clients take turns, interleaved, on the same request:
  send      Session.send(prompt, history=[]) through the whole core (the same request every time);
  provider  the same request body, posted with Python's http.client and its event stream read to the
            end: the provider's own answer time plus a plain client's.
The assembled answer texts are checked equal first. Prints min and median of both, the overhead
(median difference; target: at most 1 ms) and a last line a script can read: "ratio send/provider <x>".
"""

import argparse
import http.client
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
ANSWER = "Hello from the model: nothing to change here."

# The provider process: every model turn is answered with ANSWER; GET /last gives the last request body.
PROVIDER = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import scripted_provider as sp
sp.next_reply = lambda request: (sys.argv[2], None) if request.get("tools") else ("{}", None)

def do_GET(self):
    body = json.dumps(self.server.requests[-1]).encode()
    self.send_response(200)
    self.send_header("Content-Type", "application/json")
    self.send_header("Content-Length", str(len(body)))
    self.end_headers()
    self.wfile.write(body)

sp._Handler.do_GET = do_GET
# Small writes go out at once, as a production server's would (no Nagle wait on a kept-alive connection).
sp._Handler.disable_nagle_algorithm = True
with sp.ScriptedProvider() as provider:
    print(f"LISTENING {provider.port}", flush=True)
    sys.stdin.read()
"""


def raw_answer(port: int, body: bytes) -> str:
    """Posts the request and reads the event stream to its end; the text it carries."""
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
    reply = conn.getresponse()
    text = []
    for line in reply.read().decode().splitlines():
        if line.startswith("data: ") and line != "data: [DONE]":
            for choice in json.loads(line[6:]).get("choices", []):
                text.append(choice.get("delta", {}).get("content") or "")
    conn.close()
    return "".join(text)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pythonpath", default=str(REPO / "build" / "dev" / "python"))
    parser.add_argument("--repeat", type=int, default=200)
    args = parser.parse_args()
    sys.path.insert(0, args.pythonpath)
    import zelvor_code as z

    provider = subprocess.Popen([sys.executable, "-c", PROVIDER, str(REPO / "examples"), ANSWER],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(provider.stdout.readline().split()[1])
        agent = z.Agent.create(f'default_model = "openai/scripted"\nproviders "openai" {{\n  apiKey = "k"\n'
                               f'  base_url = "http://127.0.0.1:{port}/v1"\n  models "scripted" {{ }}\n}}\n')
        options = z.SessionOptions()
        options.confirmation_policy = z.ConfirmationPolicy(enabled=False)
        session = agent.session(tempfile.mkdtemp(prefix="zelvor-bench-"), options, planning_mode="disabled")

        def send() -> str:
            return session.send("Say hello.", history=[]).text

        first = send()
        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request("GET", "/last")
        body = conn.getresponse().read()
        conn.close()
        reference = raw_answer(port, body)
        if not (first == reference == ANSWER):
            sys.exit(f"answers differ: send {first!r}, provider {reference!r}")

        times = {"send": [], "provider": []}
        for _ in range(args.repeat):
            start = time.perf_counter()
            send()
            times["send"].append(time.perf_counter() - start)
            start = time.perf_counter()
            raw_answer(port, body)
            times["provider"].append(time.perf_counter() - start)
    finally:
        provider.stdin.close()
        provider.wait(timeout=10)
    for name, values in times.items():
        print(f"{name:8s} min {min(values) * 1000:7.2f} ms  median {statistics.median(values) * 1000:7.2f} ms")
    overhead = statistics.median(times["send"]) - statistics.median(times["provider"])
    print(f"send overhead (median difference) {overhead * 1000:.2f} ms (target <= 1 ms)")
    print(f"ratio send/provider {statistics.median(times['send']) / statistics.median(times['provider']):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
