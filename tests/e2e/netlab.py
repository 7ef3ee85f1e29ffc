"""netlab.py -- private networks for the end-to-end tests.

A Lab is a set of hosts, each its own network namespace with loopback and an
eth0 at 10.77.K.N/24, all wired by veth pairs to one bridge that lives in a
"hub" namespace of the lab's own. Nothing of it touches the machine's own
network. The node binary runs inside a host; the test process talks to it
through sockets created inside that host's namespace, so no route or address
of the machine is ever involved.

    with Lab(3, workdir) as lab:
        a, b, c = lab.hosts
        na, nb = a.startNode(name="甲"), b.startNode(name="乙")
        poll(lambda: nb.get("/api/state").json()["peers"], what="a peer of b")
        r = na.post("/api/send", {"conv": "all", "text": "hi"})   # a Reply
        assert r.status == 200 and r.json()["ok"]
        peer = c.fakeServer()             # an HTTP stand-in for a peer at c.ip:peer.port
        hello = c.udp(HELLO_PORT)         # hears the nodes' hellos

Everything here needs root (ip netns, setns).
"""

from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import fcntl
import http.client
import http.server
import itertools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import atexit
import threading
import time
import weakref

HELLO_PORT = 52347
NETNS_DIR = "/var/run/netns"
CLONE_NEWNET = 0x40000000
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Names are tv<pid>_<lab>_<host> (and tv<pid>_<lab>_hub): a namespace whose pid
# is gone belongs to a killed run and is removed by the next Lab.
_NS_RE = re.compile(r"^tv(\d+)_\d+_(\d+|hub)$")
_labSeq = itertools.count()
_libc = ctypes.CDLL(None, use_errno=True)
_openLabs: "set[Lab]" = set()

# An instrumented node (the sanitizer build trees) runs several times slower: every
# deadline below is multiplied by this factor, which CTest sets for those trees.
TIMEOUT_SCALE = float(os.environ.get("TOVRAK_TIMEOUT_SCALE") or 1)
# "address" or "thread" in those trees. Sanitizers change how much memory the node
# maps and touches, so checks of its memory size hold only without them.
SANITIZER = os.environ.get("TOVRAK_SANITIZE", "")


def scaled(seconds):
    """A deadline in seconds, lengthened for a slower (instrumented) node."""
    return seconds * TIMEOUT_SCALE


# ---- faults of the node itself -------------------------------------------------
#
# A sanitizer writes its report to the node's standard error, on lines of its own
# (never a log line, which begins with the date), and ends the process with the exit
# status CTest's options give it. Such a report, or a node ended by a fault signal,
# fails the test during which it happened (conftest.py asks collectFaults after each
# test), whatever the test itself checked.

_SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                      "WARNING: ThreadSanitizer")
_SANITIZER_EXITS = {23: "AddressSanitizer or LeakSanitizer", 24: "UndefinedBehaviorSanitizer",
                    66: "ThreadSanitizer"}
_FAULT_SIGNALS = {signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGILL, signal.SIGFPE}
_runsToCheck = []  # [_Run] not yet found faulty nor seen to end cleanly
_faults = []       # reports not yet handed to collectFaults


def sanitizerReport(stderr):
    """The sanitizer's lines in a node's standard error (from the first report on),
    or "" when there is none."""
    lines = stderr.splitlines()
    for i, line in enumerate(lines):
        if not _LOG_LINE.match(line) and any(m in line for m in _SANITIZER_MARKERS):
            return "\n".join(lines[max(i - 1, 0):])
    return ""


def abnormalExit(status):
    """Why an exit status is not one the node gives by itself, or "" when it is.
    A SIGKILL or SIGINT is the test's own doing; a fault signal or a sanitizer's
    status is not."""
    if status is None:
        return ""
    if status < 0 and -status in _FAULT_SIGNALS:
        return f"node ended by {signal.Signals(-status).name}"
    if status in _SANITIZER_EXITS:
        return f"node exited with status {status} ({_SANITIZER_EXITS[status]})"
    return ""


