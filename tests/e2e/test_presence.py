"""Presence on a private LAN: nodes find each other by their hellos, a new sender is
answered at once by unicast and then no more often than every 2.5 s, a silent node
drops out of "peers" after 22 s but stays a contact (also across a restart), garbage
on the hello port changes nothing, and a taken hello port is logged while the node
still broadcasts. Also the status replies as the web app reads them."""

import json
import re
import socket
import struct
import threading
import time

import pytest

import netlab
from netlab import HELLO_PORT, poll


def helloBytes(node, name):
    """The hello a node sends, byte for byte."""
    return json.dumps({"id": node.id, "name": name, "port": node.port, "proto": "corvant1"},
                      ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def state(node):
    r = node.get("/api/state")
    assert r.status == 200
    return r.json()


def peerIds(node):
    return [p["id"] for p in state(node)["peers"]]


IP_PKTINFO = 8  # Linux; neither is exported by the socket module
SO_TIMESTAMPNS = 35


class Recorder:
    """Keeps every datagram a socket receives, with its arrival time and, with
    dest=True, the address it was sent to (a broadcast address or the host's own).
    The arrival time is the kernel's (on the monotonic clock of time.monotonic()), not
    the moment this thread got round to reading it: on a busy machine that can be
    much later, and the tests compare these times with the node's own rules."""

    def __init__(self, sock, dest=False):
        self.sock = sock
        self.got = []  # (monotonic time, data, (ip, port), destination or None)
        self.lock = threading.Lock()
        if dest:
            sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        sock.settimeout(0.2)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                data, anc, _, addr = self.sock.recvmsg(65535, 256)
            except socket.timeout:
                continue
            except OSError:
                return
            arrived, dst = time.monotonic(), None
            for lvl, typ, d in anc:
                if lvl == socket.IPPROTO_IP and typ == IP_PKTINFO:
                    # struct in_pktinfo: interface index, local address, header destination.
                    dst = socket.inet_ntoa(d[8:12])
                elif lvl == socket.SOL_SOCKET and typ == SO_TIMESTAMPNS:
                    # struct timespec on the real-time clock, moved to the monotonic one.
                    sec, nsec = struct.unpack("qq", d[:16])
                    arrived = sec + nsec / 1e9 - (time.time() - time.monotonic())
            with self.lock:
                self.got.append((arrived, data, addr, dst))

    def since(self, t, src=None):
        with self.lock:
            return [g for g in self.got if g[0] > t and (src is None or g[2][0] == src)]

    def waitNext(self, t, src, timeout):
        """The first datagram from src that arrived after time t."""
        return poll(lambda: (self.since(t, src) or [None])[0], timeout, interval=0.01,
                    what=f"a datagram from {src} on {self.sock.getsockname()}")


def test_nodes_list_each_other_within_one_cycle(makeLab):
    lab = makeLab(2)
    a, b = lab.hosts
    na = a.startNode(name="甲")
    nb = b.startNode(name="乙")

    def listed(node, other, host, name):
        for p in state(node)["peers"]:
            if p["id"] == other.id:
                return p == {"id": other.id, "ip": host.ip, "name": name, "online": True, "port": other.port}
        return False

    poll(lambda: listed(na, nb, b, "乙") and listed(nb, na, a, "甲"), timeout=4, what="each node in the other's peers")

    s = state(na)
    assert sorted(s) == ["contacts", "csi", "local_ip", "me", "outbox", "pc", "peers", "port", "smart",
                         "version", "wifi"]
    assert s["local_ip"] == a.ip
    assert s["me"] == {"id": na.id, "name": "甲"}
    assert s["wifi"] == {"label": f"局域网 {lab.net}.x", "net": lab.net, "ssid": "", "subnet": lab.net}
    assert s["csi"] == {"nodes": [], "ok": True, "on": False, "port": 0}
    assert (s["outbox"], s["pc"], s["port"], s["smart"], s["version"]) == (0, True, na.port, [], "1.0.0")
    [contact] = s["contacts"]
    assert {k: v for k, v in contact.items() if k != "last_seen"} == {
        "group": "", "id": nb.id, "ip": b.ip, "name": "乙", "online": True, "port": nb.port}
    assert isinstance(contact["last_seen"], int) and abs(contact["last_seen"] - time.time()) < 10

    ping = na.get("/api/ping")
    assert ping.json() == {"app": "tovrak-lan", "id": na.id, "local_ip": a.ip, "name": "甲", "ok": True,
                           "port": na.port, "ver": "1.0.0"}
    for method, path in (("GET", "/api/health"), ("POST", "/api/ping"), ("POST", "/api/health")):
        assert na.http(method, path, body=b"ignored").body == ping.body, (method, path)


def test_new_sender_is_answered_at_once_then_spaced(makeLab):
    lab = makeLab(3)
    a, c, s = lab.hosts
    # Like a machine on a real LAN, with a default route: the limited broadcast has
    # nowhere to go without one.
    a.run("ip", "route", "add", "default", "dev", "eth0")
    na = a.startNode(name="甲")
    want = helloBytes(na, "甲")

    # One socket for all of c's hellos, in the order they came, each with the address
    # it was sent to: c's own (unicast), the directed or the limited broadcast.
    rec = Recorder(c.udp(HELLO_PORT), dest=True)
    sender = c.udp(0, addr=c.ip)  # not the hello port: the reply must still go to 52347
    fake = json.dumps({"proto": "corvant1", "id": "qorpfake00000001", "name": "假", "port": 8099}).encode()

    heard = [float("inf")]  # the node heard the fake peer after this: later cycles unicast to it

    def cycleSend(got, i):
        """Whether got[i] went out with a cycle: a cycle sends to the limited and the
        directed broadcast, then to each live peer, back to back; c is the one live
        peer whose hellos land here, once the node has heard it."""
        return got[i][3] != c.ip or (i > 0 and got[i - 1][3] == lab.broadcast and got[i - 1][0] > heard[0])

    def answers(t0, after):
        got = rec.since(t0, a.ip)
        return [g for i, g in enumerate(got) if g[0] > after and not cycleSend(got, i)]

    # Start right after a cycle's broadcasts, so the next cycle is about 3 s away.
    t0 = time.monotonic()
    poll(lambda: [g for g in rec.since(t0, a.ip) if g[3] == lab.broadcast], timeout=5, interval=0.01,
         what="a directed broadcast")
    got = rec.since(t0, a.ip)
    assert got and all(g[1] == want for g in got)
    assert all(g[3] != c.ip for g in got), "not a peer yet: no unicast"
    assert "255.255.255.255" in [g[3] for g in rec.since(0, a.ip)]

    # Each time is taken before its send: the reply may arrive before this thread runs
    # again after the send, on a busy machine. A hello lost on the way (the node has no
    # such peer yet) is sent again; one the node heard is not.
    sends = []

    def firstAnswer():
        found = answers(t0, sends[0]) if sends else []
        if found:
            return found[0]
        if (not sends or time.monotonic() - sends[-1] >= netlab.scaled(1)) and \
                "qorpfake00000001" not in peerIds(na):
            sends.append(time.monotonic())
            sender.sendto(fake, (a.ip, HELLO_PORT))
        return None
    tr, data, (src, port), _ = poll(firstAnswer, timeout=5, interval=0.01, what="the answer")
    heard[0] = sends[0]
    ts = max(t for t in sends if t < tr)
    assert data == want and src == a.ip and port != HELLO_PORT
    assert tr - ts < netlab.scaled(0.5), "the first hello from an address is answered at once"

    # Two more right away are not answered. A hello from another address (one the node
    # answers on its own) comes after them: once it is heard, so were they.
    sender.sendto(fake, (a.ip, HELLO_PORT))
    sender.sendto(fake, (a.ip, HELLO_PORT))
    sentinel = s.udp(0)
    netlab.sendUntil(lambda: sentinel.sendto(json.dumps({"proto": "corvant1", "id": "qorpsentinel0001"}).encode(),
                                             (a.ip, HELLO_PORT)),
                     lambda: {"qorpfake00000001", "qorpsentinel0001"} <= set(peerIds(na)), timeout=2,
                     what="both fake peers")

    # The next cycle unicasts to the now live fake peer; those hellos are no answers.
    def cycleUnicastSinceReply():
        got = rec.since(t0, a.ip)
        return [g for i, g in enumerate(got) if g[0] > tr and g[3] == c.ip and cycleSend(got, i)]
    poll(lambda: time.monotonic() >= tr + 2.5 and cycleUnicastSinceReply(), timeout=5, interval=0.01,
         what="2.5 s since the answer, and a cycle's hello to the fake peer")
    assert answers(t0, tr) == [], "answered again within 2.5 s"

    # A hello 2.5 s or more after the last answer is answered again.
    ts2 = time.monotonic()
    assert ts2 - tr >= 2.5
    assert netlab.sendUntil(lambda: sender.sendto(fake, (a.ip, HELLO_PORT)), lambda: answers(t0, ts2), timeout=3,
                            what="the second answer")[0][1] == want
    [p] = [p for p in state(na)["peers"] if p["id"] == "qorpfake00000001"]
    assert p == {"id": "qorpfake00000001", "ip": c.ip, "name": "假", "online": True, "port": 8099}


def test_broadcast_cycle_targets_order_and_timing(makeLab):
    lab = makeLab(2)
    a, c = lab.hosts
    a.run("ip", "route", "add", "default", "dev", "eth0")
    peerIP = f"{lab.net}.200"  # a second address of c stands in for a live peer
    c.run("ip", "addr", "add", f"{peerIP}/24", "dev", "eth0")
    rec = Recorder(c.udp(HELLO_PORT), dest=True)

    started = time.monotonic()
    na = a.startNode(name="甲")
    ready = time.monotonic()
    tf = rec.waitNext(started, a.ip, timeout=5)[0]
    # The loop starts before the node serves, so a pause before its first cycle would
    # put the first hello about 3 s after the node is ready, however long starting took.
    assert tf - ready < 1.5, "the first cycle goes out at once, not after a pause"
    want = helloBytes(na, "甲")

    # Right after a cycle's broadcasts, one hello makes the fake peer live for 22 s.
    poll(lambda: [g for g in rec.since(time.monotonic() - 0.1, a.ip) if g[3] == lab.broadcast], timeout=4,
         interval=0.01, what="a directed broadcast")
    ts = time.monotonic()  # before the send, so that an early reply is not missed
    peer = c.udp(0, addr=peerIP)
    netlab.sendUntil(lambda: peer.sendto(json.dumps({"proto": "corvant1", "id": "qorpfake00000002"}).encode(),
                                         (a.ip, HELLO_PORT)),
                     lambda: "qorpfake00000002" in peerIds(na), timeout=2, what="the fake peer")
    # The node heard it after ts and before it sent the reply, which arrived at tr.
    tr = poll(lambda: [g for g in rec.since(ts, a.ip) if g[3] == peerIP], timeout=3, interval=0.01,
              what="the reply")[0][0]

    def starts(got):
        return [i for i, g in enumerate(got) if g[3] == "255.255.255.255"]

    # Eight whole cycles, about 3 s apart: the first seven reach the peer, the last is past 22 s.
    poll(lambda: len(starts(rec.since(ts, a.ip))) >= 9, timeout=32, interval=0.2, what="nine cycles")
    got = rec.since(ts, a.ip)
    first = starts(got)
    assert all(g[1] == want and g[2][1] != HELLO_PORT for g in got)
    assert [g[3] for g in got[:first[0]]] == [peerIP], "only the reply before the first cycle"
    cycles = [got[i:j] for i, j in zip(first, first[1:])]  # the last one may still be going out
    for cyc in cycles:
        dsts = [g[3] for g in cyc]
        if cyc[0][0] - ts < 21.5:
            assert dsts == ["255.255.255.255", lab.broadcast, peerIP], (cyc[0][0] - ts, dsts)
        elif cyc[0][0] - tr > 22.5:
            assert dsts == ["255.255.255.255", lab.broadcast], (cyc[0][0] - tr, dsts)
    # Arrival times are the kernel's, so a gap is the node's pause and its sends: never
    # under 3 s; over it only by how late a busy (or instrumented) node wakes up.
    gaps = [b[0][0] - a_[0][0] for a_, b in zip(cycles, cycles[1:])]
    assert all(2.99 <= g <= 3 + netlab.scaled(0.5) for g in gaps), gaps


def test_silent_node_leaves_peers_after_22s_and_stays_a_contact(makeLab):
    lab = makeLab(2)
    a, b = lab.hosts
    na = a.startNode(name="甲")
    nb = b.startNode(name="乙")
    poll(lambda: nb.id in peerIds(na), timeout=4, what="b in a's peers")

    assert nb.stop() == 0
    stopped = time.monotonic()
    # b was last heard before it stopped, and at most one cycle (3 s and its sends,
    # later on a busy machine) before. Each question's time is taken before it is
    # asked, so how long the answers take does not count.
    listedAt = [stopped]

    def gone():
        asked = time.monotonic()
        if nb.id in peerIds(na):
            listedAt.append(asked)
            return False
        return True
    poll(gone, timeout=30, interval=0.2, what="b to leave a's peers")
    goneAt = time.monotonic()
    assert listedAt[-1] - stopped < 22.1, "listed 22 s after it was last heard"
    assert goneAt - stopped >= 19 - netlab.scaled(0.5), "gone while heard less than 22 s ago"

    [contact] = state(na)["contacts"]
    assert {k: v for k, v in contact.items() if k != "last_seen"} == {
        "group": "", "id": nb.id, "ip": b.ip, "name": "乙", "online": False, "port": nb.port}

    # A restart keeps the contact through node.json: listed from the record, not live.
    assert na.stop() == 0
    [known] = [k for k in na.readDB()["known"].values() if k["id"] == nb.id]
    assert (known["name"], known["ip"], known["port"]) == ("乙", b.ip, nb.port)
    na.start()
    s = state(na)
    assert s["peers"] == []
    [contact] = s["contacts"]
    assert contact == {"group": "", "id": nb.id, "ip": b.ip, "last_seen": known["last_seen"], "name": "乙",
                       "online": False, "port": nb.port}
    assert isinstance(contact["last_seen"], float) and contact["last_seen"] != int(contact["last_seen"])


def test_garbage_on_the_hello_port_changes_nothing(makeLab):
    lab = makeLab(2)
    a, c = lab.hosts
    na = a.startNode(name="甲")
    replies = Recorder(c.udp(HELLO_PORT, addr=c.ip))
    sender = c.udp(0, addr=c.ip)
    before = state(na)

    def hello(id, pad=0):
        text = json.dumps({"proto": "corvant1", "id": id})
        return text.encode() + b" " * pad

    edge = hello("qorpedge")
    edge += b" " * (16384 - len(edge))  # exactly the receive buffer: still read
    over = hello("qorpbad5")
    over += b" " * (16385 - len(over))  # one byte more: its first 16 KiB alone would be a valid hello
    garbage = [
        b"not json",
        b"[1,2,3]",
        b"42",
        b"null",
        b'"corvant1"',
        b"\xff\xfe\x00",
        b"[" * 8000 + b"]" * 8000,
        b'{"proto":["corvant1"],"id":"qorpbad1"}',
        b'{"proto":"Corvant1","id":"qorpbad2"}',
        b'{"proto":"corvant1","id":"  "}',
        hello("qorpbad3") + b"{}",
        over,
        hello("qorpbad4", 40000),
        bytes(range(256)) * 100,
    ]
    for g in garbage:
        sender.sendto(g, (a.ip, HELLO_PORT))
    t = time.monotonic()

    def edgeAndSentinel():
        sender.sendto(edge, (a.ip, HELLO_PORT))
        sender.sendto(hello("qorpsentinel"), (a.ip, HELLO_PORT))

    # Datagrams are handled in order: once the sentinel is listed, all were seen. The
    # two are sent until both are (the edge, sent in fragments, may be lost on a busy
    # machine).
    netlab.sendUntil(edgeAndSentinel, lambda: {"qorpedge", "qorpsentinel"} <= set(peerIds(na)), timeout=3,
                     what="the edge and sentinel hellos")
    after = state(na)
    assert sorted(peerIds(na)) == ["qorpedge", "qorpsentinel"]
    assert sorted(c["id"] for c in after["contacts"]) == ["qorpedge", "qorpsentinel"]
    assert (after["smart"], after["me"]) == (before["smart"], before["me"])
    # And the node still answers, by UDP and HTTP.
    assert replies.waitNext(t, a.ip, timeout=1)[1] == helloBytes(na, "甲")
    assert na.get("/api/ping").json()["ok"] is True


def test_taken_hello_port_is_logged_and_hellos_still_go_out(makeLab):
    lab = makeLab(2)
    a, b = lab.hosts
    holder = a.socket(socket.AF_INET, socket.SOCK_DGRAM)  # no address reuse: the node cannot share
    holder.bind(("0.0.0.0", HELLO_PORT))
    listener = b.udp(HELLO_PORT)
    na = a.startNode(name="甲")

    line = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[udp\] 监听 52347 失败（可能是别的程序占了）：.+ —— 仍会继续广播$",
                      re.M)
    assert line.search(na.stderr()), na.stderr()
    data, addr = netlab.recvDatagram(listener, 10, lambda d, ad: ad[0] == a.ip)
    assert data == helloBytes(na, "甲")
    # Nothing is heard: a hello sent to it does not make a peer.
    b.udp(0).sendto(json.dumps({"proto": "corvant1", "id": "qorpunheard"}).encode(), (a.ip, HELLO_PORT))
    assert na.get("/api/ping").status == 200
    assert state(na)["peers"] == []


