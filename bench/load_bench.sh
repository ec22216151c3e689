#!/usr/bin/env bash
# The gateway's peak memory during a 1 GiB PUT and GET, and its threads and
# throughput at 128 against 8 concurrent 16 MiB PUTs, on a 130-node test
# network. Usage: bench/load_bench.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
for bin in "$build/bin/testnet" "$build/cmd/gateway/gateway"; do
  [ -x "$bin" ] || { echo "build $bin first" >&2; exit 1; }
done
exec /usr/bin/python3 "$here/load_bench.py" "$build/bin/testnet" "$build/cmd/gateway/gateway"
