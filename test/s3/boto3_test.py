"""End-to-end: Debian's python3-boto3 against the S3 test server."""
import concurrent.futures
import hashlib
import http.client
import time
import urllib.error
import urllib.request

import boto3
import botocore
from boto3.s3.transfer import TransferConfig
from botocore.client import Config

import harness


def client(endpoint, signature="s3v4", secret=harness.SECRET_KEY, **cfg):
    return boto3.client(
        "s3", endpoint_url=endpoint, aws_access_key_id=harness.ACCESS_KEY,
        aws_secret_access_key=secret, region_name="us-east-1",
        config=Config(signature_version=signature, retries={"max_attempts": 1},
                      s3={"addressing_style": "path"}, **cfg))


class Boto3Test(harness.ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s3 = client(cls.endpoint)
        cls.s3.create_bucket(Bucket="bt3")

    def code_of(self, fn, *args, **kwargs):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            fn(*args, **kwargs)
        return cm.exception.response["Error"]["Code"], \
            cm.exception.response["ResponseMetadata"]["HTTPStatusCode"]

    def test_put_get_head_with_metadata_and_ranges(self):
        body = harness.pattern(1000)
        put = self.s3.put_object(Bucket="bt3", Key="dir/obj", Body=body, ContentType="text/plain",
                                 Metadata={"colour": "blue"}, CacheControl="no-cache")
        self.assertEqual(put["ETag"], '"%s"' % hashlib.md5(body).hexdigest())
        head = self.s3.head_object(Bucket="bt3", Key="dir/obj")
        self.assertEqual(head["ContentLength"], 1000)
        self.assertEqual(head["ContentType"], "text/plain")
        self.assertEqual(head["Metadata"], {"colour": "blue"})
        self.assertEqual(head["CacheControl"], "no-cache")
        self.assertEqual(self.s3.get_object(Bucket="bt3", Key="dir/obj")["Body"].read(), body)
        for rng, want, content_range in [
                ("bytes=0-9", body[:10], "bytes 0-9/1000"),
                ("bytes=990-", body[990:], "bytes 990-999/1000"),
                ("bytes=-5", body[-5:], "bytes 995-999/1000"),
                ("bytes=900-5000", body[900:], "bytes 900-999/1000")]:
            got = self.s3.get_object(Bucket="bt3", Key="dir/obj", Range=rng)
            self.assertEqual(got["Body"].read(), want, rng)
            self.assertEqual(got["ContentRange"], content_range)
            self.assertEqual(got["ResponseMetadata"]["HTTPStatusCode"], 206)
        self.assertEqual(self.code_of(self.s3.get_object, Bucket="bt3", Key="dir/obj",
                                      Range="bytes=1000-"), ("InvalidRange", 416))

    def test_odd_keys_round_trip(self):
        keys = ["a b", "plus+sign", "per%cent", "unicodé/ключ", "double//slash", "q?x=1&y",
                "~tilde", "x" * 1024]
        for k in keys:
            self.s3.put_object(Bucket="bt3", Key="odd/" + k[:1018], Body=k.encode())
        listed = [o["Key"] for o in self.s3.list_objects_v2(Bucket="bt3", Prefix="odd/")["Contents"]]
        self.assertEqual(sorted(listed), sorted("odd/" + k[:1018] for k in keys))
        for k in keys:
            got = self.s3.get_object(Bucket="bt3", Key="odd/" + k[:1018])["Body"].read()
            self.assertEqual(got, k.encode())
        self.assertEqual(self.code_of(self.s3.put_object, Bucket="bt3", Key="k" * 1025, Body=b"x"),
                         ("KeyTooLongError", 400))

    def test_errors_and_missing_things(self):
        self.assertEqual(self.code_of(self.s3.get_object, Bucket="bt3", Key="nope"),
                         ("NoSuchKey", 404))
        self.assertEqual(self.code_of(self.s3.head_bucket, Bucket="nobucket"), ("404", 404))
        self.assertEqual(self.code_of(self.s3.list_objects, Bucket="nobucket"),
                         ("NoSuchBucket", 404))
        self.assertEqual(self.code_of(self.s3.create_bucket, Bucket="bt3"),
                         ("BucketAlreadyExists", 409))
        self.assertEqual(self.code_of(self.s3.create_bucket, Bucket="Bad_Name"),
                         ("InvalidBucketName", 400))
        self.assertEqual(self.code_of(self.s3.get_bucket_tagging, Bucket="bt3"),
                         ("NotImplemented", 501))
        # Deleting a missing key succeeds, as S3 answers.
        self.assertEqual(self.s3.delete_object(Bucket="bt3", Key="nope")
                         ["ResponseMetadata"]["HTTPStatusCode"], 204)
        bad = client(self.endpoint, secret="wrong")
        self.assertEqual(self.code_of(bad.list_buckets), ("SignatureDoesNotMatch", 403))
        self.assertEqual(self.code_of(self.s3.upload_part, Bucket="bt3", Key="k", UploadId="x",
                                      PartNumber=1, Body=b"x"), ("NoSuchUpload", 404))
        self.assertEqual(self.s3.get_bucket_location(Bucket="bt3")["LocationConstraint"], None)

    def test_copy_with_replace_and_self_copy(self):
        self.s3.put_object(Bucket="bt3", Key="src", Body=b"copy me", ContentType="a/b",
                           Metadata={"m": "1"})
        self.s3.copy_object(Bucket="bt3", Key="dst", CopySource={"Bucket": "bt3", "Key": "src"})
        head = self.s3.head_object(Bucket="bt3", Key="dst")
        self.assertEqual((head["ContentType"], head["Metadata"]), ("a/b", {"m": "1"}))
        self.s3.copy_object(Bucket="bt3", Key="dst", CopySource="bt3/src",
                            MetadataDirective="REPLACE", ContentType="c/d", Metadata={"n": "2"})
        head = self.s3.head_object(Bucket="bt3", Key="dst")
        self.assertEqual((head["ContentType"], head["Metadata"]), ("c/d", {"n": "2"}))
        self.assertEqual(self.s3.get_object(Bucket="bt3", Key="dst")["Body"].read(), b"copy me")
        self.assertEqual(self.code_of(self.s3.copy_object, Bucket="bt3", Key="src",
                                      CopySource="bt3/src"), ("InvalidRequest", 400))

    def test_listing_pagination_v1_and_v2_with_prefix(self):
        keys = ["pg/%03d" % i for i in range(25)] + ["pg/sub/%d" % i for i in range(3)]
        with concurrent.futures.ThreadPoolExecutor(8) as ex:
            list(ex.map(lambda k: self.s3.put_object(Bucket="bt3", Key=k, Body=b"."), keys))
        self.s3.put_object(Bucket="bt3", Key="pgx", Body=b".")
        for version in ("v1", "v2"):
            pager = self.s3.get_paginator("list_objects" if version == "v1" else "list_objects_v2")
            got, prefixes, pages = [], [], 0
            for page in pager.paginate(Bucket="bt3", Prefix="pg/", Delimiter="/",
                                       PaginationConfig={"PageSize": 7}):
                pages += 1
                got += [o["Key"] for o in page.get("Contents", [])]
                prefixes += [p["Prefix"] for p in page.get("CommonPrefixes", [])]
            self.assertEqual(got, ["pg/%03d" % i for i in range(25)], version)
            self.assertEqual(prefixes, ["pg/sub/"], version)
            self.assertEqual(pages, 4, version)
        v2 = self.s3.list_objects_v2(Bucket="bt3", Prefix="pg/", StartAfter="pg/020", MaxKeys=3)
        self.assertEqual([o["Key"] for o in v2["Contents"]], ["pg/021", "pg/022", "pg/023"])
        self.assertTrue(v2["IsTruncated"])
        self.assertEqual(self.code_of(self.s3.list_objects_v2, Bucket="bt3",
                                      ContinuationToken="!!"), ("InvalidArgument", 400))

    def test_multipart_with_concurrency(self):
        data = harness.pattern(21 * 1024 * 1024, seed=3)
        path = self.write_file("mp.bin", len(data), seed=3)
        cfg = TransferConfig(multipart_threshold=5 * 1024 * 1024,
                             multipart_chunksize=5 * 1024 * 1024, max_concurrency=5)
        self.s3.upload_file(path, "bt3", "mp/obj", Config=cfg)
        head = self.s3.head_object(Bucket="bt3", Key="mp/obj")
        self.assertEqual(head["ContentLength"], len(data))
        self.assertTrue(head["ETag"].endswith('-5"'), head["ETag"])
        out = self.write_file("mp.out", 0)
        self.s3.download_file("bt3", "mp/obj", out, Config=cfg)
        with open(out, "rb") as f:
            self.assertEqual(hashlib.md5(f.read()).digest(), hashlib.md5(data).digest())
        # Parts and listing of a pending upload, then abort.
        up = self.s3.create_multipart_upload(Bucket="bt3", Key="mp/pending")["UploadId"]
        self.s3.upload_part(Bucket="bt3", Key="mp/pending", UploadId=up, PartNumber=1, Body=b"p1")
        parts = self.s3.list_parts(Bucket="bt3", Key="mp/pending", UploadId=up)["Parts"]
        self.assertEqual([(p["PartNumber"], p["Size"]) for p in parts], [(1, 2)])
        self.assertEqual(self.code_of(self.s3.upload_part, Bucket="bt3", Key="mp/pending",
                                      UploadId=up, PartNumber=10001, Body=b"x"),
                         ("InvalidArgument", 400))
        self.s3.abort_multipart_upload(Bucket="bt3", Key="mp/pending", UploadId=up)
        self.assertEqual(self.code_of(self.s3.list_parts, Bucket="bt3", Key="mp/pending",
                                      UploadId=up), ("NoSuchUpload", 404))

    def test_delete_objects_quiet_and_verbose(self):
        keys = ["del/%d" % i for i in range(40)]
        for k in keys:
            self.s3.put_object(Bucket="bt3", Key=k, Body=b"x")
        out = self.s3.delete_objects(Bucket="bt3", Delete={
            "Objects": [{"Key": k} for k in keys[:20]] + [{"Key": "del/missing"}]})
        self.assertEqual(sorted(d["Key"] for d in out["Deleted"]),
                         sorted(keys[:20] + ["del/missing"]))
        out = self.s3.delete_objects(Bucket="bt3", Delete={
            "Objects": [{"Key": k} for k in keys[20:]], "Quiet": True})
        self.assertNotIn("Deleted", out)
        self.assertNotIn("Contents", self.s3.list_objects_v2(Bucket="bt3", Prefix="del/"))

    def test_presigned_urls_v4_and_v2(self):
        self.s3.put_object(Bucket="bt3", Key="pre/sign me", Body=b"presigned")
        for signature in ("s3v4", "s3"):
            c = client(self.endpoint, signature=signature)
            url = c.generate_presigned_url("get_object", Params={"Bucket": "bt3",
                                                                 "Key": "pre/sign me"},
                                           ExpiresIn=300)
            with urllib.request.urlopen(url, timeout=10) as r:
                self.assertEqual(r.read(), b"presigned", signature)
            with self.assertRaises(urllib.error.HTTPError) as cm:
                urllib.request.urlopen(url.replace("pre/sign", "pre/other"), timeout=10)
            self.assertEqual(cm.exception.code, 403)
            put = c.generate_presigned_url("put_object", Params={"Bucket": "bt3",
                                                                 "Key": "pre/put-" + signature})
            # No Content-Type: a V2 signature covers it, and the URL was signed without.
            req = urllib.request.Request(put, data=b"uploaded", method="PUT",
                                         headers={"Content-Type": ""})
            with urllib.request.urlopen(req, timeout=10) as r:
                self.assertEqual(r.status, 200)
            self.assertEqual(self.s3.get_object(Bucket="bt3", Key="pre/put-" + signature)
                             ["Body"].read(), b"uploaded")

    def test_anonymous_and_malformed_requests(self):
        cases = [
            ("GET", "/b3/x", {}, b"", 403, b"AccessDenied"),
            ("GET", "/b3/%zz", {}, b"", 400, b"InvalidURI"),
            ("GET", "/b3/x", {"Authorization": "AWS4-HMAC-SHA256 garbage"}, b"", 400,
             b"AuthorizationHeaderMalformed"),
        ]
        for method, path, headers, body, status, code in cases:
            conn = http.client.HTTPConnection(self.server.host, timeout=10)
            conn.request(method, path, body=body, headers=headers)
            r = conn.getresponse()
            data = r.read()
            self.assertEqual(r.status, status, path)
            self.assertIn(code, data, path)
            self.assertIn(b"<RequestId>", data)
            self.assertTrue(r.getheader("x-amz-request-id"))
            conn.close()


class LongOperationTest(harness.ServerTest):
    """Copy and complete keep the connection alive with whitespace while slow."""
    server_args = ("--slow-ms", "1500", "--keepalive-ms", "200")
    code_of = Boto3Test.code_of

    def test_slow_copy_and_complete_answer_after_whitespace(self):
        s3 = client(self.endpoint, read_timeout=1)
        s3.create_bucket(Bucket="slow")
        s3.put_object(Bucket="slow", Key="a", Body=b"abc")
        start = time.monotonic()
        s3.copy_object(Bucket="slow", Key="b", CopySource="slow/a")
        self.assertGreater(time.monotonic() - start, 1.4)
        self.assertEqual(s3.get_object(Bucket="slow", Key="b")["Body"].read(), b"abc")
        up = s3.create_multipart_upload(Bucket="slow", Key="m")["UploadId"]
        etag = s3.upload_part(Bucket="slow", Key="m", UploadId=up, PartNumber=1,
                              Body=b"part")["ETag"]
        out = s3.complete_multipart_upload(
            Bucket="slow", Key="m", UploadId=up,
            MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": etag}]})
        self.assertTrue(out["ETag"].endswith('-1"'))
        # A failure after the 200 arrives as an Error document inside it, which
        # botocore turns into a failure.
        up = s3.create_multipart_upload(Bucket="slow", Key="m2")["UploadId"]
        s3.upload_part(Bucket="slow", Key="m2", UploadId=up, PartNumber=1, Body=b"part")
        with self.assertRaises(botocore.exceptions.ClientError):
            s3.complete_multipart_upload(
                Bucket="slow", Key="m2", UploadId=up,
                MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": "0" * 32}]})
        self.assertEqual(self.code_of(s3.head_object, Bucket="slow", Key="m2")[1], 404)


if __name__ == "__main__":
    harness.main()
