#!/usr/bin/env python3
"""Hand-offs and parallel work on the runtime: two builds of bench_rt_handoff compared as whole processes.

Usage: bench/rt_handoff.py BIN_A BIN_B [--rounds N] [--runs R] [--cases chain,notify,fanout]
Each round runs every case once in each program (the order flips every round), R runs per process,
the first run of each process dropped as warm-up. The checksums of A and B must be equal (same work).
Prints min and median milliseconds per case and program, "ratio A/B" per case (medians) and, last, a
line a script can read: "worst_ratio <x>" (the largest A/B median ratio over the cases).
"""

import argparse
import statistics
import subprocess
import sys


def run(binary: str, case: str, runs: int) -> tuple[list[float], set[str]]:
    out = subprocess.run([binary, case, str(runs)], check=True, capture_output=True, text=True).stdout
    times, sums = [], set()
    for line in out.splitlines():
        word, ms, checksum = line.split()
        if word == "run":
            times.append(float(ms))
            sums.add(checksum)
    return times[1:], sums


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=6)
    parser.add_argument("--cases", default="chain,notify,fanout")
    args = parser.parse_args()
    cases = args.cases.split(",")
    times = {(c, p): [] for c in cases for p in ("A", "B")}
    sums = {c: set() for c in cases}
    for i in range(args.rounds):
        for case in cases:
            order = [("A", args.a), ("B", args.b)]
            if i % 2:
                order.reverse()
            for name, binary in order:
                t, s = run(binary, case, args.runs)
                times[(case, name)] += t
                sums[case] |= s
    worst = 0.0
    for case in cases:
        if len(sums[case]) != 1:
            sys.exit(f"{case}: the two programs did different work (checksums {sorted(sums[case])})")
        for name in ("A", "B"):
            t = times[(case, name)]
            print(f"{case:7s} {name}  min {min(t):9.3f} ms  median {statistics.median(t):9.3f} ms")
        ratio = statistics.median(times[(case, "A")]) / statistics.median(times[(case, "B")])
        worst = max(worst, ratio)
        print(f"{case:7s} ratio A/B {ratio:.3f}")
    print(f"worst_ratio {worst:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
