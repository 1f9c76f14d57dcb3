#!/usr/bin/env bash
# Agent loop: the loop's own time per tool turn (everything but the model's answer and the tool)
# at histories of 10, 100 and 1,000 messages, against an in-process scripted model and a no-op tool.
# Usage: bench/agent_loop.sh [BUILD_DIR] [TURNS_PER_RUN] [RUNS]
set -euo pipefail

source "$(dirname "$0")/build_target.sh"
bench_build bench_agent_loop "${1:-}"
"$bench_bin" "${2:-100}" "${3:-15}"