def noteFault(what, status, stderr):
    """Records a fault if the run (its exit status, None while running, and its
    standard error) shows one; returns whether it did."""
    report, why = sanitizerReport(stderr), abnormalExit(status)
    if not (report or why):
        return False
    _faults.append(f"{what}: {why or 'sanitizer report'}\n{report[-20000:]}")
    return True


@dataclasses.dataclass
class _Run:
    what: str
    proc: subprocess.Popen
    errPath: str


def collectFaults():
    """The faults found since the last call: sanitizer reports in the standard error
    of every node started through a Host (running or ended), and abnormal exits."""
    for run in list(_runsToCheck):
        status = run.proc.poll()
        if noteFault(run.what, status, _readText(run.errPath)) or status is not None:
            _runsToCheck.remove(run)
    found = _faults[:]
    del _faults[:]
    return found


def peakRssKiB(pid):
    """The peak resident memory of process pid so far, in KiB (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM for process {pid}")


class PollTimeout(AssertionError):
    pass


class StopPolling(AssertionError):
    """Raised by a poll() condition that can never become true."""


class NodeExited(StopPolling):
    pass


def poll(cond, timeout=10.0, interval=0.05, what=None):
    """Calls cond() until it returns something truthy, and returns that. An
    exception from cond counts as "not yet" (the last one is named in the
    PollTimeout raised when timeout seconds have passed), except StopPolling,
    which ends the wait at once. The timeout is scaled()."""
    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = cond()
            if value:
                return value
            last = None
        except StopPolling:
            raise
        except Exception as e:  # noqa: BLE001 -- reported below when time is up
            last = e
        if time.monotonic() >= deadline:
            desc = what or getattr(cond, "__name__", "condition")
            msg = f"timed out after {timeout:g}s waiting for {desc}"
            if last is not None:
                msg += f"; last error: {last!r}"
            raise PollTimeout(msg)
        time.sleep(interval)


def sendUntil(send, cond, timeout=10.0, every=1.0, what=None):
    """Calls send(), and again every `every` seconds, until cond() returns something
    truthy, which it returns (a poll(), so the timeout is scaled()). A datagram may be
    lost on a loaded machine, as the kernel's receive backlog is shared by every
    namespace: one that a test needs heard is sent until its effect shows."""
    last = [None]

    def sentAndSeen():
        now = time.monotonic()
        if last[0] is None or now - last[0] >= every:
            last[0] = now
            send()
        return cond()
    return poll(sentAndSeen, timeout, what=what)


def requireRoot():
    if os.geteuid() != 0:
        raise RuntimeError("the end-to-end tests need root (network namespaces)")


def _nodeBinaryPath():
    return os.environ.get("TOVRAK_BIN") or os.path.join(REPO, "build", "tovrak-lan")


def nodeBinary():
    """The Linux build of the node: $TOVRAK_BIN (set by CTest), else build/."""
    path = _nodeBinaryPath()
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"node binary not found: {path} (build it, or set TOVRAK_BIN)")
    return path


# ---- namespaces ------------------------------------------------------------------

def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


def socketIn(netns, family=socket.AF_INET, type=socket.SOCK_STREAM, proto=0):
    """A socket created inside the named namespace. Only this thread switches, and
    only for the socket() call; the socket stays in that namespace for good."""
    target = os.open(os.path.join(NETNS_DIR, netns), os.O_RDONLY | os.O_CLOEXEC)
    try:
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            _setns(target)
            try:
                return socket.socket(family, type, proto)
            finally:
                # Failing to get back would leave the whole test in the wrong network.
                try:
                    _setns(home)
                except OSError as e:
                    os.write(2, f"netlab: cannot return to own namespace: {e}\n".encode())
                    os._exit(70)
        finally:
            os.close(home)
    finally:
        os.close(target)


def _ip(*args, check=True):
    r = subprocess.run(["ip", *args], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {r.stderr.strip()}")
    return r


def _killNamespace(name):
    """Kills every process left in the namespace, then removes it."""
    r = _ip("netns", "pids", name, check=False)
    for pid in r.stdout.split():
        with contextlib.suppress(ProcessLookupError, ValueError):
            os.kill(int(pid), signal.SIGKILL)
    _ip("netns", "del", name, check=False)


def _pidAlive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def removeStaleNamespaces():
    """Removes the namespaces of runs that were killed. Safe beside live runs: only
    names whose process is gone are touched, and a race with another run doing the
    same is harmless."""
    try:
        names = os.listdir(NETNS_DIR)
    except FileNotFoundError:
        return
    for name in names:
        m = _NS_RE.match(name)
        if m and int(m.group(1)) != os.getpid() and not _pidAlive(int(m.group(1))):
            _killNamespace(name)


# ---- replies -----------------------------------------------------------------

@dataclasses.dataclass
class Reply:
    status: int
    headers: list  # [(name, value)], values decoded as Latin-1 the way http.client does
    body: bytes

    def header(self, name, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)


def _encodeBody(body, headers):
    if body is None or isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode("utf-8")
    headers.setdefault("Content-Type", "application/json")
    return json.dumps(body, ensure_ascii=False).encode("utf-8")


def httpOver(sock, host, port, method, path, body=None, headers=None, timeout=10.0):
    """One request on an already connected socket, which is closed afterwards.
    body: bytes as they are, str as UTF-8, anything else as JSON."""
    timeout = scaled(timeout)
    headers = dict(headers or {})
    data = _encodeBody(body, headers)
    sock.settimeout(timeout)
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    conn.sock = sock
    try:
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        return Reply(resp.status, resp.getheaders(), resp.read())
    finally:
        conn.close()


# ---- hosts -------------------------------------------------------------------

class Host:
    """One machine of the lab: a network namespace with lo and eth0 at self.ip."""

    def __init__(self, lab, index):
        self.lab = lab
        self.index = index
        self.name = f"{lab.prefix}_{index}"
        self.ip = f"{lab.net}.{index}"
        self.hostname = f"host{index}"  # what programs started by startNode see as the host name
        self.nodes = []

    def __repr__(self):
        return f"<Host {self.name} {self.ip}>"

    def cmd(self, *argv, hostname=None):
        """argv run inside the host; with hostname, also in a UTS namespace of its
        own that carries that host name ("" for none at all)."""
        prefix = ["ip", "netns", "exec", self.name]
        if hostname is not None:
            prefix += ["unshare", "--uts", "sh", "-c",
                       'printf "%s\\n" "$0" >/proc/sys/kernel/hostname && exec "$@"', hostname]
        return prefix + list(argv)

    def run(self, *argv, check=True, timeout=60, **kw):
        """Runs a command inside the host and waits for it (output captured as text)."""
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        kw.setdefault("stdin", subprocess.DEVNULL)
        r = subprocess.run(self.cmd(*argv), check=check, timeout=scaled(timeout), **kw)
        if argv and argv[0] == _nodeBinaryPath() and isinstance(r.stderr, str):
            noteFault(f"{os.path.basename(argv[0])} {' '.join(map(str, argv[1:]))} on {self.name}",
                      r.returncode, r.stderr)
        return r

    def socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM, proto=0):
        s = socketIn(self.name, family, type, proto)
        self.lab._track(s)
        return s

    def udp(self, port=0, addr="0.0.0.0", broadcast=True):
        """A bound UDP socket inside the host (address reuse on, broadcast allowed).
        Bound to the host's own address (addr=host.ip) it gets only datagrams sent
        to that address, no broadcasts. Listening on HELLO_PORT beside a node of the
        same host would take unicast datagrams from it: listen on another host."""
        s = self.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if broadcast:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind((addr, port))
        return s

    def tcpListen(self, port=0, addr="0.0.0.0", backlog=64):
        s = self.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, port))
        s.listen(backlog)
        return s

    def connect(self, port, ip="127.0.0.1", timeout=10.0):
        """A TCP connection from inside this host to ip:port."""
        s = self.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(scaled(timeout))
        try:
            s.connect((ip, port))
        except BaseException:
            s.close()
            raise
        return s

    def http(self, method, path, body=None, headers=None, port=8090, ip="127.0.0.1", timeout=10.0):
        """An HTTP request made from inside this host (to its own loopback unless ip
        names another address). Returns a Reply."""
        return httpOver(self.connect(port, ip, timeout), ip, port, method, path, body, headers, timeout)

    def fakeServer(self, respond=None, port=0):
        """An HTTP server inside this host standing in for a peer or a device."""
        return FakeServer(self, respond, port)

    def startNode(self, *args, name=None, port=8090, dataDir=None, hostname=None, wait=True,
                  timeout=20.0):
        """Starts the Linux node here: -data DIR -port P [-name N] ARGS, seeing
        hostname (default self.hostname) as the host name. Waits until it is
        serving, unless wait is False."""
        if dataDir is None:
            dataDir = os.path.join(self.lab.workdir, f"{self.name}-data{len(self.nodes) or ''}")
        node = Node(self, [nodeBinary()], dataDir, port, name, list(args), hostname=hostname)
        node.start(wait=wait, timeout=timeout)
        return node


# ---- the node ----------------------------------------------------------------

_BANNER_NAME = re.compile(r"^  名字：(.*)    识别码：(.*)$", re.M)
_BANNER_ADDR = re.compile(r"^  本机地址：http://(.*):(\d+)   （端口 (\d+)）$", re.M)
_BANNER_DATA = re.compile(r"^  数据目录：(.*)$", re.M)
_BANNER_END = "按 Ctrl+C 退出。"
_LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


@dataclasses.dataclass
class Banner:
    version: str
    name: str
    id: str
    ip: str
    port: int
    dataDir: str


def parseBanner(text):
    """The banner's values, or None while it is not complete."""
    if _BANNER_END not in text:
        return None
    first = next((line for line in text.splitlines() if line.strip()), "")
    m = re.match(r"^  tovrak-lan (\S+)  电脑节点已启动$", first)
    n, a, d = _BANNER_NAME.search(text), _BANNER_ADDR.search(text), _BANNER_DATA.search(text)
    if not (m and n and a and d):
        raise AssertionError(f"malformed banner:\n{text}")
    return Banner(m.group(1), n.group(1), n.group(2), a.group(1), int(a.group(2)), d.group(1))


