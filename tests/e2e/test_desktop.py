"""test_desktop.py -- the Windows installer and background runner, under Wine on a
private network with a virtual display (Xvfb): the setup made by `cpack -G NSIS`
installs silently, with its files, shortcuts and Run value; the runner starts the node
with no console of its own and keeps its output in tovrak-lan.log; a second start opens
the chat page; its log is rotated at 1 MiB; a new message is notified while no page is
in view, and not while one is; a node that ends by a fault is started again; a node alone on its network says so;
-quit stops it with its last save written; the uninstaller removes what the setup
added and keeps the user's data. Wine has no firewall: the installer's firewall rules
are checked in the script cpack made."""

import os
import re
import shutil
import signal
import subprocess
import threading

import pytest

import netlab
from netlab import poll

VERSION = "1.0.0"
WIN_EXE = os.environ.get("TOVRAK_WIN_EXE") or os.path.join(netlab.REPO, "build-win", "tovrak-lan.exe")
WIN_BUILD = os.path.dirname(WIN_EXE)
# A prefix of its own: the setup changes it, and the smoke test's prefix stays as Wine made it.
PREFIX = (os.environ.get("TOVRAK_WINEPREFIX") or f"/tmp/tovrak-wine-{os.getuid()}/prefix") + "-desktop"
XVFB = shutil.which("Xvfb")

pytestmark = [
    pytest.mark.skipif(not os.path.exists(os.path.join(WIN_BUILD, "tovrak-lan-tray.exe")),
                       reason=f"no Windows build in {WIN_BUILD} (./test builds it)"),
    pytest.mark.skipif(not shutil.which("makensis"), reason="needs nsis (scripts/setup.sh installs it)"),
    pytest.mark.skipif(not XVFB, reason="needs xvfb (scripts/setup.sh installs it)"),
]

