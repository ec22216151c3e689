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
import threading
import time
import unittest
import urllib.error
import urllib.request

import boto3
import botocore.config
from botocore.exceptions import ClientError

import harness
from harness import Stack, client_env, pattern

TESTNET, GATEWAY = sys.argv[1], sys.argv[2]
MiB = 1024 * 1024
stack = None


def setUpModule():
    global stack
    # As many nodes as the release scheme's total share count, so that one
    # gateway on the network can run it.
    stack = Stack(TESTNET, GATEWAY, nodes=130)


def tearDownModule():
    statuses = stack.stop()
    assert statuses == [0, 0], "exit statuses (gateway, testnet): %r" % (statuses,)


def s3client(gw=None):
    return harness.s3client(gw or stack)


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
        # is refused and the upload stays. Part 3 (behind the missing part 2)
        # was spooled and answered at once; the abort removes it.
        uid = self.s3.create_multipart_upload(Bucket="bkt-mp-abort", Key="gap")["UploadId"]
        e1 = self.s3.upload_part(Bucket="bkt-mp-abort", Key="gap", UploadId=uid, PartNumber=1,
                                 Body=pattern(MiB, seed=3))["ETag"]
        e3 = self.s3.upload_part(Bucket="bkt-mp-abort", Key="gap", UploadId=uid, PartNumber=3,
                                 Body=b"third")["ETag"]
        self.assertEqual(e3, '"%s"' % hashlib.md5(b"third").hexdigest())
        parts = [{"PartNumber": 1, "ETag": e1}, {"PartNumber": 3, "ETag": e3}]
        with self.assertRaises(ClientError) as e:
            self.s3.complete_multipart_upload(Bucket="bkt-mp-abort", Key="gap", UploadId=uid,
                                              MultipartUpload={"Parts": parts})
        self.assertEqual(code(e), "InvalidPart")
        self.assertIn("part 2 is missing", e.exception.response["Error"]["Message"])
        self.s3.list_parts(Bucket="bkt-mp-abort", Key="gap", UploadId=uid)  # still pending
        self.s3.abort_multipart_upload(Bucket="bkt-mp-abort", Key="gap", UploadId=uid)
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


def md5(b):
    return hashlib.md5(b).hexdigest()


def multipart_etag(parts):
    return "%s-%d" % (hashlib.md5(b"".join(hashlib.md5(p).digest() for p in parts)).hexdigest(), len(parts))


