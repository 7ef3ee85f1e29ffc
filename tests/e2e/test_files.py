"""Files as the web app and peers see them: uploads, downloads, the background fetch
of an attachment named by a received message, and memory use with large bodies."""

import contextlib
import hashlib
import json
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

import netlab
from netlab import poll

CHINESE = "报告 1.pdf"
CHINESE_ENCODED = "%E6%8A%A5%E5%91%8A%201.pdf"


def upload(node, body, name=None, method="POST", extra=None):
    headers = dict(extra or {})
    if name is not None:
        headers["X-File-Name"] = name  # str goes out as Latin-1, bytes as they are
    return node.http(method, "/api/upload", body, headers, timeout=60)


def filesOnDisk(node):
    d = os.path.join(node.dataDir, "files")
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def fileRecords(node):
    return node.readDB()["files"]


def onlyOnce(reply, name):
    values = [v for k, v in reply.headers if k.lower() == name.lower()]
    assert len(values) == 1, f"{name}: {values}"
    return values[0]


def curl(host, *args):
    """curl run inside the host, started (not waited for)."""
    return subprocess.Popen(host.cmd("curl", "-sS", *args), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finished(proc, timeout, what):
    """Waits for proc by polling its exit; returns its stdout."""
    try:
        poll(lambda: proc.poll() is not None, timeout, what=what)
    except netlab.PollTimeout:
        proc.kill()
        raise
    out, err = proc.communicate()
    assert proc.returncode == 0, err
    return out


# ---- upload ----------------------------------------------------------------------

def test_upload_only_by_POST(node):
    for method in ("GET", "post", "PUT"):
        r = upload(node, b"abc", "x.txt", method=method)
        assert (r.status, r.json()) == (200, {"ok": False, "error": "POST only"}), method
    assert filesOnDisk(node) == [] and fileRecords(node) == {}


@pytest.mark.parametrize("header,name,kind", [
    (None, "file", "file"),
    ("my+photo%2EJPG", "my photo.JPG", "image"),
    ("100%.png", "100%.png", "image"),
    ("1+1.txt", "1 1.txt", "file"),
    ("a/b:c?.txt", "a_b_c_.txt", "file"),
    ("   ", "file", "file"),
    (CHINESE_ENCODED, CHINESE, "file"),
    (CHINESE.encode(), CHINESE, "file"),  # raw UTF-8 bytes in the header
])
def test_upload_names_are_stored_and_recorded(node, header, name, kind):
    body = os.urandom(1000)
    r = upload(node, body, header)
    got = r.json()
    fid = got["id"]
    assert got == {"ok": True, "file_id": fid, "id": fid, "name": name, "size": 1000, "kind": kind}
    path = os.path.join(node.dataDir, "files", f"{fid}_{name}")
    with open(path, "rb") as f:
        assert f.read() == body
    assert fileRecords(node) == {fid: {"id": fid, "name": name, "path": path, "size": 1000, "kind": kind}}


def test_header_name_in_any_case_first_value_counts(node):
    r = node.host.connect(node.port)
    r.sendall(b"POST /api/upload HTTP/1.1\r\nHost: x\r\nx-file-NAME: first.png\r\n"
              b"X-File-Name: second.txt\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc")
    reply = b""
    while chunk := r.recv(65536):
        reply += chunk
    got = json.loads(reply.split(b"\r\n\r\n", 1)[1])
    assert (got["name"], got["kind"]) == ("first.png", "image")


def test_upload_failures_leave_nothing_on_disk(node):
    assert upload(node, b"", "x.txt").json() == {"ok": False, "error": "read"}
    # The file system refuses the name (a NUL byte).
    assert upload(node, b"abc", "a%00b").json() == {"ok": False, "error": "write"}
    assert filesOnDisk(node) == [] and fileRecords(node) == {}


def test_upload_when_the_files_folder_cannot_be_made(node):
    with open(os.path.join(node.dataDir, "files"), "w") as f:
        f.write("a file where the folder should be")
    assert upload(node, b"abc", "x.txt").json() == {"ok": False, "error": "mkdir"}
    assert upload(node, b"", "x.txt").json() == {"ok": False, "error": "read"}
    assert fileRecords(node) == {}


def test_upload_of_a_few_MiB_round_trips_with_the_download_headers(node):
    body = os.urandom(5 * 1024 * 1024 + 123)
    fid = upload(node, body, "clip.bin").json()["id"]

    r = node.get(f"/api/file?id={fid}")
    assert r.status == 200 and r.body == body
    assert onlyOnce(r, "Content-Type") == "application/octet-stream"
    assert onlyOnce(r, "Content-Length") == str(len(body))
    assert onlyOnce(r, "Accept-Ranges") == "bytes"
    etag = onlyOnce(r, "ETag")
    onlyOnce(r, "Last-Modified")
    assert onlyOnce(r, "Content-Disposition") == "inline; filename*=UTF-8''clip.bin"
    assert r.header("Access-Control-Allow-Origin") == "*"

    # HEAD gets the same headers and no body.
    r = node.http("HEAD", f"/api/file?id={fid}")
    assert (r.status, r.body) == (200, b"")
    assert onlyOnce(r, "Content-Length") == str(len(body))
    assert onlyOnce(r, "Content-Disposition") == "inline; filename*=UTF-8''clip.bin"

    # Ranges are sent from the open file at their offset.
    size = len(body)
    for rng, first, last in [("bytes=0-9", 0, 9), ("bytes=4000000-", 4000000, size - 1),
                             ("bytes=-100", size - 100, size - 1)]:
        r = node.http("GET", f"/api/file?id={fid}&dl=1", headers={"Range": rng, "If-Range": etag})
        assert r.status == 206 and r.body == body[first:last + 1], rng
        assert onlyOnce(r, "Content-Range") == f"bytes {first}-{last}/{size}"
        assert onlyOnce(r, "Content-Length") == str(last - first + 1)
        assert onlyOnce(r, "Content-Disposition") == "attachment; filename*=UTF-8''clip.bin"
    r = node.http("HEAD", f"/api/file?id={fid}", headers={"Range": "bytes=10-19"})
    assert (r.status, r.body, onlyOnce(r, "Content-Length")) == (206, b"", "10")
    r = node.http("GET", f"/api/file?id={fid}", headers={"Range": f"bytes={size}-"})
    assert (r.status, onlyOnce(r, "Content-Range")) == (416, f"bytes */{size}")
    r = node.http("GET", f"/api/file?id={fid}", headers={"Range": "bytes=0-9", "If-Range": '"other"'})
    assert r.status == 200 and r.body == body


@pytest.mark.parametrize("name,query,ctype,disposition", [
    ("x.WEBP", "", "image/webp", "inline; filename*=UTF-8''x.WEBP"),
    ("照片.JPG", "&dl=1", "image/jpeg", "attachment; filename*=UTF-8''%E7%85%A7%E7%89%87.JPG"),
    (CHINESE, "", "application/octet-stream", f"inline; filename*=UTF-8''{CHINESE_ENCODED}"),
    (CHINESE, "&dl=true", "application/octet-stream", f"inline; filename*=UTF-8''{CHINESE_ENCODED}"),
])
def test_download_headers_follow_kind_and_name(node, name, query, ctype, disposition):
    fid = upload(node, b"\x89PNG or not", name.encode()).json()["id"]
    r = node.get(f"/api/file?id={fid}{query}")
    assert (r.status, r.body) == (200, b"\x89PNG or not")
    assert onlyOnce(r, "Content-Type") == ctype
    assert onlyOnce(r, "Content-Disposition") == disposition


def test_download_not_found_and_missing(node):
    fid = upload(node, b"abc", "x.txt").json()["id"]
    os.remove(os.path.join(node.dataDir, "files", f"{fid}_x.txt"))
    for path, word in [("/api/file", "not found"), ("/api/file?id=", "not found"),
                       ("/api/file?id=nope", "not found"), (f"/api/file?id={fid}", "missing")]:
        r = node.get(path)
        assert (r.status, r.body) == (404, word.encode() + b"\n"), path
        assert r.header("Content-Type") == "text/plain; charset=utf-8"
        assert r.header("X-Content-Type-Options") == "nosniff"
        assert r.header("Access-Control-Allow-Origin") == "*"
        assert r.header("Content-Disposition") is None


def test_expect_100_continue_does_not_stall(node, tmp_path):
    data = tmp_path / "two.bin"
    data.write_bytes(os.urandom(2 * 1024 * 1024))
    url = f"http://127.0.0.1:{node.port}/api/upload"
    # Without an answer to "Expect", curl would wait 30 s before sending the body.
    p = curl(node.host, "--expect100-timeout", "30", "-H", "Expect: 100-continue",
             "-H", "X-File-Name: two.bin", "--data-binary", f"@{data}", url)
    got = json.loads(finished(p, 15, "curl upload with Expect: 100-continue"))
    assert (got["ok"], got["size"]) == (True, 2 * 1024 * 1024)

    # A declared length over 300 MiB is refused before any of it is sent.
    sparse = tmp_path / "over.bin"
    with open(sparse, "wb") as f:
        f.truncate(314572801)
    p = curl(node.host, "--expect100-timeout", "30", "-H", "Expect: 100-continue",
             "--data-binary", f"@{sparse}", url)
    assert json.loads(finished(p, 15, "curl upload over the limit")) == {"ok": False, "error": "read"}
    assert len(filesOnDisk(node)) == 1


def test_100_MiB_uploads_and_downloads_at_once_keep_memory_low(node, tmp_path):
    size = 100 * 1024 * 1024
    big = tmp_path / "big.bin"
    digest = hashlib.sha256()
    with open(big, "wb") as f:
        block = os.urandom(1024 * 1024)
        for i in range(100):
            piece = block[:-1] + bytes([i])
            f.write(piece)
            digest.update(piece)
    url = f"http://127.0.0.1:{node.port}"
    # Three uploads at once, then three downloads at once, one of them kept and compared.
    uploads = [curl(node.host, "-H", f"X-File-Name: big{i}.bin", "--data-binary", f"@{big}", f"{url}/api/upload")
               for i in range(3)]
    replies = [json.loads(finished(p, 120, "100 MiB curl upload")) for p in uploads]
    assert [(r["ok"], r["size"]) for r in replies] == [(True, size)] * 3
    got = replies[0]

    back = tmp_path / "back.bin"
    downloads = [curl(node.host, "-o", str(back) if i == 0 else "/dev/null", f"{url}/api/file?id={got['id']}")
                 for i in range(3)]
    for d in downloads:
        finished(d, 120, "100 MiB download")
    h = hashlib.sha256()
    with open(back, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    assert h.hexdigest() == digest.hexdigest()
    if not netlab.SANITIZER:  # an instrumented node's memory is the sanitizer's
        peak = netlab.peakRssKiB(node.proc.pid)
        assert peak < 40 * 1024, f"peak RSS {peak} KiB"


def startUpload(node, name, size, holdAfter=8 << 20):
    """A raw upload announcing size bytes, sent by a thread of its own: the first
    holdAfter bytes at once, the rest only once the socket is closed or the node goes
    away, so the body can never be complete, however fast the node reads. Returns the
    socket (close it when done)."""
    s = node.host.connect(node.port)
    s.sendall(f"POST /api/upload HTTP/1.1\r\nHost: x\r\nX-File-Name: {name}\r\n"
              f"Content-Length: {size}\r\n\r\n".encode())

    def send():
        piece = os.urandom(1 << 20)
        with contextlib.suppress(OSError):
            for _ in range(min(size, holdAfter) >> 20):
                s.sendall(piece)
            # Held: the last bytes never come while the node runs. A stop before them
            # must leave no stored file.
            s.recv(1)
    threading.Thread(target=send, daemon=True).start()
    return s


def temporaryFiles(node):
    return [f for f in filesOnDisk(node) if f.startswith(".")]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_node_stopped_mid_upload_leaves_no_stored_file_and_clears_the_rest_at_start(node, sig):
    kept = upload(node, b"kept", "kept.txt").json()
    stored = f"{kept['id']}_kept.txt"
    sock = startUpload(node, "big.bin", 200 * 1024 * 1024)

    def grown():
        for f in temporaryFiles(node):
            with contextlib.suppress(FileNotFoundError):
                if os.path.getsize(os.path.join(node.dataDir, "files", f)) >= 4 << 20:
                    return f
    partial = poll(grown, timeout=30, what="the upload's temporary file to grow")
    assert partial.startswith(".upload-")
    node.proc.send_signal(sig)
    assert node.waitExit(10) == (0 if sig == signal.SIGTERM else -signal.SIGKILL)
    sock.close()

    # Nothing stands under a stored name but the file stored before.
    assert [f for f in filesOnDisk(node) if not f.startswith(".")] == [stored]
    assert list(fileRecords(node)) == [kept["id"]]
    if sig == signal.SIGKILL:
        assert partial in filesOnDisk(node), "a killed node cannot clear up"
    # What a node stopped mid-fetch, or mid-download on Windows, would leave as well.
    for leftover in [".fetch-0123456789abcdef", ".replaced-fedcba9876543210"]:
        with open(os.path.join(node.dataDir, "files", leftover), "wb") as f:
            f.write(b"partial")

    node.start()
    assert filesOnDisk(node) == [stored]
    r = node.get(f"/api/file?id={kept['id']}")
    assert (r.status, r.body) == (200, b"kept")


# ---- fetch from peers --------------------------------------------------------------

class FilePeer:
    """A peer's /api/file on port 8090 of a host (the port the inbox uses for a sender
    it never heard). self.files maps a file id to what is served for it: bytes; an
    int status; ("cut", data, declared) to close after data; ("reset", data) to
    reset the connection after data; ("hold", data, event) to send data and finish
    only once event is set; ("ranged", data, cuts) for a sender that answers ranges,
    and ("ranged", data, cuts, event) for one that holds each cut answer open until
    event is set. Other ids get 404."""

    def __init__(self, host, port=8090):
        self.sock = host.tcpListen(port)
        self.files = {}
        self.requests = []  # (path, {header: value}) in arrival order
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                head += chunk
            lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1]
            headers = {k.lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
            with self.lock:
                self.requests.append((path, headers))
            ids = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query).get("id", [""])
            what = self.files.get(ids[0], 404)

            def send(status, data, declared=None):
                conn.sendall(f"HTTP/1.1 {status} X\r\nContent-Length: {len(data) if declared is None else declared}"
                             f"\r\nConnection: close\r\n\r\n".encode() + data)

            if isinstance(what, bytes):
                send(200, what)
            elif isinstance(what, int):
                send(what, b"no")
            elif what[0] == "cut":
                send(200, what[1], what[2])
            elif what[0] == "reset":
                send(200, what[1], len(what[1]) + 100000)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            elif what[0] == "ranged":
                # A sender of this version: ranges under If-Range of its tag; each
                # entry of cuts ends one answer at that offset of the file.
                data, cuts = what[1], what[2]
                first = 0
                rng, tag = headers.get("range", ""), headers.get("if-range")
                if rng.startswith("bytes=") and rng.endswith("-") and tag == '"e1"':
                    first = int(rng[6:-1])
                end = cuts.pop(0) if cuts else len(data)
                status = 206 if first else 200
                extra = f"Content-Range: bytes {first}-{len(data) - 1}/{len(data)}\r\n" if first else ""
                conn.sendall(f"HTTP/1.1 {status} X\r\nContent-Length: {len(data) - first}\r\nETag: \"e1\"\r\n"
                             f"{extra}Connection: close\r\n\r\n".encode() + data[first:end])
                if len(what) > 3 and end < len(data):
                    what[3].wait(120)
            elif what[0] == "hold":
                data, event = what[1], what[2]
                send(200, data[:1000], len(data))
                event.wait(120)
                conn.sendall(data[1000:])

    def requestsFor(self, fid):
        with self.lock:
            return [(p, h) for p, h in self.requests
                    if urllib.parse.parse_qs(urllib.parse.urlsplit(p).query).get("id") == [fid]]


_msgSeq = iter(range(1, 1 << 30))


def deliver(fromHost, node, fid, name, size=0, kind="file"):
    """Posts a new message naming a file to node's inbox from fromHost."""
    payload = {
        "conv": {"id": "dm:" + node.id, "type": "direct", "name": "", "members": []},
        "msg": {"id": f"m{next(_msgSeq)}", "kind": kind, "text": "", "file_id": fid, "file_name": name,
                "size": size, "ts": 0},
        "sender": {"id": "qorpfeedfacecafe", "name": "Peer"},
    }
    r = fromHost.http("POST", "/api/inbox", payload, port=node.port, ip=node.host.ip)
    assert r.json() == {"dup": False, "ok": True}, r.body


@pytest.fixture
def fetchLab(makeLab):
    lab = makeLab(2)
    a, b = lab.hosts
    return a.startNode(name="甲"), b, FilePeer(b)


def recordOf(node, fid):
    return node.readDB()["files"].get(fid)


def test_fetched_file_is_stored_recorded_and_served(fetchLab):
    node, peerHost, peer = fetchLab
    body = os.urandom(300000)
    cases = [
        # (id, message file name, local name after "<id>_", kind)
        ("0123456789abcdef", "a/b.PNG", "a_b.PNG", "image"),
        ("fedcba9876543210", "", "fedcba98", "file"),
        ("aaaabbbbccccdddd", "file", "aaaabbbb", "file"),
        ("abc", "  ", "abc", "file"),
        ("报告报告", "", "报告", "file"),  # 8 bytes would cut the third character
        ("q b+c~é", CHINESE, CHINESE, "file"),
    ]
    for fid, name, _, _ in cases:
        peer.files[fid] = body + fid.encode()
        deliver(peerHost, node, fid, name, size=999)
    for fid, name, local, kind in cases:
        rec = poll(lambda: recordOf(node, fid), what=f"record of {fid!r}")
        path = os.path.join(node.dataDir, "files", f"{fid}_{local}")
        assert rec == {"id": fid, "name": name, "path": path, "size": len(body + fid.encode()), "kind": kind}
        with open(path, "rb") as f:
            assert f.read() == body + fid.encode()
        r = node.get("/api/file?id=" + urllib.parse.quote(fid, safe=""))
        assert (r.status, r.body) == (200, body + fid.encode())

    path, headers = peer.requestsFor("q b+c~é")[0]
    assert path == "/api/file?id=q+b%2Bc~%C3%A9"
    assert headers["x-corvant"] == "1"
    assert not [f for f in filesOnDisk(node) if f.startswith(".")], "no temporary file left"


def test_failed_fetches_leave_no_file_and_no_record(fetchLab):
    node, peerHost, peer = fetchLab
    peer.files.update({
        "e404": 404,
        "e500": 500,
        "empty": b"",
        "cut": ("cut", b"x" * 5000, 100000),
        "reset": ("reset", b"y" * 200000),
    })
    # The name tries to end its log line.
    for fid in peer.files:
        deliver(peerHost, node, fid, "f\r\n.bin")
    # A name with a NUL byte: cut short there it would name another file.
    peer.files["nul"] = b"bytes"
    deliver(peerHost, node, "nul", "a\x00b.bin")
    # Ids that could steer the path: no request is made for them.
    steering = ["a/b", "a\\b", "c:x", "a\x00b"]
    for fid in steering:
        deliver(peerHost, node, fid, "f.bin")
    for fid in ["e404", "e500", "empty", "cut", "reset"]:
        poll(lambda: peer.requestsFor(fid), what=f"request for {fid}")

    # A fetch that succeeds after all of them shows they have had their turn.
    peer.files["sentinel"] = b"ok"
    deliver(peerHost, node, "sentinel", "s.txt")
    poll(lambda: recordOf(node, "sentinel"), what="the sentinel's record")
    # The ones that may still come (500, a broken connection) wait with their partial
    # and its sidecar; the others are gone for good.
    def stored():
        return [f for f in filesOnDisk(node) if not f.startswith(".")]
    poll(lambda: stored() == ["sentinel_s.txt"], what="only the sentinel's file", timeout=5)
    assert list(fileRecords(node)) == ["sentinel"]
    states = {f["file_id"]: f["state"] for f in node.get("/api/fetches").json()["fetches"]}
    assert states == {"e404": "failed", "empty": "failed", "nul": "failed",
                      "e500": "waiting", "cut": "waiting", "reset": "waiting"}, states
    for fid in steering:
        assert not peer.requestsFor(fid), fid

    # Each fetch that ends for good is logged once, with its reason; the file's bytes
    # never are.
    fromPeer = f"未能从 {peerHost.ip}:8090 获取："
    expected = sorted([f"[fetch] 文件 e404（f\\r\\n.bin）{fromPeer}对方答复 404",
                       f"[fetch] 文件 empty（f\\r\\n.bin）{fromPeer}对方发来的文件是空的",
                       f"[fetch] 文件 nul（a\\x00b.bin）{fromPeer}写入磁盘失败：Invalid argument"] +
                      [f"[fetch] 文件 {shown}（f.bin）{fromPeer}文件 id 不能用作文件名，不获取"
                       for shown in ["a/b", "a\\\\b", "c:x", "a\\x00b"]])
    poll(lambda: len(node.logLines("[fetch]")) >= len(expected), what="a line for each failed fetch")
    assert sorted(node.logLines("[fetch]")) == expected
    assert "xxxxx" not in node.stderr() and "yyyyy" not in node.stderr()


def test_a_later_fetch_replaces_the_record_and_a_failed_one_keeps_it(fetchLab):
    node, peerHost, peer = fetchLab
    peer.files["same"] = b"first version"
    deliver(peerHost, node, "same", "doc.txt")
    poll(lambda: (recordOf(node, "same") or {}).get("size") == 13, what="first fetch")

    peer.files["same"] = b"second, longer version"
    deliver(peerHost, node, "same", "doc.txt")
    poll(lambda: (recordOf(node, "same") or {}).get("size") == 22, what="second fetch")
    assert node.get("/api/file?id=same").body == b"second, longer version"

    # A third fetch breaks off midway: the file recorded before is still served whole.
    peer.files["same"] = ("cut", b"third", 1000)
    deliver(peerHost, node, "same", "doc.txt")
    poll(lambda: len(peer.requestsFor("same")) == 3, what="third request")
    peer.files["sentinel"] = b"ok"
    deliver(peerHost, node, "sentinel", "s.txt")
    poll(lambda: recordOf(node, "sentinel"), what="the sentinel's record")
    assert node.get("/api/file?id=same").body == b"second, longer version"
    assert recordOf(node, "same")["size"] == 22


def test_overlapping_fetches_of_one_id_run_once(fetchLab):
    node, peerHost, peer = fetchLab
    release = threading.Event()
    body = os.urandom(50000)
    peer.files["slow"] = ("hold", body, release)
    deliver(peerHost, node, "slow", "big.bin")
    poll(lambda: peer.requestsFor("slow"), what="the first request")
    deliver(peerHost, node, "slow", "big.bin")  # while the first is still being sent
    # A fetch started after the second one shows that it has had its turn.
    peer.files["sentinel"] = b"ok"
    deliver(peerHost, node, "sentinel", "s.txt")
    poll(lambda: recordOf(node, "sentinel"), what="the sentinel's record")
    assert len(peer.requestsFor("slow")) == 1
    release.set()
    rec = poll(lambda: recordOf(node, "slow"), what="the held fetch's record")
    assert rec["size"] == len(body)
    assert node.get("/api/file?id=slow").body == body


def fetchOf(node, fid):
    return next((f for f in node.get("/api/fetches").json()["fetches"] if f["file_id"] == fid), None)


def test_a_broken_fetch_goes_on_from_its_bytes_and_an_older_sender_starts_over(fetchLab):
    node, peerHost, peer = fetchLab
    body = os.urandom(300000)
    peer.files["ranged"] = ("ranged", body, [100000])
    # An older sender: no validator, every answer whole; the first one breaks off.
    peer.files["old"] = ("cut", body[:5000], len(body))
    deliver(peerHost, node, "ranged", "r.bin", size=len(body))
    deliver(peerHost, node, "old", "o.bin", size=len(body))

    # A fetch not yet taken by a thread waits too; one whose attempt ended has its error.
    waiting = poll(lambda: (f := fetchOf(node, "ranged")) and f["state"] == "waiting" and f["error"] and f,
                   what="a wait after the first attempt")
    assert (waiting["bytes"], waiting["total"], waiting["peer"]) == (100000, len(body), "qorpfeedfacecafe")
    assert waiting["error"] == "连接中断" and waiting["next_at"] > time.time()
    poll(lambda: peer.requestsFor("old"), what="the older sender's first answer")
    peer.files["old"] = body

    for fid in ["ranged", "old"]:
        rec = poll(lambda: recordOf(node, fid), timeout=30, what=f"{fid} stored")
        assert rec["size"] == len(body)
        assert node.get(f"/api/file?id={fid}").body == body
    first, second = [h for _, h in peer.requestsFor("ranged")]
    assert "range" not in first
    assert (second["range"], second["if-range"], second["x-corvant"]) == ("bytes=100000-", '"e1"', "1")
    assert all("range" not in h for _, h in peer.requestsFor("old"))
    assert temporaryFiles(node) == [] and fetchOf(node, "ranged") is None


# After a power loss a file system may keep a partial longer than what reached the
# disk, with zeros at its end: a restart goes on from the count its sidecar names (only
# bytes already flushed), never from a longer partial's length; a shorter partial goes
# on from its own length.
@pytest.mark.parametrize("damage, resumeAt", [
    (None, 70000),
    (b"\0" * 30000, 70000),
    (50000, 50000),
], ids=["killed", "zeros past the sidecar's count", "partial shorter than the count"])
def test_a_fetch_survives_a_killed_receiver_from_the_bytes_that_reached_the_disk(fetchLab, damage, resumeAt):
    node, peerHost, peer = fetchLab
    body = os.urandom(200000)
    peer.files["k"] = ("ranged", body, [70000])
    deliver(peerHost, node, "k", "k.bin", size=len(body))
    # Not the wait of a fetch no thread has taken yet: the one after an attempt, with its
    # error (the next attempt is 5 s later).
    poll(lambda: (f := fetchOf(node, "k")) and f["state"] == "waiting" and f["error"], what="the first attempt's end")
    node.kill()
    parts = temporaryFiles(node)
    assert len(parts) == 2 and parts[1] == parts[0] + ".json", parts
    partial = os.path.join(node.dataDir, "files", parts[0])
    assert os.path.getsize(partial) == 70000
    with open(partial + ".json", encoding="utf-8") as f:
        assert json.load(f)["have"] == 70000
    assert recordOf(node, "k") is None
    if isinstance(damage, bytes):
        with open(partial, "ab") as f:
            f.write(damage)
    elif damage is not None:
        os.truncate(partial, damage)

    node.start()
    rec = poll(lambda: recordOf(node, "k"), timeout=30, what="the fetch after the restart")
    assert peer.requestsFor("k")[-1][1]["range"] == f"bytes={resumeAt}-"
    assert rec["size"] == len(body)
    assert node.get("/api/file?id=k").body == body, "the stored file holds exactly the sender's bytes"
    assert temporaryFiles(node) == []


# A clean stop names in the sidecar every byte a running fetch has (flushed first), so
# the next start goes on from all of them, not from the last periodic count.
def test_a_clean_stop_mid_fetch_goes_on_from_every_byte_it_had(fetchLab):
    node, peerHost, peer = fetchLab
    body = os.urandom(200000)
    release = threading.Event()
    peer.files["s"] = ("ranged", body, [60000], release)
    deliver(peerHost, node, "s", "s.bin", size=len(body))
    poll(lambda: (f := fetchOf(node, "s")) and f["state"] == "fetching" and f["bytes"] == 60000,
         what="the first bytes, the answer held open")
    node.stop()
    parts = temporaryFiles(node)
    assert len(parts) == 2, parts
    with open(os.path.join(node.dataDir, "files", parts[1]), encoding="utf-8") as f:
        assert json.load(f)["have"] == 60000
    release.set()

    node.start()
    rec = poll(lambda: recordOf(node, "s"), timeout=30, what="the fetch after the restart")
    assert peer.requestsFor("s")[-1][1]["range"] == "bytes=60000-"
    assert rec["size"] == len(body) and node.get("/api/file?id=s").body == body


def test_a_gone_file_ends_its_fetch_and_a_retry_brings_it(fetchLab):
    node, peerHost, peer = fetchLab
    # A sender that no longer has the file: failed for good, shown, and tried again on
    # request.
    deliver(peerHost, node, "gone", "g.bin")
    failed = poll(lambda: (f := fetchOf(node, "gone")) and f["state"] == "failed" and f, what="failed")
    assert failed["error"] == "对方答复 404"
    peer.files["gone"] = b"back again"
    assert node.post("/api/fetches/retry", {"file_id": "gone"}).json() == {"ok": True}
    poll(lambda: recordOf(node, "gone"), what="the retried fetch")
    assert node.post("/api/fetches/retry", {"file_id": "nope"}).json() == {"error": "not found", "ok": False}


def test_a_waiting_fetch_starts_again_as_soon_as_its_sender_is_heard_again(fetchLab):
    node, peerHost, peer = fetchLab
    peer.files["back"] = 500
    deliver(peerHost, node, "back", "b.bin")
    poll(lambda: (f := fetchOf(node, "back")) and f["state"] == "waiting" and f["error"],
         what="the first attempt's end")
    # A restart forgets who was live: from now on the sender is away. Each failed
    # attempt doubles the wait; retries at once bring it to where the next attempt is
    # far off (5, 10, 20, then 40 s).
    node.restart()
    asked = 1
    while True:
        waiting = poll(lambda: len(peer.requestsFor("back")) > asked and (f := fetchOf(node, "back")) and
                       f["state"] == "waiting" and f, what="a failed attempt's wait")
        asked = len(peer.requestsFor("back"))
        if waiting["next_at"] - time.time() >= 30:
            break
        assert node.post("/api/fetches/retry", {"file_id": "back"}).json() == {"ok": True}

    # The sender's hello (sent again until one gets through) brings the fetch on at once.
    body = os.urandom(50000)
    peer.files["back"] = body
    hello = json.dumps({"proto": "corvant1", "id": "qorpfeedfacecafe", "name": "Peer", "port": 8090}).encode()
    sender = peerHost.udp(0, addr=peerHost.ip)

    def stored():
        sender.sendto(hello, (node.host.ip, netlab.HELLO_PORT))
        return recordOf(node, "back")
    rec = poll(stored, timeout=20, interval=0.2, what="the fetch after the sender's hello")
    assert time.time() < waiting["next_at"], "stored by the wake-up, not by the wait's end"
    assert rec["size"] == len(body) and node.get("/api/file?id=back").body == body


@pytest.mark.skipif(not os.environ.get("TOVRAK_SLOW"), reason="takes over a minute (set TOVRAK_SLOW=1)")
def test_a_fetch_stalled_past_60_seconds_ends_its_attempt_and_keeps_its_bytes(fetchLab):
    node, peerHost, peer = fetchLab
    never = threading.Event()
    peer.files["stall"] = ("hold", os.urandom(5000), never)
    deliver(peerHost, node, "stall", "s.bin")
    poll(lambda: fetchOf(node, "stall")["bytes"] == 1000, what="the first bytes")
    started = time.monotonic()
    poll(lambda: fetchOf(node, "stall")["state"] == "waiting", timeout=75, interval=0.5, what="the attempt's end")
    assert time.monotonic() - started > 50
    assert fetchOf(node, "stall")["error"] == "超时（60 秒）"
    assert recordOf(node, "stall") is None
    never.set()


def taskAndFdCounts(node):
    pid = node.proc.pid
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def test_messages_naming_files_that_never_arrive_keep_threads_and_files_bounded(makeLab):
    """1,500 new messages name files at a sender that takes each connection and never
    answers: the fetches wait their turn in a bounded queue or are dropped, so the
    node's threads and open files stay few, and everything else goes on meanwhile."""
    lab = makeLab(3)
    a, silent, friend = lab.hosts
    node = a.startNode(name="甲")
    held = silent.tcpListen(8090, backlog=256)
    taken = []

    def hold():
        while True:
            try:
                taken.append(held.accept()[0])
            except OSError:
                return
    threading.Thread(target=hold, daemon=True).start()
    peer = friend.fakeServer(port=8090)

    def hearFriend(i):
        # A message from the friend keeps it live (heard within 22 s) however long the
        # loop takes on a slow, instrumented node.
        r = friend.http("POST", "/api/inbox", {"msg": {"id": f"hi{i}", "text": "hi"},
                                               "sender": {"id": "qorpfriend000000"}},
                        port=node.port, ip=a.ip)
        assert r.json() == {"dup": False, "ok": True}
    hearFriend(0)

    # The first 100 messages fill the fetch threads and the queue; the counts then may
    # not grow with the 1,400 that follow.
    first = most = (0, 0)
    for i in range(1500):
        deliver(silent, node, f"never{i:04d}", "x.bin")
        if i % 100 == 99:
            hearFriend(i)
            counts = taskAndFdCounts(node)
            most = tuple(max(m, c) for m, c in zip(most, counts))
            if i == 99:
                first = most
            assert node.get("/api/ping", timeout=3).json()["ok"] is True
            got = node.post("/api/send", {"conv": "dm:qorpfriend000000", "text": f"still here {i}"}, timeout=5).json()
            assert (got["total"], got["delivered"]) == (1, 1), got
    assert most[0] <= first[0] + 8, f"threads: {first[0]} after 100 messages, up to {most[0]}"
    assert most[1] <= first[1] + 8, f"open files: {first[1]} after 100 messages, up to {most[1]}"
    assert len(taken) <= 8, "a few fetches at once"
    assert len([r for r in peer.requests if r.path == "/api/inbox"]) == 15
    assert node.get("/api/convs").json()["convs"] and poll(
        lambda: next(c for c in node.get("/api/convs").json()["convs"] if c["id"] == "dm:qorpfeedfacecafe")
        ["unread"] == 1500, what="every message recorded")
    drops = [line for line in node.stderr().splitlines() if "[fetch]" in line]
    assert len(drops) == 1, drops
    held.close()
    for c in taken:
        c.close()


# ---- two nodes ------------------------------------------------------------------

def test_a_file_sent_to_another_node_is_fetched_and_served_by_it(makeLab):
    lab = makeLab(2)
    a, b = lab.hosts
    na, nb = a.startNode(name="甲"), b.startNode(name="乙")
    poll(lambda: nb.id in {p["id"] for p in na.get("/api/state").json()["peers"]}, timeout=15,
         what="b live at a")

    body = os.urandom(3 * 1024 * 1024)
    name = "照片 1.png"
    up = upload(na, body, name.encode()).json()
    r = na.post("/api/send", {"conv": "dm:" + nb.id, "kind": "image", "text": "", "file_id": up["id"],
                              "file_name": name, "size": up["size"]})
    assert r.json()["delivered"] == 1, r.body

    def served():
        r = nb.get(f"/api/file?id={up['id']}")
        return r.status == 200 and r
    got = poll(served, timeout=20, what="b serving the file")
    assert got.body == body
    assert got.header("Content-Type") == "image/png"
    assert got.header("Content-Disposition") == "inline; filename*=UTF-8''%E7%85%A7%E7%89%87%201.png"
    path = os.path.join(nb.dataDir, "files", f"{up['id']}_{name}")
    # The file is served once its record is in memory; node.json has it after the save.
    rec = poll(lambda: recordOf(nb, up["id"]), what="the record in b's node.json")
    assert rec == {"id": up["id"], "name": name, "path": path, "size": len(body), "kind": "image"}
