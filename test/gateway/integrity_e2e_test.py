"""Never the wrong bytes, never a silent loss, end to end: the real gateway on
a local test network of 20 storage nodes with 1 MiB segments, driven by
boto3, awscli and raw signed requests. Every case reads the object back and
compares it with the bytes that were sent.

Usage: integrity_e2e_test.py <testnet binary> <gateway binary> [unittest args]
"""
import base64
import hashlib
import http.client
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import boto3
import botocore.config
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.exceptions import ClientError

import harness
from harness import Stack, client_env, pattern

TESTNET, GATEWAY = sys.argv[1], sys.argv[2]
MiB = 1024 * 1024
SEGMENT = MiB
BUCKET = "integrity"
stack = None


def setUpModule():
    global stack
    stack = Stack(TESTNET, GATEWAY, nodes=20, extra_setup=["--client.segment-size", "1MiB"])
    harness.s3client(stack).create_bucket(Bucket=BUCKET)


def tearDownModule():
    statuses = stack.stop()
    assert statuses == [0, 0], "exit statuses (gateway, testnet): %r" % (statuses,)


def code(err):
    return err.exception.response["Error"]["Code"]


def status(err):
    return err.exception.response["ResponseMetadata"]["HTTPStatusCode"]


def md5_header(body):
    return base64.b64encode(hashlib.md5(body).digest()).decode()


def signed(method, path, body=b"", headers=None, payload="UNSIGNED-PAYLOAD"):
    """A request signed with Signature V4 over every header given; payload is
    the x-amz-content-sha256 it declares ("sha256": the body's hash)."""
    headers = dict(headers or {})
    if payload == "sha256":
        payload = hashlib.sha256(body).hexdigest()
    headers["x-amz-content-sha256"] = payload
    req = AWSRequest(method=method, url=stack.endpoint + path, data=body, headers=headers)
    SigV4Auth(Credentials(stack.access_key, stack.secret_key), "s3", "us-east-1").add_auth(req)
    return dict(req.headers.items())


def raw(method, path, body=b"", headers=None, payload="UNSIGNED-PAYLOAD"):
    """Sends a signed request on a connection of its own: (status, headers,
    body) with the whole body read."""
    conn = http.client.HTTPConnection(stack.address, timeout=120)
    try:
        conn.request(method, path, body=body, headers=signed(method, path, body, headers, payload))
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def first_difference(got, want):
    """The offset of the first byte of got that is not want's, by 64 KiB
    spans and then by byte; None when got is a prefix of want."""
    span = 64 * 1024
    for start in range(0, len(got), span):
        if got[start:start + span] != want[start:start + span]:
            for i in range(start, min(start + span, len(got))):
                if i >= len(want) or got[i] != want[i]:
                    return i
    return None


class IntegrityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s3 = harness.s3client(stack)

    def put(self, key, data):
        self.s3.put_object(Bucket=BUCKET, Key=key, Body=data)

    def assertStored(self, key, data):
        got = self.s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
        self.assertEqual(len(got), len(data), key)
        self.assertIsNone(first_difference(got, data), key)

    def assertAbsent(self, key):
        with self.assertRaises(ClientError) as e:
            self.s3.head_object(Bucket=BUCKET, Key=key)
        self.assertEqual(status(e), 404)

    # --- a read that overlaps an overwrite ---

    def overlapped_get(self, key, a, b, read):
        """PUTs a at key, starts a GET with read (which answers a body
        reader), takes 1 MiB, PUTs b at key, and reads on: the bytes read
        and the error that ended the read (None for a clean end)."""
        self.put(key, a)
        body = read(key)
        error = None
        try:
            got = body.read(MiB)
            self.put(key, b)
            while True:
                chunk = body.read(256 * 1024)
                if not chunk:
                    break
                got += chunk
            if len(got) != len(a):  # what a client that counts the bytes sees
                error = "the body ended after %d of its %d bytes" % (len(got), len(a))
        except Exception as e:  # the cut connection, as the client reports it
            error = e
        finally:
            body.close()
        return got, error

    def test_a_get_never_returns_two_objects(self):
        size = 24 * SEGMENT + 100  # far more than the socket buffers hold
        a, b = pattern(size, seed=1), pattern(size, seed=2)
        self.assertNotEqual(a[:SEGMENT], b[:SEGMENT])

        def boto3_read(key):
            return self.s3.get_object(Bucket=BUCKET, Key=key)["Body"]

        def raw_read(key):
            path = "/%s/%s" % (BUCKET, key)
            conn = http.client.HTTPConnection(stack.address, timeout=120)
            conn.request("GET", path, headers=signed("GET", path))
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(int(resp.getheader("Content-Length")), size)
            return resp

        for name, read in (("boto3", boto3_read), ("raw", raw_read)):
            with self.subTest(client=name):
                key = "overlap-" + name
                got, error = self.overlapped_get(key, a, b, read)
                self.assertIsNotNone(error, "a clean 200 of %d bytes" % len(got))
                self.assertGreaterEqual(len(got), MiB)
                self.assertLess(len(got), size)
                self.assertIsNone(first_difference(got, a),
                                  "bytes of the new object at %r" % (first_difference(got, a),))
                self.assertStored(key, b)

    def test_a_copy_never_stores_two_objects(self):
        # The source is replaced through a second gateway on the network,
        # whose writers this gateway does not know of, while the copy reads it.
        size = 24 * SEGMENT + 100
        a, b = pattern(size, seed=6), pattern(size, seed=7)
        other, _ = stack.add_gateway("other")
        s3_other = harness.s3client(other)
        # One attempt only: a retry would copy the new object whole.
        once = boto3.client("s3", endpoint_url=stack.endpoint, aws_access_key_id=stack.access_key,
                            aws_secret_access_key=stack.secret_key, region_name="us-east-1",
                            config=botocore.config.Config(retries={"total_max_attempts": 1}, read_timeout=120,
                                                          s3={"addressing_style": "path"}))
        self.put("copy-src", a)
        outcome = {}

        def copy():
            start = time.monotonic()
            try:
                once.copy_object(Bucket=BUCKET, Key="copy-dst", CopySource={"Bucket": BUCKET, "Key": "copy-src"})
                outcome["copy"] = "stored"
            except ClientError as e:
                outcome["copy"] = e.response["Error"]["Code"]
            outcome["took"] = time.monotonic() - start

        t = threading.Thread(target=copy)
        t.start()
        time.sleep(0.2)
        s3_other.put_object(Bucket=BUCKET, Key="copy-src", Body=b)
        t.join(timeout=120)
        self.assertFalse(t.is_alive())
        print("copy overlapped by a replacement of its source: %s after %.2f s" % (outcome["copy"], outcome["took"]),
              file=sys.stderr)
        self.assertStored("copy-src", b)
        if outcome["copy"] == "stored":
            got = self.s3.get_object(Bucket=BUCKET, Key="copy-dst")["Body"].read()
            self.assertEqual(len(got), size)
            self.assertTrue(got == a or got == b, "the copy holds bytes of two objects at %r"
                            % (first_difference(got, a),))
        else:
            self.assertAbsent("copy-dst")

    def test_when_a_failed_replacement_loses_the_old_object(self):
        # The old object goes just before the new one's first segment
        # commits: a body that fails within its first segment keeps it, one
        # that fails at the end of a longer body does not (README).
        old = pattern(2 * SEGMENT + 5, seed=8)
        wrong = md5_header(b"not the body")
        for size, kept in ((100 * 1024, True), (5 * SEGMENT + 10, False)):
            with self.subTest(size=size):
                self.put("replaced", old)
                got, _, answer = raw("PUT", "/%s/replaced" % BUCKET, pattern(size, seed=9), {"Content-MD5": wrong})
                self.assertEqual(got, 400, answer)
                self.assertIn(b"<Code>BadDigest</Code>", answer)
                if kept:
                    self.assertStored("replaced", old)
                else:
                    self.assertAbsent("replaced")

    # --- what the gateway does not offer is refused ---

    def test_unoffered_options_are_refused_and_change_nothing(self):
        data = pattern(2 * SEGMENT + 10, seed=3)
        self.put("kept", data)
        up = self.s3.create_multipart_upload(Bucket=BUCKET, Key="mp")["UploadId"]
        part = pattern(5 * MiB, seed=4)
        etag = self.s3.upload_part(Bucket=BUCKET, Key="mp", UploadId=up, PartNumber=1, Body=part)["ETag"]
        complete = ("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>%s</ETag></Part>"
                    "</CompleteMultipartUpload>" % etag).encode()
        versioned_delete = (b"<Delete><Object><Key>kept</Key><VersionId>3HL4kqtJlcpXroDTDmJ</VersionId>"
                            b"</Object></Delete>")
        new = b"new bytes"
        lock = {"x-amz-object-lock-mode": "COMPLIANCE", "x-amz-object-lock-retain-until-date": "2030-01-01T00:00:00Z"}
        cases = [
            ("delete of a version", lambda: self.s3.delete_object(Bucket=BUCKET, Key="kept", VersionId="v1")),
            ("delete of versions", lambda: raw("POST", "/%s?delete" % BUCKET, versioned_delete,
                                               {"Content-MD5": md5_header(versioned_delete)})),
            ("read of a version", lambda: self.s3.get_object(Bucket=BUCKET, Key="kept", VersionId="v1")),
            ("head of a version", lambda: self.s3.head_object(Bucket=BUCKET, Key="kept", VersionId="v1")),
            ("put if none matches", lambda: raw("PUT", "/%s/kept" % BUCKET, new, {"If-None-Match": "*"})),
            ("put if matches", lambda: raw("PUT", "/%s/kept" % BUCKET, new, {"If-Match": '"nomatch"'})),
            ("locked put", lambda: raw("PUT", "/%s/kept" % BUCKET, new, lock)),
            ("legal hold", lambda: raw("PUT", "/%s/kept" % BUCKET, new, {"x-amz-object-lock-legal-hold": "ON"})),
            ("delete past governance", lambda: raw("DELETE", "/%s/kept" % BUCKET, b"",
                                                   {"x-amz-bypass-governance-retention": "true"})),
            ("copy if none matches", lambda: raw("PUT", "/%s/copy" % BUCKET, b"",
                                                 {"x-amz-copy-source": "/%s/kept" % BUCKET, "If-None-Match": "*"})),
            ("complete if none matches", lambda: raw("POST", "/%s/mp?uploadId=%s" % (BUCKET, up), complete,
                                                     {"If-None-Match": "*"})),
            ("read of a part", lambda: self.s3.get_object(Bucket=BUCKET, Key="kept", PartNumber=1)),
            ("head of a part", lambda: self.s3.head_object(Bucket=BUCKET, Key="kept", PartNumber=1)),
        ]
        for what, call in cases:
            with self.subTest(what):
                try:
                    answer = call()
                    got = answer[0] if isinstance(answer, tuple) else answer["ResponseMetadata"]["HTTPStatusCode"]
                    detail = answer[2] if isinstance(answer, tuple) else answer
                except ClientError as e:
                    got, detail = e.response["ResponseMetadata"]["HTTPStatusCode"], e.response
                self.assertEqual(got, 501, detail)
                self.assertStored("kept", data)
                self.assertAbsent("copy")
        # The upload was left as it was and completes; versionId=null is the
        # current object.
        self.s3.complete_multipart_upload(Bucket=BUCKET, Key="mp", UploadId=up,
                                          MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": etag}]})
        self.assertStored("mp", part)
        got = self.s3.get_object(Bucket=BUCKET, Key="kept", VersionId="null")["Body"].read()
        self.assertIsNone(first_difference(got, data))
        self.assertEqual(len(got), len(data))
        self.s3.delete_object(Bucket=BUCKET, Key="kept", VersionId="null")
        self.assertAbsent("kept")

    # --- codes and parsing ---

    def test_keys_longer_than_the_satellite_keeps(self):
        # 1023 bytes of 512 components: within S3's limit, but its encrypted
        # path is longer than the satellite keeps.
        key = "/".join(["k"] * 511) + "/x"
        self.assertEqual(len(key), 1023)
        with self.assertRaises(ClientError) as e:
            self.s3.put_object(Bucket=BUCKET, Key=key, Body=b"long")
        self.assertEqual((code(e), status(e)), ("KeyTooLongError", 400))
        for prefix in (key[:-1], key, key + "x" * 100, "p" * 1100):
            with self.subTest(prefix=len(prefix)):
                page = self.s3.list_objects_v2(Bucket=BUCKET, Prefix=prefix)
                self.assertEqual(page["KeyCount"], 0)
                self.assertFalse(page["IsTruncated"])
                page = self.s3.list_objects(Bucket=BUCKET, Prefix=prefix, Delimiter="/")
                self.assertNotIn("Contents", page)
        # The longest key that fits is still stored and read back.
        fits = "/".join(["k"] * 40) + "/y"
        self.put(fits, b"fits")
        self.assertStored(fits, b"fits")

    def test_ranges_up_to_the_largest_number(self):
        data = pattern(SEGMENT + 300, seed=5)
        self.put("ranged", data)
        cases = [
            ("bytes=5-9223372036854775807", 206, data[5:]),
            ("bytes=%d-9223372036854775806" % SEGMENT, 206, data[SEGMENT:]),
            ("bytes=-9223372036854775807", 206, data),
            ("bytes=5-99999999999999999999", 200, data),  # beyond 2^63-1: ignored
        ]
        for header, want_status, want in cases:
            with self.subTest(header):
                got_status, headers, body = raw("GET", "/%s/ranged" % BUCKET, headers={"Range": header})
                self.assertEqual(got_status, want_status, body[:300])
                self.assertEqual(len(body), len(want))
                self.assertIsNone(first_difference(body, want))
        got_status, _, body = raw("GET", "/%s/ranged" % BUCKET, headers={"Range": "bytes=9223372036854775807-"})
        self.assertEqual(got_status, 416, body)

    def test_multi_delete(self):
        keys = ["md/%d" % i for i in range(3)]
        body = ("<Delete>%s</Delete>" % "".join("<Object><Key>%s</Key></Object>" % k for k in keys)).encode()
        path = "/%s?delete" % BUCKET

        def store():
            for i, k in enumerate(keys):
                self.put(k, pattern(100 + i, seed=i))

        def assertKept():
            for i, k in enumerate(keys):
                self.assertStored(k, pattern(100 + i, seed=i))

        store()
        cases = [
            ("unsigned, no digest", {}, "UNSIGNED-PAYLOAD", 400, b"InvalidRequest"),
            ("unsigned, digest of another body", {"Content-MD5": md5_header(b"other")}, "UNSIGNED-PAYLOAD", 400,
             b"BadDigest"),
            ("missing bucket", {"Content-MD5": md5_header(body)}, "UNSIGNED-PAYLOAD", 404, b"NoSuchBucket"),
        ]
        for what, headers, payload, want, want_code in cases:
            with self.subTest(what):
                target = path if what != "missing bucket" else "/no-such-bucket-here?delete"
                got, _, answer = raw("POST", target, body, headers, payload)
                self.assertEqual(got, want, answer)
                self.assertIn(b"<Code>" + want_code + b"</Code>", answer)
                assertKept()
        for what, headers, payload in (("unsigned with Content-MD5", {"Content-MD5": md5_header(body)},
                                        "UNSIGNED-PAYLOAD"),
                                       ("signed payload", {}, "sha256")):
            with self.subTest(what):
                got, _, answer = raw("POST", path, body, headers, payload)
                self.assertEqual(got, 200, answer)
                for k in keys:
                    self.assertIn(("<Deleted><Key>%s</Key></Deleted>" % k).encode(), answer)
                    self.assertAbsent(k)
                store()
        # boto3 and awscli send a digest of their own.
        out = self.s3.delete_objects(Bucket=BUCKET, Delete={"Objects": [{"Key": k} for k in keys]})
        self.assertEqual(sorted(d["Key"] for d in out.get("Deleted", [])), keys)
        self.assertNotIn("Errors", out)
        for k in keys:
            self.assertAbsent(k)
        store()
        with tempfile.TemporaryDirectory() as home:
            env = client_env(stack, home)
            objects = "Objects=[%s]" % ",".join("{Key=%s}" % k for k in keys)
            p = subprocess.run(["aws", "--endpoint-url", stack.endpoint, "s3api", "delete-objects", "--bucket",
                                BUCKET, "--delete", objects], env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            for k in keys:
                self.assertIn(k, p.stdout)
            p = subprocess.run(["aws", "--endpoint-url", stack.endpoint, "s3api", "delete-objects", "--bucket",
                                "no-such-bucket-here", "--delete", "Objects=[{Key=x}]"],
                               env=env, capture_output=True, text=True, timeout=120)
            self.assertNotEqual(p.returncode, 0)
            self.assertIn("NoSuchBucket", p.stderr)
        for k in keys:
            self.assertAbsent(k)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
