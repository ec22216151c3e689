#!/usr/bin/env bash
# Listing benchmark through the gateway on the local test network.
# Usage: bench/listing_bench.sh [build-dir] [small-N] [large-N]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
for b in bin/testnet cmd/gateway/gateway; do
  [ -x "$build/$b" ] || { echo "build $b first ($build/$b)" >&2; exit 1; }
done
exec /usr/bin/python3 "$here/listing_bench.py" "$build/bin/testnet" "$build/cmd/gateway/gateway" "${2:-5000}" "${3:-20000}"
