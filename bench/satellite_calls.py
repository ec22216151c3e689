"""Counts the satellite calls behind each S3 operation on a small object.

Starts a test network and the gateway (test/gateway/harness.py), then for
each operation (an inline PUT, GET, HEAD, DELETE and one page of a listing,
each after a warm-up of the same kind) reads the gateway's counts of the
satellite client's calls from its debug endpoint (/mon/stats, scope
uplink/metainfo) before and after, and prints the difference per method.

Usage: satellite_calls.py <testnet> <gateway>
"""
import os
import re
import sys
import urllib.request

import boto3
from botocore.client import Config

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "gateway"))
import harness  # noqa: E402


def counts(debug):
    text = urllib.request.urlopen("http://%s/mon/stats" % debug, timeout=10).read().decode()
    out = {}
    for line in text.splitlines():
        m = re.match(r"uplink/metainfo\.(\w+) total (\d+)", line)
        if m:
            out[m.group(1)] = int(m.group(2))
    return out


def main():
    debug = "127.0.0.1:%d" % harness.free_port()
    stack = harness.Stack(sys.argv[1], sys.argv[2], nodes=12, extra_run=["--debug.addr", debug])
    try:
        s3 = boto3.client("s3", endpoint_url=stack.endpoint, aws_access_key_id=stack.access_key,
                          aws_secret_access_key=stack.secret_key, region_name="us-east-1",
                          config=Config(signature_version="s3v4", s3={"addressing_style": "path"},
                                        retries={"max_attempts": 1}))
        s3.create_bucket(Bucket="calls")
        body = os.urandom(1024)
        ops = [
            ("inline PUT", lambda i: s3.put_object(Bucket="calls", Key="o%d" % i, Body=body)),
            ("GET", lambda i: s3.get_object(Bucket="calls", Key="o%d" % i)["Body"].read()),
            ("HEAD", lambda i: s3.head_object(Bucket="calls", Key="o%d" % i)),
            ("list a page", lambda i: s3.list_objects_v2(Bucket="calls", MaxKeys=1000)),
            ("DELETE", lambda i: s3.delete_object(Bucket="calls", Key="o%d" % i)),
        ]
        for name, op in ops:
            op(0)  # warm-up: the bucket's record is read once within its staleness budget
            before = counts(debug)
            op(1)
            after = counts(debug)
            diff = {k: after.get(k, 0) - before.get(k, 0) for k in after}
            diff = {k: v for k, v in diff.items() if v}
            print("%-12s %2d satellite calls  %s" % (name, sum(diff.values()),
                  ", ".join("%s %d" % kv for kv in sorted(diff.items()))), flush=True)
    finally:
        stack.stop()


if __name__ == "__main__":
    main()
