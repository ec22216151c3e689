#!/usr/bin/env bash
# Builds the libFuzzer target over the authentication parser and the
# aws-chunked decoder with clang (address and undefined-behaviour
# sanitizers) and runs it for a while: fuzz.sh [seconds, default 20].
# Exits non-zero when the fuzzer finds a crash, a leak or a hang.
#
# Needs clang 16 or later (Debian 12: clang-16 and libclang-rt-16-dev);
# clang 14 cannot compile libstdc++ 12's std::expected. CLANGXX overrides.
set -euo pipefail
cd "$(dirname "$0")/../../.."
secs=${1:-20}
out=${FUZZ_OUT:-build-fuzz}
mkdir -p "$out/corpus"
cxx=${CLANGXX:-}
if [[ -z $cxx ]]; then
  for c in clang++-19 clang++-18 clang++-17 clang++-16; do
    if command -v "$c" >/dev/null; then cxx=$c; break; fi
  done
fi
if [[ -z $cxx ]]; then
  echo "fuzz.sh: needs clang++ 16 or later (apt-get install clang-16 libclang-rt-16-dev)" >&2
  exit 2
fi
# libstdc++ 12 hides std::expected behind a concepts level that clang 16
# does not announce although it supports what <expected> uses.
flags=(-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -O1 -g -I.
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Wno-builtin-macro-redefined)
srcs=(platform/s3/auth/auth_fuzz.cc platform/s3/auth/authenticate.cc platform/s3/auth/body_reader.cc
      platform/s3/auth/chunked.cc platform/s3/auth/crc.cc platform/s3/auth/digest.cc
      platform/s3/auth/signing.cc platform/errs/errs.cc platform/io/io.cc platform/strings/strings.cc)
"$cxx" "${flags[@]}" "${srcs[@]}" -o "$out/auth_fuzz" -lcrypto -lz -lfmt
# Seeds: the fixture bodies and requests.
python3 - "$out/corpus" <<'PY'
import json, sys, os
d = sys.argv[1]
for i, c in enumerate(json.load(open("platform/s3/auth/testdata/chunked_bodies.json"))["cases"]):
    mode = {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD": 0, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER": 1}.get(
        dict(c["headers"]).get("x-amz-content-sha256"), 2)
    open(os.path.join(d, f"chunk{i}"), "wb").write(bytes([mode, 16]) + bytes.fromhex(c["body_hex"]))
for i, c in enumerate(json.load(open("platform/s3/auth/testdata/signed_requests.json"))["cases"]):
    target = c["path"] + ("?" + c["query"] if c["query"] else "")
    text = c["method"] + " " + target + "\n" + "".join(f"{k}: {v}\n" for k, v in c["headers"])
    open(os.path.join(d, f"req{i}"), "wb").write(bytes([3, 0]) + text.encode())
PY
"$out/auth_fuzz" -artifact_prefix="$out/" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 "$out/corpus"
