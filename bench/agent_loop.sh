#!/usr/bin/env bash
# Agent loop: the loop's own time per tool turn (everything but the model's answer and the tool)
# at histories of 10, 100 and 1,000 messages, against an in-process scripted model and a no-op tool.
# Usage: bench/agent_loop.sh [BUILD_DIR] [TURNS_PER_RUN] [RUNS]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${1:-$repo/build/bench}"

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVOR_BUILD_PYTHON=OFF -DZELVOR_BUILD_TESTS=OFF
fi
cmake --build "$build" --target bench_agent_loop -j "${BENCH_JOBS:-3}"
"$build/bench/bench_agent_loop" "${2:-100}" "${3:-15}"
