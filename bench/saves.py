#!/usr/bin/python3
"""saves.py -- what a save costs, measured on the real node in a private network
namespace (tests/e2e/netlab.py), the node and its anchor pinned to the same cores
and measured side by side in one run, the load generator (wrk) on other cores.

    sudo bench/saves.py [--node build/tovrak-lan] [--baseline OTHER-BUILD] [--rounds 3]

It needs wrk (Debian package wrk) besides what ./test installs.

Scenarios, each repeated --rounds times (medians reported):

  inbox      wrk, one connection, new messages posted back to back into a record of
             100 conversations x 300 messages (about 12.9 MB): median latency, against
             the anchor, a durable write of the same bytes (write, fsync, rename, fsync
             of the folder) by this script on the node's cores.
  lock       /api/ping latency (p50, p99) on a second connection while that stream
             runs, against the same node idle, in alternating 2-second windows.
  parallel   acknowledged messages per second from 16 connections against one.
  start      time from the start of the process to the first /api/ping answered, on
             an 8 MB node.json (left unchanged by the start) and on an empty data
             directory, against the anchor, the time to run /bin/true the same way
             (ip netns exec, taskset), which is part of both.

With --baseline, every scenario also runs that build, round by round beside the
node, so that the two are compared under the same load of the machine."""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import netlab  # noqa: E402
from benchlab import coreList, median, waitFirstPing  # noqa: E402

TEXTS = ["明天早上九点开会，别忘了带电脑，会议室在三楼东侧，记得提前十分钟到", "ok, see you at 8 then — bring the printed agenda & the slides <v2>",
         "文件已经上传到群里了，大家看一下 & 给点意见，周五之前定稿", "The build on the shared drive is done; copy it from \\\\nas\\builds\\latest please",
         "Can you send me the report? 我这边还没收到，邮件也没有看到，麻烦再发一次"]

INBOX_LUA = r"""
-- tid is each thread's own global, set before its init.
local counter, nonce = 0, 0
local threads = {}
function setup(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end
function init(args)
  nonce = tonumber(args[1])
  bad = 0
end
local text = string.rep("新消息 new message ", 8)
function request()
  counter = counter + 1
  local body = string.format(
    '{"conv":{"id":"grp%d","type":"group","name":"项目组"},"msg":{"id":"b%d-%d-%d","text":"%s","ts":%d},' ..
    '"sender":{"id":"qorpbench0000001","name":"bench"}}', counter % 100, nonce, tid, counter, text, 1767100000 + counter)
  return wrk.format("POST", "/api/inbox", {["Content-Type"] = "application/json"}, body)
end
function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"dup":false', 1, true) then bad = bad + 1 end
end
function done(summary, latency, requests)
  local b = 0
  for _, t in ipairs(threads) do b = b + t:get("bad") end
  io.write(string.format('RESULT {"requests":%d,"bad":%d,"seconds":%f,"p50":%f,"p99":%f}\n', summary.requests,
    b + summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.timeout, summary.duration / 1e6, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
"""

PING_LUA = r"""
function done(summary, latency, requests)
  io.write(string.format('RESULT {"requests":%d,"bad":%d,"seconds":%f,"p50":%f,"p99":%f}\n', summary.requests,
    summary.errors.status, summary.duration / 1e6, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
"""


def makeRecord(path, convs, msgs, textChars):
    """A node record of `convs` group conversations of `msgs` messages each."""
    me = "qorp00bench00000"
    db = {"id": me, "name": "基准", "convs": {}, "msgs": {}, "files": {}, "outbox": [], "known": {}}
    t0 = 1767072000.123456
    for c in range(convs):
        key = f"grp{c}"
        peer = f"qorp{0x3a9f0000 + c * 7919:012x}"
        log = []
        for m in range(msgs):
            k = c * msgs + m
            out = k % 3 == 0
            log.append({"id": f"pc{0x1881b2c3d4e5f600 + k:x}a1b2c3", "conv": key, "kind": "text",
                        "text": (TEXTS[k % len(TEXTS)] * 4)[:textChars], "file_id": "", "file_name": "", "size": 0,
                        "ts": t0 + k * 1.37, "sender_id": me if out else peer,
                        "sender_name": "基准" if out else f"同事{c}", "dir": "out" if out else "in"})
        db["msgs"][key] = log
        db["convs"][key] = {"id": key, "name": f"项目组 {c}", "type": "group", "peer_id": "", "members": None,
                            "last": log[-1]["text"][:80], "ts": log[-1]["ts"], "unread": c % 5,
                            "seenTs": log[-2]["ts"], "online": True}
        db["known"][peer] = {"id": peer, "name": f"同事{c}", "ip": f"10.99.0.{c + 2}", "port": 8090,
                             "last_seen": t0 + c}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(db, f, ensure_ascii=False, separators=(",", ":"))


