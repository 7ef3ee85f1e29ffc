#!/usr/bin/python3
"""memory.py -- the node's resident memory idle and after a flood of hellos.

The node runs in namespace a; namespace b sends it hellos from made-up peers, each
with an id of its own, as fast as one socket sends them, so that the peer, hello-reply
and contact tables fill to their bounds; meanwhile /api/state is asked for over 16
connections at once, a few times each, so that every I/O thread builds its large
reply (and allocates in an arena of its own, where the allocator gives threads one).
Reported: resident memory (VmRSS) of the fresh node, then a few seconds after the
flood, with the sizes of its tables from /api/state; for each binary given (to
compare builds, or the same build under MALLOC_ARENA_MAX).

    sudo bench/memory.py [--node build/tovrak-lan ...] [--hellos 1000000] [--env MALLOC_ARENA_MAX=8]
"""

import argparse
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlab  # noqa: E402

HELLO_PORT = 52347
HTTP_PORT = 8090


def flood(nodeIP, count):
    """Runs inside namespace b."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    start = time.monotonic()
    for i in range(count):
        hello = b'{"proto":"corvant1","id":"qorpflood%08d","name":"flood %d","port":%d}' % (i, i, 20000 + i % 1000)
        while True:
            try:
                s.sendto(hello, (nodeIP, HELLO_PORT))
                break
            except BlockingIOError:
                time.sleep(0.0005)
    print(f"{count} hellos in {time.monotonic() - start:.1f} s", flush=True)


def askState(url, connections=16, times=4):
    """Runs inside namespace a."""
    import http.client
    import threading
    import urllib.parse
    u = urllib.parse.urlsplit(url)

    def one():
        c = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
        for _ in range(times):
            c.request("GET", u.path)
            c.getresponse().read()
        c.close()
    ts = [threading.Thread(target=one) for _ in range(connections)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def rssMiB(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def measure(net, binary, hellos, env, cores, floodCores):
    data = os.path.join(net.workdir, f"node{time.monotonic_ns()}")
    # "env" execs the node, so the process started is the node either way.
    argv = (["env", *env] if env else []) + [binary, "-name", "mem", "-port", str(HTTP_PORT), "-data", data]
    node = net.start("a", argv, cores=cores)
    url = f"http://127.0.0.1:{HTTP_PORT}/api/state"
    net.waitHttp("a", url)
    time.sleep(2)
    idle = rssMiB(node.pid)
    r = net.run("b", [sys.executable, os.path.abspath(__file__), "--flood", net.ip["a"], str(hellos)],
                cores=floodCores, timeout=3600)
    net.run("a", [sys.executable, os.path.abspath(__file__), "--state", url], cores=floodCores)
    time.sleep(5)  # the receive loop drains what is queued; the tables settle
    after = rssMiB(node.pid)
    state = json.loads(net.http("a", "GET", url))
    node.kill()
    node.wait()
    return idle, after, len(state.get("peers") or []), len(state.get("contacts") or []), r.stdout.strip()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--flood":
        flood(sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) == 3 and sys.argv[1] == "--state":
        askState(sys.argv[2])
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--node", action="append", help="a node binary (default build/tovrak-lan); may be repeated")
    ap.add_argument("--hellos", type=int, default=1000000)
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the node's environment")
    ap.add_argument("--node-cores", default="2-5")
    ap.add_argument("--flood-cores", default="6,7")
    args = ap.parse_args()
    binaries = [benchlab.nodeBinary(b) for b in (args.node or [None])]
    with benchlab.Pair() as net:
        print(f"{args.hellos} hellos; node on CPUs {args.node_cores}" + (f"; {' '.join(args.env)}" if args.env else ""))
        print("| node | idle MiB | after the flood MiB | peers | contacts | sent |")
        print("|---|---|---|---|---|---|")
        for b in binaries:
            idle, after, peers, contacts, sent = measure(net, b, args.hellos, args.env, args.node_cores,
                                                            args.flood_cores)
            print(f"| {b} | {idle:.1f} | {after:.1f} | {peers} | {contacts} | {sent} |", flush=True)


if __name__ == "__main__":
    main()