class Node:
    """A node process inside a host. Each start writes its own stdout and stderr
    files (self.outPath, self.errPath); the data directory is kept across starts."""

    def __init__(self, host, command, dataDir, port, name=None, args=(), env=None, dataArg=None,
                 cwd=None, hostname=None):
        self.host = host
        self.hostname = host.hostname if hostname is None else hostname
        self.command = list(command)  # program (and any wrapper such as Wine) before the options
        self.dataDir = dataDir
        self.dataArg = dataArg or dataDir  # -data as the program is to see it
        self.firstPort = port
        self.name = name
        self.args = list(args)
        self.env = env
        self.cwd = cwd or host.lab.workdir
        self.proc = None
        self.runs = 0
        self.banner = None
        self.outPath = self.errPath = None
        host.nodes.append(self)

    def __repr__(self):
        return f"<Node {self.host.name} port={self.port}>"

    @property
    def port(self):
        """The port the node bound, from its banner."""
        return self.banner.port if self.banner else None

    @property
    def id(self):
        return self.banner.id if self.banner else None

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def argv(self):
        argv = [*self.command, "-data", self.dataArg, "-port", str(self.firstPort)]
        if self.name is not None:
            argv += ["-name", self.name]
        return argv + self.args

    def start(self, wait=True, timeout=20.0):
        assert not self.running, "already running"
        self.runs += 1
        base = os.path.join(self.host.lab.workdir, f"{self.host.name}-node{self.host.nodes.index(self)}-run{self.runs}")
        self.outPath, self.errPath = base + ".out", base + ".err"
        self.banner = None
        with open(self.outPath, "wb") as out, open(self.errPath, "wb") as err:
            self.proc = subprocess.Popen(self.host.cmd(*self.argv(), hostname=self.hostname), stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, cwd=self.cwd, env=self.env,
                                         start_new_session=True)
        _runsToCheck.append(_Run(f"node on {self.host.name}, run {self.runs} ({self.errPath})", self.proc, self.errPath))
        if wait:
            self.waitReady(timeout)
        return self

    def stdout(self):
        return _readText(self.outPath)

    def stderr(self):
        return _readText(self.errPath)

    def logLines(self, tag=""):
        """This run's log lines that begin with tag, without their date and time.
        Every line of standard error must be a log line: one that a name or a text
        broke in two would show up here as one without its date."""
        lines = []
        for line in self.stderr().splitlines():
            m = _LOG_LINE.match(line)
            assert m, f"not a log line: {line!r}"
            if m.group(1).startswith(tag):
                lines.append(m.group(1))
        return lines

    def logs(self):
        return f"--- stdout ({self.outPath})\n{self.stdout()}\n--- stderr ({self.errPath})\n{self.stderr()}"

    def waitReady(self, timeout=20.0):
        """Waits until the whole banner is out and the port answers HTTP."""
        def ready():
            if self.proc.poll() is not None:
                raise NodeExited(f"node exited with status {self.proc.returncode}\n{self.logs()}")
            self.banner = self.banner or parseBanner(self.stdout())
            if not self.banner:
                return False
            self.http("GET", "/api/ping", timeout=2)
            return True
        try:
            poll(ready, timeout, what=f"node on {self.host.name} to serve")
        except PollTimeout as e:
            raise PollTimeout(f"{e}\n{self.logs()}") from None
        return self

    def waitExit(self, timeout=10.0):
        timeout = scaled(timeout)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise PollTimeout(f"node on {self.host.name} still running after {timeout:g}s\n{self.logs()}") from None

    def stop(self, sig=signal.SIGINT, timeout=10.0):
        """Sends sig and waits for the exit; returns the exit status."""
        if self.running:
            self.proc.send_signal(sig)
        return self.waitExit(timeout)

    def kill(self):
        """SIGKILL to the node's process group (the node and anything it started)."""
        if self.running:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait()

    def restart(self, sig=signal.SIGINT, wait=True, timeout=20.0):
        """Stops the node (if running) and starts it again on the same data dir."""
        if self.running:
            self.stop(sig)
        return self.start(wait=wait, timeout=timeout)

    def http(self, method, path, body=None, headers=None, timeout=10.0):
        return self.host.http(method, path, body, headers, port=self.port, timeout=timeout)

    def get(self, path, **kw):
        return self.http("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.http("POST", path, body, **kw)

    def readDB(self):
        """The record as a start would load it from the data directory: node.json
        decoded, with node.journal replayed onto it."""
        return readRecord(self.dataDir)


# ---- the record on disk: node.json and the journal after it ---------------------------

def _crcTable():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
        table.append(c)
    return table


_CRC32C = _crcTable()


def crc32c(data, crc=0):
    c = crc ^ 0xFFFFFFFF
    for b in data:
        c = (c >> 8) ^ _CRC32C[(c ^ b) & 0xFF]
    return c ^ 0xFFFFFFFF


def journalRecords(data, offsets=False):
    """The payloads of a journal's whole frames (length, CRC-32C of the length and
    the payload, payload), the header first, up to the first that is cut short or
    fails its check; with offsets, (offset, payload) pairs."""
    out, p = [], 0
    while len(data) - p >= 8:
        n = int.from_bytes(data[p:p + 4], "little")
        payload = data[p + 8:p + 8 + n]
        if len(payload) < n or crc32c(payload, crc32c(data[p:p + 4])) != int.from_bytes(data[p + 4:p + 8], "little"):
            break
        out.append((p, payload) if offsets else payload)
        p += 8 + n
    return out


def applyRecord(db, rec):
    """One journal record applied to a decoded node record."""
    for table in ("convs", "files"):
        for k, v in rec.get(table, {}).items():
            if v is None:
                db[table].pop(k, None)
            else:
                db[table][k] = v
    for k, log in rec.get("msgs", {}).items():
        if log is None:
            db["msgs"].pop(k, None)
        else:
            db["msgs"][k] = log
    for k, e in rec.get("msgs_edit", {}).items():
        log = db["msgs"].get(k) or []
        db["msgs"][k] = log[len(log) - e["keep"]:] + e["add"]
    if "outbox" in rec:
        db["outbox"] = rec["outbox"]
    if "outbox_edit" in rec:
        gone = set(rec["outbox_edit"]["del"])
        db["outbox"] = [o for i, o in enumerate(db["outbox"] or []) if i not in gone] + rec["outbox_edit"]["add"]


def readRecord(dataDir):
    """node.json of dataDir decoded, with the records of node.journal that follow it
    replayed (a journal that names another node.json is not applied). A node.json that
    a compaction wrote while records went on gets the records from where its mark, a
    header later in the journal, says."""
    with open(os.path.join(dataDir, "node.json"), "rb") as f:
        text = f.read()
    db = json.loads(text)
    path = os.path.join(dataDir, "node.journal")
    if os.path.exists(path):
        with open(path, "rb") as f:
            frames = [(at, json.loads(p)) for at, p in journalRecords(f.read(), offsets=True)]
        this = (len(text), crc32c(text))
        names = lambda h: "journal" in h and (h["node_json_bytes"], h["node_json_crc32c"]) == this
        if frames and names(frames[0][1]):
            first = 0  # every record after the header
        else:
            marks = [h["records_from"] for _, h in frames[1:] if names(h) and "records_from" in h]
            first = marks[-1] if marks else None
        if first is not None:
            for at, rec in frames[1:]:
                if at >= first and "journal" not in rec:
                    applyRecord(db, rec)
    return db


def _readText(path):
    if not path or not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode("utf-8", errors="replace")


# ---- fake peers and devices --------------------------------------------------------

@dataclasses.dataclass
class FakeRequest:
    method: str
    path: str  # with the query
    headers: dict  # names lowercased
    body: bytes
    client: tuple

    def json(self):
        return json.loads(self.body)


class FakeServer:
    """A small HTTP/1.1 server (keep-alive) inside a host. Records every request in
    self.requests and answers with respond(request), which may return None (200
    {"ok":true}), bytes or str (200 plain), an object (200 JSON), or a tuple
    (status, headers dict, body). respond may block to play a slow peer."""

    def __init__(self, host, respond=None, port=0):
        self.host = host
        self.respond = respond or (lambda req: None)
        self.requests = []
        self._lock = threading.Lock()
        sock = host.tcpListen(port)
        self.ip = host.ip
        self.port = sock.getsockname()[1]
        self._server = _PrebuiltServer(sock, _handlerFor(self))
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        host.lab._servers.append(self)

    def record(self, req):
        with self._lock:
            self.requests.append(req)

    def waitRequest(self, match=lambda r: True, timeout=10.0):
        """The first recorded request for which match(request) is true."""
        def found():
            with self._lock:
                return next((r for r in self.requests if match(r)), None)
        return poll(found, timeout, what=f"a matching request at {self.ip}:{self.port}")

    def close(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None


class _PrebuiltServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, sock, handler):
        super().__init__(sock.getsockname(), handler, bind_and_activate=False)
        self.socket.close()
        self.socket = sock


def _handlerFor(fake):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def _body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                data = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0], 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return data
                    data += self.rfile.read(size)
                    self.rfile.readline()
            return self.rfile.read(int(self.headers.get("Content-Length") or 0))

        def _serve(self):
            req = FakeRequest(self.command, self.path, {k.lower(): v for k, v in self.headers.items()},
                              self._body(), self.client_address)
            fake.record(req)
            status, headers, body = _normalizeReply(fake.respond(req))
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        do_GET = do_POST = do_PUT = do_DELETE = do_OPTIONS = do_HEAD = do_PATCH = _serve

    return Handler


