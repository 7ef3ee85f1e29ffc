#!/usr/bin/python3
"""kill9.py -- acknowledged messages lost to kill -9, over many kills.

    sudo bench/kill9.py [--node build/tovrak-lan] [--kills 1000] [--at-compaction]

Each round starts the node on the same data directory (in a private network
namespace, tests/e2e/netlab.py), streams local sends and inbox deliveries at it from
two threads, kills it with SIGKILL at a random moment, and checks that every message
it acknowledged is in the record it left behind (node.json with node.journal
replayed, as the next start loads it). Prints the totals.

With --at-compaction the data directory starts with a record of about 4 MB (30
conversations of 300 messages, as bench/saves.py makes them), the inbox stream runs
alone, and each round kills the node within 30 ms after its journal passed the size at
which it is compacted (once the start's own compaction is done): while node.json is
being written beside the appends, or just before or after."""

import argparse
import json
import os
import random
import sys
import tempfile
import threading
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from saves import makeRecord  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--node", default=os.path.join(REPO, "build", "tovrak-lan"))
    ap.add_argument("--kills", type=int, default=1000)
    ap.add_argument("--at-compaction", action="store_true")
    args = ap.parse_args()
    acked = lost = 0
    moment = {"before": 0, "marked": 0, "replaced": 0, "after": 0}
    with tempfile.TemporaryDirectory(prefix="tovrak-kill9-") as work, netlab.Lab(2, workdir=work) as lab:
        ha, hb = lab.hosts
        data = os.path.join(work, "data")
        node = netlab.Node(ha, [args.node], data, 8090, "甲")
        if args.at_compaction:
            os.makedirs(data)
            makeRecord(os.path.join(data, "node.json"), 30, 300, 115)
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

            # At a compaction, the inbox stream alone: sends would fill the outbox round
            # after round, and with it node.json and the journal's bound.
            streams = ("inbox",) if args.at_compaction else ("send", "inbox")
            threads = [threading.Thread(target=sender, args=(t,)) for t in streams]
            for t in threads:
                t.start()
            if args.at_compaction:
                # The journal's bound: max(1 MiB, a quarter of node.json). The start's own
                # compaction of the last run's journal comes first.
                deadline = time.monotonic() + 120
                size = lambda name: os.stat(os.path.join(data, name)).st_size
                while size("node.journal") >= max(1 << 20, size("node.json") // 4) and time.monotonic() < deadline:
                    time.sleep(0.001)
                bound = max(1 << 20, size("node.json") // 4)
                while size("node.journal") < bound and time.monotonic() < deadline:
                    time.sleep(0.0005)
                time.sleep(random.uniform(0, 0.03))
            else:
                time.sleep(random.uniform(0.02, 0.3))
            node.kill()
            stop.set()
            for t in threads:
                t.join(30)
            if args.at_compaction:
                moment[whereKilled(data, bound)] += 1
            msgs = netlab.readRecord(node.dataDir)["msgs"]
            onDisk = {m["id"] for key in ("stream", "instream") for m in msgs.get(key, [])}
            # Logs keep their newest 300: only what is still in reach can be checked.
            newest = set(sent[-250:])
            acked += len(newest)
            lost += len(newest - onDisk)
            if (k + 1) % 25 == 0:
                print(f"{k + 1} kills: {acked} acknowledged messages checked, {lost} lost", file=sys.stderr)
        aside = [f for f in os.listdir(data) if f.startswith("node.journal.broken-")]
    print(f"{args.kills} kills, {acked} acknowledged messages checked, {lost} lost")
    print(f"journals a start set aside (as not following node.json, or damaged): {len(aside)}")
    if args.at_compaction:
        print(f"killed: before the compaction {moment['before']}, with its mark in the journal {moment['marked']}, "
              f"with node.json replaced and the journal not yet {moment['replaced']}, after it {moment['after']}")


def whereKilled(data, bound):
    """Where a compaction was when the node was killed, from the files it left: its
    mark not yet in the journal (the journal still past its bound), the mark there and
    node.json not yet replaced, node.json replaced but the journal not yet, or the
    journal reset since (below its bound, no mark)."""
    with open(os.path.join(data, "node.json"), "rb") as f:
        text = f.read()
    with open(os.path.join(data, "node.journal"), "rb") as f:
        journal = f.read()
    frames = [json.loads(p) for p in netlab.journalRecords(journal)]
    names = lambda h: (h["node_json_bytes"], h["node_json_crc32c"]) == (len(text), netlab.crc32c(text))
    marks = [h for h in frames[1:] if "journal" in h]
    if not marks:
        return "after" if len(journal) < bound else "before"
    return "replaced" if names(marks[-1]) and not names(frames[0]) else "marked"


if __name__ == "__main__":
    main()
