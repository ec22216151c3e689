#!/usr/bin/python3
"""Generates the request-signing fixtures of platform/s3/auth's tests.

Run with Debian's python3-botocore:  /usr/bin/python3 gen_fixtures.py
It writes signed_requests.json (requests exactly as botocore sends them,
signed with fixed keys at a fixed time) and chunked_bodies.json (aws-chunked
bodies signed chunk by chunk, good and broken).

The chunk signer here is written from the published description of
aws-chunked and checked against its worked example before use.
"""
import base64
import binascii
import datetime
import hashlib
import hmac
import json
import os
import uuid
import zlib

import botocore
import botocore.auth
import botocore.session
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

ACCESS = "AKIAKUVRATESTKEY0001"
SECRET = "kuvra/test+secret/Key0000000000000000000"
ENDPOINT = "http://127.0.0.1:7777"
NOW = datetime.datetime(2024, 3, 9, 12, 30, 45)
NOW_EPOCH = int(NOW.replace(tzinfo=datetime.timezone.utc).timestamp())
HERE = os.path.dirname(os.path.abspath(__file__))


class FixedDatetime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return NOW


class FixedTime:
    def __getattr__(self, name):
        import time as real
        return getattr(real, name)

    @staticmethod
    def time():
        return float(NOW_EPOCH)


botocore.auth.datetime.datetime = FixedDatetime
botocore.auth.time = FixedTime()
_real_formatdate = botocore.auth.formatdate
botocore.auth.formatdate = lambda timeval=None, usegmt=False, localtime=False: _real_formatdate(
    NOW_EPOCH if timeval is None else timeval, usegmt=True)


_ids = iter(range(1, 1 << 30))
uuid.uuid4 = lambda: uuid.UUID(int=next(_ids))


class Captured(Exception):
    pass


def wire(request):
    """The request as the server receives it."""
    url = request.url
    rest = url.split("://", 1)[1]
    host, _, target = rest.partition("/")
    target = "/" + target
    path, _, query = target.partition("?")
    headers = [[k.lower(), v.decode("utf-8") if isinstance(v, bytes) else v] for k, v in request.headers.items()]
    if not any(k == "host" for k, _ in headers):
        headers.insert(0, ["host", host])
    body = request.body or b""
    if hasattr(body, "read"):
        body = body.read()
    if isinstance(body, str):
        body = body.encode()
    return {"method": request.method, "path": path, "query": query, "headers": headers,
            "body_hex": body.hex()}


def client(sigver="s3v4", region="us-east-1", style="path", endpoint=ENDPOINT):
    s = botocore.session.get_session()
    c = s.create_client("s3", endpoint_url=endpoint, region_name=region, aws_access_key_id=ACCESS,
                        aws_secret_access_key=SECRET,
                        config=Config(signature_version=sigver, s3={"addressing_style": style}))
    box = {}

    def grab(request, **kwargs):
        box["req"] = wire(request)
        raise Captured()

    c.meta.events.register("before-send", grab)
    return c, box


def call(c, box, op, **params):
    try:
        getattr(c, op)(**params)
    except Captured:
        return box["req"]
    raise RuntimeError("request was not captured")


cases = []


def add(name, req, **extra):
    req = dict(req)
    req["name"] = name
    req["now"] = NOW_EPOCH
    req["expect"] = ""
    req.update(extra)
    cases.append(req)


KEYS = {
    "plain": "simple.txt",
    "spaces": "dir with spaces/a  b.txt",
    "plus": "c++/a+b=c.txt",
    "percent": "100%/literal%20not-escaped",
    "unicode": "unicodé/日本語/ß.txt",
    "double-slash": "a//b///c",
    "leading-slash": "/leading/key",
    "specials": "tilde~star*paren(x)!quote'semi;colon:at@comma,dollar$",
    "dots": "./dot/../segments",
}

