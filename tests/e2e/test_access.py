"""Closing the API: -api local keeps the owner's endpoints to this machine (by caller
address and by Host, against DNS rebinding), -origins keeps cross-origin calls to the
listed web pages and the node's own /app/; peers still deliver, fetch and ping from
the LAN. One node per setting on host A, called from A itself (by loopback and by its
own address) and from B, another machine of the LAN."""

import json

import pytest

import netlab

APP = "https://app.example"
EVIL = "https://evil.example"
SETTINGS = {
    "lan": (8090, []),
    "local": (8100, ["-api", "local"]),
    "origins": (8110, ["-origins", APP]),
    "both": (8120, ["-api", "local", "-origins", f"{APP},https://second.example"]),
}
FORBIDDEN = {"error": "forbidden", "ok": False}
INBOX = {"conv": {"id": "all", "type": "group", "name": "", "members": []},
         "msg": {"id": "m1", "kind": "text", "text": "hi", "file_id": "", "file_name": "", "size": 0, "ts": 1},
         "sender": {"id": "qorppeer00000001", "name": "Peer"}}


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    with netlab.Lab(2, workdir=str(tmp_path_factory.mktemp("access"))) as lab:
        a = lab.hosts[0]
        lab.nodes_ = {k: a.startNode(*args, name=k, port=port) for k, (port, args) in SETTINGS.items()}
        yield lab


def call(lab, setting, caller, host, origin, method, path):
    a, b = lab.hosts
    node = lab.nodes_[setting]
    port = node.port
    hosts = {"lo": f"127.0.0.1:{port}", "localhost": f"localhost:{port}", "ip": f"{a.ip}:{port}",
             "evil": f"evil.example:{port}"}
    origins = {None: None, "app": APP, "evil": EVIL, "own": f"http://{hosts[host]}",
               "other node": f"http://{b.ip}:8090"}
    fromHost, toIP = {"A lo": (a, "127.0.0.1"), "A ip": (a, a.ip), "B": (b, a.ip)}[caller]
    headers = {"Host": hosts[host]}
    if origins[origin]:
        headers["Origin"] = origins[origin]
    body = INBOX if path == "/api/inbox" else {"conv": "all", "text": "x"} if path == "/api/send" else None
    sock = fromHost.connect(port, toIP)
    return netlab.httpOver(sock, toIP, port, method, path, body, headers), origins[origin]


MSGS = ("GET", "/api/messages?conv=all")
SEND = ("POST", "/api/send")
PREFLIGHT = ("OPTIONS", "/api/send")
PING = ("GET", "/api/ping")
INBOX_POST = ("POST", "/api/inbox")
FILE = ("GET", "/api/file?id=none")
APP_PAGE = ("GET", "/app/")

# (setting, caller, Host, Origin, endpoint) -> status, Access-Control-Allow-Origin
# ("*", "echo": the request's Origin, or None). Replies of the -origins settings all
# carry "Vary: Origin"; the others none.
CASES = [
    # The design's default: everyone, every page, "*".
    ("lan", "B", "ip", None, MSGS, 200, "*"),
    ("lan", "B", "evil", "evil", MSGS, 200, "*"),
    ("lan", "B", "ip", "evil", PREFLIGHT, 204, "*"),
    # -api local: this machine, by loopback or its own address, naming itself in Host.
    ("local", "A lo", "lo", None, MSGS, 200, "*"),
    ("local", "A lo", "localhost", None, SEND, 200, "*"),
    ("local", "A ip", "ip", None, MSGS, 200, "*"),
    ("local", "A lo", "lo", None, APP_PAGE, 200, "*"),
    ("local", "A lo", "ip", "evil", MSGS, 200, "*"),  # without -origins any page of this machine's browser
    ("local", "A lo", "evil", None, MSGS, 403, "*"),  # a name rebound to this machine
    ("local", "A ip", "evil", "evil", SEND, 403, "*"),
    ("local", "B", "ip", None, MSGS, 403, "*"),
    ("local", "B", "lo", None, MSGS, 403, "*"),  # a Host naming loopback does not make a caller local
    ("local", "B", "ip", None, SEND, 403, "*"),
    ("local", "B", "ip", None, APP_PAGE, 403, "*"),
    ("local", "B", "ip", None, ("GET", "/"), 403, "*"),
    ("local", "B", "ip", None, ("GET", "/api/nothing"), 403, "*"),
    ("local", "B", "ip", None, ("GET", "/api/state"), 403, "*"),
    ("local", "B", "ip", None, ("GET", "/api/notice"), 403, "*"),
    ("local", "B", "ip", None, ("POST", "/api/upload"), 403, "*"),
    # ... while peers deliver, fetch and ping, and preflights are answered.
    ("local", "B", "ip", None, PING, 200, "*"),
    ("local", "B", "ip", None, ("GET", "/api/health"), 200, "*"),
    ("local", "B", "ip", None, INBOX_POST, 200, "*"),
    ("local", "B", "ip", None, FILE, 404, "*"),
    ("local", "B", "ip", None, ("GET", "/api/rc/hello"), 200, "*"),
    ("local", "B", "evil", "app", PREFLIGHT, 204, "*"),
    # -origins: requests without Origin are judged by -api alone; listed origins and
    # the node's own pages get their origin back; others nothing, and 403 from the
    # owner's endpoints and preflights.
    ("origins", "B", "ip", None, MSGS, 200, None),
    ("origins", "B", "ip", None, PREFLIGHT, 204, None),
    ("origins", "B", "ip", "app", MSGS, 200, "echo"),
    ("origins", "B", "ip", "app", PREFLIGHT, 204, "echo"),
    ("origins", "B", "ip", "own", SEND, 200, "echo"),  # /app/ opened on B by this machine's address
    ("origins", "A lo", "localhost", "own", MSGS, 200, "echo"),
    ("origins", "B", "ip", "evil", MSGS, 403, None),
    ("origins", "B", "ip", "evil", PREFLIGHT, 403, None),
    ("origins", "B", "ip", "other node", MSGS, 403, None),  # another node's /app/
    ("origins", "B", "evil", "own", MSGS, 403, None),  # a rebound name is not this node's own origin
    ("origins", "A lo", "lo", "evil", APP_PAGE, 403, None),
    ("origins", "B", "ip", "evil", PING, 200, None),
    ("origins", "B", "ip", "evil", INBOX_POST, 200, None),
    ("origins", "B", "ip", "evil", FILE, 404, None),
    # Both: the caller must be local and, when it names one, its page listed or our own.
    ("both", "A lo", "lo", "app", MSGS, 200, "echo"),
    ("both", "A lo", "lo", "own", SEND, 200, "echo"),
    ("both", "A ip", "ip", "own", APP_PAGE, 200, "echo"),
    ("both", "A lo", "lo", "evil", MSGS, 403, None),
    ("both", "A lo", "evil", "app", MSGS, 403, "echo"),
    ("both", "B", "ip", "app", MSGS, 403, "echo"),  # the listed page may read why it was refused
    ("both", "B", "ip", "own", MSGS, 403, "echo"),
    ("both", "B", "ip", "app", PREFLIGHT, 204, "echo"),
    ("both", "B", "ip", "evil", PREFLIGHT, 403, None),
    ("both", "B", "ip", "evil", PING, 200, None),
    ("both", "B", "ip", None, INBOX_POST, 200, None),
]


