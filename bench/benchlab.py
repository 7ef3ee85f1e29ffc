"""benchlab.py -- two private network namespaces joined by one veth pair, for the
benchmark scripts: "a" at 10.99.K.1 and "b" at 10.99.K.2. Nothing here touches the
machine's own network. Processes are started inside a namespace and pinned to the
cores given (taskset), so that the programs compared in one run share the same cores.

    with Pair() as net:
        node = net.start("a", [binary, "-port", "8090", "-data", d], cores="2,3")
        net.run("b", ["curl", ...], cores="4")

Needs root (ip netns).
"""

import asyncio
import contextlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from netlab import peakRssKiB  # noqa: E402,F401  (the benchmarks' reader too)


def median(xs):
    return statistics.median(xs)


def coreList(text):
    """"2,4-6" -> [2, 4, 5, 6]: the cores of a taskset list."""
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out += range(int(lo), int(hi or lo) + 1)
    return out


def poll(cond, timeout=60.0, interval=0.001, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


async def answerPosts(reader, writer, onPost=None):
    """A fake peer's inbox on one connection: each request is read whole and answered
    with 200 at once, after onPost() (when given) is called, until the client closes."""
    body = b'{"dup":false,"ok":true}'
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            await reader.readexactly(length)
            if onPost:
                onPost()
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(body), body))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        writer.close()


def waitFirstPing(host, port=8090):
    """Asks the node on a lab host for /api/ping on 127.0.0.1, over a new connection
    each time and as fast as it can, until one is answered 200: the end of a start."""
    while True:
        try:
            s = host.socket()
            s.settimeout(2)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /api/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            got = s.recv(64)
            s.close()
            if got.startswith(b"HTTP/1.1 200"):
                return
        except OSError:
            pass
        time.sleep(0.0002)


class Pair:
    def __init__(self, workdir=None):
        if os.geteuid() != 0:
            raise SystemExit("the benchmarks need root (network namespaces)")
        k = os.getpid() % 200 + 20
        self.prefix = f"tvb{os.getpid()}"
        self.ns = {"a": f"{self.prefix}_a", "b": f"{self.prefix}_b"}
        self.ip = {"a": f"10.99.{k}.1", "b": f"10.99.{k}.2"}
        self.workdir = workdir or tempfile.mkdtemp(prefix=f"{self.prefix}-", dir="/dev/shm")
        self.procs = []
        for side, name in self.ns.items():
            self._ip("netns", "add", name)
            self._ip("-n", name, "link", "set", "lo", "up")
        self._ip("-n", self.ns["a"], "link", "add", "eth0", "type", "veth", "peer", "name", "eth0",
                 "netns", self.ns["b"])
        for side, name in self.ns.items():
            self._ip("-n", name, "addr", "add", f"{self.ip[side]}/24", "dev", "eth0")
            self._ip("-n", name, "link", "set", "eth0", "up")

    @staticmethod
    def _ip(*args):
        subprocess.run(["ip", *args], check=True, stdin=subprocess.DEVNULL, capture_output=True)

    def cmd(self, side, argv, cores=None):
        prefix = ["ip", "netns", "exec", self.ns[side]]
        if cores:
            prefix += ["taskset", "-c", cores]
        return prefix + list(argv)

    def start(self, side, argv, cores=None, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(self.cmd(side, argv, cores), start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def run(self, side, argv, cores=None, timeout=600):
        return subprocess.run(self.cmd(side, argv, cores), check=True, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def http(self, side, method, url, body=None, headers=None, timeout=60):
        """A request made from inside a namespace, with curl; returns the body text."""
        argv = ["curl", "-sS", "-X", method, "--max-time", str(timeout)]
        for k, v in (headers or {}).items():
            argv += ["-H", f"{k}: {v}"]
        if body is not None:
            argv += ["--data-binary", "@-"]
        argv.append(url)
        r = subprocess.run(self.cmd(side, argv), input=body, check=True, capture_output=True,
                           timeout=timeout + 5)
        return r.stdout.decode()

    def waitHttp(self, side, url, timeout=20):
        def up():
            try:
                self.http(side, "GET", url, timeout=2)
                return True
            except subprocess.CalledProcessError:
                return False
        poll(up, timeout, 0.05, url)

    def close(self):
        for p in self.procs:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        for name in self.ns.values():
            r = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True)
            for pid in r.stdout.split():
                with contextlib.suppress(ProcessLookupError):
                    os.kill(int(pid), signal.SIGKILL)
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def nodeBinary(path=None):
    path = path or os.path.join(REPO, "build", "tovrak-lan")
    if not os.access(path, os.X_OK):
        raise SystemExit(f"no node binary at {path} (build it first)")
    return path