for sigver, tag in (("s3v4", "v4"), ("s3", "v2")):
    for region in (("us-east-1", "eu-central-1", "US") if tag == "v4" else ("us-east-1",)):
        c, box = client(sigver, region)
        r = region.lower()
        add(f"{tag}-{r}-put-plain", call(c, box, "put_object", Bucket="bucket", Key="simple.txt", Body=b"hello"))
        if region != "us-east-1":
            continue
        for kname, key in KEYS.items():
            add(f"{tag}-put-key-{kname}", call(c, box, "put_object", Bucket="bucket", Key=key, Body=b"data"))
            add(f"{tag}-get-key-{kname}", call(c, box, "get_object", Bucket="bucket", Key=key))
        add(f"{tag}-put-metadata", call(c, box, "put_object", Bucket="bucket", Key="m", Body=b"x" * 100,
                                        ContentType="text/plain; charset=utf-8",
                                        Metadata={"spaced": "  a   b\tc  ", "utf": "v"},
                                        CacheControl="no-cache"))
        add(f"{tag}-list-v2", call(c, box, "list_objects_v2", Bucket="bucket", Prefix="a b/+%/é",
                                   Delimiter="/", MaxKeys=7, StartAfter="x y", ContinuationToken="tok=+/"))
        add(f"{tag}-list-v1", call(c, box, "list_objects", Bucket="bucket", Marker="m&n", EncodingType="url"))
        add(f"{tag}-get-acl", call(c, box, "get_bucket_acl", Bucket="bucket"))
        add(f"{tag}-list-uploads", call(c, box, "list_multipart_uploads", Bucket="bucket"))
        add(f"{tag}-create-upload", call(c, box, "create_multipart_upload", Bucket="bucket", Key="big file"))
        add(f"{tag}-upload-part", call(c, box, "upload_part", Bucket="bucket", Key="big file", PartNumber=3,
                                       UploadId="up/id+1=", Body=b"p" * 1000))
        add(f"{tag}-get-response-overrides", call(c, box, "get_object", Bucket="bucket", Key="k",
                                                  ResponseContentType="text/x; a=b",
                                                  ResponseContentDisposition="attachment; filename=\"a b\""))
        add(f"{tag}-delete-objects", call(c, box, "delete_objects", Bucket="bucket",
                                          Delete={"Objects": [{"Key": "a"}, {"Key": "b c"}], "Quiet": True}))
        add(f"{tag}-copy", call(c, box, "copy_object", Bucket="bucket", Key="dst key",
                                CopySource={"Bucket": "src", "Key": "src key+é"}))
        add(f"{tag}-list-buckets", call(c, box, "list_buckets"))
        add(f"{tag}-head", call(c, box, "head_object", Bucket="bucket", Key="k", Range="bytes=0-9"))

# Virtual-host style: the bucket is in the Host header only.
for sigver, tag in (("s3v4", "v4"), ("s3", "v2")):
    c, box = client(sigver, style="virtual", endpoint="http://localhost:7777")
    add(f"{tag}-vhost-put", call(c, box, "put_object", Bucket="vbucket", Key="v key", Body=b"v"),
        vhost_bucket="vbucket")

# Requests signed by hand: repeated header fields, values with runs of white
# space, a query parameter without a value.
creds = Credentials(ACCESS, SECRET)


def signed(auth, method, url, headers, body=b""):
    req = AWSRequest(method=method, url=url, data=body)
    for k, v in headers:
        req.headers[k] = v  # HTTPHeaders keeps repeated names
    auth.add_auth(req)
    # prepare() would fold repeated fields into one; send them as they are.
    w = wire(req)
    w["body_hex"] = body.hex()
    if body:
        w["headers"].append(["content-length", str(len(body))])
    return w


