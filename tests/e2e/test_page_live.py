"""test_page_live.py -- the chat page's change stream as the page's own signal that it is
in view, and the page when its stream stalls: the browser reaches
甲's node through a small proxy of the test's own, which can hold back a new stream and
stop passing on what the node writes to the page's stream. What happens while the page
opens its stream anew is not lost; the node ends the stream that does not read, and the
page recovers: it comes back, is told to read everything again, and shows what comes
after."""

import json
import socket
import threading

import pytest

import netlab
from netlab import HELLO_PORT, poll
from test_webapp import CHROMEDRIVER, CHROMIUM, Browser, apiReads, startPair, webdriver

pytestmark = pytest.mark.skipif(
    webdriver is None or not CHROMIUM or not CHROMEDRIVER,
    reason="needs chromium, chromium-driver and python3-selenium (scripts/setup.sh installs them)")


class StreamProxy:
    """A TCP proxy inside host to the node at 127.0.0.1:port. A connection that asks
    for /api/events is a stream: what the node writes on it is recorded, and while
    the proxy is stalled, the streams open at that moment are not read any more (their
    upstream socket has a small receive buffer, so the node soon finds it full). While
    new streams are held, a stream's request waits in the proxy and is counted in held."""

    def __init__(self, host, port):
        self.host, self.target = host, port
        self.listener = host.tcpListen()
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.streams = []  # [upstream socket, bytes received, gate]
        self.admit = threading.Event()
        self.admit.set()
        self.held = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            up = self.host.socket()
            up.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            up.connect(("127.0.0.1", self.target))
            gate = threading.Event()
            gate.set()
            entry = [up, bytearray(), gate, False, False]  # ..., a stream, ended
            threading.Thread(target=self._pump, args=(client, up, entry, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(up, client, entry, False), daemon=True).start()

    def _pump(self, src, dst, entry, fromClient):
        try:
            while True:
                if not fromClient:
                    entry[2].wait()
                data = src.recv(65536)
                if not data:
                    break
                newStream = False
                with self.lock:
                    if fromClient and b"GET /api/events" in data and not entry[3]:
                        entry[3] = newStream = True
                        self.streams.append(entry)
                    if not fromClient and entry[3]:
                        entry[1] += data
                if newStream and not self.admit.is_set():
                    with self.lock:
                        self.held += 1
                    self.admit.wait()
                dst.sendall(data)
        except OSError:
            pass
        if not fromClient:
            entry[4] = True
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stall(self):
        """Stops reading the streams open now; returns them."""
        with self.lock:
            open_ = [e for e in self.streams if not e[4]]
        for e in open_:
            e[2].clear()
        return open_

    def holdNewStreams(self):
        self.admit.clear()

    def admitNewStreams(self):
        self.admit.set()

    def release(self, entries):
        for e in entries:
            e[2].set()

    def received(self, entry):
        with self.lock:
            return bytes(entry[1])


def firstEvent(host, node, last):
    """The type of the first event a new stream gets after last."""
    s = host.connect(node.port)
    try:
        s.sendall(f"GET /api/events?last={last} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        got = b""
        while b"\nevent: " not in got or not got.split(b"\nevent: ", 1)[1].count(b"\n"):
            data = s.recv(65536)
            if not data:
                return None
            got += data
        return got.split(b"\nevent: ", 1)[1].split(b"\n", 1)[0].decode()
    finally:
        s.close()


def nodeSideOpen(host, nodePort, entry):
    """Whether the node still holds its end of a proxied stream as established."""
    local = entry[0].getsockname()[1]
    out = host.run("ss", "-tnH", "state", "established",
                   f"( sport = :{nodePort} and dport = :{local} )").stdout
    return bool(out.strip())


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("page_live")
    with netlab.Lab(2, workdir=str(workdir)) as lab:
        na, nb = startPair(lab)
        browser = Browser(lab.hosts[0], str(workdir / lab.hosts[0].name))
        try:
            lab.na, lab.nb, lab.ba = na, nb, browser
            yield lab
        finally:
            browser.close()


def test_the_page_says_it_is_in_view_by_its_stream_and_misses_nothing_when_it_changes(lab):
    na, nb, ba = lab.na, lab.nb, lab.ba
    proxy = StreamProxy(lab.hosts[0], na.port)
    ba.driver.get(f"http://127.0.0.1:{proxy.port}/app/#" + f"dm:{nb.id}")
    poll(lambda: ba.find("#me-name").text == na.name, what="the page")
    poll(lambda: ba.find("body").get_attribute("data-live") == "1" and proxy.streams, what="the page on the stream")
    poll(lambda: na.get("/api/notice").json()["page_open"], what="the page in view")
    asked = apiReads(ba, "/api/notice")

    def show(state):
        ba.js("""Object.defineProperty(document, "visibilityState", {value: arguments[0], configurable: true});
                 document.dispatchEvent(new Event("visibilitychange"));""", state)

    # Hidden: its stream is opened anew as a hidden page's (what its load said lapses).
    # A message comes while the new stream is on its way, before the node knows of it;
    # the page may have seen no event yet, so it has no last id to go on from.
    proxy.holdNewStreams()
    show("hidden")
    poll(lambda: proxy.held, what="the hidden page's stream asked for")
    nb.post("/api/send", {"conv": f"dm:{na.id}", "text": "藏起来的时候"})
    poll(lambda: any(m["text"] == "藏起来的时候"
                     for m in na.get(f"/api/messages?conv=dm:{nb.id}").json()["messages"]),
         what="the message at 甲's node")
    proxy.admitNewStreams()
    poll(lambda: not na.get("/api/notice").json()["page_open"], 30, what="the page no longer in view")
    show("visible")
    poll(lambda: na.get("/api/notice").json()["page_open"], what="the page in view again")
    poll(lambda: ("in", "藏起来的时候") in ba.messages(), what="what came meanwhile")
    assert apiReads(ba, "/api/notice") == asked, "in view or not, the stream says it"
    assert ba.find("body").get_attribute("data-live") == "1"


def test_a_stalled_stream_is_ended_and_the_page_recovers(lab):
    na, nb, ba = lab.na, lab.nb, lab.ba
    a, b = lab.hosts
    proxy = StreamProxy(a, na.port)
    ba.driver.get(f"http://127.0.0.1:{proxy.port}/app/#" + f"dm:{nb.id}")
    poll(lambda: ba.find("#me-name").text == na.name, what="the page")
    poll(lambda: ba.find("body").get_attribute("data-live") == "1" and proxy.streams, what="the page on the stream")
    nb.post("/api/send", {"conv": f"dm:{na.id}", "text": "停之前"})
    poll(lambda: ("in", "停之前") in ba.messages(), what="a message before the stall")

    # The page's stream is no longer read; newcomers on the LAN make event after event
    # until the node ends it (datagrams may be lost: they are sent until it has).
    stalled = proxy.stall()
    assert stalled
    before = {p: apiReads(ba, p) for p in ("/api/state", "/api/convs", "/api/messages", "/api/deliveries")}
    u = b.udp()
    sent = [0]

    def newcomers(n=200):
        for _ in range(n):
            i = sent[0] = sent[0] + 1
            u.sendto(json.dumps({"id": f"qorpstall{i:07d}", "name": f"n{i}", "port": 9,
                                 "proto": "corvant1"}).encode(), (a.ip, HELLO_PORT))

    poll(lambda: newcomers() or not any(nodeSideOpen(a, na.port, e) for e in stalled), 120, interval=0.2,
         what="the node to end the stalled stream")
    # Whatever the page got last is at most the newest event now; once that has left
    # the node's ring, coming back after it can only be a resync.
    newest = na.get(f"/api/deliveries?conv=dm:{nb.id}").json()["as_of"]
    poll(lambda: newcomers() or firstEvent(a, na, newest) == "resync", 120, interval=0.2,
         what="the page's last event to leave the ring")

    # Passed on again: the page reads what was written, finds the stream ended, comes
    # back with the last id it saw and is told to read everything again.
    proxy.release(stalled)
    poll(lambda: any(b"event: resync" in proxy.received(e) for e in proxy.streams if e not in stalled), 60,
         what="a resync on the new stream")
    poll(lambda: ba.find("body").get_attribute("data-live") == "1", 30, what="the page on the stream again")
    poll(lambda: all(apiReads(ba, p) > n for p, n in before.items()), 30, what="the lists read again")
    nb.post("/api/send", {"conv": f"dm:{na.id}", "text": "恢复之后"})
    poll(lambda: ("in", "恢复之后") in ba.messages(), 30, what="a message after the recovery")
