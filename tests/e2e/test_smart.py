"""Smart devices on a private LAN: a device announced by UDP is listed with the
address it sent from, commands for it are relayed to its own HTTP server (port from
"ctrl", else 80) and its answer comes back completed by the node's rules; an
unknown, unreachable or too slow device gets the Chinese failures; a device that
falls silent turns offline after 15 s and stays listed."""

import json
import time
import urllib.parse

import pytest

import netlab
from netlab import HELLO_PORT, poll


def announce(sock, node_host, obj):
    sock.sendto(json.dumps(obj, ensure_ascii=False).encode("utf-8"), (node_host.ip, HELLO_PORT))


def announceUntil(sock, node_host, objs, cond, what):
    """Announces objs in turn, again and again until cond() holds (a datagram may be
    lost on a loaded machine); returns what cond() returned."""
    return netlab.sendUntil(lambda: [announce(sock, node_host, o) for o in objs], cond, timeout=3, what=what)


def devices(node):
    r = node.get("/api/smart/list")
    assert r.status == 200
    body = r.json()
    assert body["ok"] is True
    return {d["id"]: d for d in body["list"]}


def cmd(node, body=None, query=""):
    r = node.post("/api/smart/cmd" + query, body)
    assert r.status == 200
    return r.body.decode("utf-8")


def action(req):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(req.path).query, keep_blank_values=True)["action"][0]


@pytest.fixture
def lan(makeLab):
    """A node on one host, and a device host with a UDP socket to announce from."""
    lab = makeLab(2)
    a, dev = lab.hosts
    node = a.startNode(name="甲")
    return node, a, dev, dev.udp(0)


def test_announced_device_is_listed_with_its_source_address(lan):
    node, a, dev, sock = lan
    bad = [{"proto": "corvant.smart"}, {"proto": "corvant.smart", "id": ""},
           {"proto": "corvant.smart", "id": None}, {"proto": "Corvant.smart", "id": "nope"}]
    listed = announceUntil(sock, a, [
        {"proto": "corvant.smart", "id": "lamp1", "ctrl": 8081, "name": "Desk", "ip": "10.0.0.9"},
        {"proto": " corvant.smart ", "id": 7}, *bad, {"proto": "corvant.smart", "id": "last"}],
        lambda: (lambda d: d if {"7", "lamp1", "last"} <= set(d) else None)(devices(node)), what="the devices")

    assert sorted(listed) == ["7", "lamp1", "last"]
    lamp = listed["lamp1"]
    assert abs(lamp.pop("last_seen") - time.time()) < 5
    assert lamp == {"ctrl": 8081, "id": "lamp1", "ip": dev.ip, "name": "Desk", "online": True,
                    "proto": "corvant.smart"}
    assert listed["7"]["id"] == "7"

    info = node.get("/api/smart/detail?id=7").json()
    assert info == {"info": {"id": 7, "ip": dev.ip, "online": True, "proto": " corvant.smart "}, "ok": True}
    assert node.get("/api/smart/detail?id=nope").body == b'{"error":"not found","ok":false}'
    assert {d["id"] for d in node.get("/api/state").json()["smart"]} == {"7", "lamp1", "last"}


def test_commands_are_relayed_and_answers_completed(lan):
    node, a, dev, sock = lan

    def respond(req):
        act = action(req)
        if act == "on":
            return "done"
        if act == "off":
            return 500, {}, {"err": "x"}
        if act == "toggle":
            return {"ok": True, "on": False}
        if act == "big":
            return {"pad": "x" * 100000}
        return {"ok": "yes", "level": 0.5}

    device = dev.fakeServer(respond)
    announceUntil(sock, a, [{"proto": "corvant.smart", "id": "lamp1", "ctrl": device.port + 0.9, "kind": "light"}],
                  lambda: "lamp1" in devices(node), what="the device")

    assert cmd(node, {"id": "lamp1", "action": "on"}) == '{"ok":true,"on":true,"state":true}'
    assert cmd(node, {"id": "lamp1", "action": "off"}) == '{"err":"x","ok":false,"on":false,"state":false}'
    assert cmd(node, {"ID": "lamp1", "Action": "toggle"}) == '{"ok":true,"on":false,"state":false}'
    assert cmd(node, {"id": "lamp1", "action": "big"}) == '{"ok":true,"on":false,"state":false}'
    assert cmd(node, {"id": "lamp1"}, "?action=turn+on&id=ignored") == \
        '{"level":0.5,"ok":"yes","on":false,"state":false}'
    assert cmd(node, query="?id=lamp1") == '{"level":0.5,"ok":"yes","on":false,"state":false}'

    reqs = device.requests
    assert [r.path for r in reqs] == ["/api/cmd?action=on", "/api/cmd?action=off", "/api/cmd?action=toggle",
                                      "/api/cmd?action=big", "/api/cmd?action=turn+on", "/api/cmd?action="]
    assert all(r.method == "GET" and r.headers.get("x-corvant") == "1" and r.client[0] == a.ip for r in reqs)

    # The last state stays in the entry until the device's next announcement.
    detail = node.get("/api/smart/detail?id=lamp1").json()["info"]
    assert detail["state"] is False and detail["kind"] == "light"
    cmd(node, {"id": "lamp1", "action": "on"})
    assert devices(node)["lamp1"]["state"] is True
    assert [d["state"] for d in node.get("/api/state").json()["smart"]] == [True]
    announceUntil(sock, a, [{"proto": "corvant.smart", "id": "lamp1", "ctrl": device.port, "kind": "light2"}],
                  lambda: devices(node)["lamp1"]["kind"] == "light2", what="the new announcement")
    assert "state" not in devices(node)["lamp1"]


