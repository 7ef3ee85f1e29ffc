"""Messaging between real nodes on a private network: direct and "all" messages as the
receiving web app sees them, duplicates, the outbox across stops and restarts, expiry
of old entries, failing, stalled and dropping peers, the log lines that say so (each
entry once: when queued, then when delivered or dropped), and no acknowledged message
lost to kill -9."""

import json
import os
import re
import threading
import time

import netlab
from netlab import poll

PASS = 12  # seconds between outbox passes
WAITED = r"在待投递中等了 (\d+ 分 )?\d+ 秒"  # the end of a line for a message the outbox delivered


# ---- helpers ----------------------------------------------------------------------

def inbox(fromHost, node, payload):
    """Posts a payload to node's inbox from fromHost; returns the reply."""
    return fromHost.http("POST", "/api/inbox", payload, port=node.port, ip=node.host.ip)


def introduce(node, peerHost, peerID, name):
    """Makes node count peerID as live at peerHost's address, the way any first
    delivery from a peer does (independent of hellos)."""
    r = inbox(peerHost, node, {"conv": {"id": "intro", "type": "group"}, "msg": {"text": "hello"},
                               "sender": {"id": peerID, "name": name}})
    assert r.body == b'{"dup":false,"ok":true}', r.body


def conv(node, key):
    convs = node.get("/api/convs").json()["convs"]
    return next((c for c in convs if c["id"] == key), None)


def messages(node, key):
    r = node.get("/api/messages?conv=" + key).json()
    assert r["conv"] == key and r["ok"] is True
    return r["messages"]


def send(node, body):
    r = node.post("/api/send", body)
    assert r.status == 200
    return r


def js(s):
    return json.dumps(s, ensure_ascii=False)


def tsText(body):
    """The message time exactly as the node wrote it."""
    return re.search(rb'"ts":([-0-9.e+]+)', body).group(1).decode()


def outMsgJSON(msgID, key, text, ts, node, name):
    return (f'{{"id":{js(msgID)},"conv":{js(key)},"kind":"text","text":{js(text)},"file_id":"","file_name":"",'
            f'"size":0,"ts":{ts},"sender_id":{js(node.id)},"sender_name":{js(name)},"dir":"out"}}')


def payloadJSON(convID, convType, msgID, text, ts, node, name):
    return (f'{{"conv":{{"id":{js(convID)},"type":{js(convType)},"name":"","members":[]}},'
            f'"msg":{{"id":{js(msgID)},"kind":"text","text":{js(text)},"file_id":"","file_name":"","size":0,'
            f'"ts":{ts}}},"sender":{{"id":{js(node.id)},"name":{js(name)}}}}}')


def dropper(host, port=8090):
    """A listener that reads a request and closes the connection without answering."""
    s = host.tcpListen(port)

    def run():
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            try:
                c.settimeout(5)
                c.recv(65536)
            except OSError:
                pass
            c.close()
    threading.Thread(target=run, daemon=True).start()
    return s


def holder(host, port=0):
    """A listener that takes every connection and never answers on it; returns
    (listening socket, its port). Closing the socket ends the ones it took."""
    s = host.tcpListen(port, backlog=256)
    taken = []

    def run():
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                for c in taken:
                    c.close()
                return
            taken.append(c)
    threading.Thread(target=run, daemon=True).start()
    return s, s.getsockname()[1]


def hello(host, node, peerID, port):
    """Makes node count peerID as live at host's address with HTTP port `port`."""
    msg = json.dumps({"proto": "corvant1", "id": peerID, "name": peerID, "port": port}).encode()
    host.udp(0).sendto(msg, (node.host.ip, netlab.HELLO_PORT))


# ---- delivery between nodes ---------------------------------------------------------

