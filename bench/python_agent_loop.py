#!/usr/bin/env python3
"""The agent's own time per model call in a run of tool turns, on the real path.

Usage: bench/python_agent_loop.py [--pythonpath DIR] [--turns 10,100] [--rounds R]
DIR defaults to build/dev/python (build target _native first). Each run is `Session.send(prompt,
history=[])` against the loopback fake provider (tests/fixtures/fake_provider.py, its own process):
the model streams, as real event-stream chunks over HTTP, one `read` call per turn (a different small
file of the workspace each time, arguments streamed in pieces), then a final answer; every call goes
through the session's tool-call pipeline and the real read tool. The provider's own share is measured
by replaying every request the run made, byte for byte, with a plain socket client reading the whole
streamed answer. Equal work: before timing, the run's answer is checked equal to the replayed stream's
text, the last request is checked to carry every file's content as a tool result, and every run to
make exactly turns + 1 requests.

Rounds of the sizes are interleaved. Prints, per size, min and median of the agent's own time per
model call ((send wall time - replayed provider time) / model calls), then a line a script can read:
  agent_loop ms_per_call <turns>=<median> ... (target: at most 1 ms)
"""

import argparse
import json
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests" / "fixtures"))
import python_send as ps  # noqa: E402 (the provider process and the plain client)
from fake_provider import openai_sse  # noqa: E402

TARGET_MS = 1.0
USAGE = {"prompt_tokens": 120, "completion_tokens": 20, "total_tokens": 140}
FINAL = ["All files", " are read."]


def streamed(body: str) -> dict:
    events = [e + "\n\n" for e in body.split("\n\n") if e]
    return {"status": 200, "headers": [["Content-Type", "text/event-stream"], ["Cache-Control", "no-cache"]],
            "chunks": events, "chunked": True, "keep_alive": False}


def read_call(i: int) -> dict:
    args = json.dumps({"file_path": f"src/module_{i}.py"})
    cut = len(args) // 2
    return streamed(openai_sse(
        {"role": "assistant", "content": ""}, f"Reading module {i}.",
        {"tool_calls": [{"index": 0, "id": f"call_{i}", "type": "function",
                         "function": {"name": "read", "arguments": ""}}]},
        {"tool_calls": [{"index": 0, "function": {"arguments": args[:cut]}}]},
        {"tool_calls": [{"index": 0, "function": {"arguments": args[cut:]}}]},
        finish_reason="tool_calls", usage=USAGE))


def final_answer() -> dict:
    return streamed(openai_sse({"role": "assistant", "content": ""}, *FINAL, finish_reason="stop", usage=USAGE))


def timed_run(session, provider, n: int, prompt: str) -> tuple:
    """One send of `n` read turns and a final answer, then the provider's share of it: its requests
    replayed byte for byte. Checks the run made n + 1 requests, its last request carries every file's
    content as a tool result, and its answer is the replayed stream's text. Wall and replayed seconds."""
    answers = [read_call(i) for i in range(n)] + [final_answer()]
    provider.call("POST", "reset")
    for answer in answers:
        provider.call("POST", "enqueue", answer)
    start = time.perf_counter()
    text = session.send(prompt, history=[]).text
    wall = time.perf_counter() - start
    recorded = provider.call("GET", "requests")["requests"]
    if len(recorded) != n + 1:
        sys.exit(f"{n} turns made {len(recorded)} requests, expected {n + 1}")
    last = json.loads(ps.base64.b64decode(recorded[-1]["body_base64"]))
    results = [m for m in last["messages"] if m.get("role") == "tool"]
    if len(results) != n or any(f"return {i}" not in results[i]["content"] for i in range(n)):
        sys.exit(f"the last request of {n} turns does not carry every file's content")
    for answer in answers:
        provider.call("POST", "enqueue", answer)
    replayed = 0.0
    replies = []
    for request in recorded:
        raw = ps.raw_request(request)
        start = time.perf_counter()
        replies.append(ps.plain_call(provider.port, raw))
        replayed += time.perf_counter() - start
    if ps.streamed_text(replies[-1]) != text or text != "".join(FINAL):
        sys.exit(f"outputs differ: send {text!r}, replayed {ps.streamed_text(replies[-1])!r}")
    return wall, replayed


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pythonpath", default=str(REPO / "build" / "dev" / "python"))
    parser.add_argument("--turns", default="10,100")
    parser.add_argument("--rounds", type=int, default=21)
    args = parser.parse_args()
    sys.path.insert(0, args.pythonpath)
    import zelvor_code as z

    sizes = [int(t) for t in args.turns.split(",")]
    workspace = pathlib.Path(tempfile.mkdtemp(prefix="zelvor-loop-"))
    (workspace / "src").mkdir()
    for i in range(max(sizes)):
        (workspace / "src" / f"module_{i}.py").write_text(f"def f_{i}():\n    return {i}\n" * 20)

    provider = ps.Provider()
    per_call = {n: [] for n in sizes}
    try:
        acl = ('default_model = "openai/fake-model"\nproviders "openai" {\n  apiKey = "k"\n'
               f'  base_url = "http://127.0.0.1:{provider.port}/v1"\n  models "fake-model" {{ }}\n}}\n')
        agent = z.Agent.create(acl)
        sessions = {}
        for n in sizes:
            opts = z.SessionOptions()
            opts.max_tool_rounds = n + 5
            opts.permission_policy = z.PermissionPolicy(allow=["read"])
            sessions[n] = agent.session(str(workspace), opts, planning_mode="disabled")

        def one_round(n: int, timed: bool) -> None:
            wall, replayed = timed_run(sessions[n], provider, n, "Read every module.")
            if timed:
                per_call[n].append((wall - replayed) / (n + 1) * 1000)

        for n in sizes:
            for _ in range(2):
                one_round(n, timed=False)
        for r in range(args.rounds):
            for n in (sizes if r % 2 == 0 else list(reversed(sizes))):
                one_round(n, timed=True)
    finally:
        provider.close()
        shutil.rmtree(workspace, ignore_errors=True)

    for n in sizes:
        values = per_call[n]
        print(f"{n:4d} tool turns: agent's own time per model call min {min(values):.3f} ms, "
              f"median {statistics.median(values):.3f} ms ({args.rounds} runs)")
    print("agent_loop ms_per_call " + " ".join(f"{n}={statistics.median(per_call[n]):.3f}" for n in sizes)
          + f" (target <= {TARGET_MS} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
