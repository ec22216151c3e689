"""Gateway benchmark, every figure as a ratio against its bound in the same run.

Starts a 130-node test network and the real gateway on it at 29/35/80/130,
the S3 framework's in-memory test server, and the ISA-L 29->130 single-core
encode loop (rs_bench), then prints:

  1. 1 KiB PUT / GET / HEAD median latency, gateway against the in-memory back
     end (target: at most 2.5x each), the mean time of each kind of satellite
     call during them (from the gateway's debug endpoint) and the disk's
     flush latency, which bounds a PUT's commit;
  2. 1 KiB GETs per second with 16 clients (wrk on presigned URLs), both
     servers (aim: at least 1000/s through the gateway);
  3. one 256 MiB PUT (unsigned payload) and GET against the single-core encode
     speed (targets: at least 1.0x and 2.0x), and an overwriting PUT against
     the fresh one (target: at least 0.9);
  4. the gateway's CPU-seconds per GB stored and read (from /proc/<pid>/stat)
     against the one-core encode's CPU-seconds per GB (targets: at most 3x
     stored, 1.5x read), and beside them the test network's;
  5. 8 concurrent 64 MiB PUTs against one 64 MiB PUT alone (target: at least
     2x the throughput), with the gateway's thread count (/proc/<pid>/status)
     idle and at its peak during them;
  6. on a second network whose every node is --latency-ms away one way (the
     test network's "latency" fault, which delays without pacing), a 256 MiB
     PUT and GET against the bound the flow-control windows set: each running
     piece moves at most one stream window per round trip, so a segment,
     whose pieces each carry 1/k of it, moves at most at k x window / round
     trip (target: at least 0.8);
  7. on a third network whose nodes do not flush pieces to the disk
     (testnet --sync-pieces=false), the 256 MiB PUT and the 8 concurrent PUTs
     again: the same figures without 130 nodes' flushes of 4.5 bytes of pieces
     per byte stored on this machine's one disk, which bound sections 3 and 5.

Usage: gateway_bench.py --build DIR --rs-bench BIN [--seconds N] [--profile DIR] [--small-only] [--large-only]
       [--latency-ms MS] [--window-kib KIB]
"""
import threading
import argparse
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import boto3
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.client import Config
from botocore.credentials import Credentials

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "gateway"))
import harness  # noqa: E402

MEM_AK, MEM_SK = "benchaccess", "benchsecret"
SCHEME = ["--rs.min-threshold", "29", "--rs.repair-threshold", "35",
          "--rs.success-threshold", "80", "--rs.max-threshold", "130"]
CLK_TCK = os.sysconf("SC_CLK_TCK")
results = []


