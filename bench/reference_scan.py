#!/usr/bin/python3
"""Reference for the scan benchmark: the per-file work of a scan done the plain way.

For every image file below a folder, one after another: file status, a full decode
with Pillow, pixel size, a 32 x 32 grey DCT hash, the EXIF fields (capture time,
camera, GPS), an MD5 digest read in chunks, and the resolved path. Nothing is
stored. Prints one JSON line: {"files": n, "seconds": s, "files_per_s": r}.

Usage: /usr/bin/python3 bench/reference_scan.py FOLDER
"""
import datetime
import hashlib
import json
import math
import os
import sys
import time

from PIL import Image

EXTENSIONS = {".jpg", ".jpeg", ".png", ".webp", ".heic", ".heif", ".tif", ".tiff", ".bmp"}
_COS = [[math.cos(math.pi * (2 * x + 1) * u / 64) for x in range(32)] for u in range(8)]


def dct_hash(image):
    grey = image.convert("L").resize((32, 32), Image.LANCZOS)
    px = list(grey.getdata())
    rows = [[sum(px[y * 32 + x] * _COS[u][x] for x in range(32)) for u in range(8)] for y in range(32)]
    coeffs = [sum(rows[y][u] * _COS[v][y] for y in range(32)) for v in range(8) for u in range(8)]
    median = sorted(coeffs)[32]
    bits = 0
    for c in coeffs:
        bits = (bits << 1) | (c > median)
    return "%016x" % bits


def parse_gps(gps):
    try:
        def coord(values, ref, neg):
            d, m, s = values
            v = float(d) + float(m) / 60 + float(s) / 3600
            return -v if ref == neg else v
        return coord(gps.get(2, (0, 0, 0)), gps.get(1, "N"), "S"), coord(gps.get(4, (0, 0, 0)), gps.get(3, "E"), "W")
    except Exception:
        return None, None


def parse_exif(image):
    out = {"taken_at": None, "gps_lat": None, "gps_lon": None, "camera_make": None, "camera_model": None}
    exif = image.getexif()
    if not exif:
        return out
    tags = dict(exif)
    tags.update(exif.get_ifd(0x8769))
    for tag in (0x9003, 0x9004, 0x0132):
        if tag in tags:
            try:
                out["taken_at"] = datetime.datetime.strptime(tags[tag], "%Y:%m:%d %H:%M:%S").isoformat()
                break
            except ValueError:
                continue
    out["camera_make"] = (tags.get(0x010F) or "").strip() or None
    out["camera_model"] = (tags.get(0x0110) or "").strip() or None
    gps = exif.get_ifd(0x8825)
    if gps:
        out["gps_lat"], out["gps_lon"] = parse_gps(gps)
    return out


def md5(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def read_file(path):
    size = os.stat(path).st_size
    with Image.open(path) as image:
        image.load()
        width, height = image.size
        phash = dct_hash(image)
        fields = parse_exif(image)
    record = {"path": os.path.realpath(path), "filename": os.path.basename(path), "file_size": size,
              "width": width, "height": height, "file_hash": md5(path), "perceptual_hash": phash}
    record.update(fields)
    return record


def main():
    folder = sys.argv[1]
    files = [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names
             if os.path.splitext(name)[1].lower() in EXTENSIONS]
    start = time.perf_counter()
    for path in files:
        try:
            read_file(path)
        except Exception as e:  # the scan goes on
            print("error", path, e, file=sys.stderr)
    seconds = time.perf_counter() - start
    print(json.dumps({"files": len(files), "seconds": round(seconds, 3), "files_per_s": round(len(files) / seconds, 2)}))


if __name__ == "__main__":
    main()
