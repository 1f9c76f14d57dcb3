#!/usr/bin/env bash
# The file memory store at 10,000 and 100,000 items of 2 KB: one store at a time, reopening, recall, and
# the memory an open store holds (bench_memory_store); then what the store adds to a session's tool
# turns at 0 and 100,000 items (bench/python_memory_turn.py, on the extension as `pip install .`
# compiles it), whose last line is the ratio to the same turns without a store.
# Usage: bench/memory_store.sh [BUILD_DIR] [SIZES] [RUNS]     (REL_BUILD_DIR: the extension's build)
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
source "$repo/bench/build_target.sh"
bench_build bench_memory_store "${1:-}"
"$bench_bin" "${2:-10000,100000}" "${3:-11}"
rel="${REL_BUILD_DIR:-$repo/build/rel}"
bench_native "$rel"
python3 "$repo/bench/python_memory_turn.py" --pythonpath "$rel/python" --items 0,100000
