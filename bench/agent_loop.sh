#!/usr/bin/env bash
# The agent's own time per model call over runs of 10 and 100 tool turns, on the real path
# (bench/python_agent_loop.py: loopback HTTP provider streaming real chunks, the session's pipeline,
# the read tool), on the extension as `pip install .` compiles it (RelWithDebInfo, -O2, no debug info).
# Usage: bench/agent_loop.sh [BUILD_DIR] [python_agent_loop.py options: --turns 10,100 --rounds N]
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build/rel"
if [[ $# -gt 0 && "$1" != --* ]]; then build="$1"; shift; fi

source "$repo/bench/build_target.sh"
bench_native "$build"
exec python3 "$repo/bench/python_agent_loop.py" --pythonpath "$build/python" "$@"
