#!/usr/bin/env bash
# Quick start 1: installs what is missing, builds the release configuration and runs the
# example classification evaluation and writes its PDF report.
set -euo pipefail

if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  cat <<'USAGE'
usage: scripts/example.sh [--help]

Installs the missing Debian packages (scripts/setup.sh; nothing when all are present),
builds the Release configuration with the example programs, runs the example
classification evaluation (examples/data/classification) and writes its result and PDF
report into BUILD_DIR/example-output (result.json, report.pdf).

Environment:
  KALVOR_RELEASE_BUILD_DIR  the build directory (default: build-release)
  KALVOR_JOBS               parallel build jobs (default: nproc, every CPU)
USAGE
  exit 0
fi

cd "$(dirname "$0")/.."

bash scripts/setup.sh

build_dir=${KALVOR_RELEASE_BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKALVOR_BUILD_TESTS=OFF \
  -DKALVOR_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build_dir" -j "${KALVOR_JOBS:-$(nproc)}"

data=examples/data/classification
out_dir="$build_dir/example-output"
mkdir -p "$out_dir"
"$build_dir/examples/evaluate" --config "$data/config.yaml" --predictions "$data/predictions.json" \
  --annotations "$data/annotations.json" --result "$out_dir/result.json" --output-dir "$out_dir"
echo "example: the result mapping is in $out_dir/result.json"
echo "example: the report is $out_dir/report.pdf"