def test_direct_and_all_messages_arrive_and_a_resent_payload_is_a_duplicate(makeLab):
    lab = makeLab(2)
    ha, hb = lab.hosts
    a, b = ha.startNode(name="甲"), hb.startNode(name="乙")
    introduce(a, hb, b.id, "乙")
    introduce(b, ha, a.id, "甲")

    r = send(a, {"conv": f"  dm:{b.id} ", "text": "你好 B"})
    rj = r.json()
    mid, ts = rj["msg_id"], tsText(r.body)
    assert re.fullmatch(r"pc[0-9a-f]{16}[0-9a-f]{6}", mid), mid
    key = f"dm:{b.id}"
    assert r.body.decode() == (f'{{"delivered":1,"msg":{outMsgJSON(mid, key, "你好 B", ts, a, "甲")},'
                               f'"msg_id":"{mid}","ok":true,"total":1}}')
    mine = conv(a, key)
    assert (mine["type"], mine["peer_id"], mine["unread"], mine["seenTs"]) == ("direct", b.id, 0, rj["msg"]["ts"])

    theirs = conv(b, f"dm:{a.id}")
    assert theirs == {"id": f"dm:{a.id}", "name": "甲", "type": "direct", "peer_id": a.id, "members": None,
                      "last": "你好 B", "ts": rj["msg"]["ts"], "unread": 1, "seenTs": 0, "online": True}
    assert messages(b, f"dm:{a.id}") == [{
        "id": mid, "conv": f"dm:{a.id}", "kind": "text", "text": "你好 B", "file_id": "", "file_name": "",
        "size": 0, "ts": rj["msg"]["ts"], "sender_id": a.id, "sender_name": "甲", "dir": "in"}]
    assert mid in json.dumps(b.readDB()["msgs"][f"dm:{a.id}"]), "saved before the answer"

    # The same payload once more, as an outbox retry would post it: a duplicate.
    again = inbox(ha, b, json.loads(payloadJSON(key, "direct", mid, "你好 B", ts, a, "甲")))
    assert again.body == b'{"dup":true,"ok":true}'
    assert conv(b, f"dm:{a.id}")["unread"] == 1
    assert len(messages(b, f"dm:{a.id}")) == 1

    r = send(a, {"text": "大家好"})
    assert (r.json()["total"], r.json()["delivered"]) == (1, 1)
    allB = conv(b, "all")
    assert (allB["name"], allB["type"], allB["unread"], allB["last"], allB["peer_id"]) == ("", "group", 1, "大家好", "")
    [m] = messages(b, "all")
    assert (m["id"], m["sender_name"], m["dir"], m["conv"]) == (r.json()["msg_id"], "甲", "in", "all")

    # The answer names the sender on the other side, and a read mark clears the count.
    r = send(b, {"conv": f"dm:{a.id}", "text": "收到"})
    assert r.json()["delivered"] == 1
    mine = conv(a, key)
    assert (mine["name"], mine["type"], mine["unread"], mine["last"]) == ("乙", "direct", 1, "收到")
    assert a.post("/api/read", {"conv": key}).body == b'{"ok":true}'
    mine = conv(a, key)
    assert (mine["unread"], mine["seenTs"]) == (0, mine["ts"])
    assert a.readDB()["convs"][key]["unread"] == 0


def test_three_live_peers_one_failing(makeLab):
    lab = makeLab(4)
    ha, hb, hc, hd = lab.hosts
    a, b, c = ha.startNode(name="甲"), hb.startNode(name="乙"), hc.startNode(name="丙")
    failing = hd.fakeServer(lambda req: (500, {}, {"ok": False}), port=8090)
    introduce(a, hb, b.id, "乙")
    introduce(a, hc, c.id, "丙")
    # A name that tries to end the line and forge one of its own.
    introduce(a, hd, "qorpfailing00000", "坏\r\n2026/01/01 00:00:00 [db] 伪造\x1b[2J")

    r = send(a, {"conv": "all", "text": "三方"})
    rj = r.json()
    assert (rj["total"], rj["delivered"]) == (3, 2), r.body
    assert a.logLines("[outbox]") == [
        f"[outbox] 消息 {rj['msg_id']} 未能发给 qorpfailing00000（坏\\r\\n2026/01/01 00:00:00 [db] 伪造\\x1b[2J，"
        f"{hd.ip}:8090）：对方答复 500；已放入待投递"]
    assert not a.logLines("[db] 伪造") and "三方" not in a.stderr()
    outbox = a.readDB()["outbox"]
    assert [(o["peer_id"], o["mid"]) for o in outbox] == [("qorpfailing00000", rj["msg_id"])]

    req = failing.waitRequest(lambda q: q.path == "/api/inbox")
    expected = payloadJSON("all", "group", rj["msg_id"], "三方", tsText(r.body), a, "甲")
    assert req.method == "POST"
    assert req.body.decode() == expected, "the payload, byte for byte"
    assert outbox[0]["body"] == expected
    assert req.headers["content-type"] == "application/json"
    assert req.headers["x-corvant"] == "1"
    for n in (b, c):
        [m] = messages(n, "all")
        assert (m["id"], m["sender_id"], m["sender_name"], m["text"]) == (rj["msg_id"], a.id, "甲", "三方")
        assert conv(n, "all")["unread"] == 1


