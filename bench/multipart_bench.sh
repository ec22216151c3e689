#!/usr/bin/env bash
# A 1 GiB multipart upload in 8 MiB parts, 10 at a time (as awscli sends
# it), with the part spool on disk: this build against a "before" gateway
# binary, on one 130-node test network, runs interleaved.
#
# Usage: bench/multipart_bench.sh <before-gateway> [build-dir] [rounds]
# Build "before" from main in a second build dir, e.g.
#   git -C /work/main worktree add /tmp/mp-before main   (or any checkout of it)
#   cmake -S /tmp/mp-before -B /tmp/mp-before/build -G Ninja && cmake --build /tmp/mp-before/build -j4 --target gateway
#   bench/multipart_bench.sh /tmp/mp-before/build/cmd/gateway/gateway
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
before="${1:?usage: multipart_bench.sh <before-gateway> [build-dir] [rounds]}"
build="${2:-$here/../build}"
rounds="${3:-3}"
for bin in "$build/bin/testnet" "$build/cmd/gateway/gateway" "$before"; do
  [ -x "$bin" ] || { echo "build $bin first" >&2; exit 1; }
done
exec /usr/bin/python3 "$here/multipart_bench.py" "$build/bin/testnet" "$before" "$build/cmd/gateway/gateway" "$rounds"
