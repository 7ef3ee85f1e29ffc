"""Saves as a peer and a user see them: no acknowledged message is lost when the data
directory fills up or turns read-only mid-stream, the sending node keeps what was not
acknowledged and delivers it once saving works again, the failure is logged once per
run; history that can be neither read nor moved aside stops the start; an unchanged
start rewrites nothing; and every save is flushed to disk before and after its rename.

The node's data directory is put on a small file system of its own (a tmpfs, or a
bind mount that can be made read-only) in a private mount namespace of the node's
process, so nothing of the machine's own mounts changes. The test reaches into it
through /proc/<pid>/root."""

import json
import os
import re
import signal
import subprocess

import pytest

import netlab
from netlab import poll

FAIL_LINE = "[save] node.json 保存失败："
BACK_LINE = "[save] node.json 又能保存了"


def mountedNode(host, mount, dataDir, name):
    """A node whose data directory is first mounted by `mount` (shell text, with the
    directory as $0) in a mount namespace of its own."""
    os.makedirs(dataDir, exist_ok=True)
    wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c", mount + ' && exec "$@"', dataDir,
            netlab.nodeBinary()]
    node = netlab.Node(host, wrap, dataDir, 8090, name)
    return node.start()


TMPFS = 'mount -t tmpfs -o size=1m tmpfs "$0"'
BIND = 'mount --bind "$0" "$0"'


def inside(node, *parts):
    """A path of the node's data directory as the node's own mounts show it."""
    return os.path.join(f"/proc/{node.proc.pid}/root", node.dataDir.lstrip("/"), *parts)


# Flags of a mount that a remount must repeat: inside a container (a user namespace)
# the ones it inherited are locked, and a remount that leaves them out is refused
# ("permission denied", status 32).
_KEPT_FLAGS = ("nosuid", "nodev", "noexec", "noatime", "nodiratime", "relatime", "strictatime", "nosymfollow")


def mountFlags(path, pid="self"):
    """The kept flags of the mount that holds path, as process pid sees its mounts."""
    best, flags = "", []
    with open(f"/proc/{pid}/mountinfo") as f:
        for line in f:
            fields = line.split()
            point = fields[4].replace("\\040", " ")
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                best, flags = point, [o for o in fields[5].split(",") if o in _KEPT_FLAGS]
    return flags


def readOnly(path, pid="self"):
    """The options that make the bind mount at path read-only, keeping its flags."""
    return ",".join(["remount", "bind", "ro", *mountFlags(path, pid)])


def remount(node, options):
    argv = ["nsenter", "-t", str(node.proc.pid), "-m", "mount", "-o", options, node.dataDir]
    r = subprocess.run(argv, capture_output=True, text=True)
    assert r.returncode == 0, f"{' '.join(argv)}: status {r.returncode}: {(r.stdout + r.stderr).strip()}"


def onDisk(node):
    return netlab.readRecord(inside(node))


def delivery(msgID, text="x"):
    return {"conv": {"id": "stream", "type": "group"}, "msg": {"id": msgID, "text": text},
            "sender": {"id": "qorpfeeder000000", "name": "feeder"}}


def post(fromHost, node, msgID, text="x"):
    return fromHost.http("POST", "/api/inbox", delivery(msgID, text), port=node.port, ip=node.host.ip)


def streamUntilRefused(fromHost, node, strike):
    """Posts new messages to node's inbox, calling strike() after the fifth, until five
    are refused; returns (acknowledged ids, refused ids)."""
    acked, refused = [], []
    for i in range(400):
        if i == 5:
            strike()
        r = post(fromHost, node, f"m{i}", "填" * 1000)
        if r.status == 200:
            assert r.json() == {"dup": False, "ok": True}
            acked.append(f"m{i}")
        else:
            assert (r.status, r.json()) == (503, {"error": "save", "ok": False})
            refused.append(f"m{i}")
            if len(refused) == 5:
                return acked, refused
    raise AssertionError("saves never failed")


def sendKept(a, b):
    """A local send from a to b, which b cannot save: a keeps it in its outbox."""
    s = a.post("/api/send", {"conv": "dm:" + b.id, "text": "kept by the sender"}).json()
    assert (s["ok"], s["total"], s["delivered"]) == (True, 1, 0)
    assert a.get("/api/state").json()["outbox"] == 1


