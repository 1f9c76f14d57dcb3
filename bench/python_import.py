#!/usr/bin/env python3
"""Cost of `import zelvor_code`: whole interpreter processes with and without the import, interleaved.

Usage: bench/python_import.py [--pythonpath DIR] [--repeat N]
DIR defaults to build/dev/python (build target _native first). Prints min and median of both, the
import's own cost (median difference, target: at most 30 ms) and a last line a script can read:
"ratio import/bare <x>".
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]


def run(code: str, env: dict) -> float:
    start = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if out.returncode != 0 or out.stdout.strip() != "ok":
        sys.exit(f"benchmark command failed: {code!r}\n{out.stderr}")
    return elapsed


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pythonpath", default=str(REPO / "build" / "dev" / "python"))
    parser.add_argument("--repeat", type=int, default=30)
    args = parser.parse_args()
    env = {**os.environ, "PYTHONPATH": args.pythonpath}
    # Same output from both, so the two commands differ only by the import.
    bare, loaded = "print('ok')", "import zelvor_code; print('ok')"
    run(loaded, env)  # warm the page cache
    times = {"bare": [], "import": []}
    for _ in range(args.repeat):
        times["bare"].append(run(bare, env))
        times["import"].append(run(loaded, env))
    for name, values in times.items():
        print(f"{name:7s} min {min(values) * 1000:7.1f} ms  median {statistics.median(values) * 1000:7.1f} ms")
    cost = statistics.median(times["import"]) - statistics.median(times["bare"])
    print(f"import cost (median difference) {cost * 1000:.1f} ms (target <= 30 ms)")
    print(f"ratio import/bare {statistics.median(times['import']) / statistics.median(times['bare']):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