def _normalizeReply(r):
    if r is None:
        r = {"ok": True}
    if isinstance(r, tuple):
        status, headers, body = r
        headers = dict(headers or {})
    else:
        status, headers, body = 200, {}, r
    if isinstance(body, str):
        headers.setdefault("Content-Type", "text/plain; charset=utf-8")
        body = body.encode("utf-8")
    elif not isinstance(body, bytes):
        headers.setdefault("Content-Type", "application/json")
        body = json.dumps(body, ensure_ascii=False).encode("utf-8")
    return status, headers, body


# ---- datagrams ---------------------------------------------------------------

def recvDatagram(sock, timeout=10.0, match=None):
    """Receives datagrams until one satisfies match(data, addr) (any, without
    match); returns (data, addr). The timeout is scaled()."""
    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise PollTimeout(f"no matching datagram within {timeout:g}s on {sock.getsockname()}")
        sock.settimeout(left)
        try:
            data, addr = sock.recvfrom(65535)
        except socket.timeout:
            continue
        if match is None or match(data, addr):
            return data, addr


def recvJSON(sock, timeout=10.0, match=None):
    """Like recvDatagram for JSON datagrams: returns (object, addr) for the first
    one that decodes and satisfies match(object, addr)."""
    def decodes(data, addr):
        try:
            obj = json.loads(data)
        except ValueError:
            return False
        return match is None or match(obj, addr)
    data, addr = recvDatagram(sock, timeout, decodes)
    return json.loads(data), addr


