#!/usr/bin/env bash
# Stream-parsing throughput of the OpenAI-compatible client: a 50 MB event-stream body of small text
# deltas from memory through the client's stream parser, against SSE framing alone.
# Usage: bench/openai_stream.sh [BUILD_DIR] [MEGABYTES] [PIECE_BYTES]
set -euo pipefail

source "$(dirname "$0")/build_target.sh"
bench_build bench_openai_stream "${1:-}"
"$bench_bin" "${2:-50}" "${3:-16384}"
