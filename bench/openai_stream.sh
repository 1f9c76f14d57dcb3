#!/usr/bin/env bash
# Stream-parsing throughput of the OpenAI-compatible client: a 50 MB event-stream body of small text
# deltas from memory through the client's stream parser, against SSE framing alone.
# Usage: bench/openai_stream.sh [BUILD_DIR] [MEGABYTES] [PIECE_BYTES]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${1:-$repo/build/bench}"

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVOR_BUILD_PYTHON=OFF -DZELVOR_BUILD_TESTS=OFF
fi
cmake --build "$build" --target bench_openai_stream -j "${BENCH_JOBS:-4}"
"$build/bench/bench_openai_stream" "${2:-50}" "${3:-16384}"
