"""The change stream over a real socket: its head (an event stream any origin may
read), events in order with their ids, replay after a reconnect with Last-Event-ID,
a resync past the ring or for an id of no run, the cap on streams, the outbox's
pending list, and a stream that stops reading is dropped while the node answers."""

import json
import socket

import netlab
from netlab import HELLO_PORT, poll

PEER = "qorppeer00000001"
ABSENT = "qorpabsent000001"


class Stream:
    """A GET /api/events read by hand: the head, then events as they come."""

    def __init__(self, host, node, last=None, rcvbuf=None):
        self.sock = host.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(netlab.scaled(10))
        self.sock.connect(("127.0.0.1", node.port))
        extra = f"Last-Event-ID: {last}\r\n" if last else ""
        self.sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: x\r\nOrigin: http://elsewhere\r\n{extra}\r\n".encode())
        self.buf = b""
        self.closed = False

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            self.closed = True
            raise EOFError
        self.buf += data

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.strip()
        return int(lines[0].split()[1]), fields

    def event(self):
        """The next event as {"id","event","data"} (comments and retry lines skipped)."""
        while True:
            while b"\n\n" not in self.buf:
                self._more()
            block, self.buf = self.buf.split(b"\n\n", 1)
            ev = {}
            for line in block.decode("utf-8").split("\n"):
                if line.startswith(":") or not line:
                    continue
                k, v = line.split(": ", 1)
                ev[k] = v
            if "event" in ev:
                ev["data"] = json.loads(ev["data"])
                return ev

    def events(self, pred):
        """Events up to and including the first for which pred is true."""
        out = []
        while True:
            out.append(self.event())
            if pred(out[-1]):
                return out

    def close(self):
        self.sock.close()


def inbox(host, node, mid, text="hi"):
    r = host.http("POST", "/api/inbox", {"conv": {"id": "all", "type": "group"},
                                          "msg": {"id": mid, "text": text},
                                          "sender": {"id": PEER, "name": "乙"}}, port=node.port)
    assert r.status == 200 and r.json()["ok"]


def hellos(sock, ip, ids):
    for i in ids:
        sock.sendto(json.dumps({"id": i, "name": i, "port": 8090, "proto": "corvant1"}).encode(), (ip, HELLO_PORT))


def test_events_in_order_replayed_after_a_reconnect_and_the_outbox_listed(makeLab):
    lab = makeLab(1)
    h = lab.hosts[0]
    node = h.startNode(name="甲")
    s = Stream(h, node)
    status, head = s.head()
    assert status == 200
    assert head["content-type"].startswith("text/event-stream")
    assert head["access-control-allow-origin"] == "*"
    assert "content-length" not in head

    for mid in ("m1", "m2", "m3"):
        inbox(h, node, mid)
    got = [e for e in s.events(lambda e: e["event"] == "message" and e["data"]["id"] == "m3")
           if e["event"] == "message"]
    assert [e["data"] for e in got] == [{"conv": "all", "dir": "in", "id": m} for m in ("m1", "m2", "m3")]
    seqs = [int(e["id"].split("-")[1]) for e in got]
    assert seqs == sorted(seqs) and len(set(e["id"].split("-")[0] for e in got)) == 1
    s.close()

    # Missed while away: replayed from right after the last id seen, nothing twice.
    inbox(h, node, "m4")
    inbox(h, node, "m5")
    again = Stream(h, node, last=got[-1]["id"])
    assert again.head()[0] == 200
    replay = again.events(lambda e: e["event"] == "message" and e["data"]["id"] == "m5")
    assert [e["data"]["id"] for e in replay if e["event"] == "message"] == ["m4", "m5"]
    assert int(replay[0]["id"].split("-")[1]) > seqs[-1]
    again.close()

    # An id of no run of this node: a resync first.
    other = Stream(h, node, last="zzzz-3")
    other.head()
    assert other.event()["event"] == "resync"
    other.close()

    # A send to an absent peer: queued, and listed as pending.
    s = Stream(h, node)
    s.head()
    r = node.http("POST", "/api/send", {"conv": "dm:" + ABSENT, "text": "在吗"})
    mid = r.json()["msg_id"]
    q = s.events(lambda e: e["event"] == "outbox")[-1]
    assert q["data"] == {"mid": mid, "peer": ABSENT, "state": "queued"}
    pending = node.get("/api/outbox").json()
    assert pending["ok"] is True
    assert [(p["peer"], p["mid"]) for p in pending["pending"]] == [(ABSENT, mid)]
    assert pending["pending"][0]["attempts"] >= 0 and pending["pending"][0]["since"] > 0
    s.close()


def test_at_most_64_streams_a_resync_past_the_ring_and_a_stream_that_does_not_read_is_dropped(makeLab):
    lab = makeLab(2)
    a, b = lab.hosts
    node = a.startNode(name="甲")
    streams = [Stream(a, node) for _ in range(64)]
    for s in streams:
        assert s.head()[0] == 200
    r = node.get("/api/events")
    assert r.status == 503 and r.header("Retry-After")
    streams.pop().close()
    reader = poll(lambda: (lambda s: s if s.head()[0] == 200 else s.close())(Stream(a, node)),
                  what="a place freed")
    for s in streams:
        s.close()

    stalled = Stream(a, node, rcvbuf=4096)
    assert stalled.head()[0] == 200
    inbox(a, node, "mark")
    mark = reader.events(lambda e: e["event"] == "message")[-1]["id"]

    # Thousands of newcomers on the LAN, each an event; the reader keeps up. A batch
    # is sent again, its missing hellos only, until the node has them all: a slow
    # node (a sanitizer's build) may drop datagrams, and the count below is exact.
    u = b.udp()
    ids = [f"qorpfake{i:08d}" for i in range(3500)]
    seen = set()

    def heard(batch):
        r = node.get("/api/state")
        assert r.status == 200
        live = {p["id"] for p in r.json()["peers"]}
        missing = [i for i in batch if i not in live]
        if missing:
            hellos(u, a.ip, missing)
        return not missing

    for k in range(0, len(ids), 100):
        batch = ids[k:k + 100]
        hellos(u, a.ip, batch)
        poll(lambda: heard(batch), what=f"hellos {k}..{k + 99} heard")

    # A message after the datagrams marks the end: the stream keeps the order.
    inbox(a, node, "end")
    newest = None
    for e in reader.events(lambda e: e["event"] == "message" and e["data"]["id"] == "end"):
        newest = e["id"]
        if e["event"] == "peer":
            seen.add(e["data"]["id"])
    assert seen == set(ids)

    # The one that did not read was ended: what it got stops short of the newest.
    stalled.sock.settimeout(netlab.scaled(10))
    last = None
    try:
        while True:
            last = stalled.event()["id"]
    except EOFError:
        pass
    assert stalled.closed
    assert last is None or int(last.split("-")[1]) < int(newest.split("-")[1])
    assert node.get("/api/ping").status == 200

    # Back with an id the ring no longer holds: a resync.
    back = Stream(a, node, last=mark)
    back.head()
    assert back.event()["event"] == "resync"
    back.close()
    reader.close()
