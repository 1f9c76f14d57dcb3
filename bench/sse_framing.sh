#!/usr/bin/env bash
# Event-stream framing fed in one read and in many small reads, at two body sizes: time per MiB at each
# (linear when it does not grow with the body), min and median, and a last line of growth figures.
# Usage: bench/sse_framing.sh [BUILD_DIR] [SMALL_MIB] [LARGE_MIB] [PIECE_BYTES] [RUNS]
set -euo pipefail

source "$(dirname "$0")/build_target.sh"
bench_build bench_sse_framing "${1:-}"
"$bench_bin" "${2:-4}" "${3:-32}" "${4:-16384}" "${5:-9}"
