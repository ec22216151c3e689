"""Multipart uploads under client retries, and buckets under a writer, end to
end: the real gateway on a 20-node test network with 1 MiB segments, driven
by boto3 and by raw signed requests (for bodies that break off or arrive
slowly). Every object read back is compared with the bytes sent.

Usage: multipart_e2e_test.py <testnet binary> <gateway binary> [unittest args]
"""
import base64
import hashlib
import os
import socket
import sys
import threading
import time
import unittest
import urllib.parse

import botocore.auth
import botocore.awsrequest
import botocore.credentials
from botocore.exceptions import ClientError

import harness
from harness import Stack, pattern

TESTNET, GATEWAY = sys.argv[1], sys.argv[2]
MiB = 1024 * 1024
IDLE = 8  # seconds, the idle limit of the small gateway
stack = small = None


def setUpModule():
    global stack, small
    stack = Stack(TESTNET, GATEWAY, nodes=20, extra_setup=["--client.segment-size", "1MiB"])
    # A gateway whose spool takes less than one part, and with a short idle
    # limit; its spool files go to a directory the test counts.
    small_spool = os.path.join(stack.dir, "small-spool")
    os.makedirs(small_spool)
    small, _ = stack.add_gateway("gw-small", [
        "--client.segment-size", "1MiB", "--multipart.spool-size", "1MiB",
        "--multipart.spool-dir", small_spool, "--multipart.idle-limit", "%ds" % IDLE])
    small.spool_dir = small_spool


def tearDownModule():
    statuses = stack.stop()
    assert statuses == [0, 0], "exit statuses (gateway, testnet): %r" % (statuses,)


def no_retries(gw):
    """A boto3 client that sends each request once (harness clients retry
    once, and botocore retries BadDigest by itself)."""
    import boto3
    import botocore.config
    return boto3.client(
        "s3", endpoint_url=gw.endpoint, aws_access_key_id=gw.access_key, aws_secret_access_key=gw.secret_key,
        region_name="us-east-1",
        config=botocore.config.Config(retries={"total_max_attempts": 1}, read_timeout=120,
                                      s3={"addressing_style": "path"}))


def code(err):
    return err.exception.response["Error"]["Code"]


def md5(b):
    return hashlib.md5(b).hexdigest()


def md5_b64(b):
    return base64.b64encode(hashlib.md5(b).digest()).decode()


def multipart_etag(parts):
    return '"%s-%d"' % (hashlib.md5(b"".join(hashlib.md5(p).digest() for p in parts)).hexdigest(), len(parts))


