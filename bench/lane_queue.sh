#!/usr/bin/env bash
# Session lane queue: commands per second through one lane (1, 4, 16 concurrent), submit-to-start
# latency against the scheduler's tick, and the CPU cost of idle queued sessions.
# Usage: bench/lane_queue.sh [BUILD_DIR] [COMMANDS_PER_RUN] [IDLE_SESSIONS]
set -euo pipefail

source "$(dirname "$0")/build_target.sh"
bench_build bench_lane_queue "${1:-}"
"$bench_bin" "${2:-100}" "${3:-1000}"
