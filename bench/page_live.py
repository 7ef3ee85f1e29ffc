#!/usr/bin/python3
"""page_live.py -- what the chat page's change stream buys, in a private network of
two nodes with headless Chromium on each (the browser of the end-to-end tests):

  * send to screen: 甲 sends a message to 乙 with /api/send; the time from the start of
    that request, and from the end of its reply, to the message showing on 乙's page (a
    MutationObserver in the page stamps it with the same clock), over --messages
    messages spaced --gap apart. The reply waits for 甲's save, while 乙 shows the
    message as soon as it has it: so the second figure can be below zero;
  * idle requests: the API requests an open page with nothing to show makes in
    --idle seconds (its resource timing entries; the stream itself is not one until
    it ends), and the node's CPU time over that spell against the same spell with no
    page open.

Prints the median and the maximum latency, and the counts. Needs root (network
namespaces), chromium, chromium-driver and python3-selenium; run after building build/:

  sudo bench/page_live.py [--messages 10] [--gap 0.5] [--idle 30]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import netlab  # noqa: E402
from netlab import poll  # noqa: E402
from test_webapp import Browser  # noqa: E402

WATCH = """
window.__seen = {};
new MutationObserver(() => {
  for (const b of document.querySelectorAll('#messages li.msg.in .bubble')) {
    const t = b.textContent;
    if (!(t in window.__seen)) window.__seen[t] = Date.now();
  }
}).observe(document.getElementById('messages'), {childList: true, subtree: true});
"""


def cpuSeconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=10)
    ap.add_argument("--gap", type=float, default=0.5)
    ap.add_argument("--idle", type=float, default=30)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="page-live-")
    with netlab.Lab(2, workdir=work) as lab:
        a, b = lab.hosts
        na, nb = a.startNode(name="甲"), b.startNode(name="乙")
        poll(lambda: any(p["id"] == na.id for p in nb.get("/api/state").json()["peers"]), what="乙 to hear 甲")
        poll(lambda: any(p["id"] == nb.id for p in na.get("/api/state").json()["peers"]), what="甲 to hear 乙")

        # The node's CPU with no page open, as the anchor.
        t0 = cpuSeconds(nb.proc.pid)
        time.sleep(args.idle)
        noPage = cpuSeconds(nb.proc.pid) - t0

        br = Browser(b, os.path.join(work, "browser"))
        try:
            br.open(nb, "#" + f"dm:{na.id}")
            poll(lambda: br.find("body").get_attribute("data-live") == "1", what="the page on the stream")
            br.js(WATCH)
            fromStart, fromReply = [], []
            for i in range(args.messages):
                text = f"测量 {i}"
                start = time.time() * 1000
                r = na.post("/api/send", {"conv": f"dm:{nb.id}", "text": text})
                replied = time.time() * 1000
                assert r.json()["delivered"] == 1
                shown = poll(lambda: br.js("return window.__seen[arguments[0]]", text), what=text)
                fromStart.append(shown - start)
                fromReply.append(shown - replied)
                time.sleep(args.gap)
            for name, lat in (("the send's start", fromStart), ("its reply", fromReply)):
                print(f"send to screen from {name}, {len(lat)} messages: median {statistics.median(lat):.0f} ms, "
                      f"min {min(lat):.0f} ms, max {max(lat):.0f} ms")

            # Idle: the page as it is, nothing new.
            count = "return performance.getEntriesByType('resource').filter(e => " \
                    "new URL(e.name).pathname.startsWith('/api/')).length"
            before = br.js(count)
            t0 = cpuSeconds(nb.proc.pid)
            time.sleep(args.idle)
            withPage = cpuSeconds(nb.proc.pid) - t0
            idle = br.js(count) - before
            print(f"idle page: {idle} API requests in {args.idle:.0f} s; node CPU {withPage * 1000:.0f} ms "
                  f"(no page: {noPage * 1000:.0f} ms)")
        finally:
            br.close()


if __name__ == "__main__":
    main()
