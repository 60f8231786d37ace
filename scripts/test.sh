#!/usr/bin/env bash
# Quick start 2: installs what is missing, builds the sanitizer configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build_dir=${KALVOR_TEST_BUILD_DIR:-build}
jobs=${KALVOR_JOBS:-$(nproc)}
t0=$(date +%s)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKALVOR_SANITIZE=ON \
  -DKALVOR_BUILD_TESTS=ON -DKALVOR_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build_dir" -j "$jobs"
t1=$(date +%s)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
(cd "$build_dir" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=$?
t2=$(date +%s)

echo "build: $((t1 - t0)) s, tests: $((t2 - t1)) s"
exit $status
