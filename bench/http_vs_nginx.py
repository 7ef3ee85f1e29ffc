#!/usr/bin/python3
"""http_vs_nginx.py -- the node's HTTP server measured beside nginx, and its bounds.

    sudo bench/http_vs_nginx.py [--node build/tovrak-lan] [--rounds 5] [--duration 5]
                                [--server-cpus 4-7] [--client-cpus 8,9] [--only speed|bounds]

Everything runs inside a private network namespace of its own, on its loopback only.

Speed: the node and nginx run side by side, pinned to the same CPUs (nginx with one
worker per CPU), nginx answering the same paths with the very bytes and headers the
node sends (taken from the node first). wrk (-t2, keep-alive) on other CPUs measures
each case on both servers in turn, round after round; the table shows medians over
the rounds of requests per second and of the 99th-percentile latency, and the ratio
node / nginx of the medians.

Bounds (a fresh node each): 10,000 idle keep-alive connections (the node's threads
and resident memory, and /api/ping's p99 meanwhile, the median of three runs, beside
the same on the fresh node), then 1,000 connections each
sending 64 KiB of header fields without ever ending the header (resident memory
while they are held, and after they have closed).

Needs root (ip netns), wrk, nginx and taskset. The machine may be shared: run it when
it is quiet, or read the ratios rather than the absolute figures.
"""

import argparse
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from benchlab import coreList

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
NS = f"tvbench{os.getpid()}"
NODE_PORT, NGINX_PORT = 8090, 8190
PATHS = [("/api/csi/state", [64, 256, 1000]), ("/api/ping", [64, 256]), ("/api/state", [64, 256])]
# Headers the node sends that nginx is told to add (it makes Date, Content-Type and
# Content-Length itself, and adds a "Server" line of its own that cannot be removed).
NGINX_MAKES = {"date", "content-type", "content-length", "connection"}


def sh(*argv, **kw):
    kw.setdefault("check", True)
    return subprocess.run(argv, **kw)


def inNs(*argv):
    return ["ip", "netns", "exec", NS, *argv]


# The benchmark's processes run with the soft descriptor limit raised to the hard one
# (10,000 connections need as many descriptors on each side).
def nofile():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


# ip netns exec, prlimit and taskset each exec the next, so the pid is the server's own.
def startInNs(argv, cpus, log):
    proc = subprocess.Popen(inNs("prlimit", f"--nofile={nofile()}", "taskset", "-c", cpus, *argv),
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    proc.logPath = log.name
    return proc


def socketInNs():
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    target = os.open(f"/var/run/netns/{NS}", os.O_RDONLY)
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        if libc.setns(target, 0x40000000) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            return socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        finally:
            if libc.setns(home, 0x40000000) != 0:
                os._exit(70)
    finally:
        os.close(target)
        os.close(home)


def fetch(port, path):
    """(header lines, body) of one GET from inside the namespace."""
    s = socketInNs()
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n")[1:], body


def waitServing(port, proc, what):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"{what} exited with status {proc.returncode}: {open(proc.logPath).read()[-2000:]}")
        try:
            fetch(port, "/api/ping")
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{what} does not answer on port {port}")


def startNode(binary, cpus, work, name):
    data = os.path.join(work, name)
    log = open(os.path.join(work, name + ".log"), "wb")
    proc = startInNs([binary, "-data", data, "-port", str(NODE_PORT), "-name", "bench"], cpus, log)
    waitServing(NODE_PORT, proc, "the node")
    return proc


