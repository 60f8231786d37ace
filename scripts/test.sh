#!/usr/bin/env bash
# Quick start 2: installs what is missing, builds the sanitizer configuration and runs every test.
set -euo pipefail

if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  cat <<'USAGE'
usage: scripts/test.sh [--help]

Installs the missing Debian packages (scripts/setup.sh; nothing when all are present),
builds the Debug configuration with AddressSanitizer and UndefinedBehaviorSanitizer,
the tests and the example programs, runs every test with ctest and prints the build and test
times. Exits with ctest's status.

Environment:
  KALVOR_TEST_BUILD_DIR  the build directory (default: build)
  KALVOR_JOBS            parallel build jobs and parallel tests (default: nproc, every CPU)
  ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS
                         the sanitizers' settings (defaults: leak detection on, the
                         suppressions of scripts/lsan.supp, stop at the first UB finding)
USAGE
  exit 0
fi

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
