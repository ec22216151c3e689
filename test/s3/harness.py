"""Starts and stops the S3 test server for the end-to-end tests.

Each test module starts its own server on a free loopback port (the server
binds port 0 and prints its endpoint), with its own keys and configuration
directory, and checks that SIGTERM stops it with exit status 0.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

ACCESS_KEY = "e2eaccesskey"
SECRET_KEY = "e2esecret/with+chars"

SERVER = os.environ.get("S3_TEST_SERVER") or (sys.argv[1] if len(sys.argv) > 1 else "")


class Server:
    def __init__(self, *extra):
        self.dir = tempfile.mkdtemp(prefix="s3e2e-")
        env = dict(os.environ, VEMZA_ACCESS_KEY=ACCESS_KEY, VEMZA_SECRET_KEY=SECRET_KEY)
        self.proc = subprocess.Popen(
            [SERVER, "gateway", "memory", "--address", "127.0.0.1:0",
             "--config-dir", os.path.join(self.dir, "conf"), *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"Endpoint: (http://\S+)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("test server did not start: %r %s" % (line, self.proc.stderr.read()))
        self.endpoint = m.group(1)
        self.host = self.endpoint[len("http://"):]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = "hung"
        shutil.rmtree(self.dir, ignore_errors=True)
        return rc


class ServerTest(unittest.TestCase):
    """A test case class whose tests share one server."""
    server_args = ()

    @classmethod
    def setUpClass(cls):
        cls.server = Server(*cls.server_args)
        cls.endpoint = cls.server.endpoint
        cls.tmp = tempfile.mkdtemp(prefix="s3e2e-data-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)
        rc = cls.server.stop()
        assert rc == 0, "server exit status %r" % (rc,)

    def write_file(self, name, size, seed=1):
        path = os.path.join(self.tmp, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(pattern(size, seed))
        return path


def pattern(size, seed=1):
    block = bytes((i * 31 + seed * 7) % 251 for i in range(65536))
    return (block * (size // len(block) + 1))[:size]


def client_env(endpoint):
    """Environment for command-line clients, isolated from the user's config."""
    home = tempfile.mkdtemp(prefix="s3e2e-home-")
    base = {k: v for k, v in os.environ.items() if k != "AWS_CA_BUNDLE"}  # plain HTTP here
    return home, dict(
        base, HOME=home, AWS_ACCESS_KEY_ID=ACCESS_KEY, AWS_SECRET_ACCESS_KEY=SECRET_KEY,
        AWS_DEFAULT_REGION="us-east-1", AWS_CONFIG_FILE=os.path.join(home, "none"),
        AWS_SHARED_CREDENTIALS_FILE=os.path.join(home, "none"), AWS_PAGER="",
        AWS_EC2_METADATA_DISABLED="true")


def main():
    # The server path comes as the first argument; unittest must not see it.
    argv = [sys.argv[0]] + sys.argv[2:]
    unittest.main(argv=argv, verbosity=2)