INSTALL = "Program Files/tovrak-lan"
MENU = "ProgramData/Microsoft/Windows/Start Menu/Programs/tovrak-lan"
ALONE = "[udp] 60 秒内没有收到局域网里其他节点的消息"


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    """The installer cpack makes from the Windows build, and the script it was made from."""
    out = tmp_path_factory.mktemp("nsis")
    r = subprocess.run(["cpack", "-G", "NSIS", "-B", str(out)], cwd=WIN_BUILD, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    exe = out / f"tovrak-lan-{VERSION}-windows-x64-setup.exe"
    (script,) = out.glob("_CPack_Packages/*/NSIS/project.nsi")
    return exe, resolveDefines(script.read_text(encoding="utf-8-sig"))


def resolveDefines(script):
    """The script with each ${NAME} of its !define lines replaced by its value."""
    defines = dict(re.findall(r'^\s*!define\s+(\w+)\s+"([^"]*)"', script, re.M))
    for _ in range(5):
        script = re.sub(r"\$\{(\w+)\}", lambda m: defines.get(m.group(1), m.group(0)), script)
    return script


def test_the_installer_opens_the_firewall_for_the_node_and_the_uninstaller_closes_it(setup):
    _, script = setup
    install, uninstall = script.split('Section "Uninstall"')
    netsh = '"$SYSDIR\\netsh.exe" advfirewall firewall'
    node = 'program="$INSTDIR\\tovrak-lan.exe"'
    for name, proto, port in (("tovrak-lan UDP", "UDP", "52347"), ("tovrak-lan HTTP", "TCP", "8090-8095")):
        add = (f'{netsh} add rule name="{name}" dir=in action=allow protocol={proto} localport={port} '
               f'profile=private,domain {node} enable=yes')
        delete = f'{netsh} delete rule name="{name}" {node}'
        assert install.count(add) == 1, add
        # Removed before it is added (installing again leaves one), and by the uninstaller.
        assert install.index(delete) < install.index(add)
        assert "!insertmacro removeFirewallRules" in uninstall and delete in script.split("!macroend")[0]


class Desktop:
    """A Wine prefix on a lab host, with an X server of its own in the host's network
    namespace (X's abstract sockets are per namespace)."""

    def __init__(self, host, prefix):
        self.host, self.prefix = host, prefix
        self.drive = os.path.join(prefix, "drive_c")
        self.data = os.path.join(self.drive, "users", os.environ.get("USER") or "root", ".tovrak-lan")
        if not os.path.isdir(os.path.dirname(self.data)):
            (self.data,) = [os.path.join(self.drive, "users", u, ".tovrak-lan")
                            for u in os.listdir(os.path.join(self.drive, "users")) if u != "Public"]
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(host.cmd(XVFB, "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0",
                                              "1024x768x24"), pass_fds=(write,), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()
        self.env = {**netlab.wineEnv(prefix), "DISPLAY": self.display}

    def path(self, *parts):
        return os.path.join(self.drive, *parts)

    def wine(self, *argv, timeout=120, debug=None):
        """Runs a Windows program and waits for it; debug: Wine's debug channels."""
        env = {**self.env, "WINEDEBUG": debug} if debug else self.env
        return subprocess.run(self.host.cmd(netlab.wineLoader(), *argv), env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=netlab.scaled(timeout))

    def start(self, *argv, out):
        return subprocess.Popen(self.host.cmd(netlab.wineLoader(), *argv), env=self.env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

    def settle(self):
        """Waits for every Windows program of the prefix to end (the registry is then on disk)."""
        subprocess.run([netlab.wineServer(), "-w"], env=self.env, timeout=netlab.scaled(120))

    def log(self):
        path = os.path.join(self.data, "tovrak-lan.log")
        return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""

    def trayLines(self):
        return re.findall(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[tray\] (.*)$", self.log(), re.M)

    def runValue(self):
        """The tovrak-lan value of HKCU's Run key, as Wine stored it, or None."""
        with open(os.path.join(self.prefix, "user.reg"), encoding="utf-8", errors="replace") as f:
            reg = f.read()
        m = re.search(r"^\[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run\][^\n]*\n(.*?)(?:\n\n|\Z)", reg,
                      re.M | re.S)
        v = m and re.search(r'^"tovrak-lan"="(.*)"$', m.group(1), re.M)
        return v and v.group(1)

    def close(self):
        netlab.stopWineServer(self.prefix)
        self.xvfb.kill()
        self.xvfb.wait()


def nodeProcesses(host):
    """Pids of the node's Wine processes in the host (not the runner's)."""
    pids = netlab._ip("netns", "pids", host.name, check=False).stdout.split()
    found = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ")
        except OSError:
            continue
        if re.search(rb"\\tovrak-lan\.exe( |$)", cmd):
            found.append(int(pid))
    return found


def test_install_run_notify_quit_and_uninstall(setup, makeLab, tmp_path):
    exe, _ = setup
    lab = makeLab(2)
    win, other = lab.hosts
    prefix = netlab.ensureWinePrefix(PREFIX, win)
    desk = Desktop(win, prefix)
    try:
        # What an earlier failed run may have left behind.
        if os.path.exists(desk.path(INSTALL, "uninstall.exe")):
            desk.wine(f"C:\\{INSTALL}\\uninstall.exe".replace("/", "\\"), "/S")
            desk.settle()
        shutil.rmtree(desk.data, ignore_errors=True)

        # ---- a silent install. Wine's netsh is a stub that only says what it was asked.
        r = desk.wine(str(exe), "/S", debug="fixme+netsh")
        assert r.returncode == 0, r.stdout + r.stderr
        desk.settle()
        asked = [[a.replace("\\\\", "\\") for a in re.findall(r'L"((?:[^"\\]|\\.)*)"', line)[1:]]
                 for line in r.stderr.decode(errors="replace").splitlines() if "netsh:wmain stub:" in line]
        node = "program=C:\\Program Files\\tovrak-lan\\tovrak-lan.exe"
        assert [a for a in asked if "add" in a] == [
            ["advfirewall", "firewall", "add", "rule", f"name=tovrak-lan {proto}", "dir=in", "action=allow",
             f"protocol={proto2}", f"localport={port}", "profile=private,domain", node, "enable=yes"]
            for proto, proto2, port in (("UDP", "UDP", "52347"), ("HTTP", "TCP", "8090-8095"))]
        assert sorted(os.listdir(desk.path(INSTALL))) == ["README.txt", "tovrak-lan-tray.exe", "tovrak-lan.exe",
                                                          "uninstall.exe"]
        with open(WIN_EXE, "rb") as built, open(desk.path(INSTALL, "tovrak-lan.exe"), "rb") as installed:
            assert len(installed.read()) < len(built.read())  # stripped
        assert sorted(os.listdir(desk.path(MENU))) == ["tovrak-lan 聊天页面.lnk", "tovrak-lan.lnk"]
        assert desk.runValue() == '\\"C:\\\\Program Files\\\\tovrak-lan\\\\tovrak-lan-tray.exe\\"'

        # ---- the runner starts the node: the banner is in its log, not on a console.
        # A log just short of 1 MiB, and three older ones, to see the rotation.
        os.makedirs(desk.data)
        filler = b"x" * 99 + b"\n"
        with open(os.path.join(desk.data, "tovrak-lan.log"), "wb") as f:
            f.write(filler * ((1 << 20) // len(filler)))
        for i in (1, 2, 3):
            with open(os.path.join(desk.data, f"tovrak-lan.log.{i}"), "wb") as f:
                f.write(b"old %d\n" % i)
        tray = f"C:\\{INSTALL}\\tovrak-lan-tray.exe".replace("/", "\\")
        with open(tmp_path / "tray.out", "wb") as out:
            first = desk.start(tray, out=out)
        ping = poll(lambda: win.http("GET", "/api/ping", timeout=2).json(), 90, what="the node to answer")
        assert ping["port"] == 8090
        poll(lambda: "节点在端口 8090 上服务" in desk.trayLines(), 30, what="the runner to read the port")
        poll(lambda: "开始提醒新消息" in desk.trayLines(), 30, what="the runner to watch for messages")
        assert "电脑节点已启动" in desk.log()
        assert re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[tray\] 后台程序已启动", desk.log())
        for i, want in ((1, filler * ((1 << 20) // len(filler))), (2, b"old 1\n"), (3, b"old 2\n")):
            with open(os.path.join(desk.data, f"tovrak-lan.log.{i}"), "rb") as f:
                assert f.read() == want, i
        assert "电脑节点已启动" not in (tmp_path / "tray.out").read_text(errors="replace")
        assert len(nodeProcesses(win)) == 1

        # ---- a second start opens the page, and starts nothing
        r = desk.wine(tray)
        assert r.returncode == 0
        poll(lambda: "打开聊天页面 http://127.0.0.1:8090/app/" in desk.trayLines(), 30, what="the page opened")
        assert len(nodeProcesses(win)) == 1

        # ---- notifications: one while no page is in view, none while one is
        def deliver(mid, text):
            payload = {"conv": {"id": "dm:" + ping["id"], "type": "direct"}, "msg": {"id": mid, "text": text},
                       "sender": {"id": "qorpsender000000", "name": "乙"}}
            assert other.http("POST", "/api/inbox", payload, ip=win.ip).json() == {"dup": False, "ok": True}

        deliver("m1", "你好")
        poll(lambda: "通知：乙：你好" in desk.trayLines(), 30, what="the notification of m1")

        stop = threading.Event()

        def page():
            while not stop.is_set():
                win.http("GET", "/api/notice?page=visible")
                stop.wait(1)
        viewer = threading.Thread(target=page, daemon=True)
        viewer.start()
        try:
            poll(lambda: win.http("GET", "/api/notice").json()["page_open"], what="the page in view")
            deliver("m2", "页面开着")
            poll(lambda: any(c["unread"] == 2 for c in win.http("GET", "/api/convs").json()["convs"]),
                 what="m2 stored")
        finally:
            stop.set()
            viewer.join()
        poll(lambda: not win.http("GET", "/api/notice").json()["page_open"], 20, what="the page gone")
        deliver("m3", "页面关了")
        poll(lambda: "通知：乙：页面关了" in desk.trayLines(), 30, what="the notification of m3")
        assert not [l for l in desk.trayLines() if "页面开着" in l]

        # ---- a node that ends by a fault is started again
        (pid,) = nodeProcesses(win)
        os.kill(pid, signal.SIGKILL)
        poll(lambda: "1 秒后重新启动节点" in desk.trayLines(), 30, what="the restart")
        poll(lambda: win.http("GET", "/api/ping", timeout=2).json()["id"] == ping["id"], 60,
             what="the node again")

        # ---- alone on its network, the node says so in the log (and the runner in a notification)
        poll(lambda: ALONE in desk.log(), 90, what="the self-check line")
        poll(lambda: any(l.startswith("通知：tovrak-lan：没有发现局域网里的其他节点") for l in desk.trayLines()), 30,
             what="the self-check notification")

        # ---- -quit: the node's last save, then both end
        os.remove(os.path.join(desk.data, "node.json"))
        r = desk.wine(tray, "-quit")
        assert r.returncode == 0
        assert first.wait(netlab.scaled(30)) == 0
        assert not nodeProcesses(win)
        with open(os.path.join(desk.data, "node.json"), encoding="utf-8") as f:
            assert f.read().startswith('{"id":"' + ping["id"] + '"')
        assert desk.trayLines()[-1] == "已退出"
        desk.settle()

        # ---- the uninstaller takes away what the setup added, and keeps the data
        r = desk.wine(f"C:\\{INSTALL}\\uninstall.exe".replace("/", "\\"), "/S")
        assert r.returncode == 0
        desk.settle()
        assert not os.path.exists(desk.path(INSTALL))
        assert not os.path.exists(desk.path(MENU))
        assert desk.runValue() is None
        assert sorted(os.listdir(desk.data)) == ["node.json", "tovrak-lan.log", "tovrak-lan.log.1", "tovrak-lan.log.2",
                                                 "tovrak-lan.log.3"]
    finally:
        desk.close()
