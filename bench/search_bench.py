"""Text search: the service's ranking against the NumPy reference, on the same catalogue.

    /usr/bin/python3 bench/search_bench.py [--build build] [--photos 100000] [--queries 50]

Runs bench_search (which seeds the catalogue and times our searches), then loads the
same catalogue into the reference and times its searches for the same queries, and
checks that both return the same 50 photos in the same order.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_search  # noqa: E402

DIM = 512


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--photos", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=50)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as work:
        binary = os.path.join(args.build, "bench", "bench_search")
        subprocess.run([binary, str(args.photos), work, str(args.queries)], check=True)

        start = time.perf_counter()
        ids, matrix = reference_search.load_matrix(os.path.join(work, "bench-search.db"))
        print("NumPy reference: matrix read from the catalogue in %.1f s" %
              (time.perf_counter() - start))
        queries = np.fromfile(os.path.join(work, "queries.f32"), dtype=np.float32).reshape(-1, DIM)
        reference_search.search(ids, matrix, queries[0])
        times, cpu_times, theirs = [], [], []
        for q in queries[1:]:
            start, cpu = time.perf_counter(), time.process_time()
            found, _ = reference_search.search(ids, matrix, q)
            times.append((time.perf_counter() - start) * 1000)
            cpu_times.append((time.process_time() - cpu) * 1000)
            theirs.append(found.tolist())
        print("NumPy reference: search median %.1f ms (processor %.1f ms), fastest %.1f ms, "
              "slowest %.1f ms" % (statistics.median(times), statistics.median(cpu_times),
                                   min(times), max(times)))
        with open(os.path.join(work, "ours.txt")) as f:
            ours = [[int(x) for x in line.split()] for line in f if line.strip()]
        same = ours == theirs
        print("same 50 photos in the same order for every query: %s" % ("yes" if same else "NO"))
        return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
