#!/usr/bin/env bash
# The agent's own time per model call over runs of 10 and 100 tool turns, on the real path
# (bench/python_agent_loop.py: loopback HTTP provider streaming real chunks, the session's pipeline,
# the read tool), on the extension as `pip install .` compiles it (RelWithDebInfo, -O2, no debug info).
# Usage: bench/agent_loop.sh [BUILD_DIR] [python_agent_loop.py options: --turns 10,100 --rounds N]
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build/rel"
if [[ $# -gt 0 && "$1" != --* ]]; then build="$1"; shift; fi

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DZELVOR_BUILD_TESTS=OFF -DZELVOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target _native -j "${BENCH_JOBS:-2}"
exec python3 "$repo/bench/python_agent_loop.py" --pythonpath "$build/python" "$@"
