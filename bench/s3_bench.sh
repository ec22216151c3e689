#!/usr/bin/env bash
# S3 framework benchmarks (wrk and nginx against the in-memory test server,
# and a signed PUT into a sink). Usage:
#   bench/s3_bench.sh [build-dir] [seconds] [baseline s3_test_server]
# With a baseline server (built from an earlier revision), 1 KiB GETs at 16
# connections are compared with it; with the build's gateway and testnet,
# the gateway's threads and memory with 10,000 idle connections are printed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
server="$build/bin/s3_test_server"
[ -x "$server" ] || { echo "build s3_test_server first ($server)" >&2; exit 1; }
extra=()
[ -n "${3:-}" ] && extra+=(--baseline "$3")
if [ -x "$build/cmd/gateway/gateway" ] && [ -x "$build/bin/testnet" ]; then
  extra+=(--gateway "$build/cmd/gateway/gateway" --testnet "$build/bin/testnet")
fi
exec /usr/bin/python3 "$here/s3_bench.py" "$server" "${2:-5}" "${extra[@]}"