def nginxConf(work, cpus, replies):
    ncpu = len(coreList(cpus))
    locations = []
    for path, (headers, body) in replies.items():
        lines = []
        for h in headers:
            k, _, v = h.partition(": ")
            if k.lower() == "content-type":
                lines.append(f'default_type "{v}";')
            elif k.lower() not in NGINX_MAKES:
                lines.append(f'add_header {k} "{v}";')
        text = body.decode("utf-8").replace("\\", "\\\\").replace("'", "\\'")
        assert "$" not in text
        lines.append(f"return 200 '{text}';")
        locations.append(f"location = {path} {{ {' '.join(lines)} }}")
    conf = f"""
worker_processes {ncpu};
worker_rlimit_nofile {nofile()};
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 20000; }}
http {{
    access_log off;
    keepalive_requests 1000000000;
    keepalive_timeout 600s;
    server_tokens off;
    server {{
        listen 127.0.0.1:{NGINX_PORT};
        {chr(10).join(locations)}
    }}
}}
"""
    path = os.path.join(work, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    return path


UNIT = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def wrk(port, path, conns, duration, cpus):
    r = sh(*inNs("prlimit", f"--nofile={nofile()}", "taskset", "-c", cpus, "wrk", "-t2", f"-c{conns}",
                 f"-d{duration}s", "--latency", f"http://127.0.0.1:{port}{path}"),
           capture_output=True, text=True)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", r.stdout)
    p99 = float(m.group(1)) * UNIT[m.group(2)]
    errors = re.search(r"Socket errors:.*|Non-2xx.*", r.stdout)
    if errors:
        print(f"    wrk {path} c={conns} port={port}: {errors.group(0)}", file=sys.stderr)
    return rps, p99


def procStatus(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def speed(args, work):
    node = startNode(args.node, args.server_cpus, work, "speed-node")
    replies = {path: fetch(NODE_PORT, path) for path, _ in PATHS}
    conf = nginxConf(work, args.server_cpus, replies)
    nginx = startInNs(["nginx", "-p", work, "-c", conf], args.server_cpus, open(os.path.join(work, "nginx.log"), "wb"))
    waitServing(NGINX_PORT, nginx, "nginx")
    for path, _ in PATHS:
        got = fetch(NGINX_PORT, path)
        assert got[1] == replies[path][1], f"nginx serves other bytes for {path}"
    print(f"node: {node.pid} nginx: {nginx.pid}; servers on CPUs {args.server_cpus}, wrk on {args.client_cpus}; "
          f"{args.rounds} rounds of {args.duration} s", file=sys.stderr)
    for port in (NODE_PORT, NGINX_PORT):  # warm-up
        wrk(port, "/api/csi/state", 64, 2, args.client_cpus)

    results = {}
    for rnd in range(args.rounds):
        for path, concs in PATHS:
            for c in concs:
                for who, port in (("node", NODE_PORT), ("nginx", NGINX_PORT)):
                    results.setdefault((path, c, who), []).append(wrk(port, path, c, args.duration, args.client_cpus))
        print(f"  round {rnd + 1} done", file=sys.stderr)
    threads = procStatus(node.pid, "Threads")
    for p in (node, nginx):
        os.killpg(p.pid, signal.SIGINT)
        p.wait(10)

    # The ratio of each round's pair, measured back to back, drifts less with the load of
    # a shared machine than the ratio of the two medians; both are shown.
    print(f"\n| path | conns | node req/s | nginx req/s | node/nginx | per-round ratio | node p99 ms | nginx p99 ms |")
    print("|---|---|---|---|---|---|---|---|")
    for path, concs in PATHS:
        for c in concs:
            n, x = results[(path, c, "node")], results[(path, c, "nginx")]
            nr, xr = statistics.median(r for r, _ in n), statistics.median(r for r, _ in x)
            np99, xp99 = statistics.median(p for _, p in n), statistics.median(p for _, p in x)
            pairs = statistics.median(a[0] / b[0] for a, b in zip(n, x))
            print(f"| {path} | {c} | {nr:,.0f} | {xr:,.0f} | {nr / xr:.2f} | {pairs:.2f} | {np99:.2f} | {xp99:.2f} |")
    print(f"\nnode threads after the runs: {threads}")


def openIdle(n, request):
    socks = []
    for _ in range(n):
        s = socketInNs()
        s.settimeout(10)
        s.connect(("127.0.0.1", NODE_PORT))
        if request:
            s.sendall(request)
        socks.append(s)
    return socks


def settle(pid, seconds=1.0, limit=20):
    """Polls the resident memory until it has not grown for `seconds`; the peak seen."""
    peak, since, start = 0, time.monotonic(), time.monotonic()
    while time.monotonic() - since < seconds and time.monotonic() - start < limit:
        rss = procStatus(pid, "VmRSS")
        if rss > peak:
            peak, since = rss, time.monotonic()
        time.sleep(0.1)
    return peak


def pingP99(args, runs=3):
    """/api/ping's p99 over 8 keep-alive connections: the median of a few runs."""
    return statistics.median(wrk(NODE_PORT, "/api/ping", 8, args.duration, args.client_cpus)[1] for _ in range(runs))


def bounds(args, work):
    resource.setrlimit(resource.RLIMIT_NOFILE, (nofile(), nofile()))
    node = startNode(args.node, args.server_cpus, work, "bounds-node")
    pid = node.pid
    base = (procStatus(pid, "Threads"), procStatus(pid, "VmRSS"))
    p99Fresh = pingP99(args)

    # 10,000 idle keep-alive connections, each after one request.
    socks = openIdle(10000, b"GET /api/rc/hello HTTP/1.1\r\nHost: x\r\n\r\n")
    for s in socks:
        got = b""
        while b"}" not in got:
            got += s.recv(4096)
    rss = settle(pid)
    threads = procStatus(pid, "Threads")
    p99 = pingP99(args)
    print(f"\nfresh node: {base[0]} threads, {base[1] / 1024:.1f} MiB resident, /api/ping p99 {p99Fresh:.2f} ms")
    print(f"10,000 idle keep-alive connections: {threads} threads, {rss / 1024:.1f} MiB resident, "
          f"/api/ping p99 {p99:.2f} ms meanwhile")
    for s in socks:
        s.close()

    # 1,000 connections, each 64 KiB of header fields and no end of the header.
    fields = b"".join(b"X-Field-%02d: %s\r\n" % (i, b"v" * 4060) for i in range(16))
    request = b"GET /api/ping HTTP/1.1\r\nHost: x\r\n" + fields
    assert 63 * 1024 < len(request) < 64 * 1024
    socks = openIdle(1000, request)
    during = settle(pid)
    for s in socks:
        s.close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and procStatus(pid, "VmRSS") > 32 * 1024:
        time.sleep(0.1)
    time.sleep(1)
    after = procStatus(pid, "VmRSS")
    print(f"1,000 connections with 64 KiB of header fields: {during / 1024:.1f} MiB resident while held, "
          f"{after / 1024:.1f} MiB after they closed")
    os.killpg(node.pid, signal.SIGINT)
    node.wait(10)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--node", default=os.path.join(REPO, "build", "tovrak-lan"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--server-cpus", default="4-7")
    ap.add_argument("--client-cpus", default="8,9")
    ap.add_argument("--only", choices=["speed", "bounds"])
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces)")
    for tool in ("wrk", "nginx", "taskset", "prlimit"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found")
    args.node = os.path.abspath(args.node)
    work = tempfile.mkdtemp(prefix="tvbench-")
    sh("ip", "netns", "add", NS)
    try:
        sh("ip", "-n", NS, "link", "set", "lo", "up")
        if args.only != "bounds":
            speed(args, work)
        if args.only != "speed":
            bounds(args, work)
    finally:
        pids = sh("ip", "netns", "pids", NS, capture_output=True, text=True, check=False).stdout.split()
        for p in pids:
            try:
                os.kill(int(p), signal.SIGKILL)
            except ProcessLookupError:
                pass
        sh("ip", "netns", "del", NS, check=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