def failLine(node):
    log = node.stderr()
    assert log.count(FAIL_LINE) == 1, log
    return log.split(FAIL_LINE)[1].splitlines()[0]


def senderAndMountedReceiver(makeLab, kind):
    """Two hosts: node a ("甲") on the first, and b ("乙") on the second with its data
    folder on a mount of the given kind, once a has heard b."""
    lab = makeLab(2)
    ha, hb = lab.hosts
    a = ha.startNode(name="甲")
    b = mountedNode(hb, kind, os.path.join(lab.workdir, "b-data"), "乙")
    poll(lambda: any(p["id"] == b.id for p in a.get("/api/state").json()["peers"]), what="b heard by a")
    return ha, hb, a, b


def test_a_full_disk_loses_no_acknowledged_message(makeLab):
    ha, hb, a, b = senderAndMountedReceiver(makeLab, TMPFS)

    def fill():
        st = os.statvfs(inside(b))
        with open(inside(b, "filler"), "wb") as f:
            f.write(b"\0" * (st.f_bavail * st.f_frsize - 48 * 1024))
    acked, refused = streamUntilRefused(ha, b, fill)
    assert {m["id"] for m in onDisk(b)["msgs"]["stream"]} >= set(acked)
    sendKept(a, b)

    # A file fetched onto the full disk: the fetch fails and the log says why. b
    # fetches from port 8090 of a sender it never heard of: a's port.
    assert a.port == 8090
    up = a.post("/api/upload", os.urandom(300000), headers={"X-File-Name": "big.bin"}).json()
    ha.http("POST", "/api/inbox", {"conv": {"id": "files", "type": "group"},
                                   "msg": {"id": "f1", "kind": "file", "file_id": up["id"], "file_name": "大.bin"},
                                   "sender": {"id": "qorpfeeder000000"}}, port=b.port, ip=b.host.ip)
    assert poll(lambda: b.logLines("[fetch]"), what="the failed fetch's line") == [
        f"[fetch] 文件 {up['id']}（大.bin）未能从 {ha.ip}:8090 获取：写入磁盘失败：No space left on device"]

    os.remove(inside(b, "filler"))
    for msgID in refused:  # what a sender's outbox does: the same message again
        r = post(ha, b, msgID)
        assert (r.status, r.json()) == (200, {"dup": True, "ok": True})
    poll(lambda: a.get("/api/state").json()["outbox"] == 0, timeout=30, what="a's outbox delivered")
    saved = {m["id"]: m["text"] for m in onDisk(b)["msgs"]["stream"]}
    assert set(acked) | set(refused) <= set(saved)
    assert saved[refused[0]] == "填" * 1000, "the copy kept in memory is the one saved"
    assert "No space left on device" in failLine(b)
    assert b.stderr().count(BACK_LINE) == 1, b.stderr()
    assert "填" not in b.stderr()

    # a's message was refused by b and queued, then delivered by the outbox: a line each.
    queued, delivered = poll(lambda: len(a.logLines("[outbox]")) == 2 and a.logLines("[outbox]"),
                             what="a's two outbox lines")
    peer = re.escape(f"{b.id}（乙，{hb.ip}:8090）")
    assert re.fullmatch(rf"\[outbox\] 消息 \S+ 未能发给 {peer}：对方答复 503；已放入待投递", queued), queued
    assert re.fullmatch(rf"\[outbox\] 消息 \S+ 已发给 {peer}，在待投递中等了 \d+ 秒", delivered), delivered
    assert "kept by the sender" not in a.stderr()


# Here the node is killed while it cannot save: what it refused is gone with it, and
# comes back only from the sender's outbox.
def test_a_read_only_disk_loses_no_acknowledged_message_and_the_sender_keeps_the_rest(makeLab):
    ha, hb, a, b = senderAndMountedReceiver(makeLab, BIND)

    acked, refused = streamUntilRefused(ha, b, lambda: remount(b, readOnly(b.dataDir, b.proc.pid)))
    sendKept(a, b)
    assert "Read-only file system" in failLine(b)
    b.kill()

    kept = {m["id"] for m in netlab.readRecord(b.dataDir)["msgs"]["stream"]}
    assert kept >= set(acked) and not kept & set(refused)
    b = hb.startNode(name="乙", dataDir=b.dataDir)
    poll(lambda: a.get("/api/state").json()["outbox"] == 0, timeout=30, what="a's outbox delivered")
    texts = [m["text"] for m in b.get("/api/messages?conv=dm:" + a.id).json()["messages"]]
    assert texts == ["kept by the sender"]