class SemanticsTest(unittest.TestCase):
    """ETags, keys of any bytes, presigned URL bounds, one writer per key and
    early multipart parts."""

    @classmethod
    def setUpClass(cls):
        cls.s3 = s3client()

    def make_bucket(self, name, s3=None):
        s3 = s3 or self.s3
        s3.create_bucket(Bucket=name)

        def empty():
            for obj in s3.list_objects_v2(Bucket=name).get("Contents", []):
                s3.delete_object(Bucket=name, Key=obj["Key"])
            s3.delete_bucket(Bucket=name)
        self.addCleanup(empty)

    def etags(self, bucket, key):
        """The key's ETag as HEAD, GET and the listing answer it."""
        head = self.s3.head_object(Bucket=bucket, Key=key)["ETag"]
        got = self.s3.get_object(Bucket=bucket, Key=key)
        got["Body"].read()
        listed = [o["ETag"] for o in self.s3.list_objects_v2(Bucket=bucket).get("Contents", []) if o["Key"] == key]
        return head, got["ETag"], listed

    def test_etags(self):
        self.make_bucket("bkt-etag")
        small, big = b"etag body", pattern(3 * MiB + 5, seed=21)
        for key, body in (("small", small), ("big", big)):
            put = self.s3.put_object(Bucket="bkt-etag", Key=key, Body=body)["ETag"]
            want = '"%s"' % md5(body)
            self.assertEqual(put, want)
            self.assertEqual(self.etags("bkt-etag", key), (want, want, [want]), key)
        # A multipart object has S3's multipart form.
        parts = [pattern(5 * MiB, seed=22), b"tail part"]
        uid = self.s3.create_multipart_upload(Bucket="bkt-etag", Key="mp")["UploadId"]
        sent = [{"PartNumber": n, "ETag": self.s3.upload_part(Bucket="bkt-etag", Key="mp", UploadId=uid,
                                                              PartNumber=n, Body=p)["ETag"]}
                for n, p in enumerate(parts, 1)]
        done = self.s3.complete_multipart_upload(Bucket="bkt-etag", Key="mp", UploadId=uid,
                                                 MultipartUpload={"Parts": sent})
        want = '"%s"' % multipart_etag(parts)
        self.assertEqual(done["ETag"], want)
        self.assertEqual(self.etags("bkt-etag", "mp"), (want, want, [want]))
        # A copy is stored in one piece: the MD5 of its bytes.
        copied = self.s3.copy_object(Bucket="bkt-etag", Key="mp-copy", CopySource={"Bucket": "bkt-etag", "Key": "mp"})
        want = '"%s"' % md5(b"".join(parts))
        self.assertEqual(copied["CopyObjectResult"]["ETag"], want)
        self.assertEqual(self.etags("bkt-etag", "mp-copy"), (want, want, [want]))

        # Conditional reads compare against the stored ETag.
        tag = '"%s"' % md5(small)
        self.assertEqual(self.s3.get_object(Bucket="bkt-etag", Key="small", IfMatch=tag)["Body"].read(), small)
        self.s3.head_object(Bucket="bkt-etag", Key="small", IfNoneMatch='"other"')
        for call, status in ((lambda: self.s3.get_object(Bucket="bkt-etag", Key="small", IfMatch='"other"'), 412),
                             (lambda: self.s3.head_object(Bucket="bkt-etag", Key="small", IfMatch='"other"'), 412),
                             (lambda: self.s3.get_object(Bucket="bkt-etag", Key="small", IfNoneMatch=tag), 304),
                             (lambda: self.s3.head_object(Bucket="bkt-etag", Key="small", IfNoneMatch=tag), 304)):
            with self.assertRaises(ClientError) as e:
                call()
            self.assertEqual(e.exception.response["ResponseMetadata"]["HTTPStatusCode"], status)

    def test_keys_of_any_bytes(self):
        self.make_bucket("bkt-ws")
        keys = [" ", "  ", "\t", " \t ", " lead", "trail ", "a  b", "!*'();:@&=+$,?#[]", "%20%2F", "\u00e9 \u00e8",
                "dir/ ", "dir/\t"]
        for i, key in enumerate(keys):
            body = b"body %d" % i
            self.assertEqual(self.s3.put_object(Bucket="bkt-ws", Key=key, Body=body)["ETag"], '"%s"' % md5(body))
        for i, key in enumerate(keys):
            self.assertEqual(self.s3.get_object(Bucket="bkt-ws", Key=key)["Body"].read(), b"body %d" % i, repr(key))
            self.assertEqual(self.s3.head_object(Bucket="bkt-ws", Key=key)["ContentLength"], len(b"body %d" % i))
        listed = [o["Key"] for o in self.s3.list_objects_v2(Bucket="bkt-ws")["Contents"]]
        self.assertEqual(sorted(listed), sorted(keys))
        # Copy and multipart to such keys; single delete of one.
        self.s3.copy_object(Bucket="bkt-ws", Key="\t\t", CopySource={"Bucket": "bkt-ws", "Key": " "})
        self.assertEqual(self.s3.get_object(Bucket="bkt-ws", Key="\t\t")["Body"].read(), b"body 0")
        uid = self.s3.create_multipart_upload(Bucket="bkt-ws", Key="   ")["UploadId"]
        etag = self.s3.upload_part(Bucket="bkt-ws", Key="   ", UploadId=uid, PartNumber=1, Body=b"mp")["ETag"]
        self.s3.complete_multipart_upload(Bucket="bkt-ws", Key="   ", UploadId=uid,
                                          MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": etag}]})
        self.assertEqual(self.s3.get_object(Bucket="bkt-ws", Key="   ")["Body"].read(), b"mp")
        self.s3.delete_object(Bucket="bkt-ws", Key="a  b")
        # DeleteObjects names each key exactly, white space and all.
        rest = sorted(set(keys + ["\t\t", "   "]) - {"a  b"})
        out = self.s3.delete_objects(Bucket="bkt-ws", Delete={"Objects": [{"Key": k} for k in rest]})
        self.assertEqual(out.get("Errors", []), [])
        self.assertEqual(sorted(d["Key"] for d in out["Deleted"]), rest)
        self.assertEqual(self.s3.list_objects_v2(Bucket="bkt-ws").get("Contents", []), [])

    def test_presign_bounds(self):
        self.make_bucket("bkt-presign")
        self.s3.put_object(Bucket="bkt-presign", Key="k", Body=b"presigned")
        v4 = boto3.client("s3", endpoint_url=stack.endpoint, aws_access_key_id=stack.access_key,
                          aws_secret_access_key=stack.secret_key, region_name="us-east-1",
                          config=botocore.config.Config(signature_version="s3v4", s3={"addressing_style": "path"}))
        for expires, status, text in ((604800, 200, None), (1, 200, None),
                                      (604801, 400, "X-Amz-Expires must be less than a week"),
                                      (0, 400, "X-Amz-Expires must be non-negative")):
            # The signer refuses to make a URL of 0 seconds: one of 1 second
            # is changed instead (the bound is checked before the signature).
            url = v4.generate_presigned_url("get_object", Params={"Bucket": "bkt-presign", "Key": "k"},
                                            ExpiresIn=max(expires, 1))
            url = url.replace("X-Amz-Expires=%d&" % max(expires, 1), "X-Amz-Expires=%d&" % expires)
            self.assertIn("X-Amz-Expires=%d&" % expires, url)
            try:
                with urllib.request.urlopen(url, timeout=60) as r:
                    got, body = r.status, r.read()
            except urllib.error.HTTPError as e:
                got, body = e.code, e.read()
            self.assertEqual(got, status, expires)
            if text:
                self.assertIn(b"AuthorizationQueryParametersError", body)
                self.assertIn(text.encode(), body)
            else:
                self.assertEqual(body, b"presigned")

    def test_one_writer_per_key(self):
        # Small segments, so that each body spans many segments that two
        # writers could otherwise interleave under one path.
        gw, _ = stack.add_gateway("gw-small-segments", ["--client.segment-size", "256KiB"])
        s3 = s3client(gw)
        self.make_bucket("bkt-race", s3)
        bodies = [pattern(2 * MiB + 3, seed=31), pattern(2 * MiB + 3, seed=32)]
        for round_ in range(3):
            start = threading.Barrier(2)

            def put(body):
                start.wait()
                s3.put_object(Bucket="bkt-race", Key="contested", Body=body)
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                for f in [pool.submit(put, b) for b in bodies]:
                    f.result()
            got = s3.get_object(Bucket="bkt-race", Key="contested")
            self.assertIn(got["Body"].read(), bodies, "round %d" % round_)
            self.assertIn(got["ETag"].strip('"'), [md5(b) for b in bodies])
        # A delete racing an upload: either the whole body or no object.
        start = threading.Barrier(2)

        def put_late():
            start.wait()
            s3.put_object(Bucket="bkt-race", Key="contested", Body=bodies[1])

        def delete():
            start.wait()
            s3.delete_object(Bucket="bkt-race", Key="contested")
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for f in [pool.submit(put_late), pool.submit(delete)]:
                f.result()
        try:
            self.assertEqual(s3.get_object(Bucket="bkt-race", Key="contested")["Body"].read(), bodies[1])
        except ClientError as e:
            self.assertEqual(e.response["Error"]["Code"], "NoSuchKey")

    def test_writer_waits_a_bounded_time(self):
        gw, _ = stack.add_gateway("gw-short-wait", ["--server.writer-wait", "1s"])
        s3 = s3client(gw)
        self.make_bucket("bkt-wait", s3)
        s3.put_object(Bucket="bkt-wait", Key="src", Body=b"source")
        # A multipart upload holds its key from its first part: a PUT, copy
        # onto it or DELETE waits the bound, then answers 503 SlowDown.
        uid = s3.create_multipart_upload(Bucket="bkt-wait", Key="k")["UploadId"]
        s3.upload_part(Bucket="bkt-wait", Key="k", UploadId=uid, PartNumber=1, Body=b"part one")
        for call in (lambda: s3.put_object(Bucket="bkt-wait", Key="k", Body=b"other"),
                     lambda: s3.delete_object(Bucket="bkt-wait", Key="k"),
                     lambda: s3.copy_object(Bucket="bkt-wait", Key="k", CopySource={"Bucket": "bkt-wait", "Key": "src"})):
            began = time.monotonic()
            with self.assertRaises(ClientError) as e:
                call()
            self.assertEqual(code(e), "SlowDown")
            self.assertEqual(e.exception.response["ResponseMetadata"]["HTTPStatusCode"], 503)
            self.assertGreaterEqual(time.monotonic() - began, 0.9)
        # Once the upload is aborted the key is free again.
        s3.abort_multipart_upload(Bucket="bkt-wait", Key="k", UploadId=uid)
        s3.put_object(Bucket="bkt-wait", Key="k", Body=b"after")
        self.assertEqual(s3.get_object(Bucket="bkt-wait", Key="k")["Body"].read(), b"after")

    def test_early_parts_answered_at_once(self):
        self.make_bucket("bkt-early")
        parts = [pattern(2 * MiB, seed=41), pattern(2 * MiB, seed=42), b"last"]
        uid = self.s3.create_multipart_upload(Bucket="bkt-early", Key="k")["UploadId"]
        etags = {}
        # Parts 3 and 2 before part 1: each is answered while part 1 has not
        # even been sent (before, each waited for its predecessors).
        for n in (3, 2):
            began = time.monotonic()
            etags[n] = self.s3.upload_part(Bucket="bkt-early", Key="k", UploadId=uid, PartNumber=n,
                                           Body=parts[n - 1])["ETag"]
            self.assertLess(time.monotonic() - began, 60)
            self.assertEqual(etags[n], '"%s"' % md5(parts[n - 1]))
        listed = self.s3.list_parts(Bucket="bkt-early", Key="k", UploadId=uid)["Parts"]
        self.assertEqual([p["PartNumber"] for p in listed], [2, 3])
        etags[1] = self.s3.upload_part(Bucket="bkt-early", Key="k", UploadId=uid, PartNumber=1,
                                       Body=parts[0])["ETag"]
        self.s3.complete_multipart_upload(
            Bucket="bkt-early", Key="k", UploadId=uid,
            MultipartUpload={"Parts": [{"PartNumber": n, "ETag": etags[n]} for n in (1, 2, 3)]})
        got = self.s3.get_object(Bucket="bkt-early", Key="k")
        self.assertEqual(got["Body"].read(), b"".join(parts))
        self.assertEqual(got["ETag"], '"%s"' % multipart_etag(parts))

    def test_release_defaults(self):
        gw, started = stack.add_gateway("gw-release", ["--defaults", "release"])
        # setup writes the set it ran with; run without the flag honours it
        # and says which scheme it uses.
        self.assertEqual(gw.config.get("defaults"), "release")
        self.assertIn("Redundancy: k/m/o/n = 29/35/80/130, share size 1.0 KiB", started)
        s3 = s3client(gw)
        self.make_bucket("bkt-release", s3)
        before = stack.piece_files()
        body = pattern(200 * 1024, seed=51)  # one remote segment
        s3.put_object(Bucket="bkt-release", Key="k", Body=body)
        stored = stack.piece_files() - before
        self.assertGreaterEqual(stored, 80)
        self.assertLessEqual(stored, 130)
        self.assertEqual(s3.get_object(Bucket="bkt-release", Key="k")["Body"].read(), body)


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
