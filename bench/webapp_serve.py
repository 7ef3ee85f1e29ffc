#!/usr/bin/python3
"""webapp_serve.py -- what the chat page costs the node, measured with wrk in a
private network namespace:

  * GET /app/app.js from the node against nginx serving the same file from disk
    (the anchor), both pinned to the same cores, in alternating rounds;
  * GET /api/messages?conv=all with a full log (300 messages), the request an open
    page makes once a second, and GET /api/convs, the other one.

Prints the median requests per second of each over the rounds, and the node/nginx
ratio. Needs root (network namespaces), wrk and nginx; run after building build/:

  sudo bench/webapp_serve.py [--rounds 5] [--seconds 5] [--cores 2,3] [--wrk-cores 6-9]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import netlab  # noqa: E402
from netlab import poll  # noqa: E402

NGINX_CONF = """worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    types {{ text/javascript js; }}
    server {{
        listen 127.0.0.1:8081;
        root {web};
        etag on;
        add_header Cache-Control no-cache;
    }}
}}
"""


def wrk(host, cores, url, seconds):
    r = host.run("taskset", "-c", cores, "wrk", "-t4", "-c32", f"-d{seconds}s", url, timeout=seconds + 30)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout).group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--cores", default="2,3", help="cores for the node and for nginx")
    ap.add_argument("--wrk-cores", default="6-9")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="webapp-bench-")
    with netlab.Lab(1, workdir=work) as lab:
        host = lab.hosts[0]
        node = netlab.Node(host, ["taskset", "-c", args.cores, netlab.nodeBinary()],
                           os.path.join(work, "data"), 8090, "bench")
        node.start()
        for i in range(300):
            node.post("/api/send", {"conv": "all", "text": f"第 {i} 条消息，for the page to poll"})
        size = len(node.get("/api/messages?conv=all").body)

        prefix = os.path.join(work, "nginx")
        os.makedirs(prefix)
        workers = len(args.cores.split(","))
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(workers=workers, prefix=prefix, web=os.path.join(netlab.REPO, "web")))
        nginx = subprocess.Popen(host.cmd("taskset", "-c", args.cores, "nginx", "-p", prefix, "-c",
                                          os.path.join(prefix, "nginx.conf"), "-g", "daemon off;"),
                                 stdin=subprocess.DEVNULL)
        try:
            poll(lambda: host.http("GET", "/app.js", port=8081).status == 200, what="nginx")
            results = {"node app.js": [], "nginx app.js": [], "node messages": [], "node convs": []}
            for _ in range(args.rounds):
                results["node app.js"].append(wrk(host, args.wrk_cores, "http://127.0.0.1:8090/app/app.js",
                                                  args.seconds))
                results["nginx app.js"].append(wrk(host, args.wrk_cores, "http://127.0.0.1:8081/app.js",
                                                   args.seconds))
                results["node messages"].append(wrk(host, args.wrk_cores,
                                                    "http://127.0.0.1:8090/api/messages?conv=all", args.seconds))
                results["node convs"].append(wrk(host, args.wrk_cores, "http://127.0.0.1:8090/api/convs",
                                                 args.seconds))
        finally:
            nginx.terminate()
            nginx.wait()

    med = {k: statistics.median(v) for k, v in results.items()}
    print(f"rounds {args.rounds} x {args.seconds}s, node and nginx on cores {args.cores}, wrk on {args.wrk_cores}")
    for k, v in results.items():
        print(f"{k:15s} median {med[k]:9.0f} req/s   rounds: {' '.join(f'{x:.0f}' for x in v)}")
    print(f"app.js node/nginx ratio: {med['node app.js'] / med['nginx app.js']:.2f}")
    print(f"/api/messages reply with 300 messages: {size} bytes")


if __name__ == "__main__":
    main()
