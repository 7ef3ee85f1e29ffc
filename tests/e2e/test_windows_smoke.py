"""test_windows_smoke.py -- the Windows build, run under Wine on a private network:
it starts, prints its banner with the Chinese text intact, answers the status API
from its own host and across the LAN, serves the chat page built into it, keeps its
record in the -data folder, saves and exits 0 on Ctrl+C, lets a new fetch replace a
stored file that a download holds open, and clears what an earlier run left under
temporary names."""

import os
import re
import signal

import pytest

import netlab

WIN_EXE = os.environ.get("TOVRAK_WIN_EXE") or os.path.join(netlab.REPO, "build-win", "tovrak-lan.exe")
PREFIX = os.environ.get("TOVRAK_WINEPREFIX") or f"/tmp/tovrak-wine-{os.getuid()}/prefix"

pytestmark = pytest.mark.skipif(not os.path.exists(WIN_EXE),
                                reason=f"no Windows build at {WIN_EXE} (./test builds it)")


@pytest.fixture(scope="module")
def prefix():
    """The Wine prefix, made once (first boot takes a while) and kept in the build tree."""
    with netlab.Lab(1) as lab:
        return netlab.ensureWinePrefix(PREFIX, lab.hosts[0])


@pytest.fixture
def lab(makeLab, prefix):
    lab = makeLab(2)
    yield lab
    # Let Wine end its own processes first; the lab's teardown then kills what is left.
    netlab.stopWineServer(prefix)


def startWindowsNode(lab, prefix, **kw):
    return netlab.startWineNode(lab.hosts[0], WIN_EXE, prefix, **kw)


def test_starts_with_banner_and_serves_the_lan(lab, prefix):
    win, other = lab.hosts
    node = startWindowsNode(lab, prefix, name="窗口节点")

    first = next(line for line in node.stdout().splitlines() if line.strip())
    assert first == "  tovrak-lan 1.0.0  电脑节点已启动"
    b = node.banner
    assert (b.name, b.ip, b.port, b.dataDir) == ("窗口节点", win.ip, 8090, netlab.winPath(node.dataDir))
    assert re.fullmatch(r"qorp[0-9a-f]{12}", b.id)

    for via in (node.get("/api/ping"), other.http("GET", "/api/ping", port=8090, ip=win.ip)):
        assert via.status == 200
        assert via.json() == {"app": "tovrak-lan", "id": b.id, "local_ip": win.ip, "name": "窗口节点",
                              "ok": True, "port": 8090, "ver": "1.0.0"}

    state = node.get("/api/state").json()
    assert state["me"] == {"id": b.id, "name": "窗口节点"}
    assert (state["version"], state["port"], state["local_ip"]) == ("1.0.0", 8090, win.ip)
    assert state["wifi"]["label"] == f"局域网 {win.lab.net}.x"

    db = node.readDB()
    assert (db["id"], db["name"]) == (b.id, "窗口节点")

    # The chat page is built into the .exe, byte for byte.
    for path, name in (("/app/", "index.html"), ("/app/icon.png", "icon.png")):
        with open(os.path.join(netlab.REPO, "web", name), "rb") as f:
            assert node.get(path).body == f.read(), path


def test_ctrl_c_saves_and_a_restart_keeps_the_identity(lab, prefix):
    node = startWindowsNode(lab, prefix, name="窗口节点")
    ident = node.banner.id
    # Gone before the signal: only the shutdown save can bring it back.
    os.remove(os.path.join(node.dataDir, "node.json"))
    assert node.stop(signal.SIGINT, timeout=60) == 0
    assert node.readDB()["id"] == ident

    node.name = None  # the stored name stays without -name
    node.start(timeout=120)
    assert (node.banner.id, node.banner.name) == (ident, "窗口节点")


