#!/usr/bin/env bash
# Builds the gateway and runs it. Until the gateway can serve S3 against the
# local test network, this prints the build information.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >/dev/null
exec ./build/cmd/gateway/gateway version