def report(name, ours, bound, unit, target, lower_is_better=False):
    """Prints ours against bound; a target of 0 prints the ratio only."""
    ratio = ours / bound if bound else float("inf")
    ok = ratio <= target if lower_is_better else ratio >= target
    cmp = "<=" if lower_is_better else ">="
    verdict = "(target %s %.2f) %s" % (cmp, target, "ok" if ok else "BELOW TARGET") if target else ""
    line = "%-40s %10.2f %-5s vs %10.2f %-5s ratio %6.3f %s" % (name, ours, unit, bound, unit, ratio, verdict)
    results.append(line)
    print(line, flush=True)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 (1-based); the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class ThreadSampler:
    """Samples a process's thread count every 20 ms while in use; .peak."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, threads_of(pid), threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.02):
            self.peak = max(self.peak, threads_of(self.pid))

    def __enter__(self):
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()


def concurrently(count, what, fn):
    """fn(i) for i < count at once; answers the seconds until the last ended."""
    errors = []

    def one(i):
        try:
            fn(i)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise RuntimeError("%d of %d concurrent %s failed: %s" % (len(errors), count, what, errors[0]))
    return elapsed


def concurrent_puts(stack, count, body, prefix):
    """count PUTs of body at once; answers the seconds until the last ended."""
    return concurrently(count, "PUTs", lambda i: put_large(stack.endpoint, stack.access_key, stack.secret_key,
                                                           "/bench/%s-%d" % (prefix, i), body))


def concurrent_gets(stack, count, size, prefix):
    """count GETs at once of the objects concurrent_puts stored; answers the
    seconds until the last ended."""
    def one(i):
        _, got = get_large(stack.endpoint, stack.access_key, stack.secret_key, "/bench/%s-%d" % (prefix, i), size)
        if len(got) != size:
            raise RuntimeError("GET answered %d of %d bytes" % (len(got), size))
    return concurrently(count, "GETs", one)


def latency_figures(args, body):
    """Section 6: a network whose nodes are args.latency_ms away one way."""
    size = len(body)
    mb = size / 1e6
    stack = harness.Stack(os.path.join(args.build, "bin", "testnet"),
                          os.path.join(args.build, "cmd", "gateway", "gateway"), nodes=130,
                          extra_setup=SCHEME, faults=True)
    try:
        gw = client(stack.endpoint, stack.access_key, stack.secret_key)
        gw.create_bucket(Bucket="bench")
        stack.fault("node all latency %d" % args.latency_ms)
        # Dial every node's channel (a TLS handshake costs round trips) before measuring.
        put_large(stack.endpoint, stack.access_key, stack.secret_key, "/bench/warm", body[:8 << 20])
        rtt = 2 * args.latency_ms / 1000
        k = 29
        bound = k * args.window_kib * 1024 / rtt / 1e6
        print("every node %d ms away one way: bound k x window / round trip = %d x %d KiB / %.0f ms = %.1f MB/s" % (
            args.latency_ms, k, args.window_kib, rtt * 1000, bound), flush=True)
        with ThreadSampler(stack.gw.pid) as ts:
            put_s = put_large(stack.endpoint, stack.access_key, stack.secret_key, "/bench/far", body)
            get_s, got = get_large(stack.endpoint, stack.access_key, stack.secret_key, "/bench/far", size)
        if got != body:
            raise RuntimeError("far GET answered other bytes (%d of %d)" % (len(got), size))
        report("%d MiB PUT, nodes %d ms away" % (size >> 20, args.latency_ms), mb / put_s, bound, "MB/s", 0.8)
        report("%d MiB GET, nodes %d ms away" % (size >> 20, args.latency_ms), mb / get_s, bound, "MB/s", 0.8)
        print("gateway threads at most %d during them" % ts.peak, flush=True)
    finally:
        stack.stop()


def unflushed_figures(args, enc):
    """Section 7: the PUT figures on a network whose nodes answer a piece's
    upload without flushing it to the disk: what the gateway does when the
    130 nodes' flushes of 4.5 bytes of pieces per byte stored, all on this
    machine's one disk, are out of the way."""
    size = args.large_mib << 20
    body = os.urandom(size)
    stack = harness.Stack(os.path.join(args.build, "bin", "testnet"),
                          os.path.join(args.build, "cmd", "gateway", "gateway"), nodes=130,
                          extra_setup=SCHEME, net_args=["--sync-pieces=false"])
    try:
        gw = client(stack.endpoint, stack.access_key, stack.secret_key)
        gw.create_bucket(Bucket="bench")
        put_large(stack.endpoint, stack.access_key, stack.secret_key, "/bench/warm", body[:64 << 20])
        put_s = min(put_large(stack.endpoint, stack.access_key, stack.secret_key, "/bench/large", body)
                    for _ in range(2))
        report("%d MiB PUT, nodes not flushing, vs 1-core encode" % args.large_mib, size / 1e6 / put_s, enc,
               "MB/s", 1.0)
        part = body[:64 << 20]
        one_s = put_large(stack.endpoint, stack.access_key, stack.secret_key, "/bench/one", part)
        all_s = concurrent_puts(stack, 8, part, "many")
        report("8 x 64 MiB PUTs at once vs one alone, nodes not flushing", 8 * len(part) / 1e6 / all_s,
               len(part) / 1e6 / one_s, "MB/s", 2.0)
    finally:
        stack.stop()


