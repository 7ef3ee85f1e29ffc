"""test_webapp.py -- the chat page at /app/ in a real browser: headless Chromium,
driven by Selenium, against two nodes on a private network. A message typed on one
page appears on the other, a file attached on one page downloads on the other with
the same bytes (and a picture shows as a thumbnail), opening a conversation clears
its unread count, and the page works in a phone-sized window.

chromedriver and Chromium run inside a lab host's network namespace, so the browser
reaches only the lab; the test talks to chromedriver through sockets made in there."""

import json
import os
import re
import shutil
import subprocess

import pytest

import netlab
from netlab import poll

try:
    import urllib3
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.remote.file_detector import UselessFileDetector
    from selenium.webdriver.remote.remote_connection import RemoteConnection
except ImportError:  # pragma: no cover -- reported by the skip below
    webdriver = None

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
DRIVER_PORT = 9515
TITLE = "tovrak-lan · 聊天"

pytestmark = pytest.mark.skipif(
    webdriver is None or not CHROMIUM or not CHROMEDRIVER,
    reason="needs chromium, chromium-driver and python3-selenium (scripts/setup.sh installs them)")


# ---- a browser inside a lab host ----------------------------------------------------

def _poolManager(host):
    """A urllib3 pool manager whose connections are made inside host's namespace."""
    class Connection(urllib3.connection.HTTPConnection):
        def _new_conn(self):
            return host.connect(self.port, self.host, timeout=120)

    class Pool(urllib3.HTTPConnectionPool):
        ConnectionCls = Connection

    pm = urllib3.PoolManager()
    pm.pool_classes_by_scheme = {"http": Pool}
    return pm


class _LabConnection(RemoteConnection if webdriver else object):
    host = None

    def _get_connection_manager(self):
        return _poolManager(self.host)


