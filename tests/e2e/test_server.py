"""The HTTP server's bounds as a hostile or careless LAN host meets them: JSON bodies
over 1 MiB, slow clients that never finish a body, a flood of connections at the cap,
and shutdown while streams are in progress."""

import json
import os
import signal
import socket
import threading
import time

import pytest

import netlab
from netlab import poll
from test_spine import rawExchange as exchange

MiB = 1024 * 1024


def closedByNode(s, timeout=5):
    s.settimeout(netlab.scaled(timeout))
    try:
        while s.recv(65536):
            pass
    except ConnectionResetError:
        pass
    return True


def inboxPayload(mid, pad=0):
    body = json.dumps({
        "conv": {"id": "all", "type": "group", "name": "", "members": []},
        "msg": {"id": mid, "kind": "text", "text": "hi", "file_id": "", "file_name": "", "size": 0, "ts": 0},
        "sender": {"id": "qorppeer00000001", "name": "Peer"},
    }).encode()
    return body + b" " * pad


def post(path, body, extra=b""):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n" % len(body) + extra + b"\r\n" + body)


# ---- JSON bodies ------------------------------------------------------------------

def chunked(body, piece=64 * 1024):
    out = b""
    for i in range(0, len(body), piece):
        part = body[i:i + piece]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


CASES = [
    ("inbox of exactly 1 MiB", post(b"/api/inbox", inboxPayload("m1", MiB - len(inboxPayload("m1")))),
     {"dup": False, "ok": True}, True),
    ("inbox declaring 1 MiB and a byte", b"POST /api/inbox HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (MiB + 1)
     + inboxPayload("m2"), {"error": "bad json", "ok": False}, False),
    ("send chunked past 1 MiB", b"POST /api/send HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     + chunked(b'{"conv":"all","text":"' + b"x" * MiB + b'"}'), {"error": "bad json", "ok": False}, False),
    ("send chunked within the cap", b"POST /api/send HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     + chunked(b'{"conv":"all","text":"hi"}', piece=5), None, True),
    # read treats an over-long body as one that does not decode: "all" is marked read.
    ("read declaring 2 MiB", b"POST /api/read HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n{" % (2 * MiB),
     {"ok": True}, False),
]


@pytest.mark.parametrize("name,request_,reply,kept", CASES, ids=[c[0] for c in CASES])
def test_json_bodies_over_1_MiB_are_refused_unread(node, name, request_, reply, kept):
    s, got = exchange(node, request_)
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK"), name
    if reply is None:
        assert json.loads(body)["ok"] is True, name
    else:
        assert json.loads(body) == reply, name
    assert (b"\r\nConnection: close" in head) == (not kept), name
    if kept:
        s.sendall(b"GET /api/rc/hello HTTP/1.1\r\nHost: x\r\n\r\n")
        assert s.recv(65536).startswith(b"HTTP/1.1 200 OK"), name
    else:
        assert closedByNode(s), name
    s.close()


def test_chunked_upload_is_stored_whole(node):
    data = os.urandom(300 * 1024 + 7)
    s, got = exchange(node, b"POST /api/upload HTTP/1.1\r\nHost: x\r\nX-File-Name: c.bin\r\n"
                            b"Transfer-Encoding: chunked\r\n\r\n" + chunked(data, piece=12345))
    reply = json.loads(got.partition(b"\r\n\r\n")[2])
    assert (reply["ok"], reply["size"]) == (True, len(data))
    with open(os.path.join(node.dataDir, "files", reply["id"] + "_c.bin"), "rb") as f:
        assert f.read() == data
    s.close()


# ---- slow clients -------------------------------------------------------------------

def test_slow_clients_hold_no_handler_thread(node):
    # More half-sent JSON bodies than the handler pool has threads, and more stalled
    # uploads than the stream pool has: deliveries from peers still get through.
    stalled = []
    for i in range(40):
        s = node.host.connect(node.port)
        s.sendall(b"POST /api/send HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"conv\":")
        stalled.append(s)
    for i in range(12):
        s = node.host.connect(node.port)
        s.sendall(b"POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + b"u" * 70000)
        stalled.append(s)
    r = node.post("/api/inbox", inboxPayload("slow1"), timeout=10)
    assert r.json() == {"dup": False, "ok": True}
    assert node.get("/api/convs").json()["convs"][0]["unread"] == 1
    for s in stalled:
        s.close()


def test_replies_to_a_client_that_reads_late_come_whole(node):
    # A client sends many requests at once and reads no reply until the node has
    # stopped reading them, its replies filling the socket: the reply that met the full
    # socket was sent in part by the handler's thread and is finished by the
    # connection's own once the client reads. Every reply comes whole.
    s = node.host.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(netlab.scaled(30))
    s.connect(("127.0.0.1", node.port))
    n = 60000  # 10 MB of replies: several times what the node's side of a socket can hold
    sender = threading.Thread(target=s.sendall, args=(post(b"/api/read", b'{"conv":"none"}') * n,), daemon=True)
    sender.start()
    last = [None]

    def stoppedReading():  # the node's side holds unread requests, and no fewer than before
        out = node.host.run("ss", "-tnH", "state", "established", "sport", "=", f":{node.port}").stdout.split()
        unread = int(out[0]) if out else 0
        before, last[0] = last[0], unread
        return unread > 0 and unread == before

    poll(stoppedReading, timeout=60, interval=0.2, what="the node to stop reading, its replies unread")
    # Every reply is the first one's bytes but for its date (a field of fixed width).
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head = buf[:buf.index(b"\r\n\r\n") + 4]
    assert head.startswith(b"HTTP/1.1 200 ") and b"Content-Length: 11\r\n" in head, head
    reply = head + b'{"ok":true}'
    date = reply.index(b"\r\nDate: ") + 8
    dateEnd = reply.index(b"\r\n", date)
    chunks, got = [buf], len(buf)
    while got < n * len(reply):
        chunk = s.recv(1 << 20)
        assert chunk, f"the node closed the connection after {got} bytes"
        chunks.append(chunk)
        got += len(chunk)
    data = b"".join(chunks)
    assert len(data) == n * len(reply)
    for i in range(n):
        one = data[i * len(reply):(i + 1) * len(reply)]
        assert one[:date] == reply[:date] and one[dateEnd:] == reply[dateEnd:], (i, one)
    sender.join(netlab.scaled(30))
    s.close()


def test_at_the_connection_cap_the_longest_waiting_is_closed(makeLab):
    # Under a descriptor limit of 600 the node keeps 512 descriptors for files and
    # outgoing requests, so it holds at most 88 connections.
    host = makeLab(1).hosts[0]
    node = netlab.Node(host, ["prlimit", "--nofile=600:600", netlab.nodeBinary()],
                       os.path.join(host.lab.workdir, "data"), 8090)
    node.start()
    conns = []
    for i in range(88):
        s, got = exchange(node, b"GET /api/rc/hello HTTP/1.1\r\nHost: x\r\n\r\n")
        assert got.startswith(b"HTTP/1.1 200 OK")
        conns.append(s)
    # A newcomer (kept open, like every connection here) is served; the connection idle
    # the longest makes room for it.
    def newcomer():
        s, got = exchange(node, b"GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n")
        assert got.startswith(b"HTTP/1.1 200 OK")
        conns.append(s)
    newcomer()
    assert closedByNode(conns[0])
    conns[1].sendall(b"GET /api/rc/info HTTP/1.1\r\nHost: x\r\n\r\n")
    assert conns[1].recv(65536).startswith(b"HTTP/1.1 200 OK")
    # A half-sent header has no request in progress either: it keeps its place.
    conns[2].sendall(b"GET /api/rc/info HTTP/1.1\r\nHo")
    newcomer()
    assert closedByNode(conns[2])
    newcomer()
    assert closedByNode(conns[3])
    conns[1].sendall(b"GET /api/rc/info HTTP/1.1\r\nHost: x\r\n\r\n")
    assert conns[1].recv(65536).startswith(b"HTTP/1.1 200 OK")
    for s in conns:
        s.close()
    assert node.stop() == 0


def test_shutdown_ends_streams_in_progress_at_once(node):
    up = node.host.connect(node.port)
    up.sendall(b"POST /api/upload HTTP/1.1\r\nHost: x\r\nX-File-Name: a.bin\r\nContent-Length: 1000000\r\n\r\n"
               + b"a" * 1000)
    pending = node.host.connect(node.port)
    pending.sendall(b"POST /api/send HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{")
    poll(lambda: os.path.isdir(os.path.join(node.dataDir, "files")), what="the upload to start")
    node.proc.send_signal(signal.SIGINT)
    assert node.waitExit(10) == 0
    for s in (up, pending):
        assert closedByNode(s)
        s.close()
