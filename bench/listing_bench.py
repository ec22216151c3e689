"""A full v2 listing of one directory through the gateway on the local test
network: keys per second and satellite listing calls per key, for two
directory sizes. The calls must grow linearly with the keys: the figure is the
ratio of calls per key (large / small) against the bound 1.25. For scale, the
small listing is measured once more on a gateway without its listing cache
(every page reads the whole directory again).

Usage: listing_bench.py <testnet binary> <gateway binary> [small] [large]
"""
import concurrent.futures
import os
import re
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "gateway"))
import boto3  # noqa: E402
import botocore.config  # noqa: E402
from harness import Stack, free_port  # noqa: E402

BOUND = 1.25


class Gateway:
    def __init__(self, testnet, gateway, *run_args):
        self.debug = "127.0.0.1:%d" % free_port()
        self.stack = Stack(testnet, gateway, extra_run=("--debug.addr", self.debug, *run_args))
        self.s3 = boto3.client(
            "s3", endpoint_url=self.stack.endpoint, aws_access_key_id=self.stack.access_key,
            aws_secret_access_key=self.stack.secret_key, region_name="us-east-1",
            config=botocore.config.Config(retries={"max_attempts": 3}, max_pool_connections=32,
                                          s3={"addressing_style": "path"}))

    def list_calls(self):
        text = urllib.request.urlopen("http://%s/mon/funcs" % self.debug, timeout=10).read().decode()
        m = re.search(r"^uplink/metainfo\.ListSegments current=\d+ total=(\d+)", text, re.M)
        return int(m.group(1)) if m else 0

    def measure(self, n):
        """Stores n keys in one directory, lists them: (keys/s, satellite listing calls)."""
        bucket = "bench-%d" % n
        self.s3.create_bucket(Bucket=bucket)
        with concurrent.futures.ThreadPoolExecutor(32) as ex:
            list(ex.map(lambda i: self.s3.put_object(Bucket=bucket, Key="dir/key-%07d" % (i * 7919 % n), Body=b"x"),
                        range(n)))
        before = self.list_calls()
        start = time.monotonic()
        keys = []
        for page in self.s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix="dir/",
                                                                       PaginationConfig={"PageSize": 1000}):
            keys += [o["Key"] for o in page.get("Contents", [])]
        took = time.monotonic() - start
        calls = self.list_calls() - before
        assert keys == sorted(keys) and len(keys) == n, "listing of %d keys gave %d" % (n, len(keys))
        return n / took, calls

    def stop(self):
        self.stack.stop()


def main():
    testnet, gateway = sys.argv[1], sys.argv[2]
    sizes = [int(sys.argv[3]) if len(sys.argv) > 3 else 5000, int(sys.argv[4]) if len(sys.argv) > 4 else 20000]
    gw = Gateway(testnet, gateway)
    try:
        per_key = []
        for n in sizes:
            rate, calls = gw.measure(n)
            per_key.append(calls / n)
            print("N=%d: %.0f keys/s, %d satellite listing calls, calls/N=%.5f" % (n, rate, calls, calls / n))
    finally:
        gw.stop()
    plain = Gateway(testnet, gateway, "--server.listing-cache-size", "0")
    try:
        rate, calls = plain.measure(sizes[0])
        print("N=%d without the listing cache: %.0f keys/s, %d satellite listing calls (%.1fx the cached)"
              % (sizes[0], rate, calls, calls / (per_key[0] * sizes[0])))
    finally:
        plain.stop()
    ratio = per_key[1] / per_key[0]
    print("calls/N ratio (N=%d / N=%d): %.3f, bound %.2f: %.2f of bound -> %s"
          % (sizes[1], sizes[0], ratio, BOUND, ratio / BOUND, "ok" if ratio <= BOUND else "OVER"))
    return 0 if ratio <= BOUND else 1


if __name__ == "__main__":
    sys.exit(main())
