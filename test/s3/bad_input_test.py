"""End-to-end: start-up contract and malformed requests against the test server."""
import os
import socket
import stat
import subprocess
import tempfile

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

import harness


class StartupTest(harness.ServerTest):
    def test_refuses_empty_credentials(self):
        for ak, sk in (("", "s"), ("a", ""), ("", "")):
            env = dict(os.environ, VEMZA_ACCESS_KEY=ak, VEMZA_SECRET_KEY=sk)
            p = subprocess.run([harness.SERVER, "gateway", "memory", "--address", "127.0.0.1:0",
                                "--config-dir", tempfile.mkdtemp(), "--quiet"],
                               env=env, capture_output=True, text=True, timeout=20)
            self.assertEqual(p.returncode, 1)
            self.assertIn("VEMZA_ACCESS_KEY", p.stderr)

    def test_bad_command_lines(self):
        env = dict(os.environ, VEMZA_ACCESS_KEY="a", VEMZA_SECRET_KEY="b")
        for args in (["gateway", "nosuch"], ["gateway", "memory", "--bogus"], ["other"],
                     ["gateway", "memory", "--address"]):
            p = subprocess.run([harness.SERVER, *args], env=env, capture_output=True,
                               text=True, timeout=20)
            self.assertEqual(p.returncode, 1, args)
            self.assertTrue(p.stderr, args)

    def test_config_dir_is_private(self):
        mode = stat.S_IMODE(os.stat(os.path.join(self.server.dir, "conf")).st_mode)
        self.assertEqual(mode, 0o700)


class MalformedRequestTest(harness.ServerTest):
    def raw(self, data, wait_close=True):
        s = socket.create_connection(tuple(self.server.host.split(":")), timeout=10)
        s.sendall(data)
        if wait_close:
            s.shutdown(socket.SHUT_WR)
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            pass
        s.close()
        return got

    def signed(self, method, path, body=b"", headers=None):
        headers = dict(headers or {})
        req = AWSRequest(method=method, url=self.endpoint + path, data=body, headers=headers)
        req.headers["x-amz-content-sha256"] = headers.get("x-amz-content-sha256",
                                                          "UNSIGNED-PAYLOAD")
        SigV4Auth(Credentials(harness.ACCESS_KEY, harness.SECRET_KEY), "s3",
                  "us-east-1").add_auth(req)
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: " + self.server.host]
        lines += ["%s: %s" % (k, v) for k, v in req.headers.items()]
        return ("\r\n".join(lines) + "\r\n\r\n").encode()

    def test_malformed_requests_get_s3_errors(self):
        self.raw(self.signed("PUT", "/badin"))
        cases = [
            ("oversize header", b"GET / HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n",
             b"400", b"RequestHeaderSectionTooLarge"),
            ("garbage", b"\x00\x01\x02 nonsense\r\n\r\n", b"400", b"BadRequest"),
            ("bad escape", self.signed("GET", "/badin/%zz"), b"400", b"InvalidURI"),
            ("long key", self.signed("GET", "/badin/" + "k" * 1025), b"400",
             b"KeyTooLongError"),
            ("bad part number", self.signed("PUT", "/badin/k?partNumber=0&uploadId=x",
                                            headers={"Content-Length": "0"}),
             b"400", b"InvalidArgument"),
            ("no length", self.signed("PUT", "/badin/k"), b"411", b"MissingContentLength"),
            ("unknown method", self.signed("PATCH", "/badin/k"), b"405", b"MethodNotAllowed"),
        ]
        for name, request, status, code in cases:
            got = self.raw(request)
            self.assertTrue(got.startswith(b"HTTP/1.1 " + status), (name, got[:200]))
            self.assertIn(code, got, name)

    def test_short_and_mismatched_bodies_are_refused(self):
        self.raw(self.signed("PUT", "/badin2"))
        # Shorter than declared: the client stops sending; nothing is stored.
        head = self.signed("PUT", "/badin2/short", headers={"Content-Length": "100"})
        self.raw(head + b"only a few bytes")
        # A body that does not match its signed SHA-256.
        import hashlib
        head = self.signed("PUT", "/badin2/mismatch", headers={
            "Content-Length": "5", "x-amz-content-sha256": hashlib.sha256(b"other").hexdigest()})
        got = self.raw(head + b"hello")
        self.assertIn(b"XAmzContentSHA256Mismatch", got)
        # A bad Content-MD5.
        head = self.signed("PUT", "/badin2/md5", headers={"Content-Length": "5",
                                                          "Content-MD5": "AAAAAAAAAAAAAAAAAAAAAA=="})
        self.assertIn(b"BadDigest", self.raw(head + b"hello"))
        listing = self.raw(self.signed("GET", "/badin2"))
        for key in (b"short", b"mismatch", b"md5"):
            self.assertNotIn(b"<Key>" + key, listing)


if __name__ == "__main__":
    harness.main()