def test_hellos_both_ways(lab, prefix):
    """UDP on the Windows side: its broadcast hello reaches another host, and a
    hello from there makes a live peer that it then greets directly."""
    win, other = lab.hosts
    listener = other.udp(netlab.HELLO_PORT)
    node = startWindowsNode(lab, prefix, name="窗口节点")
    mine = {"id": node.banner.id, "name": "窗口节点", "port": 8090, "proto": "corvant1"}
    hello, addr = netlab.recvJSON(listener, 30, lambda o, a: o.get("id") == node.banner.id)
    assert (hello, addr[0]) == (mine, win.ip)

    # Bound to the host's own address, this socket gets only hellos sent to it directly.
    direct = other.udp(netlab.HELLO_PORT, addr=other.ip)
    peers = netlab.sendUntil(
        lambda: listener.sendto(b'{"id":"qorp0123456789ab","name":"\xe4\xb9\x99","port":8099,"proto":"corvant1"}',
                                (win.ip, netlab.HELLO_PORT)),
        lambda: node.get("/api/state").json()["peers"], 15, what="a live peer")
    assert peers == [{"id": "qorp0123456789ab", "ip": other.ip, "name": "乙", "online": True, "port": 8099}]
    hello, addr = netlab.recvJSON(direct, 15)
    assert (hello, addr[0]) == (mine, win.ip)


def test_chinese_file_names_are_stored_and_served_under_their_own_name(lab, prefix):
    """Paths go through the wide API: "报告 1.pdf" lands on disk as itself."""
    node = startWindowsNode(lab, prefix, name="窗口节点")
    content = bytes(range(256)) * 40
    up = node.post("/api/upload", content, headers={"X-File-Name": "%E6%8A%A5%E5%91%8A%201.pdf"}).json()
    assert (up["ok"], up["name"], up["size"], up["kind"]) == (True, "报告 1.pdf", len(content), "file")
    stored = os.path.join(node.dataDir, "files", up["id"] + "_报告 1.pdf")
    with open(stored, "rb") as f:
        assert f.read() == content
    r = node.get("/api/file?id=" + up["id"])
    assert r.status == 200 and r.body == content
    assert r.header("Content-Disposition") == "inline; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf"
    assert r.header("Content-Type") == "application/octet-stream"


def test_a_file_being_downloaded_is_replaced_by_a_new_fetch_of_it(lab, prefix):
    """A download holds the stored file open while a second message names the same
    file again: the new fetch still puts its bytes in place (Windows would refuse the
    rename over an open file without share-delete), and the download in progress
    ends with the old bytes, whole."""
    win, other = lab.hosts
    node = startWindowsNode(lab, prefix, name="窗口节点")
    served = {"big": os.urandom(32 * 1024 * 1024)}
    other.fakeServer(lambda req: served["big"] if req.path.startswith("/api/file") else None, port=8090)

    def deliver(mid):
        payload = {"conv": {"id": "dm:" + node.banner.id, "type": "direct"},
                   "msg": {"id": mid, "kind": "file", "file_id": "big", "file_name": "big.bin"},
                   "sender": {"id": "qorpsender000000", "name": "乙"}}
        r = other.http("POST", "/api/inbox", payload, port=8090, ip=win.ip, timeout=30)
        assert r.json() == {"dup": False, "ok": True}

    def recordSize():
        rec = node.readDB()["files"].get("big")
        return rec and rec["size"]

    old = served["big"]
    deliver("m1")
    netlab.poll(lambda: recordSize() == len(old), 60, what="the first fetch")

    # A download that reads a little and then stops: the node waits to send the rest,
    # with the file open.
    sock = node.host.connect(node.port, timeout=60)
    sock.sendall(b"GET /api/file?id=big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    got = b""
    while len(got) < 65536:
        got += sock.recv(65536)

    served["big"] = b"second version"
    deliver("m2")
    netlab.poll(lambda: recordSize() == len(served["big"]), 60, what="the fetch that replaces the file")
    assert node.get("/api/file?id=big").body == b"second version"

    while chunk := sock.recv(1 << 20):
        got += chunk
    sock.close()
    assert got.split(b"\r\n\r\n", 1)[1] == old


def test_start_removes_temporary_files_and_keeps_stored_ones(lab, prefix):
    """The files folder is listed through the wide API: the temporary files a stopped
    run left go before the node serves; stored files, Chinese names included, stay."""
    dataDir = os.path.join(lab.workdir, "windata")
    files = os.path.join(dataDir, "files")
    os.makedirs(files)
    leftovers = [".upload-0123456789abcdef", ".fetch-0123456789abcdef", ".replaced-0123456789abcdef"]
    stored = ["0123456789abcdef0123456789abcdef_报告 1.pdf", ".fetch-0123456789abcdef_照片.png"]
    for name in leftovers + stored:
        with open(os.path.join(files, name), "wb") as f:
            f.write(b"bytes")
    startWindowsNode(lab, prefix, name="窗口节点", dataDir=dataDir)
    assert sorted(os.listdir(files)) == sorted(stored)