def test_port_80_fallback(lan):
    node, a, dev, sock = lan
    device = dev.fakeServer(lambda req: {"ok": True, "on": True}, port=80)
    announceUntil(sock, a, [{"proto": "corvant.smart", "id": id, **extra} for id, extra in (
        ("noctrl", {}), ("textctrl", {"ctrl": "8081"}), ("zero", {"ctrl": 0}), ("neg", {"ctrl": -5}))],
        lambda: len(devices(node)) == 4, what="the devices")
    for id in ("noctrl", "textctrl", "zero", "neg"):
        assert cmd(node, {"id": id, "action": id}) == '{"ok":true,"on":true,"state":true}', id
    assert [r.path for r in device.requests] == [f"/api/cmd?action={id}" for id in ("noctrl", "textctrl", "zero", "neg")]


def test_unknown_unreachable_and_slow_devices(lan):
    node, a, dev, sock = lan
    assert cmd(node, {"id": "ghost", "action": "on"}) == '{"error":"没找到这台设备","ok":false}'
    assert cmd(node) == '{"error":"没找到这台设备","ok":false}'

    closed = dev.tcpListen()
    port = closed.getsockname()[1]
    closed.close()
    slow = dev.fakeServer(lambda req: (time.sleep(8), "late")[1])
    announceUntil(sock, a, [{"proto": "corvant.smart", "id": "gone", "ctrl": port},
                            {"proto": "corvant.smart", "id": "slow", "ctrl": slow.port}],
                  lambda: len(devices(node)) == 2, what="the devices")

    failed = f'{{"error":"连不上这台设备（{dev.ip}）","ok":false}}'
    assert cmd(node, {"id": "gone", "action": "on"}) == failed
    t = time.monotonic()
    assert cmd(node, {"id": "slow", "action": "on"}) == failed
    # The command's 5 s limit, well before the device's answer at 8 s (a slowed node
    # takes longer to answer us, never less).
    assert 4.9 <= time.monotonic() - t <= 5 + min(netlab.scaled(2), 2.9)
    slow.waitRequest()
    assert "state" not in devices(node)["slow"]


def test_silent_device_turns_offline_after_15s_and_stays_listed(lan):
    node, a, dev, sock = lan
    # The node heard the announcement after `sent` and before it first listed the
    # device online; each question's time is taken before it is asked, so how long
    # the answers take does not count.
    sent = time.monotonic()
    quiet = [{"proto": "corvant.smart", "id": "quiet"}]
    announceUntil(sock, a, quiet, lambda: devices(node).get("quiet", {}).get("online") is True, "the device online")
    heard = time.monotonic()
    onlineAt = [heard]

    def offline():
        asked = time.monotonic()
        if devices(node)["quiet"]["online"]:
            onlineAt.append(asked)
            return False
        return True
    poll(offline, timeout=20, interval=0.2, what="the device offline")
    assert time.monotonic() - sent >= 15, "offline before 15 s of silence"
    assert onlineAt[-1] - heard < 15, "still online after 15 s of silence"
    assert node.get("/api/smart/detail?id=quiet").json()["info"]["online"] is False
    assert [d["online"] for d in node.get("/api/state").json()["smart"]] == [False]
    announceUntil(sock, a, quiet, lambda: devices(node)["quiet"]["online"] is True, "the device back online")
