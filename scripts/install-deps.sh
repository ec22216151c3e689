#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and run.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev clang-tidy
  libgrpc++-dev libabsl-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libssl-dev openssl libsodium-dev libisal-dev liblmdb-dev
  libhiredis-dev redis-server
  libyaml-cpp-dev libboost-dev libpugixml-dev nlohmann-json3-dev libfmt-dev zlib1g-dev
  libgoogle-perftools-dev google-perftools
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-botocore python3-boto3 awscli s3cmd rclone
  wrk nginx-light curl procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
