#!/usr/bin/env bash
# Builds the gateway, starts a local test network (a satellite and storage
# nodes on loopback, build/bin/testnet) in the background, configures the
# gateway for it in a fresh configuration directory and serves S3 in the
# foreground. Ctrl-C stops the gateway and the test network.
#
# Environment:
#   KUVRA_LOCAL_DIR      working directory (default /tmp/kuvra-local); the
#                        network's data and the gateway's configuration live
#                        below it and are made fresh on every start
#   KUVRA_LOCAL_NODES    storage nodes (default 20)
#   KUVRA_LOCAL_S3_ADDR  S3 address (default 127.0.0.1:7777)
#   KUVRA_LOCAL_SAT_ADDR satellite address (default 127.0.0.1:0, a free port)
#   KUVRA_LOCAL_PASSPHRASE encryption passphrase (default: random)
#   KUVRA_SKIP_BUILD=1   use the binaries already built
#   BUILD_DIR            build directory (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [[ "${KUVRA_SKIP_BUILD:-}" != 1 ]]; then
  ./scripts/build.sh >/dev/null
fi
build_dir=${BUILD_DIR:-build}
testnet_bin="$root/$build_dir/bin/testnet"
gateway_bin="$root/$build_dir/cmd/gateway/gateway"

work=${KUVRA_LOCAL_DIR:-/tmp/kuvra-local}
nodes=${KUVRA_LOCAL_NODES:-20}
s3_addr=${KUVRA_LOCAL_S3_ADDR:-127.0.0.1:7777}
sat_addr=${KUVRA_LOCAL_SAT_ADDR:-127.0.0.1:0}
passphrase=${KUVRA_LOCAL_PASSPHRASE:-$(head -c 24 /dev/urandom | base64 | tr -d '/+=')}

rm -rf "$work/network" "$work/gateway"
mkdir -p "$work"
chmod 700 "$work"
info="$work/testnet.json"
rm -f "$info"

"$testnet_bin" --nodes "$nodes" --satellite-addr "$sat_addr" --dir "$work/network" --info-file "$info" \
  >"$work/testnet.log" 2>&1 &
testnet_pid=$!
gateway_pid=
stop() {
  if [[ -n "$gateway_pid" ]]; then kill -TERM "$gateway_pid" 2>/dev/null || true; wait "$gateway_pid" 2>/dev/null || true; fi
  kill -TERM "$testnet_pid" 2>/dev/null || true
  wait "$testnet_pid" 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Wait (at most 60 s) for the network's ready line and its info file.
for _ in $(seq 1 600); do
  if grep -q '^testnet ready' "$work/testnet.log" 2>/dev/null && [[ -s "$info" ]]; then break; fi
  if ! kill -0 "$testnet_pid" 2>/dev/null; then
    echo "the test network did not start:" >&2
    cat "$work/testnet.log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^testnet ready' "$work/testnet.log"; then
  echo "the test network did not get ready within 60 s" >&2
  exit 1
fi

read_info() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["satellite"][sys.argv[2]])' "$info" "$1"; }
satellite=$(read_info pinned_address)
api_key=$(read_info api_key)

conf="$work/gateway"
# The test network's satellite is self-signed: the CA whitelist stays off
# (tls.use-peer-ca-whitelist is false by default; said here explicitly).
"$gateway_bin" setup --non-interactive --config-dir "$conf" \
  --satellite-addr "$satellite" --api-key "$api_key" --enc.key "$passphrase" \
  --server.address "$s3_addr" --tls.use-peer-ca-whitelist=false >/dev/null

conf_value() { sed -n "s/^$1: \"\\(.*\\)\"\$/\\1/p" "$conf/config.yaml"; }
access_key=$(conf_value vemza.access-key)
secret_key=$(conf_value vemza.secret-key)

cat <<INFO
Local test network: $nodes storage nodes, satellite $satellite
Gateway configuration: $conf/config.yaml

S3 endpoint:  http://$s3_addr
Access key:   $access_key
Secret key:   $secret_key

Try:  AWS_ACCESS_KEY_ID=$access_key AWS_SECRET_ACCESS_KEY=$secret_key \\
        aws --endpoint-url http://$s3_addr s3 mb s3://my-bucket
Stop with Ctrl-C.

INFO

"$gateway_bin" run --config-dir "$conf" &
gateway_pid=$!
set +e
wait "$gateway_pid"
status=$?
gateway_pid=
exit "$status"
