#!/usr/bin/env bash
# Shared by the benchmark scripts: configures a Release build without tests or Python (once) and builds
# one benchmark target. Usage: source it, then `bench_build TARGET [BUILD_DIR]`; it sets $bench_bin.
bench_build() {
  local target="$1"
  local repo
  repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  local build="${2:-}"
  build="${build:-$repo/build/bench}"
  if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVOR_BUILD_PYTHON=OFF -DZELVOR_BUILD_TESTS=OFF
  fi
  cmake --build "$build" --target "$target" -j "${BENCH_JOBS:-3}"
  bench_bin="$build/bench/$target"
}
