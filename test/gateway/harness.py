"""Starts a local test network and a gateway configured for it.

The network (build/bin/testnet) binds a free satellite port and writes its
info file; the gateway is set up non-interactively into a fresh
configuration directory and serves S3 on a free loopback port. Stopping
sends SIGTERM to both and checks that each ends with status 0. The logs and
the network's files are removed then, unless KUVRA_E2E_KEEP is set in the
environment (its directory, /tmp/gwe2e-*, is printed to stderr).
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


class Stack:
    def __init__(self, testnet_bin, gateway_bin, nodes=12, extra_setup=(), extra_run=(), faults=False, net_args=()):
        """faults: start the network with its fault control (see fault());
        net_args: more arguments of the test network."""
        self.dir = tempfile.mkdtemp(prefix="gwe2e-")
        self.info = os.path.join(self.dir, "testnet.json")
        self.net_dir = os.path.join(self.dir, "network")
        self.net_log = open(os.path.join(self.dir, "testnet.log"), "w+")
        self.net = subprocess.Popen(
            [testnet_bin, "--nodes", str(nodes), "--satellite-addr", "127.0.0.1:0",
             "--dir", self.net_dir, "--info-file", self.info,
             *(["--control-addr", "127.0.0.1:0"] if faults else []), *net_args],
            stdout=self.net_log, stderr=subprocess.STDOUT)
        self.gw = None
        self.gateway_bin = gateway_bin
        self.extra = []
        try:
            wait_for(lambda: self._net_ready(), 60, "the test network")
            with open(self.info) as f:
                info = json.load(f)
            sat = info["satellite"]
            self.control_address = info.get("control_address")
            self.nodes = len(info["storage_nodes"])
            self.conf = os.path.join(self.dir, "gateway")
            self.address = "127.0.0.1:%d" % free_port()
            self.passphrase = "end-to-end passphrase"
            subprocess.run(
                [gateway_bin, "setup", "--non-interactive", "--config-dir", self.conf,
                 "--satellite-addr", sat["pinned_address"], "--api-key", sat["api_key"],
                 "--enc.key", self.passphrase, "--server.address", self.address, *extra_setup],
                check=True, stdout=subprocess.DEVNULL, timeout=30)
            cfg = read_config(os.path.join(self.conf, "config.yaml"))
            self.access_key = cfg["vemza.access-key"]
            self.secret_key = cfg["vemza.secret-key"]
            self.gw_log = open(os.path.join(self.dir, "gateway.log"), "w+")
            self.gw_args = [gateway_bin, "run", "--config-dir", self.conf, *extra_run]
            self._start_gateway()
            self.endpoint = "http://" + self.address
        except Exception:
            self.stop()
            raise

    def _start_gateway(self):
        self.gw = subprocess.Popen(self.gw_args, stdout=self.gw_log, stderr=subprocess.STDOUT)
        wait_for(self._gw_ready, 60, "the gateway")

    def restart_gateway(self):
        """Stops the gateway (it must end with status 0) and starts it again."""
        self.gw.send_signal(signal.SIGTERM)
        status = self.gw.wait(timeout=30)
        if status != 0:
            raise RuntimeError("gateway ended with %r: %s" % (status, self.log(self.gw_log)))
        self._start_gateway()

    def _net_ready(self):
        if self.net.poll() is not None:
            raise RuntimeError("testnet exited: " + self.log(self.net_log))
        return os.path.exists(self.info) and "testnet ready" in self.log(self.net_log)

    def add_gateway(self, name, extra_setup=()):
        """Sets up and runs another gateway on the same network, configured
        with extra_setup; stopped with the stack. Answers it and the text its
        run command printed once it serves."""
        with open(self.info) as f:
            sat = json.load(f)["satellite"]
        gw = ExtraGateway()
        gw.conf = os.path.join(self.dir, name)
        gw.address = "127.0.0.1:%d" % free_port()
        subprocess.run(
            [self.gateway_bin, "setup", "--non-interactive", "--config-dir", gw.conf,
             "--satellite-addr", sat["pinned_address"], "--api-key", sat["api_key"],
             "--enc.key", self.passphrase, "--server.address", gw.address, *extra_setup],
            check=True, stdout=subprocess.DEVNULL, timeout=30)
        cfg = read_config(os.path.join(gw.conf, "config.yaml"))
        gw.config = cfg
        gw.access_key = cfg["vemza.access-key"]
        gw.secret_key = cfg["vemza.secret-key"]
        gw.log_file = open(os.path.join(self.dir, name + ".log"), "w+")
        gw.proc = subprocess.Popen([self.gateway_bin, "run", "--config-dir", gw.conf],
                                   stdout=gw.log_file, stderr=subprocess.STDOUT)
        self.extra.append(gw)

        def ready():
            if gw.proc.poll() is not None:
                raise RuntimeError("gateway exited: " + self.log(gw.log_file))
            return port_open(gw.address)
        wait_for(ready, 60, "gateway " + name)
        gw.endpoint = "http://" + gw.address
        return gw, self.log(gw.log_file)

    def piece_files(self):
        """The number of piece files the storage nodes hold."""
        root = os.path.join(self.dir, "network")
        n = 0
        for node in os.listdir(root):
            pieces = os.path.join(root, node, "pieces")
            if node.startswith("storagenode") and os.path.isdir(pieces):
                n += len(os.listdir(pieces))
        return n

    def _gw_ready(self):
        if self.gw.poll() is not None:
            raise RuntimeError("gateway exited: " + self.log(self.gw_log))
        host, port = self.address.split(":")
        try:
            with socket.create_connection((host, int(port)), timeout=1):
                return True
        except OSError:
            return False

    def fault(self, request):
        """Sends one fault request ("node 1,5 dead", "satellite up", "reset")
        to the network's fault control; answers its reply, raises on an error."""
        host, port = self.control_address.split(":")
        with socket.create_connection((host, int(port)), timeout=30) as s:
            s.sendall(request.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        answer = answer.decode().strip()
        if not answer.startswith("ok"):
            raise RuntimeError("fault %r: %s" % (request, answer))
        return answer

    def pieces(self, node):
        """The names of the pieces storage node <node> (start index) keeps."""
        d = os.path.join(self.net_dir, "storagenode%d" % node, "pieces")
        try:
            return {n for n in os.listdir(d) if not n.endswith(".part")}
        except FileNotFoundError:
            return set()

    @staticmethod
    def log(f):
        f.flush()
        f.seek(0)
        text = f.read()
        f.seek(0, 2)
        return text

    def stop(self):
        """Stops both processes; answers their exit statuses."""
        statuses = []
        for gw in self.extra:
            gw.proc.send_signal(signal.SIGTERM)
            try:
                gw.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                gw.proc.kill()
                gw.proc.wait()
        for proc in (self.gw, self.net):
            if proc is None:
                continue
            proc.send_signal(signal.SIGTERM)
            try:
                statuses.append(proc.wait(timeout=30))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                statuses.append("hung")
        if os.environ.get("KUVRA_E2E_KEEP"):
            print("kept the logs and files of the stack in " + self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        return statuses


class ExtraGateway:
    """A further gateway on a stack's network (see Stack.add_gateway)."""


def read_config(path):
    """The uncommented keys of a config.yaml, values unquoted."""
    cfg = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#") or ": " not in line:
                continue
            k, v = line.rstrip("\n").split(": ", 1)
            cfg[k] = v.strip('"')
    return cfg


def port_open(address):
    host, port = address.split(":")
    try:
        with socket.create_connection((host, int(port)), timeout=1):
            return True
    except OSError:
        return False


def pattern(size, seed=1):
    block = bytes((i * 31 + seed * 7) % 251 for i in range(65536))
    return (block * (size // len(block) + 1))[:size]


def client_env(stack, home):
    """Environment for command-line clients, isolated from the user's config."""
    base = {k: v for k, v in os.environ.items() if k != "AWS_CA_BUNDLE"}
    return dict(
        base, HOME=home, AWS_ACCESS_KEY_ID=stack.access_key, AWS_SECRET_ACCESS_KEY=stack.secret_key,
        AWS_DEFAULT_REGION="us-east-1", AWS_CONFIG_FILE=os.path.join(home, "none"),
        AWS_SHARED_CREDENTIALS_FILE=os.path.join(home, "none"), AWS_PAGER="",
        AWS_EC2_METADATA_DISABLED="true")


def s3client(stack):
    """A boto3 client of the stack's gateway: path style, no retries."""
    import boto3
    import botocore.config
    return boto3.client(
        "s3", endpoint_url=stack.endpoint, aws_access_key_id=stack.access_key,
        aws_secret_access_key=stack.secret_key, region_name="us-east-1",
        config=botocore.config.Config(retries={"max_attempts": 1}, read_timeout=120,
                                      s3={"addressing_style": "path"}))
