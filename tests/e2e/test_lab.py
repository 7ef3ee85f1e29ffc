"""test_lab.py -- the test network itself, without a node: hosts reach each other
over the bridge, by unicast and by broadcast, and nothing is left behind."""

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

    sender.sendto(b"to b", (b.ip, netlab.HELLO_PORT))
    data, addr = recvDatagram(rb, 5)
    assert (data, addr[0]) == (b"to b", a.ip)

    sender.sendto(b"to all", (lab.broadcast, netlab.HELLO_PORT))
    for r in (rb, rc):
        data, addr = recvDatagram(r, 5)
        assert (data, addr[0]) == (b"to all", a.ip)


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
