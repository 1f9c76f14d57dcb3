#!/usr/bin/env python3
"""Cost of `import zelvor_code`: whole interpreter processes with and without the import, interleaved.

Usage: bench/python_import.py [--pythonpath DIR] [--repeat N]
DIR defaults to build/dev/python (build target _native first). Prints min and median of both, the
import's own cost (median difference, target: at most 30 ms), the import as timed inside the process
(less disturbed by the rest of interpreter start-up) and a last line a script can read:
"ratio import/bare <x>". The package's Python files are byte-compiled on the warm-up run, as an
installation does.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]


def run(code: str, env: dict) -> tuple[float, float]:
    """The process's wall time and the time it printed after "ok" (0 when none)."""
    start = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    words = out.stdout.split()
    if out.returncode != 0 or not words or words[0] != "ok":
        sys.exit(f"benchmark command failed: {code!r}\n{out.stderr}")
    return elapsed, float(words[1]) if len(words) > 1 else 0.0


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pythonpath", default=str(REPO / "build" / "dev" / "python"))
    parser.add_argument("--repeat", type=int, default=30)
    args = parser.parse_args()
    env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
    env["PYTHONPATH"] = args.pythonpath
    # Both print "ok" and a time; the two commands differ only by the import.
    bare = "import time; t = time.perf_counter(); print('ok', time.perf_counter() - t)"
    loaded = "import time; t = time.perf_counter(); import zelvor_code; print('ok', time.perf_counter() - t)"
    run(loaded, env)  # warm the page cache
    times = {"bare": [], "import": []}
    inside = []
    for _ in range(args.repeat):
        times["bare"].append(run(bare, env)[0])
        wall, own = run(loaded, env)
        times["import"].append(wall)
        inside.append(own)
    for name, values in times.items():
        print(f"{name:7s} min {min(values) * 1000:7.1f} ms  median {statistics.median(values) * 1000:7.1f} ms")
    cost = statistics.median(times["import"]) - statistics.median(times["bare"])
    print(f"import cost (median difference) {cost * 1000:.1f} ms (target <= 30 ms)")
    print(f"import timed in the process: min {min(inside) * 1000:.1f} ms  median {statistics.median(inside) * 1000:.1f} ms")
    print(f"ratio import/bare {statistics.median(times['import']) / statistics.median(times['bare']):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
