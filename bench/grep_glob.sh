#!/usr/bin/env bash
# The grep and glob tools against rg and fdfind on two trees: a generated one (20,000 files, ~200 MB,
# made once under build/bench-data and reused) and a copy of /usr/include.
# Usage: bench/grep_glob.sh [BUILD_DIR]      (env BENCH_REPEAT: timed runs per figure, default 5)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${1:-$repo/build/bench}"
data="$repo/build/bench-data"

for tool in rg fdfind python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install ripgrep fd-find python3)" >&2; exit 1; }
done

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVOR_BUILD_PYTHON=OFF -DZELVOR_BUILD_TESTS=OFF
fi
cmake --build "$build" --target bench_grep_glob -j "${BENCH_JOBS:-4}"
bench="$build/bench/bench_grep_glob"

mkdir -p "$data"
if [[ ! -f "$data/generated.done" ]]; then
  echo "generating $data/generated (once)..."
  rm -rf "$data/generated"
  python3 "$here/make_bench_tree.py" "$data/generated"
  touch "$data/generated.done"
fi
if [[ ! -f "$data/include.done" ]]; then
  echo "copying /usr/include (once)..."
  rm -rf "$data/include"
  cp -a /usr/include "$data/include"
  touch "$data/include.done"
fi

# Warm the page cache so both sides read from memory.
cat $(find "$data/generated" "$data/include" -type f) >/dev/null 2>&1 || true

echo
echo "== grep (median wall time; ratio = tool / reference; target: within 1.5x of rg -j1)"
for tree in generated include; do
  root="$data/$tree"
  "$bench" grep "$root" "$tree: rare literal" "zqxv_rare_marker"
  "$bench" grep "$root" "$tree: common word" "return"
  "$bench" grep "$root" "$tree: class regex" "[A-Z][a-z]+Error"
done
echo "(the tool stops writing once its output passes 100 KiB; rg prints every match)"

echo
echo "== glob (ratio = tool / fdfind)"
"$bench" glob "$data/generated" "generated: **/*.rs" "**/*.rs" "*.rs"
"$bench" glob "$data/include" "include: **/*.h" "**/*.h" "*.h"
