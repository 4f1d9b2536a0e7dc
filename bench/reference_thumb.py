#!/usr/bin/python3
"""Reference for the thumbnail benchmark: Pillow's plain 300-pixel thumbnail.

For each file: open, Image.thumbnail((300, 300)) (which decodes JPEGs at reduced
scale), encode as JPEG quality 82 in memory. Prints one JSON line with the mean and
median milliseconds per file: {"files": n, "mean_ms": m, "median_ms": d}.

Usage: /usr/bin/python3 bench/reference_thumb.py FILE...
"""
import io
import json
import statistics
import sys
import time

from PIL import Image


def thumb(path):
    with Image.open(path) as image:
        image.thumbnail((300, 300))
        out = io.BytesIO()
        image.convert("RGB").save(out, "JPEG", quality=82)
        return out.getvalue()


def main():
    times = []
    for path in sys.argv[1:]:
        start = time.perf_counter()
        thumb(path)
        times.append((time.perf_counter() - start) * 1000)
    print(json.dumps({"files": len(times), "mean_ms": round(statistics.mean(times), 2),
                      "median_ms": round(statistics.median(times), 2)}))


if __name__ == "__main__":
    main()
