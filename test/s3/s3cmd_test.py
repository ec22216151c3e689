"""End-to-end: Debian's s3cmd against the S3 test server."""
import concurrent.futures
import filecmp
import os
import shutil
import subprocess

import boto3
from botocore.client import Config

import harness


class S3cmdTest(harness.ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.home, cls.env = harness.client_env(cls.endpoint)
        cls.cfg = os.path.join(cls.home, "s3cfg")
        with open(cls.cfg, "w") as f:
            f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = %s\n"
                    "host_bucket = %s\nuse_https = False\nsignature_v2 = False\n"
                    "check_ssl_certificate = False\n"
                    % (harness.ACCESS_KEY, harness.SECRET_KEY, cls.server.host, cls.server.host))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, ignore_errors=True)
        super().tearDownClass()

    def s3cmd(self, *args, check=True):
        p = subprocess.run(["/usr/bin/s3cmd", "-c", self.cfg, "--no-progress", *args],
                           env=self.env, capture_output=True, text=True, timeout=120)
        if check:
            self.assertEqual(p.returncode, 0, "s3cmd %s: %s %s" % (args, p.stdout, p.stderr))
        return p

    def test_put_get_ls_multipart_info_delete(self):
        self.s3cmd("mb", "s3://cmd-bucket")
        small = self.write_file("small.txt", 4321)
        self.s3cmd("put", small, "s3://cmd-bucket/dir/small.txt")
        big = self.write_file("big.bin", 20 * 1024 * 1024, seed=9)
        self.s3cmd("put", "--multipart-chunk-size-mb=5", big, "s3://cmd-bucket/dir/big.bin")
        back = os.path.join(self.tmp, "back")
        os.makedirs(back)
        self.s3cmd("get", "s3://cmd-bucket/dir/small.txt", os.path.join(back, "small.txt"))
        self.s3cmd("get", "s3://cmd-bucket/dir/big.bin", os.path.join(back, "big.bin"))
        self.assertTrue(filecmp.cmp(small, os.path.join(back, "small.txt"), shallow=False))
        self.assertTrue(filecmp.cmp(big, os.path.join(back, "big.bin"), shallow=False))

        info = self.s3cmd("info", "s3://cmd-bucket/dir/small.txt").stdout
        self.assertIn("4321", info)

        # More keys than one listing page holds.
        s3 = boto3.client("s3", endpoint_url=self.endpoint, aws_access_key_id=harness.ACCESS_KEY,
                          aws_secret_access_key=harness.SECRET_KEY, region_name="us-east-1",
                          config=Config(s3={"addressing_style": "path"}))
        with concurrent.futures.ThreadPoolExecutor(16) as ex:
            list(ex.map(lambda i: s3.put_object(Bucket="cmd-bucket", Key="many/%04d" % i,
                                                Body=b"x"), range(1050)))
        lines = self.s3cmd("ls", "s3://cmd-bucket/many/").stdout.splitlines()
        self.assertEqual(len(lines), 1050)
        self.assertTrue(lines[-1].endswith("many/1049"))

        self.s3cmd("del", "--recursive", "--force", "s3://cmd-bucket/")
        self.assertEqual(self.s3cmd("ls", "--recursive", "s3://cmd-bucket").stdout.strip(), "")
        self.s3cmd("rb", "s3://cmd-bucket")


if __name__ == "__main__":
    harness.main()
