#!/usr/bin/env bash
# Runs clang-tidy 14 with the checked-in .clang-tidy over every .cc file in src/ (the headers
# they include from src/ count too), using the compile database of the clang Release
# configuration; fails on any finding. Takes some ten minutes on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset release-clang >/dev/null
# run-clang-tidy colours its output whatever the terminal and echoes each command; only the
# findings are kept.
start=$SECONDS
run-clang-tidy-14 -p build/release-clang -j "$jobs" -quiet "^$PWD/src/.*\.cc\$" 2>&1 |
  sed -e 's/\x1b\[[0-9;]*m//g' |
  { grep -vE '^clang-tidy-14 |^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^$' || true; }
echo "tidy: clean, $((SECONDS - start)) s"
