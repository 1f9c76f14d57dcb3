#!/usr/bin/env bash
# Session.send overhead (bench/python_send.py) on the extension as `pip install .` compiles it: the
# package's build type and optimisation (RelWithDebInfo, -O2), without the debug info, which changes no
# generated code and only costs compile time. The test build (-O1) is slower and not what users run.
# Usage: bench/python_send.sh [BUILD_DIR] [python_send.py options: --repeat N --warmup N]
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build/rel"
if [[ $# -gt 0 && "$1" != --* ]]; then build="$1"; shift; fi

source "$repo/bench/build_target.sh"
bench_native "$build"
exec python3 "$repo/bench/python_send.py" --pythonpath "$build/python" "$@"