# ---- the lab -----------------------------------------------------------------

class Lab:
    """N hosts on one bridge. Use as a context manager (or call close()): closing
    kills every process left in the lab's namespaces and removes them."""

    def __init__(self, n=2, workdir=None):
        requireRoot()
        removeStaleNamespaces()
        seq = next(_labSeq)
        self.prefix = f"tv{os.getpid()}_{seq}"
        # Each lab has a bridge of its own, so equal subnets could not meet anyway;
        # differing ones keep addresses in logs of parallel runs apart.
        self.k = (os.getpid() + seq) % 250 + 1
        self.net = f"10.77.{self.k}"
        self.broadcast = f"{self.net}.255"
        self.hub = f"{self.prefix}_hub"
        self.hosts = []
        self._ownDir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix=f"{self.prefix}-")
        os.makedirs(self.workdir, exist_ok=True)
        self._sockets = weakref.WeakSet()
        self._servers = []
        self._namespaces = []
        self.closed = False
        _openLabs.add(self)
        try:
            self._addNamespace(self.hub)
            _ip("-n", self.hub, "link", "add", "br0", "type", "bridge")
            _ip("-n", self.hub, "link", "set", "br0", "up")
            for _ in range(n):
                self.addHost()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _addNamespace(self, name):
        _ip("netns", "add", name)
        self._namespaces.append(name)
        _ip("-n", name, "link", "set", "lo", "up")

    def _track(self, sock):
        self._sockets.add(sock)

    def addHost(self):
        """One more host on the bridge (hosts are numbered from 1)."""
        index = len(self.hosts) + 1
        assert index < 255, "a lab holds at most 254 hosts"
        host = Host(self, index)
        self._addNamespace(host.name)
        port = f"p{index}"
        _ip("-n", host.name, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", self.hub)
        _ip("-n", self.hub, "link", "set", port, "master", "br0", "up")
        _ip("-n", host.name, "addr", "add", f"{host.ip}/24", "broadcast", "+", "dev", "eth0")
        _ip("-n", host.name, "link", "set", "eth0", "up")
        self.hosts.append(host)
        return host

    def nodes(self):
        return [n for h in self.hosts for n in h.nodes]

    def logs(self):
        return "\n".join(f"=== {n!r}\n{n.logs()}" for n in self.nodes() if n.outPath)

    def close(self):
        if self.closed:
            return
        self.closed = True
        _openLabs.discard(self)
        for n in self.nodes():
            n.kill()
        for s in self._servers:
            with contextlib.suppress(Exception):
                s.close()
        for s in list(self._sockets):
            with contextlib.suppress(Exception):
                s.close()
        for name in reversed(self._namespaces):
            _killNamespace(name)
        if self._ownDir:
            shutil.rmtree(self.workdir, ignore_errors=True)


def closeAllLabs():
    for lab in list(_openLabs):
        lab.close()


atexit.register(closeAllLabs)


@contextlib.contextmanager
def singleNode(*args, workdir=None, **kw):
    """One host with one node: `with singleNode(name="x") as node: node.get(...)`."""
    with Lab(1, workdir) as lab:
        yield lab.hosts[0].startNode(*args, **kw)


# ---- Wine --------------------------------------------------------------------

def wineLoader():
    """The 64-bit Wine loader (Debian 12: /usr/lib/wine/wine64 from package wine64)."""
    for c in ("/usr/lib/wine/wine64", shutil.which("wine64"), shutil.which("wine")):
        if c and os.access(c, os.X_OK):
            return c
    raise RuntimeError("Wine not found (apt-get install wine64)")


def wineServer():
    for c in ("/usr/lib/wine/wineserver64", shutil.which("wineserver")):
        if c and os.access(c, os.X_OK):
            return c
    raise RuntimeError("wineserver not found")


def wineEnv(prefix):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all",
               # no Mono or Gecko installer on the first boot of the prefix
               WINEDLLOVERRIDES="mscoree,mshtml=")
    return env


