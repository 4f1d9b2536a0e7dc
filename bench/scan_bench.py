#!/usr/bin/python3
"""Scan benchmark: the folder scan through the real service and its progress stream.

1. Files/s: a cold catalogue scans a folder of 12-megapixel photo-like JPEGs with
   EXIF (default 200), measured from the start request to the stream's last event,
   beside bench/reference_scan.py (Pillow + hashlib, one file after another) on the
   same files in the same run, taking turns, page cache warm for both.
2. Peak memory: the service's peak resident size after scanning 50 and after
   scanning all files, each in a fresh process; it should not grow with the count.
3. Skip test: a rescan of 10,000 already catalogued files; time until the start
   event (listing, one catalogue query, the skip test) and until the last event.

Usage: /usr/bin/python3 bench/scan_bench.py [--binary build/nimbrel] [--files 200]
       [--rounds 3] [--data /tmp/nimbrel-bench]
"""
import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scan_photos  # noqa: E402
from scan_service import Service, warm_cache  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def scan_with_fresh_service(binary, folder):
    with tempfile.TemporaryDirectory() as tmp:
        service = Service(binary, os.path.join(tmp, "nimbrel.db"))
        try:
            seconds, _, events = service.scan(folder)
            return seconds, events, service.peak_rss_mb()
        finally:
            service.stop()


def reference(folder):
    out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "reference_scan.py"), folder],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def many_small_files(folder, count):
    marker = os.path.join(folder, ".complete-%d" % count)
    if os.path.exists(marker):
        return
    os.makedirs(folder, exist_ok=True)
    from PIL import Image
    import io
    buf = io.BytesIO()
    Image.new("RGB", (32, 24), (90, 120, 150)).save(buf, "JPEG")
    for i in range(count):
        sub = os.path.join(folder, "d%02d" % (i % 20))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "IMG_%05d.jpg" % i), "wb") as f:
            f.write(buf.getvalue())
    open(marker, "w").close()


def skip_test(binary, folder, count):
    many_small_files(folder, count)
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "nimbrel.db")
        service = Service(binary, db)
        try:
            paths = [os.path.realpath(os.path.join(root, n)) for root, _, names in os.walk(folder)
                     for n in names if n.endswith(".jpg")]
            with sqlite3.connect(db) as c:
                c.executemany("INSERT INTO photos (path, filename) VALUES (?, ?)",
                              [(p, os.path.basename(p)) for p in paths])
            seconds, first_event, events = service.scan(folder)
            return {"files": len(paths), "seconds_to_start_event": round(first_event, 3),
                    "seconds_total": round(seconds, 3), "events": events}
        finally:
            service.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/nimbrel")
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--data", default="/tmp/nimbrel-bench")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)

    photos = os.path.join(args.data, "photos-%d" % args.files)
    scan_photos.make_folder(photos, args.files)
    small = os.path.join(args.data, "photos-50-of-%d" % args.files)
    scan_photos.subset_folder(photos, small, 50)
    warm_cache(photos)

    # Reference and service take turns, so that other load on the machine falls on
    # both alike; the medians are reported.
    load_before = os.getloadavg()[0]
    refs, ours, peaks = [], [], []
    for _ in range(args.rounds):
        refs.append(reference(photos)["files_per_s"])
        seconds, events, peak = scan_with_fresh_service(binary, photos)
        assert events[-1]["status"] == "done" and events[-1]["scanned"] == args.files, events[-1]
        ours.append(args.files / seconds)
        peaks.append(peak)
    _, _, peak_50 = scan_with_fresh_service(binary, small)
    ref_rate, our_rate = statistics.median(refs), statistics.median(ours)
    print(json.dumps({
        "scan": {"files": args.files, "megabytes": round(sum(os.path.getsize(os.path.join(photos, n))
                                                             for n in os.listdir(photos)) / 1e6, 1),
                 "service_files_per_s": round(our_rate, 2), "reference_files_per_s": round(ref_rate, 2),
                 "ratio": round(our_rate / ref_rate, 2),
                 "per_round": {"service": [round(x, 2) for x in ours], "reference": refs}},
        "peak_rss_mb": {"after_50_files": round(peak_50, 1), "after_%d_files" % args.files: round(max(peaks), 1)},
        "skip_test": {k: v for k, v in skip_test(binary, os.path.join(args.data, "small-10000"), 10000).items()
                      if k != "events"},
        "load_average": [round(load_before, 2), round(os.getloadavg()[0], 2)],
    }, indent=2))


if __name__ == "__main__":
    main()
