#!/usr/bin/env python3
"""Resident memory of idle open sessions: one process opens sessions on a small workspace and reads
its resident set size before and after, in rounds.

Usage: bench/python_session.py [--pythonpath DIR] [--sessions N] [--rounds R]
DIR defaults to build/dev/python (build target _native first). Every round opens N sessions (the
first round warms the runtime and the agent up and is not counted), keeps them open and reads
VmRSS. Prints min and median of the per-session cost in MB over the rounds (target: at most 5 MB)
and a last line a script can read: "ratio session_mb/target <x>".
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[1]
TARGET_MB = 5.0

CHILD = r"""
import json, sys, tempfile, pathlib
import zelvor_code as z

def rss_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

sessions_per_round, rounds = int(sys.argv[1]), int(sys.argv[2])
workspace = tempfile.mkdtemp(prefix="zelvor-bench-")
(pathlib.Path(workspace) / "main.py").write_text("print('hello')\n")
agent = z.Agent.create('default_model = "openai/m"\nproviders "openai" {\n  apiKey = "k"\n'
                       '  base_url = "http://127.0.0.1:9"\n  models "m" { }\n}\n')
kept = [agent.session(workspace) for _ in range(sessions_per_round)]  # warm-up round
costs = []
for _ in range(rounds):
    before = rss_kb()
    kept.extend(agent.session(workspace) for _ in range(sessions_per_round))
    costs.append((rss_kb() - before) / 1024.0 / sessions_per_round)
print(json.dumps(costs))
"""


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pythonpath", default=str(REPO / "build" / "dev" / "python"))
    parser.add_argument("--sessions", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    env = {**os.environ, "PYTHONPATH": args.pythonpath}
    out = subprocess.run([sys.executable, "-c", CHILD, str(args.sessions), str(args.rounds)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"benchmark process failed:\n{out.stderr}")
    costs = json.loads(out.stdout.strip().splitlines()[-1])
    low, mid = min(costs), statistics.median(costs)
    print(f"idle session resident memory: min {low:.3f} MB, median {mid:.3f} MB per session "
          f"({args.sessions} sessions x {args.rounds} rounds; target {TARGET_MB} MB)")
    print(f"ratio session_mb/target {mid / TARGET_MB:.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
