"""End-to-end: Debian's rclone against the S3 test server."""
import os
import shutil
import subprocess

import harness


class RcloneTest(harness.ServerTest):
    def rclone(self, *args, check=True):
        home, env = harness.client_env(self.endpoint)
        env.update(RCLONE_CONFIG_T_TYPE="s3", RCLONE_CONFIG_T_PROVIDER="Other",
                   RCLONE_CONFIG_T_ENDPOINT=self.endpoint,
                   RCLONE_CONFIG_T_ACCESS_KEY_ID=harness.ACCESS_KEY,
                   RCLONE_CONFIG_T_SECRET_ACCESS_KEY=harness.SECRET_KEY,
                   RCLONE_CONFIG_T_FORCE_PATH_STYLE="true", RCLONE_CONFIG=os.path.join(home, "rc"))
        try:
            p = subprocess.run(["/usr/bin/rclone", "--retries", "1", "--low-level-retries", "1",
                                *args], env=env, capture_output=True, text=True, timeout=120)
        finally:
            shutil.rmtree(home, ignore_errors=True)
        if check:
            self.assertEqual(p.returncode, 0, "rclone %s: %s %s" % (args, p.stdout, p.stderr))
        return p

    def test_copy_sync_check(self):
        src = os.path.join(self.tmp, "src")
        for i in range(6):
            self.write_file("src/d%d/f%d.bin" % (i % 3, i), 1000 * (i + 1), seed=i)
        self.write_file("src/large.bin", 12 * 1024 * 1024, seed=7)
        self.rclone("mkdir", "t:rc-bucket")
        self.rclone("copy", src, "t:rc-bucket/data")
        self.rclone("check", src, "t:rc-bucket/data")
        os.remove(os.path.join(src, "d0", "f0.bin"))
        self.write_file("src/new.bin", 777)
        self.rclone("sync", src, "t:rc-bucket/data")
        self.rclone("check", src, "t:rc-bucket/data")
        listed = self.rclone("lsf", "-R", "t:rc-bucket/data").stdout.split()
        self.assertNotIn("d0/f0.bin", listed)
        self.assertIn("new.bin", listed)
        back = os.path.join(self.tmp, "back")
        self.rclone("copy", "t:rc-bucket/data", back)
        self.rclone("check", src, back)
        # A changed file makes check fail.
        self.write_file("src/new.bin", 778)
        self.assertNotEqual(self.rclone("check", src, "t:rc-bucket/data", check=False).returncode, 0)


if __name__ == "__main__":
    harness.main()
