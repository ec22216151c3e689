"""The gateway under failure and load, end to end: a 130-node test network at
29/35/80/130 whose peers are made dead, silent or corrupting from outside the
processes through the network's fault control, the real `gateway` binary,
and boto3. Every read is compared byte for byte.

Usage: failure_e2e_test.py <testnet binary> <gateway binary> [unittest args]
"""
import concurrent.futures
import random
import sys
import time
import unittest

import boto3
import botocore.config
from botocore.exceptions import ClientError

from harness import Stack, pattern

TESTNET, GATEWAY = sys.argv[1], sys.argv[2]
MiB = 1024 * 1024
K, REPAIR, SUCCESS, TOTAL = 29, 35, 80, 130
SEGMENT = 4 * MiB
ONE_SEGMENT = 3 * MiB          # one remote segment
SEVERAL_SEGMENTS = 10 * MiB    # 4 + 4 + 2 MiB
CONCURRENT, CONCURRENT_SIZE = 128, 16 * MiB  # four segments each
BUCKET = "failures"
stack = None


def setUpModule():
    global stack
    stack = Stack(TESTNET, GATEWAY, nodes=TOTAL, faults=True, extra_setup=[
        "--rs.min-threshold", str(K), "--rs.repair-threshold", str(REPAIR),
        "--rs.success-threshold", str(SUCCESS), "--rs.max-threshold", str(TOTAL),
        "--client.segment-size", "4MiB"])
    s3client().create_bucket(Bucket=BUCKET)


def tearDownModule():
    statuses = stack.stop()
    assert statuses == [0, 0], "exit statuses (gateway, testnet): %r" % (statuses,)


def s3client(attempts=1, pool=10, timeout=None, total_attempts=None):
    """timeout: the socket time-out of connecting and of every send and
    receive (default: 60 s to connect, 120 s to read); total_attempts, in
    place of attempts: the attempts in all, the first one included."""
    timeouts = {"read_timeout": 120} if timeout is None else {"connect_timeout": timeout, "read_timeout": timeout}
    retries = {"max_attempts": attempts} if total_attempts is None else {"total_max_attempts": total_attempts}
    return boto3.client(
        "s3", endpoint_url=stack.endpoint, aws_access_key_id=stack.access_key,
        aws_secret_access_key=stack.secret_key, region_name="us-east-1",
        config=botocore.config.Config(retries=dict(retries, mode="standard"),
                                      max_pool_connections=pool, s3={"addressing_style": "path"}, **timeouts))


def nodes(which):
    return ",".join(str(n) for n in sorted(which))


def timed(f):
    start = time.monotonic()
    result = f()
    return result, time.monotonic() - start


class FailureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s3 = s3client()
        cls.objects = {}

    def setUp(self):
        stack.fault("reset")
        self.addCleanup(stack.fault, "reset")

    def put(self, key, data):
        self.s3.put_object(Bucket=BUCKET, Key=key, Body=data)

    def assertReads(self, key, data):
        got = self.s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
        self.assertEqual(len(got), len(data), key)
        self.assertTrue(got == data, "%s: bytes differ" % key)

    def stored(self, key, data):
        """Stores key with every node up (once per key); answers the nodes
        that got a piece of it."""
        if key not in self.objects:
            before = [stack.pieces(n) for n in range(TOTAL)]
            self.put(key, data)
            self.objects[key] = {n for n in range(TOTAL) if stack.pieces(n) - before[n]}
        return self.objects[key]

    # ---- reads of objects stored with every node up --------------------------------

    def test_get_with_nodes_down_or_silent(self):
        cases = [("50 down", 50, 0), ("20 down and 20 silent", 20, 20)]
        objects = [("one-segment", ONE_SEGMENT, 1), ("several-segments", SEVERAL_SEGMENTS, 2)]
        for key, size, seed in objects:
            self.stored(key, pattern(size, seed))
        rnd = random.Random(13)
        for name, down, silent in cases:
            with self.subTest(name):
                stack.fault("reset")
                picked = rnd.sample(range(TOTAL), down + silent)
                stack.fault("node %s dead" % nodes(picked[:down]))
                if silent:
                    stack.fault("node %s silent" % nodes(picked[down:]))
                for key, size, seed in objects:
                    _, took = timed(lambda: self.assertReads(key, pattern(size, seed)))
                    self.assertLess(took, 30, "%s: %s took %.1f s" % (name, key, took))

    def test_get_with_exactly_k_holders_and_with_one_fewer(self):
        data = pattern(ONE_SEGMENT, 3)
        holders = sorted(self.stored("k-holders", data))
        self.assertGreaterEqual(len(holders), SUCCESS)
        rnd = random.Random(29)
        keep = set(rnd.sample(holders, K))
        stack.fault("node %s dead" % nodes(set(range(TOTAL)) - keep))
        _, took = timed(lambda: self.assertReads("k-holders", data))
        self.assertLess(took, 30)

        stack.fault("node %d dead" % min(keep))
        start = time.monotonic()
        with self.assertRaises(ClientError) as e:
            self.s3.get_object(Bucket=BUCKET, Key="k-holders")["Body"].read()
        self.assertLess(time.monotonic() - start, 15)
        self.assertGreaterEqual(e.exception.response["ResponseMetadata"]["HTTPStatusCode"], 500)

    def test_corrupted_pieces_are_corrected(self):
        data = pattern(SEVERAL_SEGMENTS, 4)
        holders = sorted(self.stored("corrupted", data))
        stack.fault("node %s corrupt" % nodes(random.Random(7).sample(holders, 5)))
        self.assertReads("corrupted", data)

    # ---- uploads with nodes failing ---------------------------------------------

    def test_put_with_nodes_down_or_silent(self):
        rnd = random.Random(17)
        for name, fault, count in [("50 down", "dead", 50), ("30 silent", "silent", 30)]:
            with self.subTest(name):
                stack.fault("reset")
                stack.fault("node %s %s" % (nodes(rnd.sample(range(TOTAL), count)), fault))
                for key, size, seed in [("put-one-" + fault, ONE_SEGMENT, 5),
                                        ("put-several-" + fault, SEVERAL_SEGMENTS, 6)]:
                    _, took = timed(lambda: self.put(key, pattern(size, seed)))
                    self.assertLess(took, 30, "%s: %s took %.1f s" % (name, key, took))
                    self.assertReads(key, pattern(size, seed))
                stack.fault("reset")
                for key, size, seed in [("put-one-" + fault, ONE_SEGMENT, 5),
                                        ("put-several-" + fault, SEVERAL_SEGMENTS, 6)]:
                    self.assertReads(key, pattern(size, seed))

    def test_put_below_the_repair_threshold_fails_quickly_and_leaves_nothing(self):
        alive = set(random.Random(35).sample(range(TOTAL), REPAIR - 1))
        stack.fault("node %s dead" % nodes(set(range(TOTAL)) - alive))
        for key, size in [("below-one", ONE_SEGMENT), ("below-several", SEVERAL_SEGMENTS)]:
            start = time.monotonic()
            with self.assertRaises(ClientError):
                self.put(key, pattern(size, 8))
            self.assertLess(time.monotonic() - start, 20, key)
        stack.fault("reset")
        for key in ("below-one", "below-several"):
            with self.assertRaises(ClientError) as e:
                self.s3.head_object(Bucket=BUCKET, Key=key)
            self.assertEqual(e.exception.response["ResponseMetadata"]["HTTPStatusCode"], 404)
        listed = [o["Key"] for o in self.s3.list_objects_v2(Bucket=BUCKET, Prefix="below-").get("Contents", [])]
        self.assertEqual(listed, [])

    # ---- the satellite ------------------------------------------------------------

    def test_satellite_down_or_hanging_then_back(self):
        data = pattern(ONE_SEGMENT, 9)
        self.stored("satellite", data)
        for fault, within in [("down", 10), ("hang", 25)]:
            with self.subTest(fault):
                stack.fault("satellite " + fault)
                start = time.monotonic()
                with self.assertRaises(ClientError) as e:
                    self.s3.get_object(Bucket=BUCKET, Key="satellite")["Body"].read()
                self.assertLess(time.monotonic() - start, within)
                self.assertEqual(e.exception.response["ResponseMetadata"]["HTTPStatusCode"], 503)
                self.assertIn(e.exception.response["Error"]["Code"], ("SlowDown", "ServiceUnavailable"))
                time.sleep(3)

                stack.fault("satellite up")
                back = time.monotonic()
                # Clients retry 503s: the first retried request reads the object.
                retrying = s3client(attempts=5)
                got = retrying.get_object(Bucket=BUCKET, Key="satellite")["Body"].read()
                self.assertTrue(got == data)
                self.assertLess(time.monotonic() - back, 5)
                self.assertReads("satellite", data)

    # ---- load -----------------------------------------------------------------

    def test_concurrent_puts_then_gets(self):
        # 128 uploads of four segments each: 512 segment uploads of 130
        # pieces wait for admission of their transfers, in the order their
        # uploads began. While an upload waits, the gateway reads a little
        # of its body every few seconds, so that the client keeps sending
        # and is answered soon after its last byte. The first client retries as the SDKs do
        # by default (three attempts in standard mode; the retries are
        # printed); the second has a 10 s socket time-out and no retries,
        # as proxies and SDKs with short send time-outs have: every upload
        # must succeed at once.
        cases = [("3 attempts, 120 s socket time-out", "load", dict(attempts=3)),
                 ("no retries, 10 s socket time-out", "load10s", dict(total_attempts=1, timeout=10))]
        for name, prefix, client in cases:
            with self.subTest(name):
                s3 = s3client(pool=CONCURRENT, **client)
                keys = ["%s/%03d" % (prefix, i) for i in range(CONCURRENT)]

                def put(i):
                    try:
                        return s3.put_object(Bucket=BUCKET, Key=keys[i], Body=pattern(CONCURRENT_SIZE, 100 + i))[
                            "ResponseMetadata"]["RetryAttempts"], None
                    except Exception as e:  # all are counted before the assertion
                        return 0, repr(e)

                def get(i):
                    return s3.get_object(Bucket=BUCKET, Key=keys[i])["Body"].read() == pattern(CONCURRENT_SIZE, 100 + i)

                with concurrent.futures.ThreadPoolExecutor(CONCURRENT) as pool:
                    puts, took = timed(lambda: list(pool.map(put, range(CONCURRENT))))
                    failed = [e for _, e in puts if e]
                    print("\n%s: %d concurrent PUTs of %d MiB: %.1f s, %d retried, %d failed %s" % (
                        name, CONCURRENT, CONCURRENT_SIZE // MiB, took, sum(r for r, _ in puts), len(failed),
                        failed[:3]), file=sys.stderr)
                    self.assertEqual(failed, [])
                    got, took = timed(lambda: list(pool.map(get, range(CONCURRENT))))
                    print("%s: %d concurrent GETs: %.1f s" % (name, CONCURRENT, took), file=sys.stderr)
                    self.assertEqual(got, [True] * CONCURRENT)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
