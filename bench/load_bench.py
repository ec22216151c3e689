"""The gateway's memory and threads under load, on a 130-node test network at
29/35/80/130 (the release scheme, 64 MiB segments), measured on the running
`gateway` process through /proc:

  1. peak resident memory during one 1 GiB PUT and during one 1 GiB GET
     (bound: 128 MiB each; ratio = peak / bound, at most 1 passes);
  2. aggregate MB/s and the peak thread count of 128 concurrent 16 MiB PUTs
     against the same 128 PUTs made 8 at a time (ratio = MB/s at 128 / MB/s
     at 8; the throughput must not fall, so at least 1 passes). Both runs
     store the same bytes, after the disk has written back what came
     before: a short run of 8 PUTs alone would fit in the page cache while
     128 of them wait on the disk's write-back;
  3. 128 concurrent 16 MiB PUTs and then GETs from a client with a 10 s
     socket time-out and no retries: successes / 128 (bound: all), and the
     longest time the client's sending of a body was held up, i.e. the
     longest gap between the gateway's reads of a body, against 5 s, with
     the longest wait for an answer after a body's last byte beside it,
     and the gateway's peak resident memory during those PUTs against
     the bound of what the executor admits at once (load_rss_bound).

Usage: load_bench.py <testnet binary> <gateway binary>
The run stores about 10 GB of pieces in the temporary directory.
"""
import concurrent.futures
import io
import os
import sys
import threading
import time
import urllib.request

import boto3
import botocore.config

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "gateway"))
from harness import Stack, free_port, pattern  # noqa: E402

MiB = 1024 * 1024
RSS_BOUND = 128 * MiB
BIG = 1024 * MiB
LOAD_SIZE = 16 * MiB


