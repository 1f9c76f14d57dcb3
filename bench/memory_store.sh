#!/usr/bin/env bash
# The file memory store at 10,000 and 100,000 items: store, reopen, recall_similar, recall_by_tags.
# Usage: bench/memory_store.sh [BUILD_DIR] [SIZES] [RUNS]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${1:-$repo/build/bench}"

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVOR_BUILD_PYTHON=OFF -DZELVOR_BUILD_TESTS=OFF
fi
cmake --build "$build" --target bench_memory_store -j "${BENCH_JOBS:-3}"
"$build/bench/bench_memory_store" "${2:-10000,100000}" "${3:-11}"
