#!/usr/bin/env bash
# Gateway benchmark: the real gateway on a 130-node local test network at
# 29/35/80/130 beside the S3 framework's in-memory test server, and the
# single-core ISA-L 29->130 encode speed, all measured in one run: latencies,
# throughput, CPU-seconds per GB of the gateway and the test network, and
# transfers to nodes far away.
#
# Usage: bench/gateway_bench.sh [build-dir] [options of bench/gateway_bench.py]
#   --profile DIR   also take CPU profiles of the gateway (debug endpoint) during
#                   the 1 KiB PUT/GET/HEAD sequence, the 1 KiB GET load and the
#                   256 MiB PUT and GET, into DIR
#   --small-only    measure the 1 KiB figures only
#   --large-only    skip the 1 KiB figures
#   --latency-ms N  one-way delay of every node for the far PUT and GET (default 40; 0 skips them)
#   --seconds N     seconds per wrk run (default 5)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../build"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build="$1"; shift; fi
for b in bin/testnet cmd/gateway/gateway bin/s3_test_server; do
  [ -x "$build/$b" ] || { echo "build $b first ($build/$b)" >&2; exit 1; }
done
rs_bench="$(find "$build/bench" -maxdepth 2 -name rs_bench -type f -perm -u+x 2>/dev/null | head -1)"
[ -n "$rs_bench" ] || { echo "build rs_bench first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps.sh" >&2; exit 1; }
exec /usr/bin/python3 "$here/gateway_bench.py" --build "$build" --rs-bench "$rs_bench" "$@"
