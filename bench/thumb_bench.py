#!/usr/bin/python3
"""Thumbnail benchmark: the default 300-pixel thumbnail of 12-megapixel JPEGs served
by the real route GET /api/thumb/photo/{id}, beside bench/reference_thumb.py (Pillow:
open, thumbnail((300, 300)), JPEG quality 82) on the same files, alternating rounds
in one run. Per-request time is measured at the client, HTTP included. The service's
thumbnail cache is emptied before each round, so every request here decodes.

Usage: /usr/bin/python3 bench/thumb_bench.py [--binary build/nimbrel] [--files 40]
       [--rounds 3] [--data /tmp/nimbrel-bench]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scan_photos  # noqa: E402
from scan_service import Service, warm_cache  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/nimbrel")
    ap.add_argument("--files", type=int, default=40)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--data", default="/tmp/nimbrel-bench")
    args = ap.parse_args()

    photos = os.path.join(args.data, "photos-200")
    scan_photos.make_folder(photos, 200)
    folder = os.path.join(args.data, "photos-%d-of-200" % args.files)
    scan_photos.subset_folder(photos, folder, args.files)
    warm_cache(folder)
    files = [os.path.join(folder, n) for n in sorted(os.listdir(folder)) if n.endswith(".jpg")]

    with tempfile.TemporaryDirectory() as tmp:
        service = Service(os.path.abspath(args.binary), os.path.join(tmp, "nimbrel.db"))
        try:
            service.scan(folder)
            import sqlite3
            with sqlite3.connect(os.path.join(tmp, "nimbrel.db")) as c:
                ids = [row[0] for row in c.execute("SELECT id FROM photos ORDER BY id")]
            ours, ref = [], []
            conn = service.connection()
            for _ in range(args.rounds):
                out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "reference_thumb.py")] + files,
                                     check=True, capture_output=True, text=True).stdout
                ref.append(json.loads(out)["mean_ms"])
                # Thumbnails are kept in a cache beside the catalogue; each round starts
                # without it so that every request decodes (bench/thumb_cache_bench.py
                # measures the cached requests).
                shutil.rmtree(os.path.join(tmp, "nimbrel.db.thumbs"), ignore_errors=True)
                times = []
                for photo_id in ids:
                    start = time.perf_counter()
                    conn.request("GET", "/api/thumb/photo/%d" % photo_id)
                    resp = conn.getresponse()
                    body = resp.read()
                    times.append((time.perf_counter() - start) * 1000)
                    assert resp.status == 200 and body[:2] == b"\xff\xd8", resp.status
                    if resp.getheader("Connection", "").lower() == "close":
                        conn.close()
                        conn = service.connection()
                ours.append(statistics.mean(times))
        finally:
            service.stop()
    print(json.dumps({
        "files": len(files), "rounds": args.rounds, "load_average": round(os.getloadavg()[0], 2),
        "mean_file_mb": round(statistics.mean(os.path.getsize(f) for f in files) / 1e6, 2),
        "service_mean_ms": round(statistics.median(ours), 2),
        "reference_mean_ms": round(statistics.median(ref), 2),
        "ratio": round(statistics.median(ours) / statistics.median(ref), 3),
        "per_round": {"service": [round(x, 2) for x in ours], "reference": [round(x, 2) for x in ref]},
    }, indent=2))


if __name__ == "__main__":
    main()
