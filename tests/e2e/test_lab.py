"""test_lab.py -- the test network itself, without a node: hosts reach each other
over the bridge, by unicast and by broadcast, and nothing is left behind; a
sanitizer's report or a fault in a node's run is found and handed to the test."""

import os
import signal
import socket
import subprocess
import sys

import pytest

import netlab
from netlab import recvDatagram


def test_unicast_and_broadcast_cross_the_bridge(makeLab):
    lab = makeLab(3)
    a, b, c = lab.hosts
    assert (a.ip, b.ip) == (f"10.77.{lab.k}.1", f"10.77.{lab.k}.2")
    rb, rc = b.udp(netlab.HELLO_PORT), c.udp(netlab.HELLO_PORT)
    sender = a.udp()

    data, addr = netlab.sendUntil(lambda: sender.sendto(b"to b", (b.ip, netlab.HELLO_PORT)),
                                  lambda: recvDatagram(rb, 0.5), what="the datagram to reach b")
    assert (data, addr[0]) == (b"to b", a.ip)

    # The kernel's receive backlog is shared by every namespace, so on a loaded
    # machine a datagram may be dropped: the broadcast goes out again until both
    # hosts have heard it, and each must hear it from a.
    heard = set()

    def bothHeard():
        sender.sendto(b"to all", (lab.broadcast, netlab.HELLO_PORT))
        for r in (rb, rc):
            if r not in heard:
                data, addr = recvDatagram(r, 0.5)
                if (data, addr[0]) != (b"to all", a.ip):
                    raise netlab.StopPolling(f"heard {data!r} from {addr[0]}")
                heard.add(r)
        return True
    netlab.poll(bothHeard, timeout=10, what="the broadcast to reach b and c")


def test_hosts_are_cut_off_from_the_machine(makeLab):
    lab = makeLab(1)
    h = lab.hosts[0]
    links = h.run("ip", "-o", "link", "show").stdout
    assert sorted(line.split(":")[1].strip().split("@")[0] for line in links.splitlines()) == ["eth0", "lo"]
    # No default route: an address outside the lab is unreachable from a host.
    s = h.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with pytest.raises(OSError):
        s.connect(("192.0.2.1", 9))


def test_http_and_fake_server_between_hosts(makeLab):
    lab = makeLab(2)
    a, b = lab.hosts
    peer = b.fakeServer(lambda req: (201, {"X-Seen": req.path}, {"got": req.json()}))
    r = a.http("POST", "/api/inbox?x=1", {"text": "你好"}, port=peer.port, ip=b.ip)
    assert (r.status, r.header("x-seen"), r.json()) == (201, "/api/inbox?x=1", {"got": {"text": "你好"}})
    req = peer.waitRequest(lambda q: q.method == "POST")
    assert req.client[0] == a.ip and req.headers["content-type"] == "application/json"
    # The server is in b's namespace only: a's own loopback does not lead to it.
    with pytest.raises(ConnectionRefusedError):
        a.http("GET", "/", port=peer.port, ip="127.0.0.1", timeout=2)


def test_close_removes_namespaces_and_their_processes(tmp_path):
    with netlab.Lab(2, workdir=str(tmp_path)) as lab:
        names = [lab.hub] + [h.name for h in lab.hosts]
        h = lab.hosts[0]
        proc = subprocess.Popen(h.cmd("sleep", "600"), stdin=subprocess.DEVNULL, start_new_session=True)
        netlab.poll(lambda: subprocess.run(["ip", "netns", "identify", str(proc.pid)], capture_output=True,
                                           text=True).stdout.strip() == h.name, what="sleep inside the host")
    assert proc.wait(10) == -9
    assert not set(names) & set(os.listdir(netlab.NETNS_DIR))