v4 = botocore.auth.S3SigV4Auth(creds, "s3", "us-east-1")
v2 = botocore.auth.HmacV1Auth(creds)
rep = [("X-Amz-Meta-Rep", "first"), ("X-Amz-Meta-Rep", " second  value "), ("X-Amz-Meta-Other", "o")]
add("v4-repeated-headers", signed(v4, "PUT", ENDPOINT + "/bucket/rep", rep, b"r"))
add("v2-repeated-headers", signed(v2, "PUT", ENDPOINT + "/bucket/rep", rep, b"r"))
add("v4-valueless-params", signed(v4, "GET", ENDPOINT + "/bucket?acl&versioning=&prefix=a%20b", []))
add("v2-valueless-params", signed(v2, "GET", ENDPOINT + "/bucket/k?acl&uploads&foo=bar", []))
add("v4-date-header", signed(v4, "GET", ENDPOINT + "/bucket/k", [("Date", "x")]))

# Presigned URLs.
for sigver, tag in (("s3v4", "v4"), ("s3", "v2"), (None, "default")):
    c = botocore.session.get_session().create_client(
        "s3", endpoint_url=ENDPOINT, region_name="us-east-1", aws_access_key_id=ACCESS,
        aws_secret_access_key=SECRET,
        config=Config(signature_version=sigver, s3={"addressing_style": "path"}) if sigver else None)
    for kname, key in (("plain", "simple.txt"), ("spaces", "a b/c  d"), ("unicode", "é/日本"),
                       ("plus", "a+b%c")):
        url = c.generate_presigned_url("get_object", Params={"Bucket": "bucket", "Key": key}, ExpiresIn=3600)
        req = AWSRequest(method="GET", url=url)
        add(f"presign-{tag}-get-{kname}", wire(req.prepare()), expires=3600)
    url = c.generate_presigned_url("put_object", Params={"Bucket": "bucket", "Key": "up load",
                                                         "ContentType": "text/plain"}, ExpiresIn=600)
    req = AWSRequest(method="PUT", url=url, data=b"presigned body")
    req.headers["Content-Type"] = "text/plain"
    add(f"presign-{tag}-put", wire(req.prepare()), expires=600)
    if tag == "v4":
        url = c.generate_presigned_url("get_object", Params={"Bucket": "bucket", "Key": "k"}, ExpiresIn=604801)
        add("presign-v4-over-a-week", wire(AWSRequest(method="GET", url=url).prepare()), expires=604801,
            expect="AuthorizationQueryParametersError")
        url = c.generate_presigned_url("get_object", Params={"Bucket": "bucket", "Key": "k"}, ExpiresIn=604800)
        add("presign-v4-a-week", wire(AWSRequest(method="GET", url=url).prepare()), expires=604800)

with open(os.path.join(HERE, "signed_requests.json"), "w") as f:
    json.dump({"access_key": ACCESS, "secret_key": SECRET, "cases": cases}, f, indent=1, ensure_ascii=False)
    f.write("\n")


# aws-chunked bodies.
def hmac256(key, msg):
    return hmac.new(key, msg.encode() if isinstance(msg, str) else msg, hashlib.sha256).digest()


def signing_key(secret, date, region):
    k = hmac256(("AWS4" + secret).encode(), date)
    for part in (region, "s3", "aws4_request"):
        k = hmac256(k, part)
    return k


EMPTY = hashlib.sha256(b"").hexdigest()


def chunk_sig(key, amz_date, scope, prev, data):
    sts = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", amz_date, scope, prev, EMPTY, hashlib.sha256(data).hexdigest()])
    return hmac.new(key, sts.encode(), hashlib.sha256).hexdigest()


def trailer_sig(key, amz_date, scope, prev, trailer_text):
    sts = "\n".join(["AWS4-HMAC-SHA256-TRAILER", amz_date, scope, prev,
                     hashlib.sha256(trailer_text.encode()).hexdigest()])
    return hmac.new(key, sts.encode(), hashlib.sha256).hexdigest()


# The worked example of the aws-chunked description: 64 KiB + 1 KiB of 'a'.
ex_key = signing_key("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20130524", "us-east-1")
ex_scope = "20130524/us-east-1/s3/aws4_request"
seed = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9"
s1 = chunk_sig(ex_key, "20130524T000000Z", ex_scope, seed, b"a" * 65536)
s2 = chunk_sig(ex_key, "20130524T000000Z", ex_scope, s1, b"a" * 1024)
s3 = chunk_sig(ex_key, "20130524T000000Z", ex_scope, s2, b"")
assert s1 == "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648", s1
assert s2 == "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497", s2
assert s3 == "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9", s3


