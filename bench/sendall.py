#!/usr/bin/python3
"""sendall.py -- how long a send to "all" takes when some live peers never answer.

Fake peers live in namespace b: each announces itself to the node (in a) with hellos
from its own HTTP port, and either answers every inbox post with 200 or takes the
connection and never answers, so that each post to it runs into the 4 s limit.
Cases: 3 peers that never answer; 200 peers of which 100 never answer. Each round
posts one message to "all" and times the reply; reported are the median, the worst
and what the replies said. The node is pinned to its cores, the fake peers and the
client to others.

    sudo bench/sendall.py [--rounds 5] [--node build/tovrak-lan] [--cases 3/3,200/100]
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
BASE_PORT = 20000


async def fakePeers(nodeIP, count, silent):
    """Runs inside namespace b: count peers on ports BASE_PORT.., the first `silent`
    of them never answering; hellos for all every 3 s."""
    held = []

    async def hold(reader, writer):
        held.append(writer)

    for i in range(count):
        await asyncio.start_server(hold if i < silent else benchlab.answerPosts, "0.0.0.0", BASE_PORT + i,
                                   backlog=1024)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    print("ready", flush=True)
    while True:
        for i in range(count):
            hello = {"proto": "corvant1", "id": f"qorpfake{i:08d}", "name": f"fake{i}", "port": BASE_PORT + i}
            udp.sendto(json.dumps(hello).encode(), (nodeIP, HELLO_PORT))
        await asyncio.sleep(3)


def runCase(net, binary, count, silent, rounds, nodeCores, peerCores):
    data = os.path.join(net.workdir, f"node-{count}-{silent}")
    node = net.start("a", [binary, "-port", "8090", "-data", data, "-name", "bench"], nodeCores)
    net.waitHttp("a", "http://127.0.0.1:8090/api/ping")
    peers = net.start("b", [sys.executable, os.path.abspath(__file__), "--fake", net.ip["a"], str(count), str(silent)],
                      peerCores, stdout=subprocess.PIPE)
    assert peers.stdout.readline().strip() == b"ready"

    def live():
        state = json.loads(net.http("a", "GET", "http://127.0.0.1:8090/api/state"))
        return len(state["peers"]) >= count
    benchlab.poll(live, 30, 0.1, f"{count} live peers")
    took, replies = [], []
    for _ in range(rounds):
        t0 = time.monotonic()
        r = json.loads(net.http("a", "POST", "http://127.0.0.1:8090/api/send", b'{"conv":"all","text":"bench"}',
                                {"Content-Type": "application/json"}, timeout=600))
        took.append(time.monotonic() - t0)
        replies.append((r["total"], r["delivered"]))
    peers.kill()
    node.kill()
    return took, replies


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--fake":
        asyncio.run(fakePeers(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--node", help="the node binary (default build/tovrak-lan)")
    ap.add_argument("--cases", default="3/3,200/100", help="peers/silent,...")
    ap.add_argument("--node-cores", default="2,3")
    ap.add_argument("--peer-cores", default="4,5")
    args = ap.parse_args()
    binary = benchlab.nodeBinary(args.node)
    with benchlab.Pair() as net:
        for case in args.cases.split(","):
            count, silent = map(int, case.split("/"))
            took, replies = runCase(net, binary, count, silent, args.rounds, args.node_cores, args.peer_cores)
            print(f"{count} live peers, {silent} never answering: median {benchlab.median(took):.2f} s, "
                  f"worst {max(took):.2f} s over {args.rounds} sends; (total, delivered) {sorted(set(replies))}")
            print("  " + " ".join(f"{t:.2f}" for t in took))


if __name__ == "__main__":
    main()
