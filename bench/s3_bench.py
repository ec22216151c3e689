"""S3 framework benchmarks against the in-memory test server.

  1. 1 KiB GETs per second through a presigned URL, with wrk, against nginx
     serving the same bytes as a static file (target: at least 0.4 of nginx).
  2. 64 MiB GET throughput, same comparison (target: at least 0.7).
  3. PUT of 256 MiB with a signed SHA-256 payload into a sink back end, against
     OpenSSL SHA-256 + MD5 over the same bytes in one thread (target: 0.6).
  4. With --baseline S (an s3_test_server built from an earlier revision):
     1 KiB presigned GETs per second at 16 connections against that
     server's, three interleaved runs each (target: 1.0, no slower).
  5. With --gateway G --testnet T: the gateway's threads and resident memory
     on a local test network, before and with 10,000 idle connections.

Usage: s3_bench.py <s3_test_server> [seconds per wrk run] [--baseline S]
                   [--gateway G --testnet T]
Prints each figure, its ratio and the target.
"""
import hashlib
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import boto3
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.client import Config
from botocore.credentials import Credentials

AK, SK = "benchaccess", "benchsecret"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_server(binary, *extra):
    env = dict(os.environ, VEMZA_ACCESS_KEY=AK, VEMZA_SECRET_KEY=SK)
    conf = tempfile.mkdtemp(prefix="s3bench-conf-")
    proc = subprocess.Popen([binary, "gateway", "memory", "--address", "127.0.0.1:0",
                             "--config-dir", conf, *extra],
                            stdout=subprocess.PIPE, env=env, text=True)
    endpoint = re.match(r"Endpoint: (\S+)", proc.stdout.readline()).group(1)
    return proc, endpoint, conf


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)


def wrk(url, threads, conns, seconds):
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds, url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError("wrk saw errors: " + out)
    return rps


def report(name, ours, theirs, unit, target):
    ratio = ours / theirs if theirs else 0.0
    verdict = "ok" if ratio >= target else "BELOW TARGET"
    print("%-44s %12.1f %-6s vs %12.1f %-6s ratio %.2f (target >= %.2f) %s"
          % (name, ours, unit, theirs, unit, ratio, target, verdict), flush=True)