class StreamingAuth(botocore.auth.S3SigV4Auth):
    """Signs the request headers with a streaming payload marker."""

    def __init__(self, marker):
        super().__init__(creds, "s3", "us-east-1")
        self.marker = marker

    def payload(self, request):
        return self.marker


def streaming_request(marker, decoded_len, framed_len, trailer=None):
    headers = [("Content-Encoding", "aws-chunked"), ("X-Amz-Decoded-Content-Length", str(decoded_len)),
               ("Content-Length", str(framed_len))]
    if trailer:
        headers.append(("X-Amz-Trailer", trailer))
    req = AWSRequest(method="PUT", url=ENDPOINT + "/bucket/chunked", data=b"")
    for k, v in headers:
        req.headers[k] = v
    StreamingAuth(marker).add_auth(req)
    w = wire(req.prepare())
    w["headers"] = [[k, v] for k, v in w["headers"] if k != "content-length"] + [["content-length",
                                                                                 str(framed_len)]]
    auth = dict(w["headers"])["authorization"]
    sig = auth.rsplit("Signature=", 1)[1]
    return w, sig


KEY = signing_key(SECRET, NOW.strftime("%Y%m%d"), "us-east-1")
AMZ_DATE = NOW.strftime("%Y%m%dT%H%M%SZ")
SCOPE = NOW.strftime("%Y%m%d") + "/us-east-1/s3/aws4_request"