def stopWineServer(prefix, timeout=60):
    """Ends the prefix's wineserver (and with it every Wine process of the prefix)."""
    env = wineEnv(prefix)
    subprocess.run([wineServer(), "-k"], env=env, stdin=subprocess.DEVNULL, capture_output=True)
    subprocess.run([wineServer(), "-w"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                   timeout=timeout)


def ensureWinePrefix(prefix, host, timeout=600):
    """Creates the Wine prefix once (wineboot -i, inside host so that Wine's own
    services never see the machine's network); later calls reuse it. The prefix's
    wineserver is stopped afterwards.

    Wine's sockets are made by the wineserver, so it has to run in the namespace of
    the node: one prefix serves one host at a time, and the server is stopped
    between uses (startWineNode does that)."""
    os.makedirs(os.path.dirname(prefix) or ".", exist_ok=True)
    ready = os.path.join(prefix, ".tovrak-ready")
    with open(prefix + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(ready):
            return prefix
        stopWineServer(prefix)
        shutil.rmtree(prefix, ignore_errors=True)
        r = subprocess.run(host.cmd(wineLoader(), "wineboot", "-i"), env=wineEnv(prefix),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
        stopWineServer(prefix)
        if r.returncode != 0 or not os.path.isdir(os.path.join(prefix, "drive_c")):
            raise RuntimeError(f"wineboot failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
        open(ready, "w").close()
    return prefix


def winPath(path):
    """A Linux path as the Windows program sees it through Wine's Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def startWineNode(host, exe, prefix, *args, name=None, port=8090, dataDir=None, wait=True,
                  timeout=120.0):
    """Starts the Windows build under Wine inside host. Its -data is given as a Z:
    path, so Banner.dataDir shows that form."""
    stopWineServer(prefix)
    if dataDir is None:
        dataDir = os.path.join(host.lab.workdir, f"{host.name}-windata{len(host.nodes) or ''}")
    node = Node(host, [wineLoader(), exe], dataDir, port, name, list(args), env=wineEnv(prefix),
                dataArg=winPath(dataDir))
    node.start(wait=wait, timeout=timeout)
    return node
