"""The gateway end to end: a local test network, `gateway setup` and
`gateway run`, driven by Debian's boto3, awscli, s3cmd and rclone.

Usage: gateway_e2e_test.py <testnet binary> <gateway binary> [unittest args]
"""
import base64
import concurrent.futures
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from botocore.exceptions import ClientError

import harness
from harness import Stack, client_env, pattern

TESTNET, GATEWAY = sys.argv[1], sys.argv[2]
MiB = 1024 * 1024
stack = None


def setUpModule():
    global stack
    stack = Stack(TESTNET, GATEWAY)


def tearDownModule():
    statuses = stack.stop()
    assert statuses == [0, 0], "exit statuses (gateway, testnet): %r" % (statuses,)


def s3client():
    return harness.s3client(stack)


def code(err):
    return err.exception.response["Error"]["Code"]


class Boto3Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s3 = s3client()

    def make_bucket(self, name):
        self.s3.create_bucket(Bucket=name)
        self.addCleanup(self.empty_and_delete, name)

    def empty_and_delete(self, name):
        for obj in self.s3.list_objects_v2(Bucket=name).get("Contents", []):
            self.s3.delete_object(Bucket=name, Key=obj["Key"])
        self.s3.delete_bucket(Bucket=name)

    def test_buckets(self):
        self.s3.create_bucket(Bucket="bkt-life")
        with self.assertRaises(ClientError) as e:
            self.s3.create_bucket(Bucket="bkt-life")
        self.assertEqual(code(e), "BucketAlreadyExists")
        self.s3.head_bucket(Bucket="bkt-life")
        names = [b["Name"] for b in self.s3.list_buckets()["Buckets"]]
        self.assertIn("bkt-life", names)
        self.s3.put_object(Bucket="bkt-life", Key="deep/down/here.txt", Body=b"x")
        with self.assertRaises(ClientError) as e:
            self.s3.delete_bucket(Bucket="bkt-life")
        self.assertEqual(code(e), "BucketNotEmpty")
        self.s3.delete_object(Bucket="bkt-life", Key="deep/down/here.txt")
        self.s3.delete_bucket(Bucket="bkt-life")
        for call in (lambda: self.s3.delete_bucket(Bucket="bkt-life"),
                     lambda: self.s3.put_object(Bucket="bkt-life", Key="k", Body=b"x"),
                     lambda: self.s3.create_multipart_upload(Bucket="bkt-life", Key="k")):
            with self.assertRaises(ClientError) as e:
                call()
            self.assertEqual(code(e), "NoSuchBucket")

    def test_objects_and_ranges(self):
        self.make_bucket("bkt-objects")
        small = b"hello, storage network"
        self.s3.put_object(Bucket="bkt-objects", Key="small.txt", Body=small, ContentType="text/plain",
                           Metadata={"colour": "blue"})
        got = self.s3.get_object(Bucket="bkt-objects", Key="small.txt")
        self.assertEqual(got["Body"].read(), small)
        self.assertEqual(got["ContentType"], "text/plain")
        self.assertEqual(got["Metadata"], {"colour": "blue"})

        big = pattern(20 * MiB + 123, seed=3)
        self.s3.put_object(Bucket="bkt-objects", Key="big.bin", Body=big)
        head = self.s3.head_object(Bucket="bkt-objects", Key="big.bin")
        self.assertEqual(head["ContentLength"], len(big))
        self.assertEqual(self.s3.get_object(Bucket="bkt-objects", Key="big.bin")["Body"].read(), big)
        n = len(big)
        for rng, want in [("bytes=0-9", big[:10]), ("bytes=%d-" % (n - 100), big[-100:]),
                          ("bytes=-4096", big[-4096:]), ("bytes=5000000-15000000", big[5000000:15000001]),
                          ("bytes=%d-%d" % (n - 1, n + 1000), big[-1:])]:
            got = self.s3.get_object(Bucket="bkt-objects", Key="big.bin", Range=rng)
            self.assertEqual(got["Body"].read(), want, rng)
        with self.assertRaises(ClientError) as e:
            self.s3.get_object(Bucket="bkt-objects", Key="big.bin", Range="bytes=%d-" % n)
        self.assertEqual(code(e), "InvalidRange")
        with self.assertRaises(ClientError) as e:
            self.s3.get_object(Bucket="bkt-objects", Key="missing")
        self.assertEqual(code(e), "NoSuchKey")

        # Replacing an object; deleting it (also twice).
        self.s3.put_object(Bucket="bkt-objects", Key="small.txt", Body=b"second")
        self.assertEqual(self.s3.get_object(Bucket="bkt-objects", Key="small.txt")["Body"].read(), b"second")
        self.s3.delete_object(Bucket="bkt-objects", Key="small.txt")
        self.s3.delete_object(Bucket="bkt-objects", Key="small.txt")
        with self.assertRaises(ClientError) as e:
            self.s3.head_object(Bucket="bkt-objects", Key="small.txt")
        self.assertEqual(e.exception.response["ResponseMetadata"]["HTTPStatusCode"], 404)

    def test_longest_keys(self):
        # 1024-byte keys (S3's limit), flat and nested, whose encrypted paths
        # are far longer than the satellite's store takes as one key.
        self.make_bucket("bkt-long")
        nested = "/".join(["c%02d" % i + "x" * 80 for i in range(12)])[:1023] + "n"
        keys = sorted([nested, "f" * 1024, nested[:600] + "/short"])
        for i, key in enumerate(keys):
            self.assertLessEqual(len(key.encode()), 1024)
            self.s3.put_object(Bucket="bkt-long", Key=key, Body=b"long %d" % i)
        for i, key in enumerate(keys):
            self.assertEqual(self.s3.get_object(Bucket="bkt-long", Key=key)["Body"].read(), b"long %d" % i)
        listed = []
        pages = self.s3.get_paginator("list_objects_v2").paginate(Bucket="bkt-long", PaginationConfig={"PageSize": 1})
        for page in pages:
            listed += [o["Key"] for o in page.get("Contents", [])]
        self.assertEqual(sorted(listed), keys)

    def test_bad_body_is_not_stored(self):
        self.make_bucket("bkt-digest")
        body = pattern(300000, seed=5)
        wrong = base64.b64encode(hashlib.md5(b"other").digest()).decode()
        with self.assertRaises(ClientError) as e:
            self.s3.put_object(Bucket="bkt-digest", Key="k", Body=body, ContentMD5=wrong)
        self.assertEqual(code(e), "BadDigest")
        with self.assertRaises(ClientError) as e:
            self.s3.head_object(Bucket="bkt-digest", Key="k")
        self.assertEqual(e.exception.response["ResponseMetadata"]["HTTPStatusCode"], 404)

    def test_listing(self):
        self.make_bucket("bkt-list")
        keys = ["photos/a.jpg", "photos/b/c.jpg", "photos/d.jpg", "z.txt"]
        for k in keys:
            self.s3.put_object(Bucket="bkt-list", Key=k, Body=k.encode())
        everything = self.s3.list_objects_v2(Bucket="bkt-list")
        self.assertEqual(sorted(o["Key"] for o in everything["Contents"]), keys)
        self.assertEqual({o["Key"]: o["Size"] for o in everything["Contents"]}["z.txt"], 5)

        top = self.s3.list_objects_v2(Bucket="bkt-list", Delimiter="/")
        self.assertEqual([o["Key"] for o in top.get("Contents", [])], ["z.txt"])
        self.assertEqual([p["Prefix"] for p in top["CommonPrefixes"]], ["photos/"])
        inner = self.s3.list_objects_v2(Bucket="bkt-list", Prefix="photos/", Delimiter="/")
        self.assertEqual(sorted(o["Key"] for o in inner["Contents"]), ["photos/a.jpg", "photos/d.jpg"])
        self.assertEqual([p["Prefix"] for p in inner["CommonPrefixes"]], ["photos/b/"])

        # One key per page, both listing versions, below a prefix and at the root.
        for prefix, want in [("photos/", keys[:3]), ("", keys)]:
            for version in ("list_objects_v2", "list_objects"):
                pages = self.s3.get_paginator(version).paginate(Bucket="bkt-list", Prefix=prefix,
                                                                PaginationConfig={"PageSize": 1})
                got = [o["Key"] for page in pages for o in page.get("Contents", [])]
                self.assertEqual(sorted(got), want, (prefix, version))
                self.assertEqual(len(got), len(set(got)), (prefix, version))
        after = self.s3.list_objects_v2(Bucket="bkt-list", Prefix="photos/", StartAfter="photos/a.jpg")
        listed = self.s3.list_objects_v2(Bucket="bkt-list", Prefix="photos/")
        order = [o["Key"] for o in listed["Contents"]]
        self.assertEqual([o["Key"] for o in after["Contents"]], order[order.index("photos/a.jpg") + 1:])
        with self.assertRaises(ClientError) as e:
            self.s3.list_objects_v2(Bucket="bkt-list", Delimiter=",")
        self.assertEqual(code(e), "NotImplemented")

    def test_copy(self):
        self.make_bucket("bkt-copy-a")
        self.make_bucket("bkt-copy-b")
        body = pattern(200000, seed=7)
        self.s3.put_object(Bucket="bkt-copy-a", Key="src", Body=body, ContentType="image/png",
                           Metadata={"k": "v"})
        self.s3.copy_object(Bucket="bkt-copy-b", Key="dst", CopySource={"Bucket": "bkt-copy-a", "Key": "src"})
        got = self.s3.get_object(Bucket="bkt-copy-b", Key="dst")
        self.assertEqual(got["Body"].read(), body)
        self.assertEqual((got["ContentType"], got["Metadata"]), ("image/png", {"k": "v"}))
        self.s3.copy_object(Bucket="bkt-copy-b", Key="dst2", CopySource={"Bucket": "bkt-copy-a", "Key": "src"},
                            MetadataDirective="REPLACE", ContentType="text/plain", Metadata={"new": "1"})
        got = self.s3.head_object(Bucket="bkt-copy-b", Key="dst2")
        self.assertEqual((got["ContentType"], got["Metadata"]), ("text/plain", {"new": "1"}))
        for directive in ("COPY", "REPLACE"):
            with self.assertRaises(ClientError) as e:
                self.s3.copy_object(Bucket="bkt-copy-a", Key="src", MetadataDirective=directive,
                                    CopySource={"Bucket": "bkt-copy-a", "Key": "src"})
            self.assertEqual(code(e), "InvalidRequest")
        self.assertEqual(self.s3.get_object(Bucket="bkt-copy-a", Key="src")["Body"].read(), body)

    def test_multipart(self):
        self.make_bucket("bkt-mp")
        parts = [pattern(5 * MiB, seed=11), pattern(5 * MiB, seed=12), pattern(1 * MiB + 7, seed=13)]
        up = self.s3.create_multipart_upload(Bucket="bkt-mp", Key="joined", ContentType="application/x-test",
                                             Metadata={"m": "1"})
        uid = up["UploadId"]

        def send(n):
            r = self.s3.upload_part(Bucket="bkt-mp", Key="joined", UploadId=uid, PartNumber=n, Body=parts[n - 1])
            return n, r["ETag"]

        # Parts sent out of order and at once: each waits for its predecessors.
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            etags = dict(pool.map(send, [2, 3, 1]))
        for n, etag in etags.items():
            self.assertEqual(etag.strip('"'), hashlib.md5(parts[n - 1]).hexdigest())
        listed = self.s3.list_parts(Bucket="bkt-mp", Key="joined", UploadId=uid)
        self.assertEqual([(p["PartNumber"], p["Size"]) for p in listed["Parts"]],
                         [(i + 1, len(p)) for i, p in enumerate(parts)])
        page = self.s3.list_parts(Bucket="bkt-mp", Key="joined", UploadId=uid, MaxParts=1, PartNumberMarker=1)
        self.assertEqual([p["PartNumber"] for p in page["Parts"]], [2])
        self.assertTrue(page["IsTruncated"])

        # A part list that leaves out a sent part is refused; the upload stays.
        with self.assertRaises(ClientError) as e:
            self.s3.complete_multipart_upload(
                Bucket="bkt-mp", Key="joined", UploadId=uid,
                MultipartUpload={"Parts": [{"PartNumber": n, "ETag": etags[n]} for n in (1, 2)]})
        self.assertEqual(code(e), "InvalidPart")
        self.s3.complete_multipart_upload(
            Bucket="bkt-mp", Key="joined", UploadId=uid,
            MultipartUpload={"Parts": [{"PartNumber": n, "ETag": etags[n]} for n in (1, 2, 3)]})
        got = self.s3.get_object(Bucket="bkt-mp", Key="joined")
        self.assertEqual(got["Body"].read(), b"".join(parts))
        self.assertEqual((got["ContentType"], got["Metadata"]), ("application/x-test", {"m": "1"}))
        with self.assertRaises(ClientError) as e:
            self.s3.list_parts(Bucket="bkt-mp", Key="joined", UploadId=uid)
        self.assertEqual(code(e), "NoSuchUpload")

    def test_multipart_abort_and_replace(self):
        self.make_bucket("bkt-mp-abort")
        self.s3.put_object(Bucket="bkt-mp-abort", Key="keep", Body=b"old object")
        # Aborting an upload that got no part leaves the object there.
        uid = self.s3.create_multipart_upload(Bucket="bkt-mp-abort", Key="keep")["UploadId"]
        self.s3.abort_multipart_upload(Bucket="bkt-mp-abort", Key="keep", UploadId=uid)
        self.assertEqual(self.s3.get_object(Bucket="bkt-mp-abort", Key="keep")["Body"].read(), b"old object")
        with self.assertRaises(ClientError) as e:
            self.s3.upload_part(Bucket="bkt-mp-abort", Key="keep", UploadId=uid, PartNumber=1, Body=b"x")
        self.assertEqual(code(e), "NoSuchUpload")

        # Aborting after a part was consumed stores nothing.
        uid = self.s3.create_multipart_upload(Bucket="bkt-mp-abort", Key="gone")["UploadId"]
        self.s3.upload_part(Bucket="bkt-mp-abort", Key="gone", UploadId=uid, PartNumber=1, Body=pattern(MiB))
        self.s3.abort_multipart_upload(Bucket="bkt-mp-abort", Key="gone", UploadId=uid)
        with self.assertRaises(ClientError) as e:
            self.s3.head_object(Bucket="bkt-mp-abort", Key="gone")
        self.assertEqual(e.exception.response["ResponseMetadata"]["HTTPStatusCode"], 404)

        # A part list with a gap would end the object at the missing part: it
        # is refused, the upload stays, and part 3 (waiting for part 2) is
        # released by the abort.
        uid = self.s3.create_multipart_upload(Bucket="bkt-mp-abort", Key="gap")["UploadId"]
        e1 = self.s3.upload_part(Bucket="bkt-mp-abort", Key="gap", UploadId=uid, PartNumber=1,
                                 Body=pattern(MiB, seed=3))["ETag"]
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            waiting = pool.submit(self.s3.upload_part, Bucket="bkt-mp-abort", Key="gap", UploadId=uid,
                                  PartNumber=3, Body=b"third")
            parts = [{"PartNumber": 1, "ETag": e1},
                     {"PartNumber": 3, "ETag": '"%s"' % hashlib.md5(b"third").hexdigest()}]
            with self.assertRaises(ClientError) as e:
                self.s3.complete_multipart_upload(Bucket="bkt-mp-abort", Key="gap", UploadId=uid,
                                                  MultipartUpload={"Parts": parts})
            self.assertEqual(code(e), "InvalidPart")
            self.assertIn("part 2 is missing", e.exception.response["Error"]["Message"])
            self.s3.list_parts(Bucket="bkt-mp-abort", Key="gap", UploadId=uid)  # still pending
            self.s3.abort_multipart_upload(Bucket="bkt-mp-abort", Key="gap", UploadId=uid)
            with self.assertRaises(ClientError):
                waiting.result(timeout=60)
        with self.assertRaises(ClientError) as e:
            self.s3.head_object(Bucket="bkt-mp-abort", Key="gap")
        self.assertEqual(e.exception.response["ResponseMetadata"]["HTTPStatusCode"], 404)

        # A second upload to the same key replaces the first.
        first = self.s3.create_multipart_upload(Bucket="bkt-mp-abort", Key="twice")["UploadId"]
        second = self.s3.create_multipart_upload(Bucket="bkt-mp-abort", Key="twice")["UploadId"]
        self.assertNotEqual(first, second)
        with self.assertRaises(ClientError) as e:
            self.s3.upload_part(Bucket="bkt-mp-abort", Key="twice", UploadId=first, PartNumber=1, Body=b"x")
        self.assertEqual(code(e), "NoSuchUpload")
        etag = self.s3.upload_part(Bucket="bkt-mp-abort", Key="twice", UploadId=second, PartNumber=1,
                                   Body=b"only part")["ETag"]
        self.s3.complete_multipart_upload(Bucket="bkt-mp-abort", Key="twice", UploadId=second,
                                          MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": etag}]})
        self.assertEqual(self.s3.get_object(Bucket="bkt-mp-abort", Key="twice")["Body"].read(), b"only part")


class CliTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="gwe2e-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.env = client_env(stack, self.home)

    def run_cmd(self, *args, ok=True):
        r = subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=240)
        if ok:
            self.assertEqual(r.returncode, 0, "%s\n%s\n%s" % (args, r.stdout, r.stderr))
        return r

    def write(self, name, data):
        path = os.path.join(self.home, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, name):
        with open(os.path.join(self.home, name), "rb") as f:
            return f.read()

    def test_awscli(self):
        aws = ["aws", "--endpoint-url", stack.endpoint, "s3"]
        big = pattern(20 * MiB, seed=21)
        self.write("big.bin", big)
        self.write("small.txt", b"small file\n")
        self.run_cmd(*aws, "mb", "s3://cli-bucket")
        self.run_cmd(*aws, "cp", os.path.join(self.home, "big.bin"), "s3://cli-bucket/dir/big.bin")  # multipart
        self.run_cmd(*aws, "cp", os.path.join(self.home, "small.txt"), "s3://cli-bucket/small.txt")
        listing = self.run_cmd(*aws, "ls", "--recursive", "s3://cli-bucket").stdout
        self.assertIn(" %d dir/big.bin" % len(big), listing)
        self.assertIn("small.txt", listing)
        self.run_cmd(*aws, "cp", "s3://cli-bucket/dir/big.bin", os.path.join(self.home, "back.bin"))  # ranged
        self.assertEqual(self.read("back.bin"), big)
        self.assertNotEqual(self.run_cmd(*aws, "rb", "s3://cli-bucket", ok=False).returncode, 0)
        self.run_cmd(*aws, "rm", "--recursive", "s3://cli-bucket")
        self.assertEqual(self.run_cmd(*aws, "ls", "--recursive", "s3://cli-bucket").stdout, "")
        self.run_cmd(*aws, "rb", "s3://cli-bucket")

    def test_s3cmd(self):
        host = stack.address
        cfg = self.write("s3cfg", (
            "[default]\naccess_key = %s\nsecret_key = %s\nhost_base = %s\nhost_bucket = %s\n"
            "use_https = False\nsignature_v2 = False\n" % (stack.access_key, stack.secret_key, host, host)
        ).encode())
        s3cmd = ["s3cmd", "-c", cfg, "--no-progress"]
        big = pattern(20 * MiB + 5, seed=31)
        self.write("big.bin", big)
        self.run_cmd(*s3cmd, "mb", "s3://cmd-bucket")
        self.run_cmd(*s3cmd, "put", "--multipart-chunk-size-mb=5", os.path.join(self.home, "big.bin"),
                     "s3://cmd-bucket/big.bin")
        self.run_cmd(*s3cmd, "put", os.path.join(self.home, "s3cfg"), "s3://cmd-bucket/a/cfg")
        listing = self.run_cmd(*s3cmd, "ls", "--recursive", "s3://cmd-bucket").stdout
        self.assertIn("s3://cmd-bucket/big.bin", listing)
        self.assertIn("s3://cmd-bucket/a/cfg", listing)
        self.run_cmd(*s3cmd, "get", "s3://cmd-bucket/big.bin", os.path.join(self.home, "back.bin"))
        self.assertEqual(self.read("back.bin"), big)
        self.run_cmd(*s3cmd, "del", "--recursive", "--force", "s3://cmd-bucket")
        self.run_cmd(*s3cmd, "rb", "s3://cmd-bucket")

    def test_rclone(self):
        env = dict(self.env, RCLONE_CONFIG_GW_TYPE="s3", RCLONE_CONFIG_GW_PROVIDER="Other",
                   RCLONE_CONFIG_GW_ENDPOINT=stack.endpoint, RCLONE_CONFIG_GW_ACCESS_KEY_ID=stack.access_key,
                   RCLONE_CONFIG_GW_SECRET_ACCESS_KEY=stack.secret_key, RCLONE_CONFIG_GW_FORCE_PATH_STYLE="true",
                   RCLONE_CONFIG=os.path.join(self.home, "rclone.conf"))

        def rclone(*args, ok=True):
            r = subprocess.run(["/usr/bin/rclone", "--retries", "1", "--low-level-retries", "1", *args],
                               env=env, capture_output=True, text=True, timeout=240)
            if ok:
                self.assertEqual(r.returncode, 0, "rclone %s\n%s\n%s" % (args, r.stdout, r.stderr))
            return r

        src = os.path.join(self.home, "src")
        os.makedirs(os.path.join(src, "d"))
        for i in range(4):
            self.write("src/d/f%d.bin" % i, pattern(3000 * (i + 1), seed=40 + i))
        self.write("src/large.bin", pattern(9 * MiB, seed=45))
        rclone("mkdir", "gw:rc-bucket")
        rclone("copy", src, "gw:rc-bucket/data")
        rclone("check", src, "gw:rc-bucket/data")
        os.remove(os.path.join(src, "d", "f0.bin"))
        self.write("src/new.bin", b"new file")
        rclone("sync", src, "gw:rc-bucket/data")
        listed = rclone("lsf", "-R", "gw:rc-bucket/data").stdout.split()
        self.assertNotIn("d/f0.bin", listed)
        self.assertIn("new.bin", listed)
        back = os.path.join(self.home, "back")
        rclone("copy", "gw:rc-bucket/data", back)
        rclone("check", src, back)
        self.write("src/new.bin", b"changed")
        self.assertNotEqual(rclone("check", src, "gw:rc-bucket/data", ok=False).returncode, 0)
        rclone("purge", "gw:rc-bucket")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