def encode_speed(rs_bench):
    out = subprocess.run([rs_bench, "--benchmark_filter=^BM_RawEncodeAll_1KiB/",
                          "--benchmark_repetitions=3", "--benchmark_color=false"],
                         capture_output=True, text=True).stdout
    units = {"k": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    m = re.search(r"BM_RawEncodeAll_1KiB/\d+_median .*?([\d.]+)([kMG])/s", out)
    if not m:
        raise RuntimeError("no encode speed in: " + out)
    return float(m.group(1)) * units[m.group(2)] / 1e6  # MB/s of input


def start_memory_server(build):
    env = dict(os.environ, VEMZA_ACCESS_KEY=MEM_AK, VEMZA_SECRET_KEY=MEM_SK)
    conf = tempfile.mkdtemp(prefix="gwbench-mem-")
    proc = subprocess.Popen([os.path.join(build, "bin", "s3_test_server"), "gateway", "memory",
                             "--address", "127.0.0.1:0", "--config-dir", conf],
                            stdout=subprocess.PIPE, env=env, text=True)
    endpoint = re.match(r"Endpoint: (\S+)", proc.stdout.readline()).group(1)
    return proc, endpoint, conf


def client(endpoint, ak, sk):
    return boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=ak,
                        aws_secret_access_key=sk, region_name="us-east-1",
                        config=Config(signature_version="s3v4", s3={"addressing_style": "path"},
                                      retries={"max_attempts": 1}))


def latencies(s3, bucket, count):
    body = os.urandom(1024)
    out = {"PUT": [], "GET": [], "HEAD": []}
    for i in range(count):
        key = "small-%d" % i
        t = time.perf_counter()
        s3.put_object(Bucket=bucket, Key=key, Body=body)
        out["PUT"].append(time.perf_counter() - t)
        t = time.perf_counter()
        got = s3.get_object(Bucket=bucket, Key=key)["Body"].read()
        out["GET"].append(time.perf_counter() - t)
        if got != body:
            raise RuntimeError("1 KiB GET answered other bytes")
        t = time.perf_counter()
        s3.head_object(Bucket=bucket, Key=key)
        out["HEAD"].append(time.perf_counter() - t)
    return {k: statistics.median(v) * 1000 for k, v in out.items()}


def satellite_call_times(debug_addr):
    """The mean time of each satellite call the gateway made so far, from its
    debug endpoint: {method: (count, mean ms)}."""
    text = urllib.request.urlopen("http://%s/mon/stats" % debug_addr, timeout=10).read().decode()
    stats = {}
    for line in text.splitlines():
        m = re.match(r"uplink/metainfo\.(\w+) success_times\.(count|sum) (\S+)", line)
        if m:
            stats.setdefault(m.group(1), {})[m.group(2)] = float(m.group(3))
    return {k: (int(v["count"]), v["sum"] / v["count"] * 1000) for k, v in stats.items() if v.get("count")}


def flush_latency(directory, count=50):
    """Median milliseconds of appending 4 KiB to a file in directory and
    flushing it to the disk (fdatasync): what every durable commit of the
    satellite's pointer database waits for, twice (its pages, then its meta
    page)."""
    path = os.path.join(directory, "flush-probe")
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        times = []
        for i in range(count):
            os.pwrite(fd, os.urandom(4096), i * 4096)
            start = time.perf_counter()
            os.fdatasync(fd)
            times.append(time.perf_counter() - start)
    finally:
        os.close(fd)
        os.unlink(path)
    return statistics.median(times) * 1000


