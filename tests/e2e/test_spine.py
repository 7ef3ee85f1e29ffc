"""The node as a user and a browser see it: the banner and command line, the port
fallback, signals and the final save, and the HTTP front (CORS, preflight, 404,
redirects, status page, placeholders, keep-alive and many connections)."""

import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

import netlab
from netlab import poll

CORS = [
    ("Access-Control-Allow-Origin", "*"),
    ("Access-Control-Allow-Methods", "GET,POST,OPTIONS"),
    ("Access-Control-Allow-Headers", "*"),
    ("Access-Control-Allow-Private-Network", "true"),
    ("Access-Control-Max-Age", "600"),
]


def assertCors(reply):
    for name, value in CORS:
        assert reply.header(name) == value, name


def runOnce(host, args, cwd, env=None, timeout=20):
    """Runs the binary in the host to completion: (status, stdout, stderr)."""
    p = host.run(netlab.nodeBinary(), *args, check=False, cwd=cwd, env=env, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


# ---- banner, command line, data directory ----------------------------------------

def test_banner_is_printed_byte_for_byte(makeLab):
    host = makeLab(1).hosts[0]
    node = host.startNode(name="Alice")
    out = node.stdout()
    ip = node.banner.ip
    assert ip == host.ip
    assert out == (
        "\n  tovrak-lan 1.0.0  电脑节点已启动\n"
        f"  名字：Alice    识别码：{node.id}\n"
        f"  本机地址：http://{ip}:8090   （端口 8090）\n"
        f"  数据目录：{node.dataDir}\n"
        "  打开网页版「Quenvo」→「附近设备」就能看到这台电脑；把这个窗口留着即可。按 Ctrl+C 退出。\n\n"
    )
    assert node.id.startswith("qorp") and len(node.id) == 16
    assert node.readDB()["name"] == "Alice"


@pytest.mark.parametrize("args,status,first", [
    (["-h"], 0, "Usage of "),
    (["--help"], 0, "Usage of "),
    (["-bogus"], 2, "flag provided but not defined: -bogus"),
    (["-port", "x"], 2, 'invalid value "x" for flag -port: parse error'),
    (["-port"], 2, "flag needs an argument: -port"),
])
def test_help_and_bad_command_lines_create_nothing(makeLab, tmp_path, args, status, first):
    host = makeLab(1).hosts[0]
    data = tmp_path / "d"
    code, out, err = runOnce(host, ["-data", str(data), *args], cwd=str(tmp_path))
    assert code == status
    assert out == ""
    assert err.splitlines()[0].startswith(first)
    assert "  -port int\n" in err and "(default 8090)" in err
    assert not data.exists()


def test_relative_data_dir_and_missing_home(makeLab, tmp_path):
    host = makeLab(1).hosts[0]
    rel = host.startNode(dataDir="./d")
    assert rel.banner.dataDir == "./d"
    assert os.path.exists(os.path.join(host.lab.workdir, "d", "node.json"))
    assert rel.stop() == 0

    # No -data and no home directory: ".tovrak-lan" below the working directory.
    work = tmp_path / "w"
    work.mkdir()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    out = work / "out.txt"
    with open(out, "wb") as f:
        proc = subprocess.Popen(host.cmd(netlab.nodeBinary(), "-port", "8095"), cwd=str(work), env=env,
                                stdout=f, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                start_new_session=True)
    try:
        poll(lambda: "按 Ctrl+C 退出。" in out.read_text(encoding="utf-8"), 20, what="banner")
        assert "  数据目录：.tovrak-lan\n" in out.read_text(encoding="utf-8")
        assert (work / ".tovrak-lan" / "node.json").exists()
    finally:
        proc.send_signal(signal.SIGINT)
        assert proc.wait(10) == 0


# ---- ports --------------------------------------------------------------------------

def test_port_fallback_and_fatal_message(makeLab):
    host = makeLab(1).hosts[0]
    held = [host.tcpListen(8090)]
    node = host.startNode(name="N")
    assert node.port == 8091
    page = node.get("/").text()
    assert "端口 8091 " in page

    held += [host.tcpListen(p) for p in range(8092, 8096)]
    second = host.startNode(port=8090, wait=False)
    assert second.waitExit(20) == 1
    err = second.stderr()
    assert "端口 8090~8095 都被占了：" in err
    assert "8095" in err.split("都被占了：", 1)[1]
    assert not os.path.exists(os.path.join(second.dataDir, "node.json"))
    line = err.strip().splitlines()[-1]
    # YYYY/MM/DD HH:MM:SS prefix on every log line.
    assert line[4] == "/" and line[7] == "/" and line[10] == " " and line[13] == ":" and line[19] == " "


def test_ports_past_65535_fail_as_invalid(makeLab):
    host = makeLab(1).hosts[0]
    held = [host.tcpListen(65534), host.tcpListen(65535)]
    node = host.startNode(port=65534, wait=False)
    assert node.waitExit(20) == 1
    assert "端口 65534~65539 都被占了：listen tcp: address 65539: invalid port" in node.stderr()
    del held


# ---- signals ---------------------------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_saves_and_exits_zero(makeLab, sig):
    host = makeLab(1).hosts[0]
    node = host.startNode(name="S")
    os.remove(os.path.join(node.dataDir, "node.json"))
    idle = host.connect(node.port)  # an open keep-alive connection is closed at once
    node.proc.send_signal(sig)
    node.proc.send_signal(sig)  # a second signal changes nothing
    assert node.waitExit(10) == 0
    assert node.readDB()["name"] == "S"
    idle.settimeout(5)
    assert idle.recv(1) == b""


def test_restart_keeps_identity_and_name_option_wins(makeLab):
    host = makeLab(1).hosts[0]
    node = host.startNode(name="A")
    first = node.id
    node.stop()
    node.name = None
    node.start()
    assert node.id == first and node.banner.name == "A"
    node.stop()
    node.name = "B"
    node.start()
    assert node.id == first and node.banner.name == "B"
    assert node.readDB()["name"] == "B"


def test_start_up_log_line_counts_what_was_loaded(makeLab):
    host = makeLab(1).hosts[0]
    node = host.startNode(name="A")
    summary = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[db\] 已载入：会话 (\d+) 个，消息 (\d+) 条，待投递 (\d+) 条$", re.M)
    assert summary.findall(node.stderr()) == [("0", "0", "0")]
    mids = [node.post("/api/send", body).json()["msg_id"]
            for body in ({"conv": "dm:qorpaway", "text": "秘密"}, {"conv": "dm:qorpaway", "text": "x"},
                         {"conv": "all", "text": "y"})]
    # A peer never heard of: each queued message is logged once, with the reason.
    assert node.logLines("[outbox]") == [f"[outbox] 消息 {m} 未能发给 qorpaway：对方不在线；已放入待投递" for m in mids[:2]]
    node.restart()
    assert summary.findall(node.stderr()) == [("2", "3", "2")]
    assert "秘密" not in node.stderr()  # no message text in the log


# ---- HTTP front -------------------------------------------------------------------------

def test_preflight_cors_and_not_found(node):
    for path in ("/api/send", "/nope", "/"):
        r = node.http("OPTIONS", path)
        assert r.status == 204 and r.body == b""
        assertCors(r)
        assert r.header("Content-Length") is None
    # Lower-case "options" is an ordinary request.
    r = node.http("options", "/api/csi/state")
    assert r.status == 200 and r.json()["ok"] is True

    for path in ("/index.html", "/api/nothing", "/api/ping/"):
        r = node.get(path)
        assert (r.status, r.body) == (404, b"404 page not found\n")
        assert r.header("Content-Type") == "text/plain; charset=utf-8"
        assert r.header("X-Content-Type-Options") == "nosniff"
        assert r.header("Cache-Control") is None
        assertCors(r)


def test_status_page(node):
    for method, path in (("GET", "/"), ("GET", "/?x=1"), ("POST", "/")):
        r = node.http(method, path)
        assert r.status == 200
        assert r.header("Content-Type") == "text/html; charset=utf-8"
        assert r.header("Cache-Control") is None
        page = r.text()
        assert page.startswith("<!doctype html>") and not page.endswith("\n")
        assert f"<h3>{node.banner.name} 正在作为局域网节点运行</h3>" in page
        assert f"端口 {node.port} " in page
        assert "打开「Quenvo」网页版 →「附近设备」即可使用。关掉这个窗口（或 Ctrl+C）就退出。" in page
        assert page.endswith('<p style="color:#888">tovrak-lan 1.0.0</p></body>')
        assertCors(r)


def test_placeholders(node):
    cases = {
        "/api/csi/state": b'{"nodes":[],"ok":true,"on":false,"port":0}',
        "/api/rc/hello": b'{"ok":true,"on":false}',
        "/api/rc/info": b'{"ok":true,"on":false}',
    }
    for path, body in cases.items():
        r = node.post(path, b"anything at all")
        assert (r.status, r.body) == (200, body)
        assert r.header("Content-Type") == "application/json; charset=utf-8"
        assert r.header("Cache-Control") == "no-store"
        assertCors(r)


@pytest.mark.parametrize("target,location", [
    ("/api//ping", "/api/ping"),
    ("/api/./rc/info?x=1&y=%20", "/api/rc/info?x=1&y=%20"),
    ("/a/../api/csi/state", "/api/csi/state"),
    ("/api/%2E%2E/x", "/x"),
    ("/%E6%8A%A5//a b", "/%E6%8A%A5/a%20b"),
])
def test_non_canonical_paths_redirect(node, target, location):
    r = node.get(target.replace(" ", "%20"))
    assert r.status == 301
    assert r.header("Location") == location
    assertCors(r)


def test_redirect_reply_depends_on_the_method(node):
    # GET: a link to the new place, HTML-escaped; bytes that are not ASCII escaped in the Location.
    _, got = rawExchange(node, "GET /api//ping?a=1&b=é HTTP/1.1\r\nHost: x\r\n\r\n".encode(),
                         until=b"</a>.\n\n")
    head, _, body = got.partition(b"\r\n\r\n")
    assert b"\r\nLocation: /api/ping?a=1&b=%C3%A9\r\n" in head
    assert b"\r\nContent-Type: text/html; charset=utf-8\r\n" in head
    assert body == b'<a href="/api/ping?a=1&amp;b=%C3%A9">Moved Permanently</a>.\n\n'
    # HEAD: the same type, no body and no length; the connection goes on.
    s, got = rawExchange(node, b"HEAD /api//ping HTTP/1.1\r\nHost: x\r\n\r\n"
                               b"GET /api/rc/info HTTP/1.1\r\nHost: x\r\n\r\n", until=b"}")
    s.close()
    head, _, rest = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 301 ") and b"Content-Type: text/html" in head
    assert b"Content-Length" not in head
    assert rest.startswith(b"HTTP/1.1 200 OK")
    # Any other method: only the Location.
    r = node.post("/api//ping", b"")
    assert (r.status, r.body, r.header("Content-Type")) == (301, b"", None)
    assert r.header("Location") == "/api/ping"


def test_targets_that_are_no_path_are_bad_requests(node):
    for target in (b"api/ping", b"?x=1"):
        _, got = rawExchange(node, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n", until=b"Request")
        assert got.startswith(b"HTTP/1.1 400 Bad Request"), target


def test_http10_keep_alive_is_answered_as_such(node):
    s, got = rawExchange(node, b"GET /api/rc/info HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", until=b"}")
    assert b"\r\nConnection: keep-alive\r\n" in got.partition(b"\r\n\r\n")[0] + b"\r\n"
    s.sendall(b"GET /api/rc/hello HTTP/1.0\r\n\r\n")
    rest = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    assert rest.startswith(b"HTTP/1.1 200 OK") and rest.endswith(b'{"ok":true,"on":false}')
    s.close()


def test_a_large_unread_body_ends_the_connection_gently(node):
    # The handler reads nothing of 8 MB; after the reply the node closes its side but
    # still takes what the client sends, so the client is not reset and sees the reply.
    s, got = rawExchange(node, b"POST /api/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n"
                               + b"x" * 1000000, until=b"}")
    assert b"\r\nConnection: close\r\n" in got and got.endswith(b"}")
    assert s.recv(1) == b""
    s.sendall(b"x" * 1000)
    s.close()


def rawExchange(node, data, until=b"\r\n\r\n", timeout=10):
    s = node.host.connect(node.port)
    s.settimeout(netlab.scaled(timeout))
    s.sendall(data)
    got = b""
    while until not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    return s, got


def test_head_keep_alive_and_large_headers(node):
    s, got = rawExchange(node, b"HEAD /api/csi/state HTTP/1.1\r\nHost: x\r\n\r\n"
                               b"GET /api/rc/info HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 60000 + b"\r\n\r\n",
                         until=b'{"ok":true,"on":false}')
    head, _, rest = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK") and b"Content-Length: 42" in head
    # The HEAD reply has no body: the next bytes are the second reply on the same connection.
    assert rest.startswith(b"HTTP/1.1 200 OK")
    assert rest.endswith(b'{"ok":true,"on":false}')
    s.close()


@pytest.mark.parametrize("fields,ok", [
    ([b"X-Big: " + b"a" * (64 * 1024 - 100)], True),   # just under 64 KiB in all
    ([b"X-Big: " + b"a" * (64 * 1024)], False),
    ([b"X-F%d: v" % i for i in range(99)], True),     # 100 fields with Host
    ([b"X-F%d: v" % i for i in range(100)], False),
])
def test_header_limits_are_answered_with_431(node, fields, ok):
    request = b"GET /api/rc/info HTTP/1.1\r\nHost: x\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n"
    s, got = rawExchange(node, request, until=b"}" if ok else b"Large")
    if ok:
        assert got.startswith(b"HTTP/1.1 200 OK") and got.endswith(b'{"ok":true,"on":false}')
    else:
        assert got.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n")
        assert b"\r\nConnection: close\r\n" in got
    s.close()
    assert node.get("/api/rc/hello").status == 200


def test_expect_continue_without_reading_body_does_not_stall(node):
    s, got = rawExchange(node, b"POST /api/csi/state HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
                               b"Expect: 100-continue\r\n\r\n", until=b"}")
    assert got.startswith(b"HTTP/1.1 200 OK")
    assert got.endswith(b'{"nodes":[],"ok":true,"on":false,"port":0}')
    s.close()


def test_many_idle_connections_do_not_delay_others(node):
    idle = []
    for _ in range(1000):
        c = node.host.connect(node.port)
        c.sendall(b"GET /api/rc/hello HTTP/1.1\r\nHost: x\r\n\r\n")
        idle.append(c)
    # A half-sent request holds its connection, never the server.
    stalled = node.host.connect(node.port)
    stalled.sendall(b"POST /api/rc/info HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab")
    r = node.get("/api/csi/state", timeout=5)
    assert r.status == 200
    for c in idle[:10]:
        c.settimeout(netlab.scaled(5))
        assert c.recv(4096).startswith(b"HTTP/1.1 200 OK")
    for c in idle:
        c.close()
    stalled.close()