@pytest.mark.parametrize("kind", ["a folder", "not JSON"])
def test_history_that_can_be_neither_read_nor_moved_aside_stops_the_start(makeLab, kind):
    lab = makeLab(1)
    data = os.path.join(lab.workdir, "data")
    os.makedirs(data)
    if kind == "a folder":
        os.makedirs(os.path.join(data, "node.json"))
        with open(os.path.join(data, "node.json", "inside"), "w") as f:
            f.write("history")
    else:
        with open(os.path.join(data, "node.json"), "w") as f:
            f.write('{"id":"qorp000000000001","msgs":{"all":[{"id":"m1"}')  # cut short
    before = sorted(os.listdir(data))
    # The bind mount has the flags of the mount that holds the folder.
    node = netlab.Node(lab.hosts[0], ["unshare", "-m", "--propagation", "private", "sh", "-c",
                                      BIND + f' && mount -o {readOnly(data)} "$0" && exec "$@"', data,
                                      netlab.nodeBinary()], data, 8090)
    node.start(wait=False)
    assert node.waitExit() == 1, node.stderr()  # a mount that failed says why there
    path = os.path.join(data, "node.json")
    line = f"无法读取 {path}（{'Is a directory' if kind == 'a folder' else '不是节点记录'}），也无法把它移到一旁（"
    assert line in node.stderr() and "为免覆盖其中的记录，节点退出" in node.stderr(), node.stderr()
    assert node.stdout() == ""
    assert sorted(os.listdir(data)) == before


def test_an_unchanged_start_rewrites_nothing_and_saves_are_flushed_around_the_rename(makeLab):
    host = makeLab(1).hosts[0]
    node = host.startNode(name="丙")
    node.post("/api/send", {"conv": "all", "text": "hi"})
    assert node.stop() == 0
    path = os.path.join(node.dataDir, "node.json")
    before = os.stat(path)
    node.start()
    after = os.stat(path)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert node.stop() == 0

    # Every write of node.json: the temporary file is flushed before it replaces
    # node.json, and the folder after the rename; the send's record is flushed in the
    # journal. One trace file per thread keeps each thread's calls in order.
    trace = os.path.join(host.lab.workdir, "trace")
    # strace passes on no fatal signal (-I4): the interrupt for the node goes to its group.
    traced = netlab.Node(host, ["strace", "-ff", "-qq", "-I4", "-s", "4096", "-o", trace, "-e",
                                "trace=openat,fsync,rename,renameat,renameat2", netlab.nodeBinary()],
                         node.dataDir, 8090, "新名字")
    traced.start()
    assert traced.post("/api/send", {"conv": "all", "text": "again"}).json()["ok"] is True
    os.killpg(traced.proc.pid, signal.SIGINT)
    assert traced.waitExit() == 0
    tmp, folder, journal = path + ".tmp", node.dataDir, os.path.join(node.dataDir, "node.journal")
    saves = journalFlushes = 0
    for name in os.listdir(host.lab.workdir):
        if not name.startswith("trace."):
            continue
        fds, events = {}, []
        for line in open(os.path.join(host.lab.workdir, name), encoding="utf-8", errors="replace"):
            if m := re.match(r'openat\(AT_FDCWD, "([^"]+)", [^)]*\)\s+= (\d+)', line):
                fds[m.group(2)] = m.group(1)
            elif m := re.match(r"fsync\((\d+)\)\s+= 0", line):
                events.append(("fsync", fds.get(m.group(1))))
            elif m := re.match(r'rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]+)", (?:AT_FDCWD, )?"([^"]+)".*\)\s+= 0', line):
                events.append(("rename", m.group(1), m.group(2)))
        journalFlushes += events.count(("fsync", journal))
        for i, e in enumerate(events):
            if e == ("rename", tmp, path):
                saves += 1
                assert events[i - 1] == ("fsync", tmp) and events[i + 1] == ("fsync", folder), events[i - 1:i + 2]
    assert saves >= 2  # start-up (a new name), shutdown
    assert journalFlushes >= 1  # the send
    with open(path, encoding="utf-8") as f:
        assert json.load(f)["name"] == "新名字"
