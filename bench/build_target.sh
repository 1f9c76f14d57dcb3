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

# The extension as `pip install .` compiles it (RelWithDebInfo, -O2, without the debug info, which changes
# no generated code), for the Python benchmarks. Usage: `bench_native BUILD_DIR`; the module lands in
# BUILD_DIR/python.
bench_native() {
  local repo
  repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  cmake -S "$repo" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DZELVOR_BUILD_TESTS=OFF -DZELVOR_BUILD_BENCH=OFF >/dev/null
  cmake --build "$1" --target _native -j "${BENCH_JOBS:-2}"
}
