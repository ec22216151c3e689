"""Listings through the gateway end to end: key order, string prefixes,
delimiters, markers, start-after and continuation tokens compared with a
sorted model, and sync tools (awscli, s3cmd, rclone) that rely on S3's order.

Usage: listing_e2e_test.py <testnet binary> <gateway binary> [unittest args]
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from botocore.exceptions import ClientError

import harness
from harness import Stack, client_env, pattern

TESTNET, GATEWAY = sys.argv[1], sys.argv[2]
stack = None

KEYS = [
    "a", "a/b", "a/b/c", "a/b/d/e", "a.b", "a0", "a+b%20c",
    "boo/", "boo/x", "boo/y/z", "boo0",
    "photos.jpg", "photos/1.jpg", "photos/2/3.jpg", "photosx",
    "sp ace", "sp ace/k k", "\u00fc/\u00e9", "\u00e9t\u00e9", "\u65e5\u672c/\u8a9e.txt",
    "dir/", "dir/x", "dir//double", "/lead/x", "top", "z/z/z/z/z",
]


def setUpModule():
    global stack
    stack = Stack(TESTNET, GATEWAY)


def tearDownModule():
    statuses = stack.stop()
    assert statuses == [0, 0], "exit statuses (gateway, testnet): %r" % (statuses,)


def model(keys, prefix, delimited, after, max_keys):
    """S3's page over the sorted keys: [(name, is_prefix)], truncated.
    Python orders str by code point, which is the byte order of UTF-8."""
    entries = []
    for k in sorted(keys):
        if not k.startswith(prefix) or k <= after:
            continue
        e = (k, False)
        if delimited:
            slash = k.find("/", len(prefix))
            if slash >= 0:
                e = (k[:slash + 1], True)
        if e[1] and e[0] <= after:
            continue  # the marker lies in this common prefix: it came on an earlier page
        if entries and entries[-1] == e:
            continue
        if len(entries) == max_keys:
            return entries, True
        entries.append(e)
    return entries, False


def merged(page):
    got = [(o["Key"], False) for o in page.get("Contents", [])]
    got += [(p["Prefix"], True) for p in page.get("CommonPrefixes", [])]
    return sorted(got)


CASES = [
    # prefix, delimiter, first marker / start-after
    ("", "", ""), ("", "/", ""), ("a", "", ""), ("a", "/", ""), ("a/b", "/", ""),
    ("photos", "", ""), ("photos", "/", ""), ("photos/", "/", ""), ("boo", "/", ""),
    ("", "/", "boo/"), ("", "", "boo/"), ("", "/", "a/"), ("", "", "a/b/c"), ("sp", "/", "sp ace"),
    ("dir/", "/", ""), ("", "", "\u00e9"), ("nothing", "", ""),
]


class ListingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s3 = harness.s3client(stack)
        cls.s3.create_bucket(Bucket="lst")
        with concurrent.futures.ThreadPoolExecutor(8) as ex:
            list(ex.map(lambda k: cls.s3.put_object(Bucket="lst", Key=k, Body=k.encode()), KEYS))

    def v2_pages(self, prefix, delimiter, start_after, size):
        """Every page of a v2 listing, each checked against the model."""
        seen, token, after = [], None, start_after
        for _ in range(200):
            args = dict(Bucket="lst", Prefix=prefix, MaxKeys=size)
            if delimiter:
                args["Delimiter"] = delimiter
            if token:
                args["ContinuationToken"] = token
                if start_after:
                    # start-after counts only without a token: a wrong one must not matter
                    args["StartAfter"] = "zzzz"
            elif start_after:
                args["StartAfter"] = start_after
            page = self.s3.list_objects_v2(**args)
            want, truncated = model(KEYS, prefix, bool(delimiter), after, size)
            what = (prefix, delimiter, start_after, size, after)
            self.assertEqual(merged(page), want, what)
            self.assertEqual(page["IsTruncated"], truncated, what)
            self.assertEqual(page["KeyCount"], len(want), what)
            seen += want
            if not truncated:
                self.assertNotIn("NextContinuationToken", page)
                return seen
            token, after = page["NextContinuationToken"], want[-1][0]
        self.fail("listing did not end")

    def v1_pages(self, prefix, delimiter, marker, size):
        seen, after = [], marker
        for _ in range(200):
            args = dict(Bucket="lst", Prefix=prefix, MaxKeys=size, Marker=after)
            if delimiter:
                args["Delimiter"] = delimiter
            page = self.s3.list_objects(**args)
            want, truncated = model(KEYS, prefix, bool(delimiter), after, size)
            what = (prefix, delimiter, marker, size, after)
            self.assertEqual(merged(page), want, what)
            self.assertEqual(page["IsTruncated"], truncated, what)
            seen += want
            if not truncated:
                return seen
            if delimiter:
                # the page's last entry, which may be a common prefix
                self.assertEqual(page["NextMarker"], want[-1][0], what)
                after = page["NextMarker"]
            else:
                self.assertNotIn("NextMarker", page, what)
                after = page["Contents"][-1]["Key"]
        self.fail("listing did not end")

    def test_pages_follow_the_sorted_model(self):
        for prefix, delimiter, after in CASES:
            whole = model(KEYS, prefix, bool(delimiter), after, 10 ** 6)[0]
            for size in (1, 5, 1000):
                self.assertEqual(self.v2_pages(prefix, delimiter, after, size), whole)
            for size in (1, 1000):
                self.assertEqual(self.v1_pages(prefix, delimiter, after, size), whole)

    def test_records_and_url_encoding(self):
        page = self.s3.list_objects_v2(Bucket="lst", Prefix="photos")
        self.assertEqual([(o["Key"], o["Size"]) for o in page["Contents"]],
                         [(k, len(k)) for k in sorted(KEYS) if k.startswith("photos")])
        # boto3 decodes the keys only when it asked for encoding-type=url itself.
        raw = self.s3.list_objects_v2(Bucket="lst", Prefix="sp ace", EncodingType="url")
        self.assertEqual(raw["EncodingType"], "url")
        self.assertEqual([o["Key"] for o in raw["Contents"]], ["sp%20ace", "sp%20ace/k%20k"])
        uni = self.s3.list_objects_v2(Bucket="lst", Prefix="\u00fc", EncodingType="url", Delimiter="/")
        self.assertEqual([p["Prefix"] for p in uni["CommonPrefixes"]], ["%C3%BC/"])

    def test_tokens_outlive_the_gateway(self):
        first = self.s3.list_objects_v2(Bucket="lst", MaxKeys=4)
        stack.restart_gateway()
        rest = self.s3.list_objects_v2(Bucket="lst", ContinuationToken=first["NextContinuationToken"])
        self.assertEqual([o["Key"] for o in first["Contents"] + rest["Contents"]], sorted(KEYS))

    def test_bad_tokens_and_delimiters(self):
        for token in ("bm90LW91cnM", "!!!"):
            with self.assertRaises(ClientError) as e:
                self.s3.list_objects_v2(Bucket="lst", ContinuationToken=token)
            self.assertEqual(e.exception.response["Error"]["Code"], "InvalidArgument")
        with self.assertRaises(ClientError) as e:
            self.s3.list_objects_v2(Bucket="lst", Delimiter=",")
        self.assertEqual(e.exception.response["Error"]["Code"], "NotImplemented")


class SyncToolsTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="gwlist-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.env = client_env(stack, self.home)
        self.tree = os.path.join(self.home, "tree")
        # Names whose encrypted order differs from their key order, nested.
        for i in range(24):
            name = os.path.join(self.tree, "d%d" % (i % 3), "sub" if i % 4 == 0 else "", "f%02d.txt" % i)
            os.makedirs(os.path.dirname(name), exist_ok=True)
            with open(name, "wb") as f:
                f.write(pattern(100 + i * 37, seed=i))
        with open(os.path.join(self.tree, "top file.txt"), "wb") as f:
            f.write(b"top")
        # The files predate their upload, as a tree being synced does: sync
        # tools upload a file that looks newer than its object, and a file
        # written a moment before its upload left the second sync's result to
        # the resolution of the clocks compared instead of the listing.
        past = time.time() - 3600
        for root, _, files in os.walk(self.tree):
            for name in files:
                os.utime(os.path.join(root, name), (past, past))

    def run_cmd(self, *args, env=None):
        r = subprocess.run(list(args), env=env or self.env, capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, "%s\n%s\n%s" % (args, r.stdout, r.stderr))
        return r

    def local_keys(self, prefix=""):
        out = []
        for root, _, files in os.walk(self.tree):
            for f in files:
                out.append(prefix + os.path.relpath(os.path.join(root, f), self.tree))
        return sorted(out)

    def remote_keys(self, bucket):
        s3 = harness.s3client(stack)
        pages = s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, PaginationConfig={"PageSize": 7})
        return [o["Key"] for p in pages for o in p.get("Contents", [])]

    def test_awscli_sync_twice_changes_nothing(self):
        aws = ["aws", "--endpoint-url", stack.endpoint, "s3"]
        self.run_cmd(*aws, "mb", "s3://lst-aws")
        self.run_cmd(*aws, "sync", self.tree, "s3://lst-aws/")
        self.assertEqual(self.remote_keys("lst-aws"), self.local_keys())
        again = self.run_cmd(*aws, "sync", "--delete", self.tree, "s3://lst-aws/")
        self.assertEqual(again.stdout.strip(), "")
        self.assertEqual(self.remote_keys("lst-aws"), self.local_keys())
        self.run_cmd(*aws, "rb", "--force", "s3://lst-aws")

    def test_s3cmd_sync(self):
        host = stack.address
        cfg = os.path.join(self.home, "s3cfg")
        with open(cfg, "w") as f:
            f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = %s\nhost_bucket = %s\n"
                    "use_https = False\nsignature_v2 = False\n" % (stack.access_key, stack.secret_key, host, host))
        s3cmd = ["s3cmd", "-c", cfg, "--no-progress"]
        self.run_cmd(*s3cmd, "mb", "s3://lst-cmd")
        self.run_cmd(*s3cmd, "sync", self.tree + "/", "s3://lst-cmd/t/")
        self.assertEqual(self.remote_keys("lst-cmd"), self.local_keys("t/"))
        # Sizes only: objects stored without an ETag cannot be compared by digest.
        again = self.run_cmd(*s3cmd, "sync", "--no-check-md5", "--delete-removed", self.tree + "/", "s3://lst-cmd/t/")
        self.assertNotIn("upload:", again.stdout)
        self.assertNotIn("delete:", again.stdout)
        self.assertEqual(self.remote_keys("lst-cmd"), self.local_keys("t/"))
        self.run_cmd(*s3cmd, "del", "--recursive", "--force", "s3://lst-cmd")
        self.run_cmd(*s3cmd, "rb", "s3://lst-cmd")

    def test_rclone_check(self):
        env = dict(self.env, RCLONE_CONFIG_GW_TYPE="s3", RCLONE_CONFIG_GW_PROVIDER="Other",
                   RCLONE_CONFIG_GW_ENDPOINT=stack.endpoint, RCLONE_CONFIG_GW_ACCESS_KEY_ID=stack.access_key,
                   RCLONE_CONFIG_GW_SECRET_ACCESS_KEY=stack.secret_key, RCLONE_CONFIG_GW_FORCE_PATH_STYLE="true",
                   RCLONE_CONFIG=os.path.join(self.home, "rclone.conf"))
        rclone = ["/usr/bin/rclone", "--retries", "1", "--low-level-retries", "1"]
        self.run_cmd(*rclone, "mkdir", "gw:lst-rc", env=env)
        self.run_cmd(*rclone, "copy", self.tree, "gw:lst-rc/x", env=env)
        self.run_cmd(*rclone, "check", self.tree, "gw:lst-rc/x", env=env)
        self.assertEqual(self.remote_keys("lst-rc"), self.local_keys("x/"))
        self.run_cmd(*rclone, "purge", "gw:lst-rc", env=env)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
