#!/usr/bin/env bash
# The file memory store at 10,000 and 100,000 items of 2 KB: one store at a time (the headline: what a
# session's tool turn waits for), reopening, recall, and the memory an open store holds.
# Usage: bench/memory_store.sh [BUILD_DIR] [SIZES] [RUNS]
set -euo pipefail

source "$(dirname "$0")/build_target.sh"
bench_build bench_memory_store "${1:-}"
"$bench_bin" "${2:-10000,100000}" "${3:-11}"
