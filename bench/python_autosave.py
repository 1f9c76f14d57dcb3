#!/usr/bin/env python3
"""What auto-save adds to `Session.send`, and how it grows with the runs a session keeps.

Usage: bench/python_autosave.py [--pythonpath DIR] [--runs N] [--rss-runs M]
DIR defaults to build/dev/python (build target _native first). Against the loopback fake provider
(tests/fixtures/fake_provider.py, the same streamed answer for every request), two sessions do equal
work, interleaved (the order flips every round): `send(prompt)` then `send("/clear")`, so each round
adds one run while the history stays small. One session auto-saves into a FileSessionStore, the other
has no store. Every answer is checked equal first.

Prints, per window of rounds, min and median of both and the added cost (median difference):
  small      rounds 10..49   (target: at most 1.5 ms added per send)
  late       the last 40 rounds, after about N runs (target: at most 1.2x the small window's added cost)
then, from a fresh process that auto-saves M runs, the resident memory each kept run costs (target: at
most 10 KB), and last a line a script can read:
  autosave added_ms=<small> growth=<late/small> rss_kb_per_run=<x>
"""

import argparse
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
import python_send as ps  # noqa: E402 (the provider and its answer)

RSS_CHILD = r"""
import json, sys, tempfile
sys.path.insert(0, sys.argv[4])
import python_send as ps
import zelvor_code as z
port, runs = int(sys.argv[1]), int(sys.argv[2])
provider = ps.Provider.__new__(ps.Provider)
import http.client
provider.port = port
provider.control = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
script = ps.answer_script()
def rss_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
acl = sys.argv[3]
agent = z.Agent.create(acl)
opts = z.SessionOptions()
opts.session_store = z.FileSessionStore(sys.argv[5] + "/rss-sessions")
opts.auto_save = True
session = agent.session(sys.argv[5], opts, planning_mode="disabled")
marks = {}
for i in range(runs):
    provider.call("POST", "enqueue", script)
    session.send(ps.PROMPT)
    session.send("/clear")
    if i + 1 in (20, runs):
        marks[i + 1] = rss_kb()
print(json.dumps({"first": marks[20], "last": marks[runs], "runs": runs - 20,
                  "kept": len(session.runs())}))
"""


def window(times: dict, lo: int, hi: int) -> tuple:
    a, b = times["autosave"][lo:hi], times["plain"][lo:hi]
    return min(a), statistics.median(a), min(b), statistics.median(b)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pythonpath", default=str(REPO / "build" / "dev" / "python"))
    parser.add_argument("--runs", type=int, default=440)
    parser.add_argument("--rss-runs", type=int, default=1000)
    args = parser.parse_args()
    sys.path.insert(0, args.pythonpath)
    import zelvor_code as z

    provider = ps.Provider()
    script = ps.answer_script()
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="zelvor-autosave-"))
    try:
        acl = ('default_model = "openai/fake-model"\nproviders "openai" {\n  apiKey = "k"\n'
               f'  base_url = "http://127.0.0.1:{provider.port}/v1"\n  models "fake-model" {{ }}\n}}\n')
        agent = z.Agent.create(acl)
        saving_opts = z.SessionOptions()
        saving_opts.session_store = z.FileSessionStore(str(scratch / "sessions"))
        saving_opts.auto_save = True
        sessions = {
            "autosave": agent.session(str(scratch), saving_opts, planning_mode="disabled"),
            "plain": agent.session(str(scratch), z.SessionOptions(), planning_mode="disabled"),
        }
        times = {"autosave": [], "plain": []}
        expected = "".join(ps.PIECES)
        for i in range(args.runs):
            order = ("autosave", "plain") if i % 2 == 0 else ("plain", "autosave")
            for name in order:
                provider.call("POST", "enqueue", script)
                start = time.perf_counter()
                text = sessions[name].send(ps.PROMPT).text
                times[name].append((time.perf_counter() - start) * 1000)
                if text != expected:
                    sys.exit(f"{name}: answer {text!r}, expected {expected!r}")
                sessions[name].send("/clear")
        kept = {name: len(s.runs()) for name, s in sessions.items()}
        if kept["autosave"] != args.runs or kept["plain"] != args.runs:
            sys.exit(f"runs kept: {kept}, expected {args.runs} each")

        rss = subprocess.run([sys.executable, "-c", RSS_CHILD, str(provider.port), str(args.rss_runs), acl,
                              str(REPO / "bench"), str(scratch)],
                             capture_output=True, text=True, env={"PYTHONPATH": args.pythonpath})
        if rss.returncode != 0:
            sys.exit(f"memory process failed:\n{rss.stderr}")
        import json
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
    print(f"resident memory: {mem['first']} KB after 20 runs, {mem['last']} KB after {mem['runs'] + 20} "
          f"({mem['kept']} kept): {per_run:.2f} KB per run")
    print(f"autosave added_ms={added['small']:.3f} growth={growth:.2f} rss_kb_per_run={per_run:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
