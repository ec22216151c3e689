#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR).
# Extra arguments go to cmake's configure step (e.g. -DKUVRA_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -G Ninja ${KUVRA_CMAKE_ARGS:-} "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