def caseId(c):
    setting, caller, host, origin, (method, path), status, _ = c
    return f"{setting}: {method} {path} from {caller}, Host {host}, Origin {origin} -> {status}"


@pytest.mark.parametrize("case", CASES, ids=[caseId(c) for c in CASES])
def test_who_can_reach_what(lab, case):
    setting, caller, host, origin, (method, path), status, acao = case
    r, sentOrigin = call(lab, setting, caller, host, origin, method, path)
    assert r.status == status, r.body
    want = sentOrigin if acao == "echo" else acao
    assert r.header("Access-Control-Allow-Origin") == want
    # The rest of the block comes with the origin, or not at all.
    block = [r.header(h) for h in ("Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                                   "Access-Control-Allow-Private-Network", "Access-Control-Max-Age")]
    assert block == (["GET,POST,OPTIONS", "*", "true", "600"] if want else [None] * 4)
    assert r.header("Vary") == ("Origin" if SETTINGS[setting][1].count("-origins") else None)
    if status == 403:
        assert json.loads(r.body) == FORBIDDEN
        assert r.header("Content-Type") == "application/json; charset=utf-8"
        assert r.header("Cache-Control") == "no-store"


def test_a_refused_send_sends_nothing(lab):
    node = lab.nodes_["local"]
    before = len(node.get("/api/messages?conv=all").json()["messages"])
    r, _ = call(lab, "local", "B", "ip", None, "POST", "/api/send")
    assert r.status == 403
    assert len(node.get("/api/messages?conv=all").json()["messages"]) == before


def test_what_is_closed_is_logged_once_and_shown_in_the_banner(lab):
    nodes = lab.nodes_
    assert nodes["lan"].logLines("[api]") == []
    assert "-api local" not in nodes["lan"].stdout() and "-origins" not in nodes["lan"].stdout()
    assert nodes["local"].logLines("[api]") == [
        "[api] -api local：只有这台电脑自己能调用接口，局域网里的其他设备只能投递消息、取文件和 ping"]
    assert nodes["origins"].logLines("[api]") == [
        f"[api] -origins：跨域调用接口的网页只接受 {APP} 和本机的 /app/"]
    assert nodes["both"].logLines("[api]") == [
        "[api] -api local：只有这台电脑自己能调用接口，局域网里的其他设备只能投递消息、取文件和 ping；"
        f"-origins：跨域调用接口的网页只接受 {APP}、https://second.example 和本机的 /app/"]
    out = nodes["both"].stdout()
    assert (f"  数据目录：{nodes['both'].dataDir}\n"
            "  接口：只有这台电脑自己能用，其他设备只能投递消息和取文件（-api local）\n"
            f"  网页：只有 {APP}、https://second.example 和本机的 /app/ 能调用接口（-origins）\n"
            "  打开网页版") in out


@pytest.mark.parametrize("args,first", [
    (["-api", "public"], 'invalid value "public" for flag -api: want lan or local'),
    (["-origins", "https://app.example/chat"],
     'invalid value "https://app.example/chat" for flag -origins: "https://app.example/chat" is not an origin'),
])
def test_a_bad_setting_stops_the_start(lab, tmp_path, args, first):
    data = tmp_path / "d"
    p = lab.hosts[1].run(netlab.nodeBinary(), "-data", str(data), "-port", "8130", *args, check=False)
    assert p.returncode == 2
    assert p.stderr.splitlines()[0].startswith(first)
    assert not data.exists()
