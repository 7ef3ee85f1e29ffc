#!/usr/bin/python3
"""transfer.py -- a large file across a veth link, the node against curl and nginx.

Leg 1, upload: curl (in namespace b) posts the file to node a's /api/upload, and
PUTs the same file to nginx (WebDAV) in namespace a. Leg 2, fetch: a message naming
the file makes node b fetch it from node a, and curl in b GETs it from nginx. Node
a and nginx are pinned to the same server cores, node b and the curls to the same
client cores; the node's and nginx's rounds alternate in one run. Reported: the
median time of each leg and of both together, the node's speed as a share of
nginx's (1.0: as fast), the nodes' peak RSS, and that with three transfers at once.

    sudo bench/transfer.py [--size-mib 300] [--rounds 5] [--node build/tovrak-lan]
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlab  # noqa: E402

NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_max_body_size 0;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    server {{
        listen {ip}:8080;
        root {d}/www;
        location /up/ {{
            dav_methods PUT;
            create_full_put_path on;
        }}
    }}
}}
"""


def makeSource(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for i in range(mib):
            f.write(block[:-4] + i.to_bytes(4, "big"))


def curlTime(net, side, argv, cores):
    out = net.run(side, ["curl", "-sS", "-H", "Expect:", "-w", "\n%{time_total}", *argv], cores).stdout
    body, _, t = out.rpartition("\n")
    return float(t), body


class Nodes:
    def __init__(self, net, binary, serverCores, clientCores):
        self.net = net
        self.dirs = {s: os.path.join(net.workdir, f"node-{s}") for s in "ab"}
        self.procs = {}
        for side, cores in (("a", serverCores), ("b", clientCores)):
            self.procs[side] = net.start(side, [binary, "-port", "8090", "-data", self.dirs[side], "-name", side],
                                         cores)
            net.waitHttp(side, f"http://127.0.0.1:8090/api/ping")
        self.aID = json.loads(net.http("a", "GET", "http://127.0.0.1:8090/api/ping"))["id"]
        self.seq = 0

    def upload(self, src, cores):
        t, body = curlTime(self.net, "b", ["-T", src, "-X", "POST", "-H", "X-File-Name: big.bin",
                                           f"http://{self.net.ip['a']}:8090/api/upload"], cores)
        reply = json.loads(body)
        assert reply["ok"], reply
        return t, reply["id"]

    def fetch(self, fileIDs):
        """Makes node b fetch the files from node a; the time until all are stored."""
        paths = [os.path.join(self.dirs["b"], "files", f"{fid}_big.bin") for fid in fileIDs]
        t0 = time.monotonic()
        for fid in fileIDs:
            self.seq += 1
            payload = {"conv": {"id": "dm:x", "type": "direct"},
                       "msg": {"id": f"bench{self.seq}", "kind": "file", "file_id": fid, "file_name": "big.bin"},
                       "sender": {"id": self.aID, "name": "a"}}
            r = self.net.http("a", "POST", f"http://{self.net.ip['b']}:8090/api/inbox", json.dumps(payload).encode())
            assert json.loads(r)["dup"] is False, r
        benchlab.poll(lambda: all(os.path.exists(p) for p in paths), 300, 0.001, "the fetched files")
        return time.monotonic() - t0

    def clean(self, fileIDs):
        for side in "ab":
            for fid in fileIDs:
                try:
                    os.remove(os.path.join(self.dirs[side], "files", f"{fid}_big.bin"))
                except FileNotFoundError:
                    pass

    def peaks(self):
        return {s: benchlab.peakRssKiB(p.pid) for s, p in self.procs.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size-mib", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--node", help="the node binary (default build/tovrak-lan)")
    ap.add_argument("--server-cores", default="2,3")
    ap.add_argument("--client-cores", default="4,5")
    args = ap.parse_args()
    binary = benchlab.nodeBinary(args.node)
    size = args.size_mib << 20

    with benchlab.Pair() as net:
        src = os.path.join(net.workdir, "source.bin")
        makeSource(src, args.size_mib)
        d = os.path.join(net.workdir, "nginx")
        for sub in ("www/up", "body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(d=d, ip=net.ip["a"]))
        net.start("a", ["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf"), "-e", os.path.join(d, "error.log")],
                  args.server_cores)
        net.waitHttp("a", f"http://{net.ip['a']}:8080/")
        nodes = Nodes(net, binary, args.server_cores, args.client_cores)
        nginxURL = f"http://{net.ip['a']}:8080/up/big.bin"
        dst = os.path.join(net.workdir, "fetched.bin")

        times = {k: [] for k in ("node up", "node fetch", "nginx up", "nginx fetch")}

        def nodeRound():
            up, fid = nodes.upload(src, args.client_cores)
            fetch = nodes.fetch([fid])
            got = os.path.getsize(os.path.join(nodes.dirs["b"], "files", f"{fid}_big.bin"))
            assert got == size, got
            nodes.clean([fid])
            times["node up"].append(up)
            times["node fetch"].append(fetch)

        def nginxRound():
            up, _ = curlTime(net, "b", ["-T", src, nginxURL], args.client_cores)
            fetch, _ = curlTime(net, "b", ["-o", dst, nginxURL], args.client_cores)
            assert os.path.getsize(dst) == size
            os.remove(dst)
            os.remove(os.path.join(d, "www", "up", "big.bin"))
            times["nginx up"].append(up)
            times["nginx fetch"].append(fetch)

        for r in range(args.rounds):
            for run in ((nodeRound, nginxRound) if r % 2 == 0 else (nginxRound, nodeRound)):
                run()
        peaks = nodes.peaks()

        # Three transfers at once, each way: memory must not grow with them.
        uploads = [net.start("b", ["curl", "-sS", "-H", "Expect:", "-T", src, "-X", "POST", "-H",
                                   "X-File-Name: big.bin", f"http://{net.ip['a']}:8090/api/upload"],
                             args.client_cores, stdout=subprocess.PIPE) for _ in range(3)]
        ids = [json.loads(p.communicate()[0])["id"] for p in uploads]
        nodes.fetch(ids)
        peaks3 = nodes.peaks()
        nodes.clean(ids)

    mib = size / (1 << 20)
    med = {k: benchlab.median(v) for k, v in times.items()}
    print(f"{args.size_mib} MiB over a veth pair, {args.rounds} rounds (medians); server cores {args.server_cores}, "
          f"client cores {args.client_cores}")
    print(f"{'leg':<12}{'node s':>9}{'nginx s':>9}{'node MiB/s':>12}{'nginx MiB/s':>13}{'node/nginx':>12}")
    for leg, n, g in (("upload", med["node up"], med["nginx up"]), ("fetch", med["node fetch"], med["nginx fetch"]),
                      ("end to end", med["node up"] + med["node fetch"], med["nginx up"] + med["nginx fetch"])):
        print(f"{leg:<12}{n:>9.3f}{g:>9.3f}{mib / n:>12.0f}{mib / g:>13.0f}{g / n:>12.2f}")
    for k, v in times.items():
        print(f"  {k:<12} " + " ".join(f"{x:.3f}" for x in v))
    print(f"peak RSS after the rounds: node a {peaks['a'] / 1024:.1f} MiB, node b {peaks['b'] / 1024:.1f} MiB")
    print(f"peak RSS with 3 uploads and then 3 fetches at once: node a {peaks3['a'] / 1024:.1f} MiB, "
          f"node b {peaks3['b'] / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
