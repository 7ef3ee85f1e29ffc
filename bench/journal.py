#!/usr/bin/python3
"""journal.py -- what a received message costs the disk now that a save appends a
record to node.journal, measured on the real node in a private network namespace
(tests/e2e/netlab.py), at two sizes of the record.

    sudo bench/journal.py [--node build/tovrak-lan] [--baseline OTHER-BUILD] [--messages 3000] [--rounds 3]

For each record (about 12.9 MB: 100 conversations x 300 messages; about 104 MB: 800 x
300, as bench/saves.py makes them), each round:

  bytes      --messages new messages posted one after another to /api/inbox on one
             keep-alive connection; the node's write counters (/proc/PID/io: wchar,
             the bytes it handed to write(), and write_bytes, what reached the block
             device) over the stream, divided by the count. Compactions included.
  latency    the same stream's latency per message (median, p99, the slowest), against the anchor:
             a durable append of the same bytes (the journal's growth per message)
             to an open file in the same folder, write and fsync, by this script on the
             node's cores. The stream's client sends each request as the node's own
             HTTP client does when it delivers a message to a peer: head and body in
             one write, on a kept connection; it reads the reply by its length. A
             second, shorter stream goes through Python's http.client, which sends the
             head and the body in two writes (so the node reads them in two steps) and
             parses the reply at some cost of its own: its figure is shown beside.
  start      time from the start of the process to the first /api/ping answered, with
             the record's node.json and a journal of about 1 MiB (left by kill -9),
             and on an empty data directory; the time to run /bin/true the same way
             is part of both.

The node's data directory is on the disk of the work folder (--work, default /var/tmp),
not in memory. With --baseline, every measurement also runs that build, round by round
beside the node, so that the two are compared under the same load of the machine."""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from benchlab import median, waitFirstPing  # noqa: E402
from saves import makeRecord  # noqa: E402

TEXT = "新消息 new message " * 8


def delivery(nonce, i):
    body = {"conv": {"id": f"grp{i % 100}", "type": "group", "name": "项目组"},
            "msg": {"id": f"j{nonce}-{i}", "text": TEXT, "ts": 1767100000 + i},
            "sender": {"id": "qorpbench0000001", "name": "bench"}}
    return json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def ioCounters(pid):
    out = {}
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            k, v = line.split(":")
            out[k] = int(v)
    return out


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p / 100))]