def test_failing_stalled_or_dropping_peers_never_block_other_requests(makeLab):
    lab = makeLab(3)
    ha, hb, hc = lab.hosts
    a = ha.startNode(name="甲")
    release = threading.Event()
    stalled = hb.fakeServer(lambda req: release.wait(8) and None, port=8090)
    held = dropper(hc)
    introduce(a, hb, "qorpstalled00000", "慢")
    introduce(a, hc, "qorpdropping0000", "断")

    result = {}

    def slowSend():
        t0 = time.monotonic()
        result["reply"] = send(a, {"conv": "dm:qorpstalled00000", "text": "等等"}).json()
        result["took"] = time.monotonic() - t0
    t = threading.Thread(target=slowSend)
    t.start()
    try:
        stalled.waitRequest()
        # The stalled post runs on its own request: everything else answers at once, well
        # within what is left of the stalled post's 4 s limit (a slowed node answers later).
        quick = min(netlab.scaled(2), 3)
        for method, path, body in [("GET", "/api/convs", None), ("GET", "/api/messages?conv=intro", None),
                                   ("POST", "/api/read", {"conv": "intro"}),
                                   ("POST", "/api/send", {"conv": "dm:qorpdropping0000", "text": "断了"})]:
            t0 = time.monotonic()
            r = a.http(method, path, body, timeout=3)
            assert r.status == 200 and r.json()["ok"] is True, (path, r.body)
            assert time.monotonic() - t0 < quick, path
            if path == "/api/send":
                assert (r.json()["total"], r.json()["delivered"]) == (1, 0)
        t0 = time.monotonic()
        r = inbox(hc, a, {"msg": {"id": "x1", "text": "still here"}, "sender": {"id": "qorpother0000000"}})
        assert r.body == b'{"dup":false,"ok":true}' and time.monotonic() - t0 < quick
        t.join(10)
    finally:
        release.set()
        t.join()
    assert (result["reply"]["total"], result["reply"]["delivered"]) == (1, 0)
    assert 3.5 <= result["took"] < 8, result["took"]
    reasons = sorted(re.sub(r"消息 \S+ ", "", line) for line in a.logLines("[outbox]"))
    assert reasons == [f"[outbox] 未能发给 qorpdropping0000（断，{hc.ip}:8090）：连接中断；已放入待投递",
                       f"[outbox] 未能发给 qorpstalled00000（慢，{hb.ip}:8090）：超时（4 秒）；已放入待投递"]
    peers = sorted(o["peer_id"] for o in a.readDB()["outbox"])
    assert peers == ["qorpdropping0000", "qorpstalled00000"]
    held.close()


def test_a_send_to_all_waits_for_the_slowest_peer_not_for_each_in_turn(makeLab):
    """Five live peers that take the connection and never answer: each post runs into
    the 4 s limit, so posting one after another would take 20 s."""
    lab = makeLab(2)
    ha, hb = lab.hosts
    a = ha.startNode(name="甲")
    ids = [f"qorpsilent{i:06d}" for i in range(5)]
    listeners = [holder(hb) for _ in ids]
    netlab.sendUntil(lambda: [hello(hb, a, peerID, port) for peerID, (_, port) in zip(ids, listeners)],
                     lambda: {p["id"] for p in a.get("/api/state").json()["peers"]} >= set(ids), what="five live peers")

    t0 = time.monotonic()
    r = a.post("/api/send", {"conv": "all", "text": "有人吗"}, timeout=30).json()
    took = time.monotonic() - t0
    assert (r["total"], r["delivered"]) == (5, 0), r
    assert 3.5 <= took < 10, ("about one post limit, far below the sum of five", took)
    outbox = a.readDB()["outbox"]
    assert [o["peer_id"] for o in outbox] == sorted(ids), "queued in the order of the targets"
    assert {o["mid"] for o in outbox} == {r["msg_id"]}
    for s, _ in listeners:
        s.close()


# ---- the outbox -----------------------------------------------------------------------

