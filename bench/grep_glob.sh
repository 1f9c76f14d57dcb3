#!/usr/bin/env bash
# The grep and glob tools against rg and fdfind, whole process against whole process, on four trees
# (made once under build/bench-data and reused):
#   generated  20,000 files of code-like text, ~200 MB (make_bench_tree.py)
#   include    a copy of /usr/include
#   binary     copies of Python's library, its packages and /usr/share/doc: .pyc, .so, .gz files among text
#   git        a git repository with nested .gitignore rules and ignored files holding the planted words
# Usage: bench/grep_glob.sh [BUILD_DIR] [grep_glob.py options: --repeat N --threads N --only TEXT]
# Prints one line per case and a last line with the worst ratio; exits 1 when outputs differ.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="$repo/build/bench"
if [[ $# -gt 0 && "$1" != --* ]]; then build="$1"; shift; fi
data="$repo/build/bench-data"

for tool in rg fdfind python3 git; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install ripgrep fd-find python3 git)" >&2; exit 1; }
done

# Source by source, not in unity batches: a batch object drags every library its other sources use into the
# front (the script engine, the HTTP stack ...), and loading those at start-up would be timed as grep's own work.
generator=(-G Ninja)
if [[ -f "$build/Makefile" ]]; then generator=(); fi
cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DZELVOR_BUILD_PYTHON=OFF \
  -DZELVOR_BUILD_TESTS=OFF -DZELVOR_UNITY_BUILD=OFF >/dev/null
cmake --build "$build" --target bench_search_front -j "${BENCH_JOBS:-2}"

mkdir -p "$data"
make_tree() {  # name, command...
  local name="$1"; shift
  if [[ ! -f "$data/$name.done" ]]; then
    echo "making $data/$name (once)..."
    rm -rf "${data:?}/$name"
    "$@"
    touch "$data/$name.done"
  fi
}
make_tree generated python3 "$here/make_bench_tree.py" "$data/generated"
make_tree include cp -a /usr/include "$data/include"
copy_binary() {
  mkdir -p "$data/binary"
  cp -a /usr/lib/python3.11 "$data/binary/python3.11"
  if [[ -d /usr/lib/python3/dist-packages ]]; then cp -a /usr/lib/python3/dist-packages "$data/binary/dist-packages"; fi
  cp -a /usr/share/doc "$data/binary/doc"
}
make_tree binary copy_binary
make_tree git python3 "$here/make_bench_tree.py" "$data/git" --files 6000 --git

python3 "$here/grep_glob.py" "$build/bench/bench_search_front" "$data" "$@"