class Bench:
    def __init__(self, args, lab, work):
        self.args, self.lab, self.work = args, lab, work
        self.host = lab.hosts[0]
        self.binary = args.node

    def node(self, data, wait=True):
        n = netlab.Node(self.host, ["taskset", "-c", self.args.cores, self.binary], data, 8090, "基准")
        return n.start(wait=wait, timeout=300)

    def socket(self, node):
        s = self.host.socket()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.connect(("127.0.0.1", node.port))
        s.settimeout(30)
        return s

    def connection(self, node):
        conn = http.client.HTTPConnection("127.0.0.1", node.port, timeout=30)
        conn.sock = self.socket(node)
        return conn

    def stream(self, node, count, nonce, client="peer"):
        """count new messages, one after another; milliseconds of each. client:
        "peer" (PeerConnection) or "http.client"."""
        conn = PeerConnection(self.socket(node)) if client == "peer" else HttpClientConnection(self.connection(node))
        ms = []
        for i in range(count):
            body = delivery(nonce, i)
            t = time.perf_counter()
            status, got = conn.exchange("POST", "/api/inbox", body)
            ms.append((time.perf_counter() - t) * 1000)
            if status != 200 or got != b'{"dup":false,"ok":true}':
                raise RuntimeError(f"message {i}: {status} {got!r}")
        conn.close()
        return ms

    def pings(self, node, client):
        """What the client and HTTP cost alone: pings on a connection like the stream's."""
        conn = PeerConnection(self.socket(node)) if client == "peer" else HttpClientConnection(self.connection(node))
        ms = []
        for _ in range(300):
            t = time.perf_counter()
            conn.exchange("GET", "/api/ping")
            ms.append((time.perf_counter() - t) * 1000)
        conn.close()
        return ms

    def bytesAndLatency(self, record, nonce):
        data = os.path.join(self.work, "data")
        shutil.rmtree(data, ignore_errors=True)
        os.makedirs(data)
        shutil.copy(record, os.path.join(data, "node.json"))
        n = self.node(data)
        self.stream(n, 20, nonce + 1)  # the first records after the start-up save
        journal = os.path.join(data, "node.journal")
        before, j0 = ioCounters(n.proc.pid), os.path.getsize(journal)
        compactions0 = os.stat(os.path.join(data, "node.json")).st_ino
        ms = self.stream(n, self.args.messages, nonce)
        after, j1 = ioCounters(n.proc.pid), os.path.getsize(journal)
        pings = self.pings(n, "peer")
        viaHttpClient = self.stream(n, max(self.args.messages // 4, 100), nonce + 3, "http.client")
        httpClientPings = self.pings(n, "http.client")
        compacted = os.stat(os.path.join(data, "node.json")).st_ino != compactions0 or j1 < j0
        # One message's record: the journal's growth over a short stream with no compaction.
        k0 = os.path.getsize(journal)
        self.stream(n, 50, nonce + 2)
        k1 = os.path.getsize(journal)
        perRecord = (k1 - k0) // 50 if k1 > k0 else 0
        size = os.path.getsize(os.path.join(data, "node.json"))
        n.stop(timeout=120)
        anchor = subprocess.run(["taskset", "-c", self.args.cores, sys.executable, __file__, "--anchor", data,
                                 str(max(perRecord, 1)), str(self.args.anchor_appends)],
                                capture_output=True, text=True, check=True)
        m = self.args.messages
        return {"bytes": size, "wchar": (after["wchar"] - before["wchar"]) / m,
                "write_bytes": (after["write_bytes"] - before["write_bytes"]) / m,
                "p50": median(ms), "p99": percentile(ms, 99), "max": max(ms), "ping": median(pings), "record": perRecord, "compacted": compacted,
                "httpclient_p50": median(viaHttpClient), "httpclient_ping": median(httpClientPings),
                "anchor": json.loads(anchor.stdout)}

    def withJournal(self, record, nonce):
        """A data directory holding the record's node.json and a journal of about
        1 MiB after it, as kill -9 leaves them."""
        data = os.path.join(self.work, "start-src")
        shutil.rmtree(data, ignore_errors=True)
        os.makedirs(data)
        shutil.copy(record, os.path.join(data, "node.json"))
        n = self.node(data)
        conn, i = self.connection(n), 0
        journal = os.path.join(data, "node.journal")
        while os.path.getsize(journal) < 1 << 20:
            for _ in range(100):
                conn.request("POST", "/api/inbox", body=delivery(nonce, i), headers={"Content-Type": "application/json"})
                conn.getresponse().read()
                i += 1
        conn.close()
        os.killpg(n.proc.pid, signal.SIGKILL)
        n.proc.wait()
        return data, os.path.getsize(journal)

    def firstPing(self, src):
        data = os.path.join(self.work, "start")
        shutil.rmtree(data, ignore_errors=True)
        if src:
            shutil.copytree(src, data)
        else:
            os.makedirs(data)
        subprocess.run(["sync"], check=True)
        n = self.node(data, wait=False)
        t0 = time.perf_counter()
        waitFirstPing(self.host)
        ms = (time.perf_counter() - t0) * 1000
        n.stop(timeout=120)
        return ms

    def spawn(self):
        t0 = time.perf_counter()
        subprocess.run(self.host.cmd("taskset", "-c", self.args.cores, "/bin/true"), check=True)
        return (time.perf_counter() - t0) * 1000


class PeerConnection:
    """A kept connection that sends each request as the node's HTTP client does (a
    peer delivering a message): head and body in one write. The reply is read by its
    Content-Length, which the node's replies to these requests always have."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def exchange(self, method, path, body=None):
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        if body is not None:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        self.sock.sendall(head.encode() + b"\r\n" + (body or b""))
        while b"\r\n\r\n" not in self.buf:
            self.more()
        h, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = h.split(b"\r\n")
        status, length = int(lines[0].split(b" ", 2)[1]), 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(self.buf) < length:
            self.more()
        got, self.buf = self.buf[:length], self.buf[length:]
        return status, got

    def more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise RuntimeError("the node closed the connection")
        self.buf += chunk

    def close(self):
        self.sock.close()


class HttpClientConnection:
    """The same exchanges through Python's http.client."""

    def __init__(self, conn):
        self.conn = conn

    def exchange(self, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        self.conn.request(method, path, body=body, headers=headers)
        r = self.conn.getresponse()
        return r.status, r.read()

    def close(self):
        self.conn.close()


def anchor(folder, size, times):
    """Milliseconds of each durable append of size bytes to an open file."""
    path = os.path.join(folder, "anchor.journal")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
    data = b"x" * size
    out = []
    for _ in range(times):
        t = time.perf_counter()
        os.write(fd, data)
        os.fsync(fd)
        out.append((time.perf_counter() - t) * 1000)
    os.close(fd)
    os.remove(path)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--node", default=os.path.join(REPO, "build", "tovrak-lan"))
    ap.add_argument("--baseline")
    ap.add_argument("--messages", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cores", default="2-5")
    ap.add_argument("--work", default="/var/tmp")
    ap.add_argument("--anchor-appends", type=int, default=300)
    ap.add_argument("--sizes", default="100,800", help="conversations of 300 messages, per record")
    ap.add_argument("--anchor", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.anchor:
        print(json.dumps(anchor(args.anchor[0], int(args.anchor[1]), int(args.anchor[2]))))
        return
    work = tempfile.mkdtemp(prefix="tovrak-journal-", dir=args.work)
    try:
        with netlab.Lab(1, workdir=os.path.join(work, "lab")) as lab:
            bench = Bench(args, lab, work)
            builds = [("node", args.node)] + ([("baseline", args.baseline)] if args.baseline else [])
            for convs in map(int, args.sizes.split(",")):
                record = os.path.join(work, f"rec{convs}.json")
                makeRecord(record, convs, 300, 115)
                rounds, starts = {b: [] for b, _ in builds}, {b: [] for b, _ in builds}
                for r in range(args.rounds):
                    for b, bench.binary in builds:
                        print(f"{convs} conversations, round {r + 1}: {b}", file=sys.stderr)
                        rounds[b].append(bench.bytesAndLatency(record, 1000 * r + convs))
                src, jbytes = bench.withJournal(record, 99)
                for r in range(args.rounds):
                    for b, bench.binary in builds:
                        starts[b].append(bench.firstPing(src))
                for b, _ in builds:
                    report(b, convs, rounds[b], starts[b], jbytes)
            empty = {b: [] for b, _ in builds}
            for _ in range(args.rounds * 2):
                for b, bench.binary in builds:
                    empty[b].append(bench.firstPing(None))
            spawn = [bench.spawn() for _ in range(5)]
            for b, _ in builds:
                print(f"first /api/ping, empty data directory ({b}) {median(empty[b]):6.1f} ms"
                      f"   (starting /bin/true so: {median(spawn):.1f} ms)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(build, convs, rounds, starts, jbytes):
    size = median([x["bytes"] for x in rounds])
    anchor50 = median([median(x["anchor"]) for x in rounds])
    lat = median([x["p50"] for x in rounds])
    print(f"== {build}: record {size / 1e6:.1f} MB ({convs} conversations x 300), {len(rounds)} rounds, medians")
    print(f"written per message      wchar {median([x['wchar'] for x in rounds]) / 1024:7.2f} KiB"
          f"   write_bytes {median([x['write_bytes'] for x in rounds]) / 1024:7.2f} KiB"
          f"   (record {median([x['record'] for x in rounds])} B; compacted during the stream: "
          f"{sum(x['compacted'] for x in rounds)}/{len(rounds)})")
    print(f"inbox latency            p50 {lat:6.2f} ms   p99 {median([x['p99'] for x in rounds]):6.2f} ms"
          f"   durable append of the same bytes p50 {anchor50:5.2f} ms   ratio {lat / anchor50:5.2f}")
    print(f"                         the slowest message: {median([x['max'] for x in rounds]):6.2f} ms"
          f" (a compaction during the stream makes it; rounds: "
          f"{', '.join('%.1f' % x['max'] for x in rounds)})")
    print(f"                         (an /api/ping on such a connection: p50 {median([x['ping'] for x in rounds]):.3f} ms)")
    hc = median([x["httpclient_p50"] for x in rounds])
    print(f"  through http.client    p50 {hc:6.2f} ms   ratio {hc / anchor50:5.2f}"
          f"   (its /api/ping: p50 {median([x['httpclient_ping'] for x in rounds]):.3f} ms)")
    print(f"first /api/ping          node.json and a {jbytes / 2**20:.2f} MiB journal {median(starts):6.1f} ms")


if __name__ == "__main__":
    main()
