"""Throughput of a 1 GiB multipart upload in 8 MiB parts, 10 parts at a time
(boto3's transfer manager with awscli's settings), through two gateway
binaries on one 130-node test network at 29/35/80/130 with 64 MiB
segments: "before" and "after", each with its part spool in a directory on
disk (not tmpfs). Runs alternate between the two; the figure is the median
MB/s of each and the ratio after / before (at least 0.9 passes). Every
object is read back once and compared.

Usage: multipart_bench.py <testnet> <before gateway> <after gateway> [rounds]
"""
import hashlib
import io
import os
import statistics
import sys
import time

import boto3
import boto3.s3.transfer
import botocore.config

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "gateway"))
from harness import Stack, pattern  # noqa: E402

MiB = 1024 * 1024
SIZE = 1024 * MiB
PART = 8 * MiB
BOUND = 0.9


def client(gw):
    return boto3.client(
        "s3", endpoint_url=gw.endpoint, aws_access_key_id=gw.access_key, aws_secret_access_key=gw.secret_key,
        region_name="us-east-1",
        config=botocore.config.Config(retries={"total_max_attempts": 1}, read_timeout=300,
                                      max_pool_connections=10, s3={"addressing_style": "path"}))


def main():
    testnet, before_bin, after_bin = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    body = pattern(SIZE, seed=5)
    want = hashlib.md5(body).hexdigest()
    scheme = ["--rs.min-threshold", "29", "--rs.repair-threshold", "35", "--rs.success-threshold", "80",
              "--rs.max-threshold", "130"]
    stack = Stack(testnet, after_bin, nodes=130, extra_setup=scheme)
    try:
        gws = {}
        for name, binary in (("before", before_bin), ("after", after_bin)):
            spool = os.path.join(stack.dir, "spool-" + name)  # under /tmp, which is on disk here
            os.makedirs(spool)
            stack.gateway_bin = binary
            gw, _ = stack.add_gateway("gw-" + name, scheme + ["--multipart.spool-dir", spool])
            gws[name] = client(gw)
        gws["after"].create_bucket(Bucket="mpbench")
        cfg = boto3.s3.transfer.TransferConfig(multipart_threshold=PART, multipart_chunksize=PART,
                                               max_concurrency=10, use_threads=True)
        speeds = {"before": [], "after": []}
        for r in range(rounds):
            for name in (("before", "after") if r % 2 == 0 else ("after", "before")):
                s3 = gws[name]
                began = time.monotonic()
                s3.upload_fileobj(io.BytesIO(body), "mpbench", "big", Config=cfg)
                took = time.monotonic() - began
                got = s3.get_object(Bucket="mpbench", Key="big")["Body"].read()
                if hashlib.md5(got).hexdigest() != want:
                    raise SystemExit("%s: the object read back differs from the bytes sent" % name)
                del got
                s3.delete_object(Bucket="mpbench", Key="big")
                speeds[name].append(SIZE / MiB / took)
                print("round %d %-6s %7.1f MB/s" % (r + 1, name, speeds[name][-1]), flush=True)
        before, after = statistics.median(speeds["before"]), statistics.median(speeds["after"])
        ratio = after / before
        print("multipart 1 GiB in 8 MiB parts x10: before %.1f MB/s (%.1f-%.1f), after %.1f MB/s (%.1f-%.1f)"
              % (before, min(speeds["before"]), max(speeds["before"]), after, min(speeds["after"]),
                 max(speeds["after"])))
        print("ratio after/before %.2f (bound %.2f): %s" % (ratio, BOUND, "ok" if ratio >= BOUND else "BELOW"))
    finally:
        stack.stop()


if __name__ == "__main__":
    main()