def wrk(url, seconds):
    out = subprocess.run(["wrk", "-t4", "-c16", "-d%ds" % seconds, url],
                         capture_output=True, text=True, check=True).stdout
    if re.search(r"Non-2xx or 3xx responses: (\d+)", out) or re.search(r"Socket errors", out):
        raise RuntimeError("wrk saw errors: " + out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def signed(endpoint, ak, sk, method, path, headers):
    req = AWSRequest(method=method, url=endpoint + path, headers=headers)
    SigV4Auth(Credentials(ak, sk), "s3", "us-east-1").add_auth(req)
    return req.headers


def start_request(endpoint, ak, sk, method, path, headers):
    """Signs the request, sends its line and headers; answers the connection."""
    host = endpoint[len("http://"):]
    headers = signed(endpoint, ak, sk, method, path, dict(headers, **{"x-amz-content-sha256": "UNSIGNED-PAYLOAD"}))
    conn = http.client.HTTPConnection(host, timeout=600)
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    if "host" not in {k.lower() for k in headers.keys()}:
        conn.putheader("Host", host)
    for k, v in headers.items():
        conn.putheader(k, v)
    conn.endheaders()
    return conn


def put_large(endpoint, ak, sk, path, body):
    """A plain PUT with an unsigned payload; answers its seconds."""
    start = time.perf_counter()
    conn = start_request(endpoint, ak, sk, "PUT", path, {"Content-Length": str(len(body))})
    view = memoryview(body)
    for off in range(0, len(body), 1 << 20):
        conn.send(view[off:off + (1 << 20)])
    resp = conn.getresponse()
    text = resp.read()
    elapsed = time.perf_counter() - start
    conn.close()
    if resp.status != 200:
        raise RuntimeError("PUT answered %d: %s" % (resp.status, text[:300]))
    return elapsed


def get_large(endpoint, ak, sk, path, size):
    """A GET read into one buffer; answers its seconds and the bytes."""
    buf = bytearray(size)
    view = memoryview(buf)
    start = time.perf_counter()
    conn = start_request(endpoint, ak, sk, "GET", path, {})
    resp = conn.getresponse()
    if resp.status != 200:
        raise RuntimeError("GET answered %d: %s" % (resp.status, resp.read()[:300]))
    got = 0
    while got < size:
        n = resp.readinto(view[got:min(size, got + (1 << 20))])
        if n == 0:
            break
        got += n
    elapsed = time.perf_counter() - start
    conn.close()
    return elapsed, bytes(view[:got])


class Profiler:
    """Takes CPU profiles of the gateway from its debug endpoint."""

    def __init__(self, out_dir, debug_addr, gateway_bin):
        self.out_dir, self.addr, self.bin = out_dir, debug_addr, gateway_bin
        self.proc = None

    def start(self, name, seconds):
        if not self.out_dir:
            return
        url = "http://%s/debug/pprof/profile?seconds=%d" % (self.addr, seconds)
        path = os.path.join(self.out_dir, name + ".prof")
        self.proc = subprocess.Popen(["curl", "-sS", "-o", path, url])
        time.sleep(0.3)

    def finish(self, name):
        if not self.proc:
            return
        self.proc.wait()
        self.proc = None
        path = os.path.join(self.out_dir, name + ".prof")
        top = subprocess.run(["google-pprof", "--text", "--nodecount=40", self.bin, path],
                             capture_output=True, text=True).stdout
        with open(os.path.join(self.out_dir, name + ".txt"), "w") as f:
            f.write(top)
        print("profile %s: %s" % (name, os.path.join(self.out_dir, name + ".txt")), flush=True)


def large_figures(args, stack, prof, enc, enc_cpu):
    """Sections 3 to 5 on the running stack."""
    size = args.large_mib << 20
    body = os.urandom(size)
    # Every node's channel dialled (one TLS handshake each) before measuring.
    put_large(stack.endpoint, stack.access_key, stack.secret_key, "/bench/warm", body[:8 << 20])
    gw_threads_before = threads_of(stack.gw.pid)
    mb = size / 1e6
    pids = {"gateway": stack.gw.pid, "testnet": stack.net.pid}
    cpu0 = {k: cpu_seconds(p) for k, p in pids.items()}
    prof.start("large-put", 3)
    with ThreadSampler(stack.gw.pid) as ts:
        put_s = put_large(stack.endpoint, stack.access_key, stack.secret_key, "/bench/large", body)
    prof.finish("large-put")
    print("gateway threads: %d before, at most %d during the %d MiB PUT" % (gw_threads_before, ts.peak,
                                                                              args.large_mib), flush=True)
    cpu1 = {k: cpu_seconds(p) for k, p in pids.items()}
    prof.start("large-get", 2)
    get_s, got = get_large(stack.endpoint, stack.access_key, stack.secret_key, "/bench/large", size)
    prof.finish("large-get")
    cpu2 = {k: cpu_seconds(p) for k, p in pids.items()}
    if hashlib.sha256(got).digest() != hashlib.sha256(body).digest():
        raise RuntimeError("256 MiB GET answered other bytes (%d of %d)" % (len(got), size))
    report("%d MiB PUT vs 1-core encode" % args.large_mib, mb / put_s, enc, "MB/s", 1.0)
    report("%d MiB GET vs 1-core encode" % args.large_mib, mb / get_s, enc, "MB/s", 2.0)
    over_s = put_large(stack.endpoint, stack.access_key, stack.secret_key, "/bench/large", body)
    report("%d MiB overwrite PUT vs fresh PUT" % args.large_mib, mb / over_s, mb / put_s, "MB/s", 0.9)
    gb = size / 1e9
    per_gb = {who: ((cpu1[who] - cpu0[who]) / gb, (cpu2[who] - cpu1[who]) / gb) for who in pids}
    report("gateway CPU-s per GB stored", per_gb["gateway"][0], enc_cpu, "CPU-s", 3.0, lower_is_better=True)
    report("gateway CPU-s per GB read", per_gb["gateway"][1], enc_cpu, "CPU-s", 1.5, lower_is_better=True)
    print("test network CPU-seconds per GB stored %.2f, read %.2f (%.2f / %.2f of the encode's)" % (
        per_gb["testnet"][0], per_gb["testnet"][1], per_gb["testnet"][0] / enc_cpu,
        per_gb["testnet"][1] / enc_cpu), flush=True)

    # 5. 8 concurrent 64 MiB PUTs against one alone.
    part = body[:64 << 20]
    idle_threads = threads_of(stack.gw.pid)
    one_s = put_large(stack.endpoint, stack.access_key, stack.secret_key, "/bench/one", part)
    with ThreadSampler(stack.gw.pid) as ts:
        all_s = concurrent_puts(stack, 8, part, "many")
    report("8 x 64 MiB PUTs at once vs one alone", 8 * len(part) / 1e6 / all_s, len(part) / 1e6 / one_s,
           "MB/s", 2.0)
    print("gateway threads: %d idle, at most %d during the 8 PUTs" % (idle_threads, ts.peak), flush=True)
    one_get_s, _ = get_large(stack.endpoint, stack.access_key, stack.secret_key, "/bench/one", len(part))
    idle_threads = threads_of(stack.gw.pid)
    with ThreadSampler(stack.gw.pid) as ts:
        all_get_s = concurrent_gets(stack, 8, len(part), "many")
    report("8 x 64 MiB GETs at once vs one alone", 8 * len(part) / 1e6 / all_get_s, len(part) / 1e6 / one_get_s,
           "MB/s", 0)
    print("gateway threads: %d idle, at most %d during the 8 GETs" % (idle_threads, ts.peak), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--rs-bench", required=True)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--small-count", type=int, default=60)
    ap.add_argument("--large-mib", type=int, default=256)
    ap.add_argument("--profile", default="")
    ap.add_argument("--small-only", action="store_true",
                    help="measure the 1 KiB figures only (no 256 MiB transfers)")
    ap.add_argument("--large-only", action="store_true", help="skip the 1 KiB figures")
    ap.add_argument("--latency-ms", type=int, default=40,
                    help="one-way delay of every node in section 6 (0: skip it)")
    ap.add_argument("--window-kib", type=int, default=128,
                    help="the stream window of a piece transfer, for section 6's bound")
    args = ap.parse_args()
    if args.profile:
        os.makedirs(args.profile, exist_ok=True)

    enc = encode_speed(args.rs_bench)
    enc_cpu = 1000 / enc  # CPU-seconds per GB of input
    print("ISA-L 29->130 encode, one core: %.1f MB/s of input, %.2f CPU-s per GB" % (enc, enc_cpu), flush=True)

    gateway_bin = os.path.join(args.build, "cmd", "gateway", "gateway")
    debug_port = harness.free_port()
    debug = "127.0.0.1:%d" % debug_port
    stack = harness.Stack(os.path.join(args.build, "bin", "testnet"), gateway_bin, nodes=130,
                          extra_setup=SCHEME, extra_run=["--debug.addr", debug])
    mem, mem_endpoint, mem_conf = start_memory_server(args.build)
    prof = Profiler(args.profile, debug, gateway_bin)
    try:
        gw = client(stack.endpoint, stack.access_key, stack.secret_key)
        ms = client(mem_endpoint, MEM_AK, MEM_SK)
        gw.create_bucket(Bucket="bench")
        ms.create_bucket(Bucket="bench")

        if args.large_only:
            large_figures(args, stack, prof, enc, enc_cpu)
            return
        # 1. Latency of small objects.
        latencies(gw, "bench", 5)  # warm both
        latencies(ms, "bench", 5)
        print("disk flush (4 KiB appended, fdatasync) beside the satellite's database: median %.2f ms" %
              flush_latency(stack.dir), flush=True)
        prof.start("small-ops", 2)
        calls_before = satellite_call_times(debug)
        ours = latencies(gw, "bench", args.small_count)
        calls_after = satellite_call_times(debug)
        prof.finish("small-ops")
        # What the satellite round trips cost during the 1 KiB sequence.
        for method, (count, mean) in sorted(calls_after.items()):
            n0, mean0 = calls_before.get(method, (0, 0.0))
            if count > n0:
                print("satellite %-15s %4d calls, mean %6.2f ms" % (
                    method, count - n0, (mean * count - mean0 * n0) / (count - n0)), flush=True)
        theirs = latencies(ms, "bench", args.small_count)
        for op in ("PUT", "GET", "HEAD"):
            report("1 KiB %s median latency" % op, ours[op], theirs[op], "ms", 2.5, lower_is_better=True)

        # 2. 1 KiB GETs per second, 16 clients.
        urls = [c.generate_presigned_url("get_object", Params={"Bucket": "bench", "Key": "small-0"},
                                         ExpiresIn=3600) for c in (gw, ms)]
        prof.start("small-get", args.seconds)
        gw_rps = wrk(urls[0], args.seconds)
        prof.finish("small-get")
        mem_rps = wrk(urls[1], args.seconds)
        report("1 KiB GETs/s, 16 clients (in-memory)", gw_rps, mem_rps, "req/s", 0)
        report("1 KiB GETs/s, 16 clients (aim 1000/s)", gw_rps, 1000, "req/s", 1.0)

        if args.small_only:
            return
        large_figures(args, stack, prof, enc, enc_cpu)
    except Exception:
        print("gateway log tail:\n" + harness.Stack.log(stack.gw_log)[-3000:], file=sys.stderr)
        raise
    finally:
        mem.send_signal(signal.SIGTERM)
        mem.wait(timeout=30)
        shutil.rmtree(mem_conf, ignore_errors=True)
        stack.stop()
        if not args.small_only and args.latency_ms > 0:
            latency_figures(args, os.urandom(args.large_mib << 20))
        if not args.small_only:
            unflushed_figures(args, enc)
        print("\nsummary:")
        for line in results:
            print(line)


if __name__ == "__main__":
    main()