def durableWrite(data, folder, times):
    """The anchor: node.json's bytes written, flushed, renamed and the folder flushed,
    as a save does; milliseconds of each."""
    out = []
    for _ in range(times):
        t = time.perf_counter()
        fd = os.open(os.path.join(folder, "anchor.tmp"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
        os.close(fd)
        os.rename(os.path.join(folder, "anchor.tmp"), os.path.join(folder, "anchor.json"))
        d = os.open(folder, os.O_RDONLY)
        os.fsync(d)
        os.close(d)
        out.append((time.perf_counter() - t) * 1000)
    return out


class Bench:
    def __init__(self, args, lab, work):
        self.args, self.lab, self.work = args, lab, work
        self.host = lab.hosts[0]
        # The probe's wrk gets a core of its own, the stream the others.
        cores = coreList(args.client_cores)
        self.pingCore, self.streamCores = str(cores[-1]), ",".join(map(str, cores[:-1] or cores))
        with open(os.path.join(work, "inbox.lua"), "w") as f:
            f.write(INBOX_LUA)
        with open(os.path.join(work, "ping.lua"), "w") as f:
            f.write(PING_LUA)

    def node(self, binary, record, name):
        data = os.path.join(self.work, name)
        shutil.rmtree(data, ignore_errors=True)
        os.makedirs(data)
        if record:
            shutil.copy(record, os.path.join(data, "node.json"))
        n = netlab.Node(self.host, ["taskset", "-c", self.args.cores, binary], data, 8090, "基准")
        return n.start(timeout=60)

    def wrk(self, node, script, connections, seconds, path="/api/inbox", cores=None):
        threads = min(connections, 4)
        r = self.host.run("taskset", "-c", cores or self.args.client_cores, "wrk", "-t", str(threads), "-c", str(connections),
                          "-d", f"{seconds}s", "--timeout", "10s", "-s", os.path.join(self.work, script),
                          f"http://127.0.0.1:{node.port}{path}", "--", str(int(time.time() * 1000) % 10**9),
                          timeout=seconds + 60)
        line = next(l for l in r.stdout.splitlines() if l.startswith("RESULT "))
        return json.loads(line[len("RESULT "):])

    def inboxAndLock(self, binary, record):
        """One round: inbox latency alone; pings idle and beside an inbox stream, in
        alternating windows (the machine is shared: its noise falls on both); 16
        posters and one; the anchor on the same cores right after."""
        n = self.node(binary, record, "inbox")
        d = self.args.seconds
        alone = self.wrk(n, "inbox.lua", 1, d)
        idle, busy = [], []
        for w in range(self.args.windows):
            idle.append(self.wrk(n, "ping.lua", 1, 2, "/api/ping", self.pingCore))
            stream = subprocess.Popen(self.host.cmd("taskset", "-c", self.streamCores, "wrk", "-t1", "-c1", "-d", "4s",
                                                    "-s", os.path.join(self.work, "inbox.lua"),
                                                    f"http://127.0.0.1:{n.port}/api/inbox", "--", str(7000 + w)),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
            busy.append(self.wrk(n, "ping.lua", 1, 2, "/api/ping", self.pingCore))
            stream.wait()
        many = self.wrk(n, "inbox.lua", 16, d)
        one = self.wrk(n, "inbox.lua", 1, d)
        size = os.path.getsize(os.path.join(n.dataDir, "node.json"))
        n.stop(timeout=60)
        anchor = subprocess.run(["taskset", "-c", self.args.cores, sys.executable, __file__, "--anchor",
                                 os.path.join(self.work, "inbox"), str(self.args.anchor_writes)],
                                capture_output=True, text=True, check=True)
        return {"bytes": size, "alone": alone, "idle": idle, "busy": busy, "many": many, "one": one,
                "anchor": json.loads(anchor.stdout)}

    def spawn(self):
        """Milliseconds to run /bin/true as the node is run: the part of a start that
        is not the node's."""
        t0 = time.perf_counter()
        subprocess.run(self.host.cmd("taskset", "-c", self.args.cores, "/bin/true"), check=True)
        return (time.perf_counter() - t0) * 1000

    def firstPing(self, binary, record):
        """Milliseconds from the start of the process to its first /api/ping answer."""
        data = os.path.join(self.work, "start")
        shutil.rmtree(data, ignore_errors=True)
        os.makedirs(data)
        if record:
            shutil.copy(record, os.path.join(data, "node.json"))
            # Once, so that the file is in the node's own form and the measured start
            # changes nothing.
            warm = netlab.Node(self.host, [binary], data, 8090, "基准")
            warm.start(timeout=60)
            warm.stop(timeout=60)
        n = netlab.Node(self.host, ["taskset", "-c", self.args.cores, binary], data, 8090, "基准")
        t0 = time.perf_counter()
        n.start(wait=False)
        waitFirstPing(self.host)
        ms = (time.perf_counter() - t0) * 1000
        n.stop(timeout=60)
        return ms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--node", default=os.path.join(REPO, "build", "tovrak-lan"))
    ap.add_argument("--baseline")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--cores", default="2-5", help="the node's and the anchor's cores")
    ap.add_argument("--client-cores", default="8-11", help="wrk's cores")
    ap.add_argument("--anchor-writes", type=int, default=30)
    ap.add_argument("--windows", type=int, default=5, help="idle and busy ping windows per round")
    ap.add_argument("--anchor", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.anchor:
        folder, times = args.anchor
        with open(os.path.join(folder, "node.json"), "rb") as f:
            data = f.read()
        print(json.dumps(durableWrite(data, folder, int(times))))
        return

    builds = [("node", args.node)] + ([("baseline", args.baseline)] if args.baseline else [])
    work = tempfile.mkdtemp(prefix="tovrak-saves-")
    try:
        rec12, rec8 = os.path.join(work, "rec12.json"), os.path.join(work, "rec8.json")
        makeRecord(rec12, 100, 300, 115)
        makeRecord(rec8, 100, 300, 36)
        results = {b: {"inbox": [], "start8": [], "start0": [], "spawn": []} for b, _ in builds}
        with netlab.Lab(1, workdir=os.path.join(work, "lab")) as lab:
            bench = Bench(args, lab, work)
            for r in range(args.rounds):
                for b, binary in builds:
                    print(f"round {r + 1}: {b}", file=sys.stderr)
                    results[b]["inbox"].append(bench.inboxAndLock(binary, rec12))
                    results[b]["start8"].append(bench.firstPing(binary, rec8))
                    results[b]["start0"].append(bench.firstPing(binary, None))
                    results[b]["spawn"].append(median([bench.spawn() for _ in range(5)]))
        report(results, os.path.getsize(rec8))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(results, rec8Bytes):
    for b, res in results.items():
        rounds = res["inbox"]
        lat = median([x["alone"]["p50"] for x in rounds])
        anchor = median([median(x["anchor"]) for x in rounds])
        one = median([x["one"]["requests"] / x["one"]["seconds"] for x in rounds])
        many = median([x["many"]["requests"] / x["many"]["seconds"] for x in rounds])
        bad = sum(x[k]["bad"] for x in rounds for k in ("alone", "many", "one"))
        print(f"== {b} (record {median([x['bytes'] for x in rounds]) / 1e6:.1f} MB, {len(rounds)} rounds, medians)")
        print(f"inbox latency, new message       {lat:8.1f} ms   durable write of the same bytes {anchor:6.1f} ms"
              f"   ratio {lat / anchor:5.2f}")
        busy = [w for x in rounds for w in x["busy"]]
        idle = [w for x in rounds for w in x["idle"]]
        print(f"/api/ping while inbox streams    p50 {median([w['p50'] for w in busy]):6.2f} ms"
              f"   p99 {median([w['p99'] for w in busy]):6.2f} ms"
              f"   (idle, in the windows between: p50 {median([w['p50'] for w in idle]):.2f}, p99 "
              f"{median([w['p99'] for w in idle]):.2f} ms; {len(busy)} windows of 2 s each)")
        print(f"acknowledged messages/s          16 posters {many:8.1f}   1 poster {one:6.1f}   ratio {many / one:5.1f}"
              f"   (unacknowledged: {bad})")
        print(f"first /api/ping after start      {rec8Bytes / 1e6:.1f} MB node.json {median(res['start8']):6.1f} ms"
              f"   empty data directory {median(res['start0']):5.1f} ms"
              f"   (of which starting any program so: {median(res['spawn']):.1f} ms)")


if __name__ == "__main__":
    main()
