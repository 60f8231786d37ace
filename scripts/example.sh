#!/usr/bin/env bash
# Quick start 1: installs what is missing, builds the release configuration and runs the
# example evaluation.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build_dir=${KALVOR_RELEASE_BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKALVOR_BUILD_TESTS=OFF \
  -DKALVOR_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
echo "example: the library and the example programs are built in $build_dir"
