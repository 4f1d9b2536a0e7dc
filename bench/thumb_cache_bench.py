#!/usr/bin/python3
"""Thumbnail cache and HEIC benchmark, through the real route GET /api/thumb/photo/{id}.

For 12-megapixel JPEGs and HEICs made from the same pictures (heif-enc, once with a
320-pixel embedded thumbnail as phones write them and once without), it measures the
first request of each photo's default 300-pixel thumbnail (decoded, then written to the
cache) and the second request (served from the cache). Per-request time is measured at
the client, HTTP included; each figure is the median over the photos.

Usage: /usr/bin/python3 bench/thumb_cache_bench.py [--binary build/nimbrel] [--files 3]
       [--data /tmp/nimbrel-bench] [--jpeg-only]

--jpeg-only skips the HEICs (minutes to encode) and measures instead the same JPEGs
stored a quarter turn away (EXIF orientation 6) with an Adobe RGB profile embedded,
which are turned upright and converted to sRGB.
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scan_photos  # noqa: E402
from scan_service import Service, warm_cache  # noqa: E402


def heic_folder(jpegs, folder, thumb):
    """HEIC copies of `jpegs` in `folder` (kept between runs); `thumb` adds heif-enc -t 320."""
    os.makedirs(folder, exist_ok=True)
    for jpeg in jpegs:
        out = os.path.join(folder, os.path.splitext(os.path.basename(jpeg))[0] + ".heic")
        if os.path.exists(out):
            continue
        # x265's fastest preset: the files only need to be HEVC as phones write it, and
        # the default preset takes minutes per 12-megapixel picture on a small machine.
        cmd = ["heif-enc", "-q", "80", "-p", "preset=ultrafast", "-o", out + ".part", jpeg]
        if thumb:
            cmd[1:1] = ["-t", "320"]
        subprocess.run(cmd, check=True, capture_output=True)
        os.rename(out + ".part", out)
    return folder


ADOBE_RGB = "/usr/share/color/icc/colord/AdobeRGB1998.icc"


def turned_folder(jpegs, folder):
    """Copies of `jpegs` as a phone held upright writes them, stored a quarter turn away:
    an EXIF block with orientation 6 and an embedded Adobe RGB profile, inserted after
    the start-of-image marker; the entropy-coded data is left as it is."""
    os.makedirs(folder, exist_ok=True)
    exif = b"Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0"
    with open(ADOBE_RGB, "rb") as f:
        icc = b"ICC_PROFILE\0\x01\x01" + f.read()
    segments = b""
    for marker, payload in ((b"\xff\xe1", exif), (b"\xff\xe2", icc)):
        segments += marker + (len(payload) + 2).to_bytes(2, "big") + payload
    for jpeg in jpegs:
        out = os.path.join(folder, os.path.basename(jpeg))
        if os.path.exists(out):
            continue
        with open(jpeg, "rb") as f:
            data = f.read()
        with open(out + ".part", "wb") as f:
            f.write(data[:2] + segments + data[2:])
        os.rename(out + ".part", out)
    return folder


def timed_get(service, conn, path):
    start = time.perf_counter()
    conn.request("GET", path)
    resp = conn.getresponse()
    body = resp.read()
    ms = (time.perf_counter() - start) * 1000
    assert resp.status == 200 and body[:2] == b"\xff\xd8", (path, resp.status)
    return ms


def measure(binary, folder):
    """Median first and second request times (ms) for every photo below `folder`."""
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "nimbrel.db")
        service = Service(binary, db)
        try:
            service.scan(folder)
            with sqlite3.connect(db) as c:
                ids = [row[0] for row in c.execute("SELECT id FROM photos ORDER BY id")]
            assert ids, "nothing catalogued in " + folder
            conn = service.connection()
            first = [timed_get(service, conn, "/api/thumb/photo/%d" % i) for i in ids]
            second = [timed_get(service, conn, "/api/thumb/photo/%d" % i) for i in ids]
            # A third pass, so a single slow read of the cache does not make the figure.
            third = [timed_get(service, conn, "/api/thumb/photo/%d" % i) for i in ids]
            assert os.path.isdir(db + ".thumbs"), "no cache folder beside the catalogue"
        finally:
            service.stop()
    return {
        "photos": len(ids),
        "first_ms": round(statistics.median(first), 2),
        "second_ms": round(statistics.median(second), 3),
        "third_ms": round(statistics.median(third), 3),
        "second_max_ms": round(max(second), 3),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/nimbrel")
    ap.add_argument("--files", type=int, default=3)
    ap.add_argument("--data", default="/tmp/nimbrel-bench")
    ap.add_argument("--jpeg-only", action="store_true",
                    help="JPEGs only: the plain ones and turned copies with an Adobe RGB profile")
    args = ap.parse_args()
    if args.jpeg_only:
        binary = os.path.abspath(args.binary)
        # The first photos of the usual set, made alone: the whole set takes minutes.
        jpeg_dir = os.path.join(args.data, "photos-%d" % args.files)
        scan_photos.make_folder(jpeg_dir, args.files)
        jpegs = sorted(os.path.join(jpeg_dir, n) for n in os.listdir(jpeg_dir) if n.endswith(".jpg"))
        turned = turned_folder(jpegs, os.path.join(args.data, "turned-adobe-%d" % args.files))
        for folder in (jpeg_dir, turned):
            warm_cache(folder)
        print(json.dumps({
            "load_average": round(os.getloadavg()[0], 2),
            "jpeg": measure(binary, jpeg_dir),
            "jpeg_turned_adobe_rgb": measure(binary, turned),
        }, indent=2))
        return
    if shutil.which("heif-enc") is None:
        sys.exit("heif-enc is missing: run scripts/setup (it installs libheif-examples)")
    binary = os.path.abspath(args.binary)

    photos = os.path.join(args.data, "photos-200")
    scan_photos.make_folder(photos, 200)
    jpeg_dir = os.path.join(args.data, "photos-%d-of-200" % args.files)
    scan_photos.subset_folder(photos, jpeg_dir, args.files)
    jpegs = sorted(os.path.join(jpeg_dir, n) for n in os.listdir(jpeg_dir) if n.endswith(".jpg"))
    with_thumb = heic_folder(jpegs, os.path.join(args.data, "heic-thumb-%d" % args.files), True)
    without = heic_folder(jpegs, os.path.join(args.data, "heic-plain-%d" % args.files), False)
    for folder in (jpeg_dir, with_thumb, without):
        warm_cache(folder)

    jpeg = measure(binary, jpeg_dir)
    heic = measure(binary, with_thumb)
    heic_full = measure(binary, without)
    print(json.dumps({
        "load_average": round(os.getloadavg()[0], 2),
        "jpeg": jpeg,
        "heic_with_embedded_thumbnail": heic,
        "heic_without_embedded_thumbnail": heic_full,
        "first_heic_over_first_jpeg": round(heic["first_ms"] / jpeg["first_ms"], 2),
    }, indent=2))


if __name__ == "__main__":
    main()