def test_pending_entry_and_history_survive_a_restart_and_reach_the_peer_when_it_is_back(makeLab):
    lab = makeLab(2)
    ha, hb = lab.hosts
    a, b = ha.startNode(name="甲"), hb.startNode(name="乙")
    introduce(a, hb, b.id, "乙")
    assert b.stop() == 0

    r = send(a, {"conv": f"dm:{b.id}", "text": "你在吗"})
    assert r.json()["ok"] is True and r.json()["delivered"] == 0
    mid = r.json()["msg_id"]
    entry = a.readDB()["outbox"]
    assert [(o["peer_id"], o["mid"]) for o in entry] == [(b.id, mid)], "queued and saved before the answer"
    assert a.logLines("[outbox]") == [f"[outbox] 消息 {mid} 未能发给 {b.id}（乙，{hb.ip}:{b.port}）：连接被拒绝；已放入待投递"]
    assert json.loads(entry[0]["body"])["msg"]["id"] == mid

    before = (sorted(a.get("/api/convs").json()["convs"], key=lambda c: c["id"]), messages(a, f"dm:{b.id}"))
    a.restart()
    after = (sorted(a.get("/api/convs").json()["convs"], key=lambda c: c["id"]), messages(a, f"dm:{b.id}"))
    assert after == before
    assert [o["mid"] for o in a.readDB()["outbox"]] == [mid]

    b.start()
    t0 = time.monotonic()
    got = poll(lambda: messages(b, f"dm:{a.id}"), timeout=2 * PASS + 6, interval=0.25,
               what="the queued message at the returned peer")
    assert [m["id"] for m in got] == [mid]
    assert time.monotonic() - t0 <= 2 * PASS + netlab.scaled(6)
    poll(lambda: a.readDB()["outbox"] == [], timeout=10, what="the delivered entry to leave node.json")
    assert conv(b, f"dm:{a.id}")["unread"] == 1
    [line] = poll(lambda: a.logLines("[outbox]"), what="the delivery's log line")
    assert re.fullmatch(f"\\[outbox\\] 消息 {mid} 已发给 {b.id}（乙，{hb.ip}:{b.port}），{WAITED}", line), line
    assert "你在吗" not in a.stderr()


def test_old_entry_is_dropped_without_a_post_and_the_outbox_becomes_an_empty_list(makeLab):
    lab = makeLab(2)
    ha, hb = lab.hosts
    peer = hb.fakeServer(port=8090)
    now = int(time.time())
    dataDir = os.path.join(lab.workdir, "a-data")
    os.makedirs(dataDir)
    record = {
        "id": "qorp0123456789ab", "name": "甲", "convs": {}, "msgs": {}, "files": {},
        "outbox": [
            {"peer_id": "qorpfake00000000", "mid": "old", "body": '{"old":"机密"}', "at": now - 604800 - 1},
            {"peer_id": "qorpfake00000000", "mid": "new", "body": '{"new":"<1>"}', "at": now},
        ],
        # Port 0 in the contact: the post goes to 8090.
        "known": {"qorpfake00000000": {"id": "qorpfake00000000", "name": "F", "ip": hb.ip, "port": 0,
                                       "last_seen": 0}},
    }
    with open(os.path.join(dataDir, "node.json"), "w", encoding="utf-8") as f:
        json.dump(record, f, ensure_ascii=False)

    t0 = time.monotonic()
    a = ha.startNode(dataDir=dataDir)
    assert [o["mid"] for o in a.readDB()["outbox"]] == ["old", "new"], "nothing happens at start"
    req = peer.waitRequest(timeout=PASS + 10)
    assert time.monotonic() - t0 >= PASS - 0.1, "the first pass comes 12 s after the start"
    assert (req.method, req.path, req.body) == ("POST", "/api/inbox", b'{"new":"<1>"}')
    poll(lambda: a.readDB()["outbox"] == [], timeout=10, what="the outbox to be saved empty")
    assert [r.body for r in peer.requests] == [b'{"new":"<1>"}'], "the old entry was never posted"
    dropped, delivered = poll(lambda: len(a.logLines("[outbox]")) == 2 and a.logLines("[outbox]"),
                              what="the two outbox lines")
    assert dropped == f"[outbox] 消息 old 7 天内未能发给 qorpfake00000000（F，{hb.ip}:8090），已丢弃"
    assert re.fullmatch(f"\\[outbox\\] 消息 new 已发给 qorpfake00000000（F，{hb.ip}:8090），{WAITED}", delivered)
    assert "机密" not in a.stderr()


