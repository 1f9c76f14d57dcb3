#!/usr/bin/env bash
# Stream-parsing throughput of the Anthropic client: a 50 MB event-stream body of small text deltas
# from memory, through the stream parser and through the whole streamed path, against SSE framing alone.
# Usage: bench/anthropic_stream.sh [BUILD_DIR] [MEGABYTES] [PIECE_BYTES]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${1:-$repo/build/bench}"

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVOR_BUILD_PYTHON=OFF -DZELVOR_BUILD_TESTS=OFF
fi
cmake --build "$build" --target bench_anthropic_stream -j "${BENCH_JOBS:-4}"
"$build/bench/bench_anthropic_stream" "${2:-50}" "${3:-16384}"
