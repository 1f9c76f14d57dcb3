#!/usr/bin/env python3
"""What auto-save adds to `Session.send`, and how it grows with the runs a session keeps.

Usage: bench/python_autosave.py [--pythonpath DIR] [--runs N] [--turns T] [--rss-runs M]
DIR defaults to build/dev/python (build target _native first). Against the loopback fake provider
(tests/fixtures/fake_provider.py), two sessions do equal work, interleaved (the order flips every
round): `send(prompt)`, a run of T model calls as a user's session makes them (T - 1 turns that each
call the real read tool on a file of the workspace, arguments streamed in pieces, then a streamed
answer), then `send("/clear")`, so each round adds one run with its tool calls, events and trace
events while the history stays small. One session auto-saves into a FileSessionStore, the other has no
store. Every answer is checked equal first.

Prints, per window of rounds, min and median of both and the added cost (median difference):
  small      rounds 10..49   (about 10 runs kept; target: at most 1.5 ms added per send)
  late       the last 40 rounds, after about N runs (target: at most 1.2x the small window's added cost)
then, from a fresh process that auto-saves M runs of the same kind, the resident memory each kept run
costs between M/2 and M runs (target: at most 10 KB), and last a line a script can read:
  autosave added_ms=<small> growth=<late/small> rss_kb_per_run=<x>
"""

import argparse
import json
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests" / "fixtures"))
import python_send as ps  # noqa: E402 (the provider process)
from fake_provider import openai_sse  # noqa: E402

PROMPT = "Read the modules and sum up."
ANSWER = ["The modules", " each define", " one function."]
FILES = 16
USAGE = {"prompt_tokens": 900, "completion_tokens": 40, "total_tokens": 940}


def streamed(body: str) -> dict:
    events = [e + "\n\n" for e in body.split("\n\n") if e]
    return {"status": 200, "headers": [["Content-Type", "text/event-stream"], ["Cache-Control", "no-cache"]],
            "chunks": events, "chunked": True, "keep_alive": False}


def run_script(turns: int) -> list:
    """The answers of one run: turns - 1 read calls, then the answer."""
    answers = []
    for i in range(turns - 1):
        args = json.dumps({"file_path": f"src/module_{i % FILES}.py"})
        cut = len(args) // 2
        answers.append(streamed(openai_sse(
            {"role": "assistant", "content": ""}, f"Reading module {i % FILES} to see what it defines.",
            {"tool_calls": [{"index": 0, "id": f"call_{i}", "type": "function",
                             "function": {"name": "read", "arguments": ""}}]},
            {"tool_calls": [{"index": 0, "function": {"arguments": args[:cut]}}]},
            {"tool_calls": [{"index": 0, "function": {"arguments": args[cut:]}}]},
            finish_reason="tool_calls", usage=USAGE)))
    answers.append(streamed(openai_sse({"role": "assistant", "content": ""}, *ANSWER, finish_reason="stop",
                                       usage=USAGE)))
    return answers


def write_workspace(root: pathlib.Path) -> None:
    (root / "src").mkdir(exist_ok=True)
    for i in range(FILES):
        (root / "src" / f"module_{i}.py").write_text(
            f"def f_{i}(value):\n    \"\"\"Module {i}.\"\"\"\n    return value * {i}\n" * 6)


def session_options(z, turns: int):
    opts = z.SessionOptions()
    opts.max_tool_rounds = turns + 5
    opts.permission_policy = z.PermissionPolicy(allow=["read"])
    return opts


RSS_CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[4])
import python_autosave as pa
import python_send as ps
import zelvor_code as z
port, runs, turns = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[6])
provider = ps.Provider.__new__(ps.Provider)
import http.client
provider.port = port
provider.control = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
script = pa.run_script(turns)
def rss_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
agent = z.Agent.create(sys.argv[3])
opts = pa.session_options(z, turns)
opts.session_store = z.FileSessionStore(sys.argv[5] + "/rss-sessions")
opts.auto_save = True
session = agent.session(sys.argv[5], opts, planning_mode="disabled")
marks = {}
half = runs // 2
for i in range(runs):
    for answer in script:
        provider.call("POST", "enqueue", answer)
    if session.send(pa.PROMPT).text != "".join(pa.ANSWER):
        sys.exit("wrong answer")
    session.send("/clear")
    if i + 1 in (half, runs):
        marks[i + 1] = rss_kb()
