"""Many clients at once against the real gateway on a local test network:
10,000 idle connections, then 1,500 connections that trickle a request
header a byte a second, while fresh boto3 clients (new connections each)
store and read objects. Every PUT and GET must answer within a second, no
idle connection may be dropped to make room, and each trickling connection
must be answered RequestTimeout and closed at the header deadline (10 s
after its first byte).

The gateway starts with a soft descriptor limit of 1024 and must raise it
itself. The counts are sized from the descriptor limits: the test raises its
own soft limit to the hard limit, and when the hard limit (or the gateway's
connection bound, read from its log) is below what 10,000 + 1,500 need, it
scales both counts down and says so on stderr.

Usage: connections_e2e_test.py <testnet binary> <gateway binary> [unittest args]
"""
import errno
import re
import resource
import select
import socket
import sys
import time
import unittest

import harness
from harness import Stack, pattern

TESTNET, GATEWAY = sys.argv[1], sys.argv[2]
IDLE, SLOW = 10000, 1500
HEADER_DEADLINE = 10.0   # the gateway's header deadline, in seconds
ANSWER_WITHIN = 1.0      # every PUT and GET of a fresh client
BUCKET = "crowd"
stack = None
idle_count = slow_count = 0


def gateway_status(field):
    with open("/proc/%d/status" % stack.gw.pid) as f:
        return int(re.search(r"^%s:\s+(\d+)" % field, f.read(), re.M).group(1))


def gateway_threads():
    return gateway_status("Threads")


def setUpModule():
    global stack, idle_count, slow_count
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # The stack starts with a small soft limit: the gateway raises its own.
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
    try:
        stack = Stack(TESTNET, GATEWAY, extra_run=["--log.level", "info"])
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    found = re.search(r"S3 connections at most (\d+)", stack.log(stack.gw_log))
    if not found:
        raise RuntimeError("the gateway logged no connection bound: " + stack.log(stack.gw_log))
    bound = int(found.group(1))
    # Room for the test's own descriptors and the clients it makes.
    room = min(bound, hard - 200) - 100
    scale = min(1.0, room / float(IDLE + SLOW))
    idle_count, slow_count = int(IDLE * scale), int(SLOW * scale)
    if scale < 1.0:
        print("descriptor limits (hard %d, gateway bound %d) allow %d idle and %d slow connections "
              "instead of %d and %d" % (hard, bound, idle_count, slow_count, IDLE, SLOW),
              file=sys.stderr)
    harness.s3client(stack).create_bucket(Bucket=BUCKET)


def tearDownModule():
    statuses = stack.stop()
    assert statuses == [0, 0], "exit statuses (gateway, testnet): %r" % (statuses,)


def connect():
    host, port = stack.address.split(":")
    s = socket.create_connection((host, int(port)), timeout=10)
    s.setblocking(False)
    return s


class ManyConnectionsTest(unittest.TestCase):
    def fresh_round(self, n):
        """A PUT and a GET, each from a new client on a new connection;
        answers the two times."""
        key, data = "obj-%d" % n, pattern(1024, seed=n)
        s3 = harness.s3client(stack)
        start = time.monotonic()
        s3.put_object(Bucket=BUCKET, Key=key, Body=data)
        put = time.monotonic() - start
        s3 = harness.s3client(stack)
        start = time.monotonic()
        got = s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
        get = time.monotonic() - start
        self.assertEqual(got, data, key)
        return put, get

    def assertQuick(self, times, what):
        put, get = times
        self.assertLess(put, ANSWER_WITHIN, "%s: PUT took %.2f s" % (what, put))
        self.assertLess(get, ANSWER_WITHIN, "%s: GET took %.2f s" % (what, get))

    def test_idle_then_slow_header_connections(self):
        threads_before = gateway_threads()
        idle = [connect() for _ in range(idle_count)]
        self.addCleanup(lambda: [s.close() for s in idle])
        self.assertQuick(self.fresh_round(0), "%d idle connections" % idle_count)
        # Waiting connections cost no thread.
        threads_after = gateway_threads()
        print("gateway with %d idle connections: %d threads (%d before), %d MiB resident" %
              (idle_count, threads_after, threads_before, gateway_status("VmRSS") // 1024),
              file=sys.stderr)
        self.assertLess(threads_after - threads_before, 100,
                        "threads grew with %d idle connections" % idle_count)

        slow = {}
        poller = select.epoll()
        self.addCleanup(poller.close)
        for _ in range(slow_count):
            s = connect()
            s.send(b"PUT /%s/trickle HTTP/1.1\r\nHost: x\r\nX-Slow: " % BUCKET.encode())
            slow[s.fileno()] = {"sock": s, "first": time.monotonic(), "closed": None, "got": b""}
            poller.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
        self.addCleanup(lambda: [c["sock"].close() for c in slow.values()])

        rounds, last_trickle, n = [], time.monotonic(), 1
        give_up = time.monotonic() + HEADER_DEADLINE + 15
        while any(c["closed"] is None for c in slow.values()) and time.monotonic() < give_up:
            for fd, _ in poller.poll(0.05):
                c = slow[fd]
                try:
                    chunk = c["sock"].recv(65536)
                except OSError:
                    chunk = b""
                if chunk:
                    c["got"] += chunk
                    continue
                c["closed"] = time.monotonic()
                poller.unregister(fd)
            now = time.monotonic()
            if now - last_trickle >= 1.0:
                last_trickle = now
                for c in slow.values():
                    if c["closed"] is None:
                        try:
                            c["sock"].send(b"s")
                        except OSError as e:
                            if e.errno not in (errno.EAGAIN, errno.EPIPE, errno.ECONNRESET):
                                raise
                rounds.append((n, self.fresh_round(n)))
                n += 1

        self.assertGreaterEqual(len(rounds), 5, "rounds while the headers trickled")
        print("%d rounds beside the trickling headers: PUT at most %.3f s, GET at most %.3f s" %
              (len(rounds), max(t[0] for _, t in rounds), max(t[1] for _, t in rounds)),
              file=sys.stderr)
        for i, times in rounds:
            self.assertQuick(times, "round %d beside %d trickling headers" % (i, slow_count))
        open_ = [c for c in slow.values() if c["closed"] is None]
        self.assertEqual(len(open_), 0, "trickling connections still open after %.0f s" %
                         (HEADER_DEADLINE + 15))
        held = sorted(c["closed"] - c["first"] for c in slow.values())
        print("trickling headers closed after %.2f .. %.2f s" % (held[0], held[-1]), file=sys.stderr)
        self.assertGreaterEqual(held[0], HEADER_DEADLINE - 0.1)
        self.assertLess(held[-1], HEADER_DEADLINE + 3.0)
        unanswered = [c for c in slow.values() if b"RequestTimeout" not in c["got"]]
        self.assertEqual(len(unanswered), 0, "closed without a RequestTimeout answer, e.g. %r" %
                         (unanswered[0]["got"] if unanswered else b""))

        # Nothing was dropped to make room: every idle connection is open.
        idle_poll = select.epoll()
        for s in idle:
            idle_poll.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
        closed = idle_poll.poll(0.1)
        idle_poll.close()
        self.assertEqual(len(closed), 0, "%d idle connections were closed" % len(closed))
        self.assertQuick(self.fresh_round(n), "after the trickling headers")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
