#!/usr/bin/env bash
# S3 framework benchmarks (wrk and nginx against the in-memory test server,
# and a signed PUT into a sink). Usage: bench/s3_bench.sh [build-dir] [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
server="$build/bin/s3_test_server"
[ -x "$server" ] || { echo "build s3_test_server first ($server)" >&2; exit 1; }
exec /usr/bin/python3 "$here/s3_bench.py" "$server" "${2:-5}"
