#!/usr/bin/python3
"""Face clustering, ours against scikit-learn, side by side on the same embeddings.

    /usr/bin/python3 bench/dbscan_bench.py --binary build/bench/bench_dbscan [--sizes 2000,10000,30000] [--ours-only 100000]

For each size: bench_dbscan generates the embeddings, clusters them and saves both;
reference_dbscan.py clusters the same file with scikit-learn. The labels must agree up to
renumbering. Prints time and peak memory of each process.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def same_partition(a, b):
    if a.shape != b.shape or not np.array_equal(a < 0, b < 0):
        return False
    pairs = set(zip(a[a >= 0].tolist(), b[b >= 0].tolist()))
    return len(pairs) == len(set(a[a >= 0].tolist())) == len(set(b[b >= 0].tolist()))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default="build/bench/bench_dbscan")
    p.add_argument("--sizes", default="2000,10000,30000")
    p.add_argument("--ours-only", default="100000")
    args = p.parse_args()
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        for n in [int(s) for s in args.sizes.split(",") if s]:
            path = os.path.join(tmp, f"faces-{n}.f64")
            ours = json.loads(subprocess.check_output([args.binary, str(n), "--save", path]))
            ref = json.loads(subprocess.check_output(
                ["/usr/bin/python3", os.path.join(HERE, "reference_dbscan.py"), path, str(n)]))
            a = np.fromfile(path + ".labels", dtype=np.int32)
            b = np.fromfile(path + ".ref-labels", dtype=np.int32)
            same = same_partition(a, b)
            ok = ok and same
            print(f"n={n:>6}: ours {ours['seconds']:.2f} s (cpu {ours['cpu_seconds']:.2f} s), "
                  f"{ours['peak_rss_mb']:.0f} MB | "
                  f"sklearn {ref['seconds']:.2f} s (cpu {ref['cpu_seconds']:.2f} s), "
                  f"{ref['peak_rss_mb']:.0f} MB | "
                  f"{ref['seconds'] / max(ours['seconds'], 1e-9):.1f}x faster "
                  f"({ref['cpu_seconds'] / max(ours['cpu_seconds'], 1e-9):.1f}x in cpu time), "
                  f"{ours['peak_rss_mb'] / ref['peak_rss_mb']:.2f} of the memory | "
                  f"people {ours['people']}, noise {ours['noise']} | labels {'same' if same else 'DIFFER'}",
                  flush=True)
            os.remove(path)
        for n in [int(s) for s in args.ours_only.split(",") if s]:
            ours = json.loads(subprocess.check_output([args.binary, str(n)]))
            print(f"n={n:>6}: ours {ours['seconds']:.2f} s (cpu {ours['cpu_seconds']:.2f} s), "
                  f"{ours['peak_rss_mb']:.0f} MB | people {ours['people']}, noise {ours['noise']}", flush=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