def payload(n):
    return bytes((i * 7 + i // 251) % 256 for i in range(n))


def crc32_b64(data):
    return base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()


def frame(mode, data, sizes, seed, trailers=None, mutate=None):
    """Frames data into chunks of the given sizes; mutate(kind, ...) breaks parts."""
    mutate = mutate or (lambda kind, value: value)
    out = b""
    prev = seed
    pos = 0
    for size in sizes + [0]:
        chunk = data[pos:pos + size]
        pos += size
        if mode == "unsigned-trailer":
            head = f"{size:x}"
        else:
            sig = chunk_sig(KEY, AMZ_DATE, SCOPE, prev, chunk)
            prev = sig
            head = f"{size:x};chunk-signature={mutate('sig', sig) if size else mutate('final-sig', sig)}"
        head = mutate("head", head)
        out += head.encode() + b"\r\n"
        if size:
            out += mutate("data", chunk) + b"\r\n"
    if mode == "signed":
        out += b"\r\n"
    else:
        text = "".join(f"{k}:{v}\n" for k, v in trailers)
        for k, v in trailers:
            out += f"{k}:{v}\r\n".encode()
        if mode == "signed-trailer":
            out += f"x-amz-trailer-signature:{mutate('trailer-sig', trailer_sig(KEY, AMZ_DATE, SCOPE, prev, text))}\r\n".encode()
        out += b"\r\n"
    return out


MARKERS = {"signed": "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
           "signed-trailer": "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER",
           "unsigned-trailer": "STREAMING-UNSIGNED-PAYLOAD-TRAILER"}
chunk_cases = []


def chunk_case(name, mode, data, sizes, expect, mutate=None, cut=None, trailer_value=None, tail=b"",
               decoded_len=None):
    trailers = None
    trailer = None
    if mode != "signed":
        trailer = "x-amz-checksum-crc32"
        trailers = [(trailer, trailer_value or crc32_b64(data))]
    # The framed length depends only on sizes, so sign headers first with it.
    probe = frame(mode, data, sizes, "0" * 64, trailers)
    dlen = len(data) if decoded_len is None else decoded_len
    req, sig = streaming_request(MARKERS[mode], dlen, len(probe), trailer)
    body = frame(mode, data, sizes, sig, trailers, mutate) + tail
    if cut is not None:
        body = body[:cut]
    req["body_hex"] = body.hex()
    req["name"] = name
    req["now"] = NOW_EPOCH
    req["expect"] = expect
    req["md5"] = hashlib.md5(data).hexdigest()
    chunk_cases.append(req)


data = payload(2500)
for mode in MARKERS:
    chunk_case(f"{mode}-good", mode, data, [1000, 1000, 500], "")
    chunk_case(f"{mode}-one-chunk", mode, data[:10], [10], "")
    chunk_case(f"{mode}-empty", mode, b"", [], "")
    chunk_case(f"{mode}-truncated-data", mode, data, [1000, 1000, 500], "IncompleteBody", cut=1500)
    chunk_case(f"{mode}-truncated-before-final", mode, data, [1000, 1000, 500], "IncompleteBody",
               cut=len(frame(mode, data, [1000, 1000, 500], "0" * 64,
                             [("x-amz-checksum-crc32", crc32_b64(data))] if mode != "signed" else None))
               - (4 if mode == "signed" else 40))
    chunk_case(f"{mode}-oversize-chunk", mode, data, [1000, 1500], "InvalidChunkSizeError",
               mutate=lambda kind, v: ("2000000" + v[v.index(";"):] if ";" in v else "2000000")
               if kind == "head" and v.split(";")[0] == "5dc" else v)
    chunk_case(f"{mode}-bad-hex-size", mode, data, [1000, 1500], "IncompleteBody",
               mutate=lambda kind, v: ("zz" + v[3:]) if kind == "head" and v.startswith("5dc") else v)
    chunk_case(f"{mode}-decoded-length-short", mode, data, [1000, 1500], "IncompleteBody",
               decoded_len=2400)
    chunk_case(f"{mode}-decoded-length-long", mode, data, [1000, 1500], "IncompleteBody", decoded_len=2600)
    chunk_case(f"{mode}-data-after-end", mode, data, [2500], "IncompleteBody", tail=b"junk")
    if mode != "unsigned-trailer":
        flip = lambda v: ("0" if v[0] != "0" else "1") + v[1:]
        chunk_case(f"{mode}-bad-chunk-signature", mode, data, [1000, 1000, 500], "SignatureDoesNotMatch",
                   mutate=lambda kind, v: flip(v) if kind == "sig" else v)
        chunk_case(f"{mode}-bad-final-signature", mode, data, [1000, 1500], "SignatureDoesNotMatch",
                   mutate=lambda kind, v: flip(v) if kind == "final-sig" else v)
        chunk_case(f"{mode}-tampered-data", mode, data, [1000, 1500], "SignatureDoesNotMatch",
                   mutate=lambda kind, v: (bytes([v[0] ^ 1]) + v[1:]) if kind == "data" else v)
        chunk_case(f"{mode}-swapped-chunks", mode, data, [1000, 1000, 500], "SignatureDoesNotMatch",
                   mutate=lambda kind, v: (data[1000:2000] if v == data[:1000] else data[:1000] if v == data[1000:2000] else v) if kind == "data" else v)
    if mode != "signed":
        chunk_case(f"{mode}-trailer-mismatch", mode, data, [1000, 1500], "BadDigest",
                   trailer_value=crc32_b64(data + b"x"))
        chunk_case(f"{mode}-trailer-malformed", mode, data, [1000, 1500], "MalformedTrailerError",
                   trailer_value="not base64!")
    if mode == "signed-trailer":
        chunk_case(f"{mode}-bad-trailer-signature", mode, data, [1000, 1500], "SignatureDoesNotMatch",
                   mutate=lambda kind, v: ("0" if v[0] != "0" else "1") + v[1:] if kind == "trailer-sig" else v)

with open(os.path.join(HERE, "chunked_bodies.json"), "w") as f:
    json.dump({"access_key": ACCESS, "secret_key": SECRET, "cases": chunk_cases}, f, indent=1)
    f.write("\n")
print(len(cases), "signed requests,", len(chunk_cases), "chunked bodies")
