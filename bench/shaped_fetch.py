#!/usr/bin/python3
"""shaped_fetch.py -- a file fetched over a slow link, and over one whose ends go away.

Two namespaces joined by a veth pair, both ends shaped with tbf to a Wi-Fi-like rate
(20 Mbit/s by default). Node a holds the file (uploaded over its own loopback, which
is not shaped); a message naming it makes node b fetch it. Beside it, curl in b GETs
the same file from nginx in a, over the same link. Cases:

  clean          the fetch and curl, each alone on the link
  sender paused  node a stopped (SIGTERM) once a third has arrived, started again 20 s later
  receiver restarted  node b stopped once a third has arrived, started again 20 s later
  receiver killed     node b killed (SIGKILL) once a third has arrived, started at once

Reported: each case's time beside curl's, and the bytes node a's end of the link sent
beyond what it sent for curl's download (the headers of the packets count in both):
what was fetched twice. Every fetched file is compared with the source.

    sudo bench/shaped_fetch.py [--size-mib 200] [--rate 20mbit] [--node build/tovrak-lan]
"""

import argparse
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlab  # noqa: E402
from transfer import NGINX_CONF, makeSource  # noqa: E402


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def txBytes(net, side):
    out = net.run(side, ["cat", "/sys/class/net/eth0/statistics/tx_bytes"]).stdout
    return int(out)


class Node:
    def __init__(self, net, side, binary):
        self.net, self.side, self.binary = net, side, binary
        self.dir = os.path.join(net.workdir, f"node-{side}")
        self.proc = None
        self.start()
        self.id = json.loads(self.get("/api/ping"))["id"]

    def start(self):
        self.proc = self.net.start(self.side, [self.binary, "-port", "8090", "-data", self.dir, "-name", self.side])
        self.net.waitHttp(self.side, "http://127.0.0.1:8090/api/ping")

    def stop(self, sig=signal.SIGTERM):
        os.killpg(self.proc.pid, sig)
        self.proc.wait()

    def get(self, path):
        return self.net.http(self.side, "GET", "http://127.0.0.1:8090" + path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size-mib", type=int, default=200)
    ap.add_argument("--rate", default="20mbit")
    ap.add_argument("--pause", type=float, default=20.0)
    ap.add_argument("--node", help="the node binary (default build/tovrak-lan)")
    ap.add_argument("--cases", default="clean,sender,receiver,kill")
    args = ap.parse_args()
    binary = benchlab.nodeBinary(args.node)
    size = args.size_mib << 20

    with benchlab.Pair() as net:
        for side in "ab":
            net.run(side, ["tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", args.rate,
                           "burst", "32kbit", "latency", "400ms"])
        d = os.path.join(net.workdir, "nginx")
        for sub in ("www", "body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        src = os.path.join(d, "www", "big.bin")
        makeSource(src, args.size_mib)
        want = digest(src)
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(d=d, ip=net.ip["a"]))
        net.start("a", ["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf"), "-e", os.path.join(d, "error.log")])
        net.waitHttp("a", f"http://{net.ip['a']}:8080/")

        a, b = Node(net, "a", binary), Node(net, "b", binary)
        up = json.loads(net.run("a", ["curl", "-sS", "-H", "Expect:", "-H", "X-File-Name: big.bin", "--data-binary",
                                      "@" + src, "http://127.0.0.1:8090/api/upload"]).stdout)
        fid = up["id"]

        sent0 = txBytes(net, "a")
        t0 = time.monotonic()
        net.run("b", ["curl", "-sS", "-o", os.path.join(net.workdir, "curl.bin"),
                      f"http://{net.ip['a']}:8080/big.bin"], timeout=3600)
        curlS = time.monotonic() - t0
        curlSent = txBytes(net, "a") - sent0
        assert digest(os.path.join(net.workdir, "curl.bin")) == want
        os.remove(os.path.join(net.workdir, "curl.bin"))
        print(f"{args.size_mib} MiB over {args.rate} (tbf at both ends): curl from nginx {curlS:.1f} s")

        seq = [0]

        def fetchCase(name, disturb):
            stored = os.path.join(b.dir, "files", f"{fid}_big.bin")
            if os.path.exists(stored):
                os.remove(stored)
            seq[0] += 1
            payload = {"conv": {"id": "dm:" + b.id, "type": "direct"},
                       "msg": {"id": f"bench{seq[0]}", "kind": "file", "file_id": fid, "file_name": "big.bin",
                               "size": size},
                       "sender": {"id": a.id, "name": "a"}}
            sent0 = txBytes(net, "a")
            t0 = time.monotonic()
            net.http("a", "POST", f"http://{net.ip['b']}:8090/api/inbox", json.dumps(payload).encode())
            if disturb:
                def third():
                    try:
                        fs = json.loads(b.get("/api/fetches"))["fetches"]
                    except subprocess.CalledProcessError:
                        return False
                    return any(f["file_id"] == fid and f["bytes"] >= size // 3 for f in fs)
                benchlab.poll(third, 3600, 0.2, "a third of the file")
                disturb()
            benchlab.poll(lambda: os.path.exists(stored), 3600, 0.2, "the stored file")
            took = time.monotonic() - t0
            extra = txBytes(net, "a") - sent0 - curlSent
            same = digest(stored) == want
            print(f"  {name:<20} {took:7.1f} s  ({took / curlS:.2f}x curl, curl + {took - curlS:.1f} s)  "
                  f"sent beyond curl's {extra / 1024:.0f} KiB  byte-identical {same}")

        def pauseSender():
            a.stop()
            time.sleep(args.pause)
            a.start()

        def restartReceiver():
            b.stop()
            time.sleep(args.pause)
            b.start()

        def killReceiver():
            b.stop(signal.SIGKILL)
            b.start()

        cases = {"clean": ("clean", None), "sender": ("sender paused", pauseSender),
                 "receiver": ("receiver restarted", restartReceiver), "kill": ("receiver killed", killReceiver)}
        for c in args.cases.split(","):
            fetchCase(*cases[c])


if __name__ == "__main__":
    main()