def small_gets(binary, conns, seconds):
    """1 KiB presigned GETs per second from wrk at conns connections."""
    proc, endpoint, sconf = start_server(binary)
    try:
        s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=AK,
                          aws_secret_access_key=SK, region_name="us-east-1",
                          config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
        s3.create_bucket(Bucket="bench")
        s3.put_object(Bucket="bench", Key="small", Body=os.urandom(1024))
        url = s3.generate_presigned_url("get_object", Params={"Bucket": "bench", "Key": "small"},
                                        ExpiresIn=3600)
        return wrk(url, max(2, min(8, (os.cpu_count() or 4) // 2)), conns, seconds)
    finally:
        stop(proc)
        shutil.rmtree(sconf, ignore_errors=True)


def compare_small_gets(binary, baseline, seconds, runs=3):
    ours, theirs = [], []
    for _ in range(runs):  # interleaved, so that other load hits both alike
        theirs.append(small_gets(baseline, 16, seconds))
        ours.append(small_gets(binary, 16, seconds))
    ours.sort()
    theirs.sort()
    print("  runs: ours %s, baseline %s" % (", ".join("%.0f" % x for x in ours),
                                            ", ".join("%.0f" % x for x in theirs)))
    report("1 KiB GETs/s at 16 connections (medians)", ours[runs // 2], theirs[runs // 2],
           "req/s", 1.0)


def proc_status(pid):
    with open("/proc/%d/status" % pid) as f:
        text = f.read()
    return (int(re.search(r"^Threads:\s+(\d+)", text, re.M).group(1)),
            int(re.search(r"^VmRSS:\s+(\d+)", text, re.M).group(1)) / 1024.0)


def idle_footprint(gateway, testnet, count=10000):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "gateway"))
    import resource
    from harness import Stack
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    count = min(count, hard - 500)
    stack = Stack(testnet, gateway)
    socks = []
    try:
        time.sleep(1)
        threads0, rss0 = proc_status(stack.gw.pid)
        host, port = stack.address.split(":")
        for _ in range(count):
            socks.append(socket.create_connection((host, int(port)), timeout=10))
        time.sleep(1)
        threads1, rss1 = proc_status(stack.gw.pid)
        print("%-44s threads %d -> %d, resident %.1f -> %.1f MiB (%.2f KiB per connection)"
              % ("gateway with %d idle connections" % count, threads0, threads1, rss0, rss1,
                 (rss1 - rss0) * 1024 / count), flush=True)
    finally:
        for s in socks:
            s.close()
        stack.stop()


def main():
    args = sys.argv[1:]
    options = {}
    for flag in ("--baseline", "--gateway", "--testnet"):
        if flag in args:
            i = args.index(flag)
            options[flag] = args[i + 1]
            del args[i:i + 2]
    if "--gateway" in options and "--testnet" in options:
        idle_footprint(options["--gateway"], options["--testnet"])
    binary = args[0]
    seconds = int(args[1]) if len(args) > 1 else 5
    if "--baseline" in options:
        compare_small_gets(binary, options["--baseline"], seconds)
    ncpu = os.cpu_count() or 4
    small = os.urandom(1024)
    large = os.urandom(64 << 20)

    www = tempfile.mkdtemp(prefix="s3bench-www-")
    for name, data in (("small", small), ("large", large)):
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
    nginx_port = free_port()
    conf = os.path.join(www, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes auto;
pid %(www)s/nginx.pid;
error_log %(www)s/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path %(www)s; proxy_temp_path %(www)s; fastcgi_temp_path %(www)s;
  uwsgi_temp_path %(www)s; scgi_temp_path %(www)s;
  server { listen 127.0.0.1:%(port)d; root %(www)s; }
}
""" % {"www": www, "port": nginx_port})
    nginx = subprocess.Popen(["nginx", "-c", conf, "-p", www], stderr=subprocess.DEVNULL)
    proc, endpoint, sconf = start_server(binary)
    try:
        time.sleep(0.5)
        s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=AK,
                          aws_secret_access_key=SK, region_name="us-east-1",
                          config=Config(signature_version="s3v4",
                                        s3={"addressing_style": "path"}))
        s3.create_bucket(Bucket="bench")
        s3.put_object(Bucket="bench", Key="small", Body=small)
        s3.put_object(Bucket="bench", Key="large", Body=large)
        urls = {k: s3.generate_presigned_url("get_object", Params={"Bucket": "bench", "Key": k},
                                             ExpiresIn=3600) for k in ("small", "large")}
        base = "http://127.0.0.1:%d/" % nginx_port
        threads = max(2, min(8, ncpu // 2))
        ours = wrk(urls["small"], threads, 64, seconds)
        theirs = wrk(base + "small", threads, 64, seconds)
        report("1 KiB presigned GETs/s", ours, theirs, "req/s", 0.4)
        ours = wrk(urls["large"], 2, 4, seconds) * 64
        theirs = wrk(base + "large", 2, 4, seconds) * 64
        report("64 MiB GET throughput", ours, theirs, "MiB/s", 0.7)
    finally:
        stop(proc)
        nginx.send_signal(signal.SIGQUIT)
        nginx.wait(timeout=30)
        shutil.rmtree(www, ignore_errors=True)
        shutil.rmtree(sconf, ignore_errors=True)

    # PUT into the sink with a signed SHA-256 payload.
    body = os.urandom(256 << 20)
    start = time.perf_counter()
    h1, h2 = hashlib.sha256(), hashlib.md5()
    view = memoryview(body)
    for off in range(0, len(body), 1 << 20):
        h1.update(view[off:off + (1 << 20)])
        h2.update(view[off:off + (1 << 20)])
    baseline = time.perf_counter() - start
    payload_hash = h1.hexdigest()
    proc, endpoint, sconf = start_server(binary, "--discard")
    try:
        s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=AK,
                          aws_secret_access_key=SK, region_name="us-east-1",
                          config=Config(s3={"addressing_style": "path"}))
        s3.create_bucket(Bucket="sink")
        host = endpoint[len("http://"):]
        best = None
        for _ in range(3):
            req = AWSRequest(method="PUT", url=endpoint + "/sink/big",
                             headers={"x-amz-content-sha256": payload_hash,
                                      "Content-Length": str(len(body))})
            SigV4Auth(Credentials(AK, SK), "s3", "us-east-1").add_auth(req)
            conn = http.client.HTTPConnection(host, timeout=120)
            start = time.perf_counter()
            conn.putrequest("PUT", "/sink/big", skip_host=True, skip_accept_encoding=True)
            if "host" not in {k.lower() for k in req.headers.keys()}:
                conn.putheader("Host", host)
            for k, v in req.headers.items():
                conn.putheader(k, v)
            conn.endheaders()
            conn.send(body)
            resp = conn.getresponse()
            resp.read()
            elapsed = time.perf_counter() - start
            conn.close()
            if resp.status != 200:
                raise RuntimeError("PUT answered %d" % resp.status)
            best = elapsed if best is None else min(best, elapsed)
        mib = len(body) / (1 << 20)
        report("PUT 256 MiB signed SHA-256 into a sink", mib / best, mib / baseline, "MiB/s", 0.6)
    finally:
        stop(proc)
        shutil.rmtree(sconf, ignore_errors=True)


if __name__ == "__main__":
    main()