def test_passes_never_overlap_and_at_most_one_tick_waits(makeLab):
    """Seven entries for a peer that lets each post run into the 4 s limit make the
    first pass last 28 s (12 s to 40 s), over the ticks at 24 s and 36 s. The peer then
    fails at once: the second pass starts as soon as the first ends, and the third
    waits for the tick at 48 s, as the tick at 36 s was dropped."""
    lab = makeLab(2)
    ha, hb = lab.hosts
    starts, lock = [], threading.Lock()

    def respond(req):
        with lock:
            starts.append(time.monotonic())
            stall = len(starts) <= 7
        if stall:
            time.sleep(4.5)
        return (500, {}, {"ok": False})
    hb.fakeServer(respond, port=8090)
    now = int(time.time())
    dataDir = os.path.join(lab.workdir, "a-data")
    os.makedirs(dataDir)
    record = {"id": "qorp0123456789ab", "name": "甲", "convs": {}, "msgs": {}, "files": {},
              "outbox": [{"peer_id": "qorpslow00000000", "mid": f"m{i}", "body": "{}", "at": now} for i in range(7)],
              "known": {"qorpslow00000000": {"id": "qorpslow00000000", "name": "S", "ip": hb.ip, "port": 8090,
                                             "last_seen": 0}}}
    with open(os.path.join(dataDir, "node.json"), "w", encoding="utf-8") as f:
        json.dump(record, f)
    a = ha.startNode(dataDir=dataDir)

    poll(lambda: len(starts) >= 15, timeout=5 * PASS, interval=0.1, what="the third pass")
    assert a.logLines("[outbox]") == [], "entries that fail pass after pass are not logged again"
    with lock:
        first, second, third = starts[0:7], starts[7:14], starts[14]
    gaps = [b - a for a, b in zip(first, first[1:] + [second[0]])]
    assert all(3.8 <= g < 5 for g in gaps), ("one post at a time, each ended by the limit", gaps)
    assert all(b - a < 1 for a, b in zip(second, second[1:])), "the second pass fails fast"
    assert 3 * PASS - 1 < third - first[0] < 3 * PASS + 1, ("the third pass keeps to the 12 s grid", third - first[0])


# ---- inbox fetches -------------------------------------------------------------------

def test_new_message_with_a_file_starts_one_fetch_and_a_duplicate_none(makeLab):
    lab = makeLab(2)
    ha, hb = lab.hosts
    a = ha.startNode(name="甲")
    peer = hb.fakeServer(lambda req: b"bytes" if req.path.startswith("/api/file") else None, port=8090)

    def deliver(mid, fid):
        return inbox(hb, a, {"conv": {"id": "dm:" + a.id, "type": "direct"},
                             "msg": {"id": mid, "kind": "text", "text": "see", "file_id": fid, "file_name": "a.txt"},
                             "sender": {"id": "qorpfiler0000000", "name": "F"}}).body

    def fetchesOf(fid):
        return [r for r in peer.requests if r.path == "/api/file?id=" + fid]

    assert deliver("m1", "fileone") == b'{"dup":false,"ok":true}'
    poll(lambda: fetchesOf("fileone"), what="the fetch of a new message's file")
    poll(lambda: "fileone" in a.readDB()["files"], what="the fetched file's record")
    assert deliver("m1", "fileone") == b'{"dup":true,"ok":true}'
    assert deliver("m2", "filetwo") == b'{"dup":false,"ok":true}'
    poll(lambda: fetchesOf("filetwo"), what="the second message's fetch")
    poll(lambda: "filetwo" in a.readDB()["files"], what="the second file's record")
    assert len(fetchesOf("fileone")) == 1, "the duplicate started no fetch"


# ---- no acknowledged message is lost -------------------------------------------------

def test_kill_9_during_a_stream_loses_no_acknowledged_message(makeLab):
    lab = makeLab(2)
    ha, hb = lab.hosts
    a = ha.startNode(name="甲")
    sent, received = [], []

    def sender():
        for i in range(250):
            try:
                r = a.http("POST", "/api/send", {"conv": "stream", "text": f"s{i}"}, timeout=5).json()
            except Exception:  # noqa: BLE001 -- the node is gone
                return
            if r.get("ok") is True:
                sent.append(r["msg_id"])

    def deliverer():
        for i in range(250):
            try:
                r = inbox(hb, a, {"conv": {"id": "instream", "type": "group"}, "msg": {"id": f"in{i}", "text": "x"},
                                  "sender": {"id": "qorpstreamer0000"}})
            except Exception:  # noqa: BLE001 -- the node is gone
                return
            if r.body == b'{"dup":false,"ok":true}':
                received.append(f"in{i}")

    threads = [threading.Thread(target=sender), threading.Thread(target=deliverer)]
    for t in threads:
        t.start()
    try:
        poll(lambda: len(sent) >= 30 and len(received) >= 30, timeout=60, what="a stream of acknowledged messages")
        a.kill()
    finally:
        for t in threads:
            t.join(30)
    assert len(sent) < 250 and len(received) < 250, "the kill came during the stream"

    msgs = a.readDB()["msgs"]  # the file as the killed node left it: complete JSON
    onDisk = {m["id"] for m in msgs.get("stream", [])} | {m["id"] for m in msgs.get("instream", [])}
    assert set(sent) <= onDisk
    assert set(received) <= onDisk

    a.start()
    listed = {m["id"] for m in messages(a, "stream")} | {m["id"] for m in messages(a, "instream")}
    assert set(sent) | set(received) <= listed
