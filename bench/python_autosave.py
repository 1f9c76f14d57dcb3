#!/usr/bin/env python3
"""What auto-save adds to `Session.send`, and how it grows with the runs a session keeps.

Usage: bench/python_autosave.py [--pythonpath DIR] [--runs N] [--rounds R] [--turns T] [--rss-runs M]
DIR defaults to build/dev/python (build target _native first). Against the loopback fake provider
(tests/fixtures/fake_provider.py), sessions do equal work: `send(prompt)`, a run of T model calls as a
user's session makes them (T - 1 turns that each call the real read tool on a file of the workspace,
arguments streamed in pieces, then a streamed answer), then `send("/clear")`, so each round adds one run
with its tool calls, events and trace events while the history stays small. Every answer is checked
equal first.

Four sessions, each auto-saving into a FileSessionStore or with no store, in pairs of equal work:
  long   an auto-saving and a plain session built up to N - R runs each, then measured over the last
         R rounds (N - R + 1..N runs kept; by default 901..1100, about 1,000);
  small  an auto-saving and a plain session made afresh every 20 rounds, measured from their third send
         on (3..20 runs kept, about 10; the first two sends of a fresh session, which make its files, are
         left out).
All four are measured in the same rounds, in an order that turns every round, so both figures see the
same minutes of the machine. The added cost of auto-save is the median, over the rounds, of each
round's difference (auto-save minus plain) within a pair. Prints min and median of each session and:
  small  the added cost at about 10 runs (target: at most 1.5 ms per send)
  long   the added cost at about N runs (target: at most 1.2x the small one)
then, from a fresh process that auto-saves M runs of the same kind, the resident memory each kept run
costs between M/2 and M runs (target: at most 10 KB), and last a line a script can read:
  autosave added_ms=<small> growth=<long/small> rss_kb_per_run=<x>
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
    provider.call("POST", "reset")  # the provider keeps every request it was sent otherwise
    session.send("/clear")
    if i + 1 in (half, runs):
        marks[i + 1] = rss_kb()
print(json.dumps({"first": marks[half], "last": marks[runs], "runs": runs - half,
                  "kept": len(session.runs())}))
"""


REFRESH = 20     # rounds between fresh small sessions
SETTLE = 2       # sends of a fresh small session left out of its figures
NAMES = ("long_autosave", "long_plain", "small_autosave", "small_plain")


class Sessions:
    """The four sessions of the measured rounds; the small pair is made afresh every REFRESH rounds."""

    def __init__(self, z, agent, scratch: pathlib.Path, turns: int) -> None:
        self.z, self.agent, self.scratch, self.turns = z, agent, scratch, turns
        self.made = 0
        self.by_name = {"long_autosave": self.make(True, "long"), "long_plain": self.make(False, "long")}

    def make(self, saving: bool, tag: str):
        opts = session_options(self.z, self.turns)
        if saving:
            self.made += 1
            opts.session_store = self.z.FileSessionStore(str(self.scratch / f"sessions-{tag}-{self.made}"))
            opts.auto_save = True
        return self.agent.session(str(self.scratch), opts, planning_mode="disabled")

    def refresh_small(self) -> None:
        self.by_name["small_autosave"] = self.make(True, "small")
        self.by_name["small_plain"] = self.make(False, "small")


def send_timed(provider, session, script: list) -> float:
    for answer in script:
        provider.call("POST", "enqueue", answer)
    start = time.perf_counter()
    text = session.send(PROMPT).text
    elapsed = (time.perf_counter() - start) * 1000
    if text != "".join(ANSWER):
        sys.exit(f"answer {text!r}, expected {''.join(ANSWER)!r}")
    provider.call("POST", "reset")  # the provider keeps every request it was sent otherwise
    session.send("/clear")
    return elapsed


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pythonpath", default=str(REPO / "build" / "dev" / "python"))
    parser.add_argument("--runs", type=int, default=1100)
    parser.add_argument("--rounds", type=int, default=200, help="measured rounds, the last of the N")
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
        sessions = Sessions(z, agent, scratch, args.turns)
        # Build the long pair up to about N runs, interleaved, unmeasured.
        build = max(args.runs - args.rounds, 0)
        for i in range(build):
            order = ("long_autosave", "long_plain") if i % 2 == 0 else ("long_plain", "long_autosave")
            for name in order:
                send_timed(provider, sessions.by_name[name], script)
        times = {name: [] for name in NAMES}
        kept_small = []
        for i in range(args.rounds):
            if i % REFRESH == 0:
                sessions.refresh_small()
            measured = i % REFRESH >= SETTLE
            order = NAMES[i % 4:] + NAMES[:i % 4]
            if i % 8 >= 4:
                order = tuple(reversed(order))
            round_times = {name: send_timed(provider, sessions.by_name[name], script) for name in order}
            for name in ("long_autosave", "long_plain"):
                times[name].append(round_times[name])
            if measured:
                kept_small.append(len(sessions.by_name["small_autosave"].runs()))
                for name in ("small_autosave", "small_plain"):
                    times[name].append(round_times[name])
        long_runs = {name: len(sessions.by_name[name].runs()) for name in ("long_autosave", "long_plain")}
        if set(long_runs.values()) != {build + args.rounds}:
            sys.exit(f"runs kept: {long_runs}, expected {build + args.rounds} each")
        traces = {name: len(sessions.by_name[name].trace_events()) for name in ("long_autosave", "long_plain")}
        if set(traces.values()) != {(build + args.rounds) * (args.turns - 1)}:
            sys.exit(f"trace events: {traces}, expected {(build + args.rounds) * (args.turns - 1)} each")

        rss = subprocess.run([sys.executable, "-c", RSS_CHILD, str(provider.port), str(args.rss_runs), acl,
                              str(REPO / "bench"), str(scratch), str(args.turns)],
                             capture_output=True, text=True, env={"PYTHONPATH": args.pythonpath})
        if rss.returncode != 0:
            sys.exit(f"memory process failed:\n{rss.stderr}")
        mem = json.loads(rss.stdout.strip().splitlines()[-1])
    finally:
        provider.close()
        shutil.rmtree(scratch, ignore_errors=True)

    for name in NAMES:
        print(f"{name:15s} min {min(times[name]):.3f} median {statistics.median(times[name]):.3f} ms "
              f"({len(times[name])} sends)")
    added = {}
    for label, saving, plain, held in (
            ("small", "small_autosave", "small_plain", f"{min(kept_small)}..{max(kept_small)} runs kept"),
            ("long", "long_autosave", "long_plain", f"{long_runs['long_autosave'] - args.rounds + 1}.."
                                                    f"{long_runs['long_autosave']} runs kept")):
        diffs = [a - b for a, b in zip(times[saving], times[plain])]
        added[label] = statistics.median(diffs)
        print(f"{label:6s} ({held}): added {added[label]:.3f} ms per send (median of the rounds' differences; "
              f"difference of medians {statistics.median(times[saving]) - statistics.median(times[plain]):.3f})")
    growth = added["long"] / added["small"] if added["small"] > 0 else float("nan")
    per_run = (mem["last"] - mem["first"]) / mem["runs"]
    print(f"resident memory: {mem['first']} KB after {mem['kept'] - mem['runs']} runs, {mem['last']} KB after "
          f"{mem['kept']} ({args.turns} model calls each): {per_run:.2f} KB per run (target: at most 10)")
    print(f"autosave added_ms={added['small']:.3f} growth={growth:.2f} rss_kb_per_run={per_run:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
