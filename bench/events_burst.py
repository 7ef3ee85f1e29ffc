#!/usr/bin/python3
"""events_burst.py -- the change stream under load, in a private network namespace:
--streams open streams (each read by a thread of its own), then a burst of --messages
inbox deliveries from another host (8 at a time), while /api/ping is asked in a loop.

Prints, for each round (a new node each time), whether every stream got every event in
order (consecutive ids) or a resync, the ping's p50/p99/max during the burst, and the
node's peak memory before and after; then the medians over the rounds. The node runs
on --cores, the pinger, the streams' readers and the senders on --client-cores, so that
rounds (and builds compared) share the same cores and the load generator does not take
the node's. (A pinger alone on one core waits behind whatever else the machine runs
there: its own wake-ups then make the tail.) Needs root (network namespaces):

  sudo bench/events_burst.py [--node build/tovrak-lan] [--streams 64] [--messages 1000]
                             [--rounds 5] [--cores 2-7] [--client-cores 8-11]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import netlab  # noqa: E402
from benchlab import coreList  # noqa: E402
from test_events import Stream  # noqa: E402


# Asks /api/ping on one kept connection until its standard input ends; prints each
# round trip in ms.
PINGER = """
import http.client, select, sys, time
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
out = []
while not select.select([sys.stdin], [], [], 0)[0]:
    t0 = time.perf_counter()
    c.request("GET", "/api/ping")
    c.getresponse().read()
    out.append((time.perf_counter() - t0) * 1000)
    time.sleep(0.002)
print(" ".join(f"{x:.3f}" for x in out))
"""


def oneRound(args):
    work = tempfile.mkdtemp(prefix="events-burst-")
    with netlab.Lab(2, workdir=work) as lab:
        a, b = lab.hosts
        node = netlab.Node(a, ["taskset", "-c", args.cores, args.node], os.path.join(work, "a-data"), 8090, "甲")
        node.start(timeout=60)
        before = netlab.peakRssKiB(node.proc.pid)
        streams = [Stream(a, node) for _ in range(args.streams)]
        for s in streams:
            assert s.head()[0] == 200
        got = [[] for _ in streams]

        def read(i):
            s = streams[i]
            try:
                while True:
                    e = s.event()
                    got[i].append((e["id"], e["event"], e["data"].get("id")))
                    if e["event"] == "message" and e["data"].get("id") == "end":
                        return
            except (EOFError, OSError):
                return

        readers = [threading.Thread(target=read, args=(i,), daemon=True) for i in range(len(streams))]
        for t in readers:
            t.start()

        # The pings come from a process of their own, away from the readers' interpreter.
        pinger = subprocess.Popen(a.cmd("/usr/bin/python3", "-c", PINGER, str(node.port)),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def post(i):
            mid = f"burst{i:05d}" if i < args.messages else "end"
            r = b.http("POST", "/api/inbox", {"conv": {"id": "all", "type": "group"}, "msg": {"id": mid, "text": "x"},
                                               "sender": {"id": "qorpburst0000001", "name": "乙"}},
                       port=node.port, ip=a.ip)
            assert r.status == 200

        t0 = time.perf_counter()
        with ThreadPoolExecutor(8) as ex:
            list(ex.map(post, range(args.messages)))
        post(args.messages)
        took = time.perf_counter() - t0
        out, _ = pinger.communicate("")
        pings = [float(x) for x in out.split()]
        for t in readers:
            t.join(60)

        inOrder = resynced = broken = 0
        for events in got:
            seqs = [int(i.split("-")[1]) for i, _, _ in events]
            if any(kind == "resync" for _, kind, _ in events):
                resynced += 1
            elif seqs == list(range(seqs[0], seqs[0] + len(seqs))) and events[-1][2] == "end":
                inOrder += 1
            else:
                broken += 1
        q = statistics.quantiles(pings, n=100)
        r = {"took": took, "p50": q[49], "p99": q[98], "max": max(pings), "before": before,
             "after": netlab.peakRssKiB(node.proc.pid)}
        print(f"{args.messages} inbox messages in {took:.2f} s to {args.streams} streams: "
              f"{inOrder} got every event in order, {resynced} a resync, {broken} neither")
        print(f"/api/ping during the burst ({len(pings)} asked): p50 {r['p50']:.2f} ms, p99 {r['p99']:.2f} ms, "
              f"max {r['max']:.2f} ms")
        print(f"node peak memory: {before} KiB before the streams, {r['after']} KiB after", flush=True)
        for s in streams:
            s.close()
        return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--node", default=netlab.nodeBinary())
    ap.add_argument("--streams", type=int, default=64)
    ap.add_argument("--messages", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cores", default="2-7", help="the node's (taskset list)")
    ap.add_argument("--client-cores", default="8-11", help="this script's: the pinger, the streams' readers, the senders")
    args = ap.parse_args()
    os.sched_setaffinity(0, coreList(args.client_cores))

    rounds = [oneRound(args) for _ in range(args.rounds)]
    med = lambda k: statistics.median(r[k] for r in rounds)
    print(f"== {args.rounds} rounds, medians: burst {med('took'):.2f} s; /api/ping p50 {med('p50'):.2f} ms, "
          f"p99 {med('p99'):.2f} ms, max {med('max'):.2f} ms; node peak memory at most "
          f"{max(r['after'] for r in rounds)} KiB")


if __name__ == "__main__":
    main()