def test_a_killed_run_is_cleaned_up_by_the_next_lab(tmp_path):
    # A run killed outright leaves its namespaces, with a process in one of them.
    # (Any run's next Lab may be the one to clean up; other e2e files run beside this.)
    script = ("import netlab, subprocess, sys\n"
              "lab = netlab.Lab(2)\n"
              "p = subprocess.Popen(lab.hosts[0].cmd('sleep', '600'), start_new_session=True)\n"
              "print(lab.prefix, p.pid, flush=True)\n"
              "sys.stdin.read()\n")
    run = subprocess.Popen([sys.executable, "-c", script], cwd=os.path.dirname(netlab.__file__),
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    prefix, pid = run.stdout.readline().split()
    netlab.poll(lambda: subprocess.run(["ip", "netns", "identify", pid], capture_output=True,
                                       text=True).stdout.strip() == f"{prefix}_1", what="the orphan in its host")
    run.send_signal(signal.SIGKILL)
    run.wait()

    with netlab.Lab(1, workdir=str(tmp_path)):
        assert not any(n.startswith(prefix + "_") for n in os.listdir(netlab.NETNS_DIR))
        netlab.poll(lambda: deadOrZombie(pid), 5, what="the orphan to be killed")


def deadOrZombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


# ---- faults of a node's run ----------------------------------------------------

@pytest.mark.parametrize("stderr, found", [
    ("2026/12/30 10:00:00 [db] 已载入：会话 0 个，消息 0 条，待投递 0 条\n", False),
    # A peer's name in a log line may hold a marker's words: that is not a report.
    ("2026/12/30 10:00:00 [outbox] 消息 m1 未能发给 x（runtime error: WARNING: ThreadSanitizer）：对方不在线\n", False),
    ("==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n    #0 0x1 in f a.cpp:3\n", True),
    ("==12==ERROR: LeakSanitizer: detected memory leaks\n", True),
    ("node/a.cpp:9:3: runtime error: signed integer overflow\n", True),
    ("2026/12/30 10:00:00 [db] x\nWARNING: ThreadSanitizer: data race (pid=5)\n  Write of size 8\n", True),
], ids=["log line", "markers inside a log line", "asan", "lsan", "ubsan", "tsan after a log line"])
def test_sanitizer_reports_are_told_from_log_lines(stderr, found):
    report = netlab.sanitizerReport(stderr)
    assert bool(report) == found
    if found:
        assert report.splitlines()[-1] == stderr.splitlines()[-1], "the report is shown to its end"


@pytest.mark.parametrize("status, abnormal", [
    (0, False), (1, False), (2, False), (None, False),
    (-signal.SIGKILL, False), (-signal.SIGINT, False), (-signal.SIGTERM, False),  # the test's own
    (-signal.SIGSEGV, True), (-signal.SIGABRT, True), (-signal.SIGBUS, True),
    (23, True), (24, True), (66, True),  # the sanitizers' statuses set by CTest
])
def test_abnormal_exits(status, abnormal):
    assert bool(netlab.abnormalExit(status)) == abnormal


def test_a_run_that_reports_fails_the_test_with_its_report(makeLab):
    """A stand-in for the node writes a report and exits as a sanitizer does; a
    second one is ended by SIGSEGV; a third exits cleanly and is not reported."""
    h = makeLab(1).hosts[0]
    scripts = ['echo "2026/12/30 10:00:00 [db] ok" >&2; echo "==7==ERROR: AddressSanitizer: SEGV" >&2; exit 23',
               'kill -SEGV $$',
               'echo "2026/12/30 10:00:00 [db] ok" >&2; exit 0']
    nodes = [netlab.Node(h, ["sh", "-c", s, "sh"], str(h.lab.workdir), 8090) for s in scripts]
    for n in nodes:
        n.start(wait=False)
        n.waitExit()
    faults = netlab.collectFaults()
    assert len(faults) == 2, faults
    assert "status 23" in faults[0] and "ERROR: AddressSanitizer: SEGV" in faults[0]
    assert "SIGSEGV" in faults[1]
    assert netlab.collectFaults() == [], "each fault is handed over once"
