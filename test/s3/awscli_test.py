"""End-to-end: Debian's awscli (v2) against the S3 test server."""
import filecmp
import os
import shutil
import subprocess
import urllib.request

import harness


class AwsCliTest(harness.ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.home, cls.env = harness.client_env(cls.endpoint)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, ignore_errors=True)
        super().tearDownClass()

    def aws(self, *args, check=True):
        p = subprocess.run(["/usr/bin/aws", "--endpoint-url", self.endpoint, "s3", *args],
                           env=self.env, capture_output=True, text=True, timeout=120)
        if check:
            self.assertEqual(p.returncode, 0, "aws s3 %s: %s %s" % (args, p.stdout, p.stderr))
        return p

    def test_buckets_copy_sync_remove(self):
        self.aws("mb", "s3://cli-bucket")
        self.assertIn("cli-bucket", self.aws("ls").stdout)
        small = self.write_file("up/small.txt", 1234)
        big = self.write_file("up/big.bin", 20 * 1024 * 1024, seed=5)
        self.aws("cp", small, "s3://cli-bucket/dir/small.txt")
        self.aws("cp", big, "s3://cli-bucket/dir/big.bin")  # multipart at 8 MiB
        listing = self.aws("ls", "s3://cli-bucket/dir/").stdout
        self.assertIn("1234 small.txt", listing)
        self.assertIn("%d big.bin" % (20 * 1024 * 1024), listing)
        down = os.path.join(self.tmp, "down")
        self.aws("cp", "s3://cli-bucket/dir/small.txt", os.path.join(down, "small.txt"))
        self.aws("cp", "s3://cli-bucket/dir/big.bin", os.path.join(down, "big.bin"))
        self.assertTrue(filecmp.cmp(small, os.path.join(down, "small.txt"), shallow=False))
        self.assertTrue(filecmp.cmp(big, os.path.join(down, "big.bin"), shallow=False))

        tree = os.path.join(self.tmp, "tree")
        for i in range(5):
            self.write_file("tree/d%d/f%d" % (i % 2, i), 100 + i)
        self.aws("sync", tree, "s3://cli-bucket/tree")
        out = os.path.join(self.tmp, "tree-back")
        self.aws("sync", "s3://cli-bucket/tree", out)
        self.assertEqual(filecmp.dircmp(tree, out).diff_files, [])
        self.assertEqual(sorted(os.listdir(os.path.join(out, "d0"))), ["f0", "f2", "f4"])
        # A second sync has nothing to do.
        self.assertEqual(self.aws("sync", tree, "s3://cli-bucket/tree").stdout.strip(), "")

        url = self.aws("presign", "s3://cli-bucket/dir/small.txt", "--expires-in", "60").stdout
        with urllib.request.urlopen(url.strip(), timeout=10) as r:
            self.assertEqual(len(r.read()), 1234)

        self.aws("rm", "--recursive", "s3://cli-bucket/tree")
        self.assertNotIn("tree", self.aws("ls", "s3://cli-bucket/").stdout)
        self.assertNotEqual(self.aws("rb", "s3://cli-bucket", check=False).returncode, 0)
        self.aws("rb", "--force", "s3://cli-bucket")
        self.assertNotIn("cli-bucket", self.aws("ls").stdout)


if __name__ == "__main__":
    harness.main()
