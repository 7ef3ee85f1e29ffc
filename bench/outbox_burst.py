#!/usr/bin/python3
"""outbox_burst.py -- how long an outbox pass takes to deliver many queued messages to
one peer, and over how many connections.

The node (in namespace a) is sent N messages for a peer it has never heard, so all of
them wait in its outbox. Then a fake peer in namespace b starts announcing itself by
hellos and answers every inbox post with 200 at once; the next outbox pass posts the N
entries to it one after another, in order. Reported for each round: the time from the
first post's arrival to the last one's, per message, and the TCP connections the posts
came on. The node is pinned to its cores, the fake peer to others.

    sudo bench/outbox_burst.py [--messages 200] [--rounds 3] [--node build/tovrak-lan]
"""

import argparse
import asyncio
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlab  # noqa: E402

HELLO_PORT = 52347
PEER_PORT = 20000


async def fakePeer(nodeIP, peerID, count):
    """Runs inside namespace b: answers inbox posts on PEER_PORT, announces peerID every
    second, and once count posts have come prints their first and last arrival
    (CLOCK_MONOTONIC, shared by all namespaces) and the connections they came on."""
    arrivals = []
    connections = 0
    done = asyncio.Event()

    def posted():
        arrivals.append(time.monotonic())
        if len(arrivals) >= count:
            done.set()

    async def answer(reader, writer):
        nonlocal connections
        connections += 1
        await benchlab.answerPosts(reader, writer, posted)

    await asyncio.start_server(answer, "0.0.0.0", PEER_PORT, backlog=1024)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    hello = json.dumps({"proto": "corvant1", "id": peerID, "name": "burst", "port": PEER_PORT}).encode()
    while not done.is_set():
        udp.sendto(hello, (nodeIP, HELLO_PORT))
        try:
            await asyncio.wait_for(done.wait(), 1)
        except asyncio.TimeoutError:
            pass
    print(json.dumps({"first": arrivals[0], "last": arrivals[count - 1], "connections": connections}), flush=True)


def runRound(net, binary, count, r, nodeCores, peerCores):
    data = os.path.join(net.workdir, f"node-{r}")
    node = net.start("a", [binary, "-port", "8090", "-data", data, "-name", "bench"], nodeCores)
    net.waitHttp("a", "http://127.0.0.1:8090/api/ping")
    peerID = f"qorpburst{r:07d}"
    for i in range(count):
        body = json.dumps({"conv": "dm:" + peerID, "text": f"message {i}"}).encode()
        net.http("a", "POST", "http://127.0.0.1:8090/api/send", body, {"Content-Type": "application/json"})
    outbox = json.loads(net.http("a", "GET", "http://127.0.0.1:8090/api/outbox"))["pending"]
    assert len(outbox) == count, len(outbox)
    peer = net.start("b", [sys.executable, os.path.abspath(__file__), "--fake", net.ip["a"], peerID, str(count)],
                     peerCores, stdout=subprocess.PIPE)
    out = json.loads(peer.stdout.readline())

    def emptied():
        return not json.loads(net.http("a", "GET", "http://127.0.0.1:8090/api/outbox"))["pending"]
    benchlab.poll(emptied, 60, 0.05, "an empty outbox")
    peer.kill()
    node.kill()
    return out["last"] - out["first"], out["connections"]


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--fake":
        asyncio.run(fakePeer(sys.argv[2], sys.argv[3], int(sys.argv[4])))
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--messages", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--node", help="the node binary (default build/tovrak-lan)")
    ap.add_argument("--node-cores", default="2,3")
    ap.add_argument("--peer-cores", default="4")
    args = ap.parse_args()
    binary = benchlab.nodeBinary(args.node)
    with benchlab.Pair() as net:
        took = []
        for r in range(args.rounds):
            t, conns = runRound(net, binary, args.messages, r, args.node_cores, args.peer_cores)
            took.append(t)
            print(f"round {r + 1}: {args.messages} queued messages to one peer in {t * 1000:.1f} ms "
                  f"({t * 1000 / max(1, args.messages - 1):.2f} ms each) over {conns} connections", flush=True)
        print(f"median {benchlab.median(took) * 1000:.1f} ms over {args.rounds} rounds")


if __name__ == "__main__":
    main()