def proc_status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Sampler:
    """Samples the gateway's resident memory and thread count every 20 ms."""

    def __init__(self, pid):
        self.pid, self.peak_rss, self.peak_threads = pid, 0, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            self.peak_rss = max(self.peak_rss, proc_status(self.pid, "VmRSS") * 1024)
            self.peak_threads = max(self.peak_threads, proc_status(self.pid, "Threads"))
            self.stop.wait(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def client(stack, pool):
    return boto3.client(
        "s3", endpoint_url=stack.endpoint, aws_access_key_id=stack.access_key,
        aws_secret_access_key=stack.secret_key, region_name="us-east-1",
        config=botocore.config.Config(retries={"max_attempts": 1}, read_timeout=600,
                                      max_pool_connections=pool, s3={"addressing_style": "path"}))


def concurrent_puts(stack, s3, n, body, prefix, count=128):
    """count PUTs of body, n at a time."""
    failures = []
    os.sync()

    def put(i):
        try:
            s3.put_object(Bucket="bench", Key="%s/%d" % (prefix, i), Body=body)
        except Exception as e:  # counted, the run goes on
            failures.append(repr(e))

    with Sampler(stack.gw.pid) as sampler:
        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(n) as pool:
            list(pool.map(put, range(count)))
        took = time.monotonic() - start
    mbps = (count - len(failures)) * len(body) / MiB / took
    return mbps, sampler.peak_threads, sampler.peak_rss, failures


class TimedBody(io.BytesIO):
    """A request body that records the longest gap between the client's
    reads of it while it sends it (botocore reads it once to sign it, seeks
    back and reads it again as the socket takes it), and when it read the
    last byte."""

    def __init__(self, data):
        super().__init__(data)
        self.last = None
        self.longest_gap = 0.0

    def seek(self, *args):
        self.last = None  # a new pass
        return super().seek(*args)

    def read(self, n=-1):
        now = time.monotonic()
        if self.last is not None:
            self.longest_gap = max(self.longest_gap, now - self.last)
        self.last = now
        return super().read(n)


def short_timeout_load(stack, count=128):
    """count concurrent PUTs of LOAD_SIZE and then GETs with a 10 s socket
    time-out and no retries: successes, the longest gap in a body's sending,
    the longest wait for an answer after the body's end, the failures."""
    s3 = boto3.client(
        "s3", endpoint_url=stack.endpoint, aws_access_key_id=stack.access_key,
        aws_secret_access_key=stack.secret_key, region_name="us-east-1",
        config=botocore.config.Config(retries={"total_max_attempts": 1}, connect_timeout=10, read_timeout=10,
                                      max_pool_connections=count, s3={"addressing_style": "path"}))
    data = [pattern(LOAD_SIZE, 300 + i) for i in range(count)]
    gaps, answer_waits, failures = [0.0] * count, [0.0] * count, []

    def put(i):
        body = TimedBody(data[i])
        try:
            s3.put_object(Bucket="bench", Key="short/%d" % i, Body=body)
            answer_waits[i] = time.monotonic() - body.last
            return True
        except Exception as e:  # counted, the run goes on
            failures.append(repr(e))
            return False
        finally:
            gaps[i] = body.longest_gap

    def get(i):
        try:
            return s3.get_object(Bucket="bench", Key="short/%d" % i)["Body"].read() == data[i]
        except Exception as e:
            failures.append(repr(e))
            return False

    os.sync()
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        with Sampler(stack.gw.pid) as sampler:
            stored = list(pool.map(put, range(count)))
        read = list(pool.map(get, [i for i in range(count) if stored[i]]))
    return sum(read), max(gaps), max(answer_waits), sampler.peak_rss, failures


def longest_body_write(debug_addr):
    """The longest a request's thread waited to hand a body's bytes on (and so
    read nothing of it), in seconds, from the gateway's metrics. The client's
    own figure above adds its threads' stalls (128 of them share one
    interpreter lock and hash their bodies)."""
    text = urllib.request.urlopen("http://%s/mon/stats" % debug_addr, timeout=10).read().decode()
    for line in text.splitlines():
        if line.startswith("pkg/stream.body_write_wait_seconds max "):
            return float(line.split()[-1])
    return 0.0


def load_rss_bound():
    """The bound of the gateway's resident memory under many concurrent
    PUTs: that of one transfer (RSS_BOUND) and, per segment upload the
    executor admits at once (its room, 64 per core of the affinity mask
    that the gateway inherits from this process, 256 to 1024, over the 130
    transfers of a segment), 44 MiB: its window of 12 MiB, a 128 KiB chunk
    per piece (16 MiB), the piece streams' transport buffers and the
    waiting requests' connections, handlers and pipes (each with a 128 KiB
    body buffer)."""
    room = min(max(64 * len(os.sched_getaffinity(0)), 256), 1024)
    return RSS_BOUND + (room // 130) * 44 * MiB


def main():
    testnet, gateway = sys.argv[1], sys.argv[2]
    debug = "127.0.0.1:%d" % free_port()
    stack = Stack(testnet, gateway, nodes=130, extra_setup=["--defaults", "release"], extra_run=["--debug.addr", debug])
    try:
        s3 = client(stack, 128)
        s3.create_bucket(Bucket="bench")
        big = pattern(BIG, 1)
        with Sampler(stack.gw.pid) as put_rss:
            s3.put_object(Bucket="bench", Key="big", Body=big)
        with Sampler(stack.gw.pid) as get_rss:
            body = s3.get_object(Bucket="bench", Key="big")["Body"]
            same = True
            offset = 0
            for chunk in body.iter_chunks(MiB):
                same = same and chunk == big[offset:offset + len(chunk)]
                offset += len(chunk)
            same = same and offset == len(big)
        print("1 GiB PUT peak RSS: %.1f MiB; ratio to the 128 MiB bound: %.2f (target <= 1)"
              % (put_rss.peak_rss / MiB, put_rss.peak_rss / RSS_BOUND))
        print("1 GiB GET peak RSS: %.1f MiB; ratio to the 128 MiB bound: %.2f (target <= 1)%s"
              % (get_rss.peak_rss / MiB, get_rss.peak_rss / RSS_BOUND, "" if same else "; READ BACK WRONG"))
        del big

        body = pattern(LOAD_SIZE, 2)
        mbps8, threads8, rss8, fail8 = concurrent_puts(stack, s3, 8, body, "c8")
        mbps128, threads128, rss128, fail128 = concurrent_puts(stack, s3, 128, body, "c128")
        print("128 16 MiB PUTs, 8 at a time: %.1f MB/s, %d threads and %.0f MiB resident at most, %d failed"
              % (mbps8, threads8, rss8 / MiB, len(fail8)))
        print("128 16 MiB PUTs, all at once: %.1f MB/s, %d threads and %.0f MiB resident at most, %d failed"
              % (mbps128, threads128, rss128 / MiB, len(fail128)))
        print("throughput ratio 128/8: %.2f (target >= 1)" % (mbps128 / mbps8 if mbps8 else 0))
        for f in (fail8 + fail128)[:5]:
            print("  failure:", f)

        ok, gap, wait, rss, failures = short_timeout_load(stack)
        print("128 16 MiB PUTs and GETs, 10 s socket time-out, no retries: %d of 128 succeeded; ratio to the bound "
              "(all): %.2f (target 1)" % (ok, ok / 128))
        print("longest gap in the client's sending of a body (its own stalls included): %.1f s; "
              "longest wait for the answer after a body's end: %.1f s" % (gap, wait))
        held = longest_body_write(debug)
        print("longest time the gateway read nothing of a body (measured inside it, over the whole run): %.1f s; "
              "ratio to the 5 s bound: %.2f (target <= 1)" % (held, held / 5))
        bound = load_rss_bound()
        print("peak resident memory during those 128 PUTs: %.0f MiB; ratio to the %.0f MiB bound: %.2f (target <= 1)"
              % (rss / MiB, bound / MiB, rss / bound))
        for f in failures[:5]:
            print("  failure:", f)
    finally:
        stack.stop()


if __name__ == "__main__":
    main()