ALONE = ("[udp] 60 秒内没有收到局域网里其他节点的消息：请检查防火墙是否放行 UDP 52347 和 TCP 8090-8095"
         "（如果局域网里本来就没有别的节点，可以不管）")


def test_a_node_that_hears_no_one_for_a_minute_says_so_until_a_peer_appears(makeLab):
    """The self-check: alone on its network a node logs the hint once after a minute
    and /api/notice carries it for the page; two nodes that hear each other never log
    it; a peer that appears clears it, with one more line."""
    lonely, pair = makeLab(1), makeLab(2)
    a = lonely.hosts[0].startNode(name="甲")
    b, c = (h.startNode(name=n) for h, n in zip(pair.hosts, ("乙", "丙")))
    assert a.get("/api/notice").json() == {"alone": False, "hint": "", "ok": True, "page_open": False}

    poll(lambda: a.logLines("[udp]"), 90, what="the self-check line")
    assert a.logLines("[udp]") == [ALONE]
    assert a.get("/api/notice").json() == {"alone": True, "hint": ALONE[len("[udp] "):], "ok": True,
                                           "page_open": False}
    for n in (b, c):
        assert n.logLines("[udp]") == [], n.name

    d = lonely.addHost().startNode(name="丁")
    poll(lambda: len(a.logLines("[udp]")) == 2, 30, what="the line that clears it")
    assert a.logLines("[udp]")[1] == f"[udp] 又收到了局域网里其他节点的消息：{d.id}（丁，{d.host.ip}:8090）"
    assert a.get("/api/notice").json()["alone"] is False
    assert d.logLines("[udp]") == []


def test_notice_tells_whether_a_page_of_the_node_is_in_view(node):
    """The page asks with page=visible (or hidden) along with its status polls; any
    caller then sees whether one is open, and the replies so far keep their bytes."""
    assert node.get("/api/notice").json()["page_open"] is False
    assert node.get("/api/notice?page=hidden").json()["page_open"] is False
    assert node.get("/api/notice?page=visible").json()["page_open"] is True
    assert node.get("/api/notice").json()["page_open"] is True


def test_the_open_stream_of_a_page_in_view_counts_as_the_page_in_view(makeNode):
    """Today's page says it is in view by its open change stream, not by asking."""
    node = makeNode()

    def stream(page):
        s = node.host.connect(node.port)
        s.sendall(f"GET /api/events?page={page} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        got = b""
        while b"retry:" not in got:
            data = s.recv(4096)
            assert data, got
            got += data
        return s

    hidden = stream("hidden")
    assert node.get("/api/notice").json()["page_open"] is False
    shown = stream("visible")
    assert node.get("/api/notice").json()["page_open"] is True
    shown.close()
    poll(lambda: node.get("/api/notice").json()["page_open"] is False, what="the page gone with its stream")
    hidden.close()