class RawRequest:
    """A request with body signed for gw (its SHA-256 in the signature),
    written to a socket of its own so that the body can stop half-way or
    arrive in pieces (send)."""

    def __init__(self, gw, method, path, query="", body=b""):
        url = gw.endpoint + urllib.parse.quote(path) + ("?" + query if query else "")
        req = botocore.awsrequest.AWSRequest(method=method, url=url, data=body)
        req.headers["Host"] = gw.address
        req.headers["Content-Length"] = str(len(body))
        botocore.auth.S3SigV4Auth(botocore.credentials.Credentials(gw.access_key, gw.secret_key),
                                  "s3", "us-east-1").add_auth(req)
        host, port = gw.address.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=60)
        target = urllib.parse.quote(path) + ("?" + query if query else "")
        head = "%s %s HTTP/1.1\r\n" % (method, target)
        for k, v in req.headers.items():
            head += "%s: %s\r\n" % (k, v)
        self.sock.sendall((head + "\r\n").encode())

    def send(self, data):
        self.sock.sendall(data)

    def drop(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()

    def answer(self):
        """The status code of the answer (the connection is closed then)."""
        data = b""
        while b"\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        self.sock.close()
        return int(data.split(b" ", 2)[1])


class MultipartRetriesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s3 = no_retries(stack)
        cls.small = no_retries(small)

    def make_bucket(self, name, s3=None):
        s3 = s3 or self.s3
        s3.create_bucket(Bucket=name)

        def empty():
            try:
                for obj in s3.list_objects_v2(Bucket=name).get("Contents", []):
                    s3.delete_object(Bucket=name, Key=obj["Key"])
                s3.delete_bucket(Bucket=name)
            except ClientError as e:
                if e.response["Error"]["Code"] != "NoSuchBucket":
                    raise
        self.addCleanup(empty)

    def read(self, bucket, key, s3=None):
        return (s3 or self.s3).get_object(Bucket=bucket, Key=key)["Body"].read()

    def complete(self, s3, bucket, key, uid, etags):
        return s3.complete_multipart_upload(
            Bucket=bucket, Key=key, UploadId=uid,
            MultipartUpload={"Parts": [{"PartNumber": n, "ETag": etags[n]} for n in sorted(etags)]})

    def test_a_failed_part_fails_alone(self):
        # Each row breaks part 2 in its own way, then sends it again; the
        # upload goes on, and the object it replaces (three segments) is
        # replaced by the whole new one.
        self.make_bucket("mp-fail")
        parts = [pattern(2 * MiB, seed=1), pattern(2 * MiB + 7, seed=2), b"tail"]
        old = pattern(3 * MiB, seed=9)

        def bad_digest(uid):
            with self.assertRaises(ClientError) as e:
                self.s3.upload_part(Bucket="mp-fail", Key="k", UploadId=uid, PartNumber=2, Body=parts[1],
                                    ContentMD5=md5_b64(b"other bytes"))
            self.assertEqual(code(e), "BadDigest")

        def dropped(uid):
            r = RawRequest(stack, "PUT", "/mp-fail/k", "partNumber=2&uploadId=" + uid, parts[1])
            r.send(parts[1][:len(parts[1]) // 2])
            r.drop()
            time.sleep(0.5)  # the gateway sees the connection end

        for name, fault in (("bad digest", bad_digest), ("dropped connection", dropped)):
            with self.subTest(name):
                self.s3.put_object(Bucket="mp-fail", Key="k", Body=old)
                uid = self.s3.create_multipart_upload(Bucket="mp-fail", Key="k")["UploadId"]
                etags = {1: self.s3.upload_part(Bucket="mp-fail", Key="k", UploadId=uid, PartNumber=1,
                                                Body=parts[0])["ETag"]}
                fault(uid)
                for n in (2, 3):
                    etags[n] = self.s3.upload_part(Bucket="mp-fail", Key="k", UploadId=uid, PartNumber=n,
                                                   Body=parts[n - 1])["ETag"]
                    self.assertEqual(etags[n], '"%s"' % md5(parts[n - 1]))
                done = self.complete(self.s3, "mp-fail", "k", uid, etags)
                self.assertEqual(done["ETag"], multipart_etag(parts))
                self.assertEqual(self.read("mp-fail", "k"), b"".join(parts))

    def test_parts_sent_again(self):
        self.make_bucket("mp-again")
        a, b, c = pattern(MiB + 3, seed=3), pattern(MiB + 5, seed=4), b"last part"
        uid = self.s3.create_multipart_upload(Bucket="mp-again", Key="k")["UploadId"]
        # Part 2 twice before part 1: the later bytes replace the earlier.
        self.s3.upload_part(Bucket="mp-again", Key="k", UploadId=uid, PartNumber=2, Body=a)
        e2 = self.s3.upload_part(Bucket="mp-again", Key="k", UploadId=uid, PartNumber=2, Body=b)["ETag"]
        self.assertEqual(e2, '"%s"' % md5(b))
        e1 = self.s3.upload_part(Bucket="mp-again", Key="k", UploadId=uid, PartNumber=1, Body=a)["ETag"]
        # The same bytes again (a retry after a lost answer): the same ETag,
        # whether or not the part is in the object by now.
        again = self.s3.upload_part(Bucket="mp-again", Key="k", UploadId=uid, PartNumber=1, Body=a)["ETag"]
        self.assertEqual(again, e1)
        e3 = self.s3.upload_part(Bucket="mp-again", Key="k", UploadId=uid, PartNumber=3, Body=c)["ETag"]
        etags = {1: e1, 2: e2, 3: e3}
        first = self.complete(self.s3, "mp-again", "k", uid, etags)
        self.assertEqual(first["ETag"], multipart_etag([a, b, c]))
        self.assertEqual(self.read("mp-again", "k"), a + b + c)
        # Complete sent again after its answer was lost: the same answer; with
        # another part list it is refused; the object is unchanged.
        repeated = self.complete(self.s3, "mp-again", "k", uid, etags)
        self.assertEqual((repeated["ETag"], repeated["Key"], repeated["Location"]),
                         (first["ETag"], first["Key"], first["Location"]))
        with self.assertRaises(ClientError) as e:
            self.complete(self.s3, "mp-again", "k", uid, {1: e1, 2: e2})
        self.assertEqual(code(e), "NoSuchUpload")
        self.assertEqual(self.read("mp-again", "k"), a + b + c)

    def test_part_beyond_the_free_spool(self):
        # On the small gateway a 2 MiB part does not fit the spool: it is read
        # straight into the object, so once it is answered it is there.
        s3 = self.small
        self.make_bucket("mp-stream", s3)
        big, other, tail = pattern(2 * MiB, seed=5), pattern(2 * MiB, seed=6), b"end"
        uid = s3.create_multipart_upload(Bucket="mp-stream", Key="k")["UploadId"]
        e1 = s3.upload_part(Bucket="mp-stream", Key="k", UploadId=uid, PartNumber=1, Body=big)["ETag"]
        self.assertEqual(s3.upload_part(Bucket="mp-stream", Key="k", UploadId=uid, PartNumber=1,
                                        Body=big)["ETag"], e1)
        with self.assertRaises(ClientError) as e:
            s3.upload_part(Bucket="mp-stream", Key="k", UploadId=uid, PartNumber=1, Body=other)
        self.assertEqual(code(e), "InvalidPart")
        self.assertIn("already stored in the object with other bytes", e.exception.response["Error"]["Message"])
        e2 = s3.upload_part(Bucket="mp-stream", Key="k", UploadId=uid, PartNumber=2, Body=tail)["ETag"]
        self.complete(s3, "mp-stream", "k", uid, {1: e1, 2: e2})
        self.assertEqual(self.read("mp-stream", "k", s3), big + tail)
        # Such a part that fails ends its upload (README says so), and past
        # the upload's first segment the object it was to replace is gone.
        uid = s3.create_multipart_upload(Bucket="mp-stream", Key="k")["UploadId"]
        with self.assertRaises(ClientError) as e:
            s3.upload_part(Bucket="mp-stream", Key="k", UploadId=uid, PartNumber=1, Body=other,
                           ContentMD5=md5_b64(b"not it"))
        self.assertEqual(code(e), "BadDigest")
        time.sleep(0.5)
        with self.assertRaises(ClientError) as e:
            s3.upload_part(Bucket="mp-stream", Key="k", UploadId=uid, PartNumber=1, Body=other)
        self.assertEqual(code(e), "NoSuchUpload")
        with self.assertRaises(ClientError) as e:
            self.read("mp-stream", "k", s3)
        self.assertEqual(code(e), "NoSuchKey")

    def test_idle_limit_counts_spooled_parts(self):
        s3 = self.small
        self.make_bucket("mp-idle", s3)
        parts = [pattern(100 * 1024, seed=n) for n in range(1, 8)]
        uid = s3.create_multipart_upload(Bucket="mp-idle", Key="k")["UploadId"]
        etags = {1: s3.upload_part(Bucket="mp-idle", Key="k", UploadId=uid, PartNumber=1, Body=parts[0])["ETag"]}
        # Parts 3, 4, ... one every 2 s while part 2 is missing: past the
        # limit in all, but never idle for it.
        began = time.monotonic()
        for n in range(3, 8):
            time.sleep(2)
            etags[n] = s3.upload_part(Bucket="mp-idle", Key="k", UploadId=uid, PartNumber=n,
                                      Body=parts[n - 1])["ETag"]
        self.assertGreater(time.monotonic() - began, IDLE)
        etags[2] = s3.upload_part(Bucket="mp-idle", Key="k", UploadId=uid, PartNumber=2, Body=parts[1])["ETag"]
        self.complete(s3, "mp-idle", "k", uid, etags)
        self.assertEqual(self.read("mp-idle", "k", s3), b"".join(parts))
        # Idle for the limit: the upload ends and its spooled parts go.
        uid = s3.create_multipart_upload(Bucket="mp-idle", Key="gone")["UploadId"]
        s3.upload_part(Bucket="mp-idle", Key="gone", UploadId=uid, PartNumber=2, Body=parts[1])
        self.assertEqual(len(os.listdir(small.spool_dir)), 1)
        time.sleep(IDLE + 2)
        with self.assertRaises(ClientError) as e:
            s3.upload_part(Bucket="mp-idle", Key="gone", UploadId=uid, PartNumber=1, Body=parts[0])
        self.assertEqual(code(e), "NoSuchUpload")
        self.assertEqual(os.listdir(small.spool_dir), [])

    def test_old_object_past_the_first_segment(self):
        # A multipart upload replaces the object at its key once its first
        # segment (1 MiB here) has arrived: an abort after that leaves no
        # object, one before it leaves the old one (README says so).
        self.make_bucket("mp-old")
        old = pattern(3 * MiB, seed=7)
        for name, first_part, kept in (("within the first segment", b"small", True),
                                       ("past the first segment", pattern(2 * MiB, seed=8), False)):
            with self.subTest(name):
                self.s3.put_object(Bucket="mp-old", Key="k", Body=old)
                uid = self.s3.create_multipart_upload(Bucket="mp-old", Key="k")["UploadId"]
                self.s3.upload_part(Bucket="mp-old", Key="k", UploadId=uid, PartNumber=1, Body=first_part)
                # The spooled part joins the upload in the background: wait
                # until the old object is gone (past the first segment), or
                # give a part within it the time to go wrong.
                deadline = time.monotonic() + (30 if not kept else 1)
                while time.monotonic() < deadline:
                    try:
                        self.s3.head_object(Bucket="mp-old", Key="k")
                    except ClientError:
                        break
                    time.sleep(0.1)
                self.s3.abort_multipart_upload(Bucket="mp-old", Key="k", UploadId=uid)
                if kept:
                    self.assertEqual(self.read("mp-old", "k"), old)
                else:
                    with self.assertRaises(ClientError) as e:
                        self.read("mp-old", "k")
                    self.assertEqual(code(e), "NoSuchKey")

    def test_upload_ids_are_random_and_survive_no_restart(self):
        self.make_bucket("mp-ids")
        ids = [self.s3.create_multipart_upload(Bucket="mp-ids", Key="k%d" % i)["UploadId"] for i in range(3)]
        for uid in ids:
            self.assertRegex(uid, "^[0-9a-f]{32}$")
        self.assertEqual(len(set(ids)), 3)
        stack.restart_gateway()
        s3 = no_retries(stack)
        # An ID from before the restart names nothing, and new IDs are new.
        with self.assertRaises(ClientError) as e:
            s3.upload_part(Bucket="mp-ids", Key="k0", UploadId=ids[0], PartNumber=1, Body=b"x")
        self.assertEqual(code(e), "NoSuchUpload")
        fresh = s3.create_multipart_upload(Bucket="mp-ids", Key="k0")["UploadId"]
        self.assertNotIn(fresh, ids)
        e1 = s3.upload_part(Bucket="mp-ids", Key="k0", UploadId=fresh, PartNumber=1, Body=b"after")["ETag"]
        self.complete(s3, "mp-ids", "k0", fresh, {1: e1})
        self.assertEqual(self.read("mp-ids", "k0", s3), b"after")


class BucketUnderAWriterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s3 = no_retries(stack)

    def test_delete_bucket_under_a_writer(self):
        s3 = self.s3
        body = pattern(3 * MiB, seed=11)
        # Rows: a writer in the bucket while DeleteBucket is asked.
        s3.create_bucket(Bucket="del-w")

        # An upload that has received a part keeps the bucket.
        uid = s3.create_multipart_upload(Bucket="del-w", Key="mp")["UploadId"]
        e1 = s3.upload_part(Bucket="del-w", Key="mp", UploadId=uid, PartNumber=1, Body=body)["ETag"]
        with self.assertRaises(ClientError) as e:
            s3.delete_bucket(Bucket="del-w")
        self.assertEqual(code(e), "BucketNotEmpty")
        s3.complete_multipart_upload(Bucket="del-w", Key="mp", UploadId=uid,
                                     MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": e1}]})
        self.assertEqual(s3.get_object(Bucket="del-w", Key="mp")["Body"].read(), body)
        s3.delete_object(Bucket="del-w", Key="mp")

        # A PUT whose body is still arriving keeps the bucket.
        put = RawRequest(stack, "PUT", "/del-w/put", body=body)
        put.send(body[:MiB])
        time.sleep(0.5)
        with self.assertRaises(ClientError) as e:
            s3.delete_bucket(Bucket="del-w")
        self.assertEqual(code(e), "BucketNotEmpty")
        put.send(body[MiB:])
        self.assertEqual(put.answer(), 200)
        self.assertEqual(s3.get_object(Bucket="del-w", Key="put")["Body"].read(), body)
        s3.delete_object(Bucket="del-w", Key="put")

        # A pending upload without a part is aborted by the delete.
        uid = s3.create_multipart_upload(Bucket="del-w", Key="none")["UploadId"]
        s3.delete_bucket(Bucket="del-w")
        with self.assertRaises(ClientError) as e:
            s3.upload_part(Bucket="del-w", Key="none", UploadId=uid, PartNumber=1, Body=b"x")
        self.assertIn(code(e), ("NoSuchUpload", "NoSuchBucket"))
        s3.create_bucket(Bucket="del-w")
        self.assertEqual(s3.list_objects_v2(Bucket="del-w").get("Contents", []), [])
        s3.delete_bucket(Bucket="del-w")

    def test_write_checks_its_bucket_at_commit(self):
        # Another gateway deletes the bucket while this one's PUT body is
        # arriving: the PUT fails and leaves nothing, also once the bucket is
        # there again.
        other, _ = stack.add_gateway("gw-other", ["--client.segment-size", "1MiB"])
        s3, s3_other = self.s3, no_retries(other)
        s3.create_bucket(Bucket="del-c")
        body = pattern(3 * MiB, seed=12)
        put = RawRequest(stack, "PUT", "/del-c/k", body=body)
        put.send(body[:2 * MiB])
        time.sleep(1)
        s3_other.delete_bucket(Bucket="del-c")
        put.send(body[2 * MiB:])
        self.assertEqual(put.answer(), 404)
        # (Through the other gateway: this one may keep the bucket's record
        # for its staleness budget.)
        s3_other.create_bucket(Bucket="del-c")
        self.assertEqual(s3_other.list_objects_v2(Bucket="del-c").get("Contents", []), [])
        with self.assertRaises(ClientError) as e:
            s3_other.get_object(Bucket="del-c", Key="k")
        self.assertEqual(code(e), "NoSuchKey")
        s3_other.delete_bucket(Bucket="del-c")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
