#!/usr/bin/env bash
# Builds everything and runs every test (unit, integration and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
./scripts/build.sh "$@"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-}
