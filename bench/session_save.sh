#!/usr/bin/env bash
# Auto-save and resume of a session at 100, 1,000 and 10,000 messages through the file store.
# Usage: bench/session_save.sh [BUILD_DIR] [SIZES] [RUNS]
set -euo pipefail

source "$(dirname "$0")/build_target.sh"
bench_build bench_session_save "${1:-}"
"$bench_bin" "${2:-100,1000,10000}" "${3:-11}"
