#!/usr/bin/python3
"""Cached thumbnails while a scan decodes, through the real route and measured with wrk.

A few photos are scanned and their 300-pixel thumbnails requested once, so the disk
cache holds them. Then wrk asks for those cached thumbnails over and over (4
connections), once with the service idle and once while a scan of a folder of
12-megapixel JPEGs keeps the worker pool decoding. Reported: wrk's latency percentiles
of both runs and the number of photos the scan had catalogued when wrk ended (to show
that it was decoding the whole time).

Needs wrk (apt-get install wrk).

Usage: /usr/bin/python3 bench/thumb_during_scan.py [--binary build/nimbrel]
       [--files 120] [--seconds 15] [--data /tmp/nimbrel-bench]
"""
import argparse
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scan_photos  # noqa: E402
from scan_service import Service, warm_cache  # noqa: E402

CACHED = 8


def wrk(port, ids, seconds):
    """wrk's latency percentiles (ms) and request count for the thumbnails of `ids`."""
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as script:
        script.write("local ids = {%s}\nlocal n = 0\n" % ", ".join(str(i) for i in ids))
        script.write("request = function()\n  n = n + 1\n"
                     "  return wrk.format('GET', '/api/thumb/photo/' .. ids[n %% %d + 1])\nend\n"
                     % len(ids))
    try:
        out = subprocess.run(["wrk", "-t", "2", "-c", "4", "-d", "%ds" % seconds, "--latency",
                              "-s", script.name, "http://127.0.0.1:%d" % port],
                             check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(script.name)
    unit = {"us": 0.001, "ms": 1.0, "s": 1000.0}
    figures = {}
    for pct, value, suffix in re.findall(r"^\s+(\d+)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M):
        figures["p" + pct + "_ms"] = round(float(value) * unit[suffix], 2)
    requests = re.search(r"(\d+) requests in", out)
    figures["requests"] = int(requests.group(1)) if requests else 0
    if "Non-2xx" in out:
        raise RuntimeError("wrk saw failed requests:\n" + out)
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/nimbrel")
    ap.add_argument("--files", type=int, default=120, help="photos the concurrent scan decodes")
    ap.add_argument("--seconds", type=int, default=15)
    ap.add_argument("--data", default="/tmp/nimbrel-bench")
    args = ap.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is missing: apt-get install wrk")
    binary = os.path.abspath(args.binary)
    cached_dir = os.path.join(args.data, "photos-%d" % CACHED)
    scan_photos.make_folder(cached_dir, CACHED)
    busy_dir = os.path.join(args.data, "photos-%d" % args.files)
    scan_photos.make_folder(busy_dir, args.files)
    for folder in (cached_dir, busy_dir):
        warm_cache(folder)

    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "nimbrel.db")
        service = Service(binary, db)
        try:
            service.scan(cached_dir)
            with sqlite3.connect(db) as c:
                ids = [row[0] for row in c.execute("SELECT id FROM photos ORDER BY id")]
            conn = service.connection()
            for i in ids:
                conn.request("GET", "/api/thumb/photo/%d" % i)
                resp = conn.getresponse()
                resp.read()
                assert resp.status == 200, resp.status
            idle = wrk(service.port, ids, args.seconds)

            scan = threading.Thread(target=service.scan, args=(busy_dir,))
            scan.start()
            during = wrk(service.port, ids, args.seconds)
            with sqlite3.connect(db) as c:
                catalogued = c.execute("SELECT COUNT(*) FROM photos").fetchone()[0] - len(ids)
            scan.join()
        finally:
            service.stop()
    print(json.dumps({
        "load_average": round(os.getloadavg()[0], 2),
        "idle": idle,
        "during_scan": during,
        "scan_catalogued_when_wrk_ended": "%d of %d" % (catalogued, args.files),
    }, indent=2))


if __name__ == "__main__":
    main()
