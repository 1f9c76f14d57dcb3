#!/usr/bin/env bash
# rt::unless_cancelled: nanoseconds per call against awaiting the same task directly, with a token that
# never fires (a value already there, and one that arrives after a wait).
# Usage: bench/unless_cancelled.sh [BUILD_DIR] [CALLS_PER_RUN] [RUNS]
set -euo pipefail

source "$(dirname "$0")/build_target.sh"
bench_build bench_unless_cancelled "${1:-}"
"$bench_bin" "${2:-200000}" "${3:-11}"
