#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the formatting, builds with g++, runs the
# unit, fuzz-replay and end-to-end tests, builds again under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the unit tests there, builds every target in Release with
# g++ and clang, checks that a plain configure does not turn warnings into errors, runs
# clang-tidy over src/, and gives each fuzz target a short libFuzzer run. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}
# Let clones in other folders share the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

echo "== formatting"
bash scripts/check_format.sh

echo "== g++ build and tests"
cmake --preset dev >/dev/null
cmake --build build/dev -j"$jobs"
ctest --test-dir build/dev --output-on-failure -j"$jobs" --timeout 300

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" -L unit --timeout 300

echo "== Release builds of every target with g++ and clang 14"
for preset in release release-clang; do
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j"$jobs"
done
prefix=$(mktemp -d)
cmake --install build/release --prefix "$prefix" >/dev/null
test -x "$prefix/bin/quellbar"
rm -rf "$prefix"
# A packager's plain configure: a newer compiler's new warning must not fail the build.
plain=$(mktemp -d)
cmake -S . -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if grep -q -- '-Werror' "$plain/compile_commands.json"; then
  echo "a plain configure compiles with -Werror" >&2
  exit 1
fi
rm -rf "$plain"

echo "== clang-tidy"
JOBS="$jobs" bash scripts/check_tidy.sh

echo "== short libFuzzer runs"
cmake --preset fuzz >/dev/null
mapfile -t fuzz_targets < <(ninja -C build/fuzz -t targets all | sed -n 's/^\([a-z_]*_fuzz\): phony$/\1/p' | grep -v '^cmake_')
cmake --build build/fuzz -j"$jobs" --target "${fuzz_targets[@]}"
shopt -s nullglob
for bin in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  echo "-- $name"
  "$bin" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=0 "$work" 2>&1 | tail -n 2
  rm -rf "$work"
done
echo "== all tests passed"
