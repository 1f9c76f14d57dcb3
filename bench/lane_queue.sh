#!/usr/bin/env bash
# Session lane queue: commands per second through one lane (1, 4, 16 concurrent), submit-to-start
# latency against the scheduler's tick, and the CPU cost of idle queued sessions.
# Usage: bench/lane_queue.sh [BUILD_DIR] [COMMANDS_PER_RUN] [IDLE_SESSIONS]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${1:-$repo/build/bench}"

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVOR_BUILD_PYTHON=OFF -DZELVOR_BUILD_TESTS=OFF
fi
cmake --build "$build" --target bench_lane_queue -j "${BENCH_JOBS:-4}"
"$build/bench/bench_lane_queue" "${2:-100}" "${3:-1000}"