print(json.dumps({"first": marks[half], "last": marks[runs], "runs": runs - half,
                  "kept": len(session.runs())}))
"""


def window(times: dict, lo: int, hi: int) -> tuple:
    a, b = times["autosave"][lo:hi], times["plain"][lo:hi]
    return min(a), statistics.median(a), min(b), statistics.median(b)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pythonpath", default=str(REPO / "build" / "dev" / "python"))
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--turns", type=int, default=10)
    parser.add_argument("--rss-runs", type=int, default=1000)
    args = parser.parse_args()
    sys.path.insert(0, args.pythonpath)
    import zelvor_code as z

    provider = ps.Provider()
    script = run_script(args.turns)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="zelvor-autosave-"))
    write_workspace(scratch)
    try:
        acl = ('default_model = "openai/fake-model"\nproviders "openai" {\n  apiKey = "k"\n'
               f'  base_url = "http://127.0.0.1:{provider.port}/v1"\n  models "fake-model" {{ }}\n}}\n')
        agent = z.Agent.create(acl)
        saving_opts = session_options(z, args.turns)
        saving_opts.session_store = z.FileSessionStore(str(scratch / "sessions"))
        saving_opts.auto_save = True
        sessions = {
            "autosave": agent.session(str(scratch), saving_opts, planning_mode="disabled"),
            "plain": agent.session(str(scratch), session_options(z, args.turns), planning_mode="disabled"),
        }
        times = {"autosave": [], "plain": []}
        expected = "".join(ANSWER)
        for i in range(args.runs):
            order = ("autosave", "plain") if i % 2 == 0 else ("plain", "autosave")
            for name in order:
                for answer in script:
                    provider.call("POST", "enqueue", answer)
                start = time.perf_counter()
                text = sessions[name].send(PROMPT).text
                times[name].append((time.perf_counter() - start) * 1000)
                if text != expected:
                    sys.exit(f"{name}: answer {text!r}, expected {expected!r}")
                sessions[name].send("/clear")
        kept = {name: len(s.runs()) for name, s in sessions.items()}
        if kept["autosave"] != args.runs or kept["plain"] != args.runs:
            sys.exit(f"runs kept: {kept}, expected {args.runs} each")
        traces = {name: len(s.trace_events()) for name, s in sessions.items()}
        if traces["autosave"] != traces["plain"] or traces["plain"] != args.runs * (args.turns - 1):
            sys.exit(f"trace events: {traces}, expected {args.runs * (args.turns - 1)} each")

        rss = subprocess.run([sys.executable, "-c", RSS_CHILD, str(provider.port), str(args.rss_runs), acl,
                              str(REPO / "bench"), str(scratch), str(args.turns)],
                             capture_output=True, text=True, env={"PYTHONPATH": args.pythonpath})
        if rss.returncode != 0:
            sys.exit(f"memory process failed:\n{rss.stderr}")
        mem = json.loads(rss.stdout.strip().splitlines()[-1])
    finally:
        provider.close()
        shutil.rmtree(scratch, ignore_errors=True)

    added = {}
    for label, lo, hi in (("small", 10, 50), ("late", args.runs - 40, args.runs)):
        amin, amed, pmin, pmed = window(times, lo, hi)
        added[label] = amed - pmed
        print(f"{label:6s} rounds {lo}..{hi - 1}: auto-save min {amin:.3f} median {amed:.3f} ms; "
              f"no store min {pmin:.3f} median {pmed:.3f} ms; added {amed - pmed:.3f} ms (min difference "
              f"{amin - pmin:.3f})")
    growth = added["late"] / added["small"] if added["small"] > 0 else float("nan")
    per_run = (mem["last"] - mem["first"]) / mem["runs"]
    print(f"resident memory: {mem['first']} KB after {mem['kept'] - mem['runs']} runs, {mem['last']} KB after "
          f"{mem['kept']} ({args.turns} model calls each): {per_run:.2f} KB per run (target: at most 10)")
    print(f"autosave added_ms={added['small']:.3f} growth={growth:.2f} rss_kb_per_run={per_run:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