class Browser:
    """Chromium run by chromedriver inside host; self.driver is the Selenium session."""

    def __init__(self, host, workdir):
        self.host = host
        self.downloads = os.path.join(workdir, "downloads")
        os.makedirs(self.downloads)
        # The driver's log holds Chromium's own standard error too: when no session can
        # be started, the failure shows it.
        self.logPath = os.path.join(workdir, "chromedriver.log")
        self.proc = subprocess.Popen(host.cmd(CHROMEDRIVER, f"--port={DRIVER_PORT}", f"--log-path={self.logPath}",
                                              "--log-level=INFO", "--enable-chrome-logs"),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        try:
            poll(lambda: host.connect(DRIVER_PORT, timeout=1).close() or True, 20, what="chromedriver")
            self.driver = self._session(host, workdir)
        except Exception as e:
            self.proc.kill()
            self.proc.wait()
            log = open(self.logPath, errors="replace").read() if os.path.exists(self.logPath) else "(none)"
            raise AssertionError(f"no browser session ({e})\n--- {self.logPath}:\n{log[-20000:]}") from None
        # chromedriver shares this machine's files: paths go to it as they are.
        self.driver.file_detector = UselessFileDetector()

    def _session(self, host, workdir):
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        # Shared memory in /tmp rather than /dev/shm, which a container or a chroot may
        # lack or keep tiny.
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-dev-shm-usage",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1280,860", f"--user-data-dir={os.path.join(workdir, 'profile')}"):
            opts.add_argument(flag)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        opts.add_experimental_option("prefs", {"download.default_directory": self.downloads,
                                               "download.prompt_for_download": False})
        conn = type("Connection", (_LabConnection,), {"host": host})(f"http://127.0.0.1:{DRIVER_PORT}",
                                                                      keep_alive=True)
        return webdriver.Remote(command_executor=conn, options=opts)

    def open(self, node, fragment=""):
        self.driver.get(f"http://127.0.0.1:{node.port}/app/{fragment}")
        poll(lambda: self.find("#me-name").text == node.name, what="the page to show the node")

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def findAll(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def convItem(self, key):
        return self.find(f'#convs li[data-conv="{key}"]')

    def messages(self):
        """(direction, text) of each message shown."""
        return [(li.get_attribute("class").split()[-1], li.find_element(By.CSS_SELECTOR, ".bubble").text)
                for li in self.findAll("#messages li.msg")]

    def type(self, text):
        box = self.find("#text")
        box.send_keys(text)
        self.find("#send").click()

    def close(self):
        try:
            self.driver.quit()
        except Exception:  # noqa: BLE001 -- the lab may be gone already; the kill below ends it
            pass
        self.proc.kill()
        self.proc.wait()


def startPair(lab):
    """甲 and 乙 started on the lab's first two hosts, once each hears the other."""
    a, b = lab.hosts[:2]
    na, nb = a.startNode(name="甲"), b.startNode(name="乙")
    for n, other in ((na, nb), (nb, na)):
        poll(lambda: any(p["id"] == other.id for p in n.get("/api/state").json()["peers"]),
             what=f"{n.name} to hear {other.name}")
    return na, nb


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    """Two hosts with a node each (甲 and 乙) that see each other, and a browser on each."""
    workdir = tmp_path_factory.mktemp("webapp")
    with netlab.Lab(2, workdir=str(workdir)) as lab:
        na, nb = startPair(lab)
        browsers = []
        try:
            for h in lab.hosts:
                browsers.append(Browser(h, str(workdir / h.name)))
            lab.na, lab.nb = na, nb
            lab.ba, lab.bb = browsers
            yield lab
        finally:
            for br in browsers:
                br.close()


def builtPageFile(name):
    """A file of web/ as the build embeds it: scripts get the node's upload limit."""
    with open(os.path.join(netlab.REPO, "web", name), "rb") as f:
        data = f.read()
    if name.endswith(".js"):
        with open(os.path.join(netlab.REPO, "node", "protocol.h"), encoding="utf-8") as f:
            limit = re.search(r"kMaxUpload = (\d+);", f.read()).group(1)
        data = data.replace(b"@TOVRAK_MAX_UPLOAD@", limit.encode())
    return data


def unread(node, key):
    conv = next((c for c in node.get("/api/convs").json()["convs"] if c["id"] == key), None)
    return conv and conv["unread"]


# ---- tests --------------------------------------------------------------------------

def test_every_page_file_is_served_with_the_api_headers(lab):
    """No browser needed: /app redirects, each file of web/ is routed, CORS as everywhere."""
    na = lab.na
    r = na.get("/app")
    assert (r.status, r.header("Location")) == (301, "/app/")
    for name in sorted(n for n in os.listdir(os.path.join(netlab.REPO, "web")) if not n.startswith(".")):
        r = na.get("/app/" + ("" if name == "index.html" else name))
        assert (r.status, r.body) == (200, builtPageFile(name)), name
        assert r.header("Access-Control-Allow-Origin") == "*"
    page = na.get("/app/")
    assert page.header("Content-Type") == "text/html; charset=utf-8"
    assert na.get("/").text().startswith("<!doctype html><meta charset=\"utf-8\"><title>tovrak-lan · 电脑节点")


def test_a_message_typed_on_one_page_appears_on_the_other_and_opening_it_clears_unread(lab):
    na, nb, ba, bb = lab.na, lab.nb, lab.ba, lab.bb
    ba.open(na)
    bb.open(nb)  # no conversation open: what arrives stays unread
    key = f"dm:{na.id}"

    # The open page tells its node that it is in view (the Windows runner then shows no
    # notification), and shows no self-check hint, since the nodes hear each other.
    poll(lambda: na.get("/api/notice").json()["page_open"], what="甲's page reported in view")
    assert not ba.find("#lan-hint").is_displayed()

    peer = poll(lambda: ba.find(f'#peers li[data-peer="{nb.id}"][data-online="1"]'), what="乙 listed as online")
    assert "乙" in peer.text
    peer.click()
    poll(lambda: ba.find("#chat-title").text == "乙", what="the conversation with 乙 to open")
    # Text from peers is shown as text: markup in it stays characters.
    text = "你好 <b>乙</b> <img src=x onerror=alert(1)>"
    ba.type(text)
    assert poll(lambda: ba.messages() == [("out", text)], what="the sent message on 甲's page")

    item = poll(lambda: bb.convItem(key), what="the conversation on 乙's page")
    poll(lambda: bb.convItem(key).get_attribute("data-unread") == "1", what="one unread message")
    assert item.find_element(By.CSS_SELECTOR, ".badge").text == "1"
    assert "甲" in item.text and text[:20] in item.text
    poll(lambda: bb.driver.title == "(1) " + TITLE, what="the unread count in the title")
    assert unread(nb, key) == 1

    bb.convItem(key).click()
    assert poll(lambda: bb.messages() == [("in", text)], what="the message on 乙's page")
    assert not bb.findAll("#messages .bubble b, #messages .bubble img")
    poll(lambda: bb.convItem(key).get_attribute("data-unread") == "0", what="the unread count to clear")
    assert not bb.convItem(key).find_elements(By.CSS_SELECTOR, ".badge")
    poll(lambda: bb.driver.title == TITLE, what="the title without a count")
    poll(lambda: unread(nb, key) == 0, what="the node to record the read")

    # The answer shows up in 甲's open conversation without a reload, and is read there.
    bb.type("收到")
    poll(lambda: ba.messages() == [("out", text), ("in", "收到")], what="the answer on 甲's page")
    poll(lambda: unread(na, f"dm:{nb.id}") == 0, what="the open conversation to be marked read")


def test_a_file_attached_on_one_page_downloads_on_the_other_with_the_same_bytes(lab, tmp_path):
    na, nb, ba, bb = lab.na, lab.nb, lab.ba, lab.bb
    ba.open(na, "#all")
    bb.open(nb, "#all")
    poll(lambda: ba.find("#chat-title").text == "所有人", what="the conversation with everyone")

    data = os.urandom(300 * 1024)
    doc = tmp_path / "报告 1.bin"
    doc.write_bytes(data)
    picture = tmp_path / "图.png"
    shutil.copy(os.path.join(netlab.REPO, "web", "icon.png"), picture)

    for path in (doc, picture):
        ba.find("#file").send_keys(str(path))
        poll(lambda: ba.find("#upload").get_attribute("data-state") == "done" and
             not ba.find("#upload").is_displayed(), what=f"the upload of {path.name}")
    assert ba.find("#upload-progress").get_attribute("value") == "100"
    kinds = [li.get_attribute("data-kind") for li in ba.findAll("#messages li.msg.out")]
    assert kinds == ["file", "image"]

    # On 乙's page the link appears once the node has fetched the file from 甲.
    link = poll(lambda: bb.find('#messages li.msg.in[data-kind="file"] a[data-file]'), 20,
                what="the download link on 乙's page")
    assert link.text.endswith("报告 1.bin")
    link.click()
    saved = os.path.join(bb.downloads, "报告 1.bin")
    poll(lambda: os.path.exists(saved) and not any(n.endswith(".crdownload") for n in os.listdir(bb.downloads)),
         20, what="the download")
    with open(saved, "rb") as f:
        assert f.read() == data

    thumb = poll(lambda: bb.find('#messages li.msg.in[data-kind="image"] img.thumb'), 20, what="the thumbnail")
    assert poll(lambda: bb.js("return arguments[0].complete && arguments[0].naturalWidth", thumb), what="the picture") == 64


def reload(browser, node):
    """The page loaded anew (the same address, so not a mere change of its fragment)."""
    browser.js("window.notReloaded = true")
    browser.driver.refresh()
    poll(lambda: not browser.js("return !!window.notReloaded") and browser.find("#me-name").text == node.name,
         what="the page reloaded")


def apiReads(browser, path):
    """How many times the page has asked for path (its resource timing entries)."""
    return browser.js("return performance.getEntriesByType('resource')"
                      ".filter(e => new URL(e.name).pathname === arguments[0]).length", path)


def test_the_page_follows_the_change_stream_and_shows_what_became_of_a_message(lab):
    na, nb, ba, bb = lab.na, lab.nb, lab.ba, lab.bb
    ba.open(na, "#" + f"dm:{nb.id}")
    bb.open(nb, "#" + f"dm:{na.id}")
    for br in (ba, bb):
        poll(lambda: br.find("body").get_attribute("data-live") == "1", what="the page on the stream")
    # Idle with the stream: no list is read again.
    before = {p: apiReads(bb, p) for p in ("/api/convs", "/api/messages", "/api/state")}
    ba.type("实时的")
    poll(lambda: ("in", "实时的") in bb.messages(), what="the message on 乙's page")
    after = {p: apiReads(bb, p) for p in before}
    assert after["/api/state"] == before["/api/state"]
    assert after["/api/convs"] - before["/api/convs"] <= 2 and after["/api/messages"] - before["/api/messages"] <= 2
    poll(lambda: ba.find('#messages li.msg.out .state').text == "已送达", what="已送达 on 甲's page")

    # To a peer that is not there: 待发送 (with its name on hover), then 已送达 once it is back.
    def stateOf(text):
        """The state line and its title under the message sent with text, or None."""
        for li in ba.findAll("#messages li.msg.out"):
            if li.find_element(By.CSS_SELECTOR, ".bubble").text == text:
                s = li.find_elements(By.CSS_SELECTOR, ".state")
                return s and (s[0].text, s[0].get_attribute("title") or "")
        return None

    nb.stop()
    try:
        ba.type("等你回来")
        _, title = poll(lambda: (lambda s: s and s[0] == "待发送" and s)(stateOf("等你回来")), what="待发送")
        assert "乙" in title
        # A reload knows it too: the node keeps what became of what it sent.
        reload(ba, na)
        _, title = poll(lambda: (lambda s: s and s[0] == "待发送" and s)(stateOf("等你回来")),
                        what="待发送 after a reload")
        assert "乙" in title
        assert stateOf("实时的")[0] == "已送达"
    finally:
        nb.start()
    poll(lambda: (stateOf("等你回来") or ("",))[0] == "已送达", 40, what="已送达 after 乙 is back")

    # A file dropped onto the conversation goes like the button's, and arrives.
    bb.open(nb, "#" + f"dm:{na.id}")
    ba.js("""const dt = new DataTransfer();
             dt.items.add(new File([new Uint8Array(4096).fill(7)], "拖进来.bin"));
             for (const type of ["dragover", "drop"])
               document.getElementById("chat").dispatchEvent(
                 new DragEvent(type, {dataTransfer: dt, bubbles: true, cancelable: true}));""")
    link = poll(lambda: bb.find('#messages li.msg.in[data-kind="file"] a[data-file]'), 30,
                what="the dropped file on 乙's page")
    assert link.text == "拖进来.bin"

    # In a group, how many of its targets have it, before and after a reload: 乙 and a
    # third node, 戊 (a stand-in that answers every delivery).
    third = lab.hosts[1].fakeServer()
    u = lab.hosts[1].udp()

    def heard():
        u.sendto(json.dumps({"id": "qorpthird0000001", "name": "戊", "port": third.port,
                             "proto": "corvant1"}).encode(), (lab.hosts[0].ip, netlab.HELLO_PORT))
        return any(p["id"] == "qorpthird0000001" for p in na.get("/api/state").json()["peers"])
    poll(heard, what="甲 to hear 戊")
    ba.open(na, "#all")
    ba.type("大家好")
    poll(lambda: (stateOf("大家好") or ("",))[0] == "已送达 2/2", what="已送达 2/2")
    reload(ba, na)
    poll(lambda: (stateOf("大家好") or ("",))[0] == "已送达 2/2", what="已送达 2/2 after a reload")


def test_the_page_fits_a_phone_screen(lab):
    na, nb, bb = lab.na, lab.nb, lab.bb
    nb.post("/api/send", {"conv": f"dm:{na.id}", "text": "一条很长的消息，" * 30})
    bb.driver.set_window_size(390, 844)
    try:
        bb.open(nb)
        width = bb.js("return window.innerWidth")
        assert width <= 400

        def fits():
            return bb.js("return document.documentElement.scrollWidth <= window.innerWidth")
        # The list takes the whole screen first.
        assert bb.find("#side").is_displayed() and not bb.find("#chat").is_displayed()
        assert fits()
        poll(lambda: bb.convItem(f"dm:{na.id}"), what="the conversation in the list").click()

        # Then the conversation, with its composer on screen and a way back.
        poll(lambda: bb.find("#composer").is_displayed(), what="the conversation view")
        assert not bb.find("#side").is_displayed()
        poll(lambda: bb.findAll("#messages li.msg"), what="the messages")
        assert fits()
        for css in ("#text", "#send", "#attach", "#back"):
            r = bb.js("const r = arguments[0].getBoundingClientRect();"
                      "return [r.left, r.top, r.right, r.bottom, window.innerWidth, window.innerHeight]",
                      bb.find(css))
            assert 0 <= r[0] and r[2] <= r[4] and 0 <= r[1] and r[3] <= r[5], (css, r)
        bb.driver.save_screenshot(os.path.join(lab.workdir, "phone.png"))
        bb.type("从手机发的")
        poll(lambda: bb.messages()[-1] == ("out", "从手机发的"), what="the message sent from the phone view")
        bb.find("#back").click()
        poll(lambda: bb.find("#side").is_displayed() and not bb.find("#chat").is_displayed(),
             what="the list again")
    finally:
        bb.driver.set_window_size(1280, 860)


# ---- the page when the owner closes the API -------------------------------------------

def openAt(browser, url, name):
    browser.driver.get(url)
    poll(lambda: browser.find("#me-name").text == name, what=f"the page at {url} to show {name}")


def typeInAll(browser, text):
    poll(lambda: browser.find("#chat-title").text == "所有人", what="the conversation with everyone")
    browser.type(text)
    poll(lambda: ("out", text) in browser.messages(), what=f"{text!r} sent from the page")


def test_the_page_works_under_api_local_and_origins_but_other_pages_are_kept_out(lab):
    a = lab.na.host
    ba, bb = lab.ba, lab.bb
    closed = a.startNode("-api", "local", "-origins", "https://app.example", name="丙", port=8100)
    listed = a.startNode("-origins", "https://app.example", name="丁", port=8110)
    try:
        # On this machine, by loopback and by its own address: the page reads and sends.
        openAt(ba, f"http://127.0.0.1:{closed.port}/app/#all", "丙")
        typeInAll(ba, "本机发的")
        openAt(ba, f"http://{a.ip}:{closed.port}/app/#all", "丙")
        typeInAll(ba, "本机地址发的")

        # A page of another origin in the same browser cannot read it, while a page of 丙
        # reads 甲, which is open to every page as by default. (The status pages: the
        # chat page's own policy would keep it from calling any other origin.)
        def crossFetch(page, url):
            ba.driver.get(page)
            return ba.driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "fetch(arguments[0]).then(r => r.json()).then(j => done('read'), e => done('blocked'));", url)
        na, api = lab.na, "/api/messages?conv=all"
        assert crossFetch(f"http://127.0.0.1:{closed.port}/", f"http://127.0.0.1:{na.port}{api}") == "read"
        assert crossFetch(f"http://127.0.0.1:{na.port}/", f"http://127.0.0.1:{closed.port}{api}") == "blocked"

        # From another machine the closed node's page is refused; with -origins alone it works.
        bb.driver.get(f"http://{a.ip}:{closed.port}/app/")
        poll(lambda: "forbidden" in bb.find("body").text, what="the refusal on 乙's browser")
        openAt(bb, f"http://{a.ip}:{listed.port}/app/#all", "丁")
        typeInAll(bb, "从别的电脑发的")
        assert any(m["text"] == "从别的电脑发的" for m in listed.get("/api/messages?conv=all").json()["messages"])
    finally:
        closed.stop()
        listed.stop()
