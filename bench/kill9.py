#!/usr/bin/python3
"""kill9.py -- acknowledged messages lost to kill -9, over many kills.

    sudo bench/kill9.py [--node build/tovrak-lan] [--kills 1000]

Each round starts the node on the same data directory (in a private network
namespace, tests/e2e/netlab.py), streams local sends and inbox deliveries at it from
two threads, kills it with SIGKILL at a random moment, and checks that every message
it acknowledged is in the record it left behind (node.json with node.journal
replayed, as the next start loads it). Prints the totals."""

import argparse
import os
import random
import sys
import tempfile
import threading
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import netlab  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--node", default=os.path.join(REPO, "build", "tovrak-lan"))
    ap.add_argument("--kills", type=int, default=1000)
    args = ap.parse_args()
    acked = lost = 0
    with tempfile.TemporaryDirectory(prefix="tovrak-kill9-") as work, netlab.Lab(2, workdir=work) as lab:
        ha, hb = lab.hosts
        node = netlab.Node(ha, [args.node], os.path.join(work, "data"), 8090, "甲")
        for k in range(args.kills):
            node.start(timeout=60)
            sent, stop = [], threading.Event()

            def sender(tag):
                i = 0
                while not stop.is_set():
                    i += 1
                    try:
                        if tag == "send":
                            r = node.http("POST", "/api/send", {"conv": "stream", "text": f"s{k}-{i}"}, timeout=5)
                            if r.status == 200 and r.json().get("ok") is True:
                                sent.append(r.json()["msg_id"])
                        else:
                            mid = f"in{k}-{i}"
                            r = hb.http("POST", "/api/inbox", {"conv": {"id": "instream", "type": "group"},
                                                               "msg": {"id": mid, "text": "x"},
                                                               "sender": {"id": "qorpstreamer0000"}},
                                        port=node.port, ip=ha.ip, timeout=5)
                            if r.body == b'{"dup":false,"ok":true}':
                                sent.append(mid)
                    except Exception:  # noqa: BLE001 -- the node is gone
                        return

            threads = [threading.Thread(target=sender, args=(t,)) for t in ("send", "inbox")]
            for t in threads:
                t.start()
            time.sleep(random.uniform(0.02, 0.3))
            node.kill()
            stop.set()
            for t in threads:
                t.join(30)
            msgs = netlab.readRecord(node.dataDir)["msgs"]
            onDisk = {m["id"] for key in ("stream", "instream") for m in msgs.get(key, [])}
            # Logs keep their newest 300: only what is still in reach can be checked.
            newest = set(sent[-250:])
            acked += len(newest)
            lost += len(newest - onDisk)
            if (k + 1) % 100 == 0:
                print(f"{k + 1} kills: {acked} acknowledged messages checked, {lost} lost", file=sys.stderr)
    print(f"{args.kills} kills, {acked} acknowledged messages checked, {lost} lost")


if __name__ == "__main__":
    main()
