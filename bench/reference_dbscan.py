#!/usr/bin/python3
"""The reference for bench_dbscan: scikit-learn's DBSCAN on the same embeddings.

    reference_dbscan.py PATH N

Reads N x 512 float64 values from PATH, clusters them with
DBSCAN(eps=0.5, min_samples=2, metric="cosine", n_jobs=-1), writes the labels (int32) to
PATH.ref-labels and prints one JSON line: n, seconds (wall), cpu_seconds (all threads), peak_rss_mb (the whole process).
"""
import json
import resource
import sys
import time

import numpy as np
from sklearn.cluster import DBSCAN


def main():
    path, n = sys.argv[1], int(sys.argv[2])
    data = np.fromfile(path, dtype=np.float64).reshape(n, 512)
    cpu = time.process_time()
    start = time.perf_counter()
    labels = DBSCAN(eps=0.5, min_samples=2, metric="cosine", n_jobs=-1).fit(data).labels_
    seconds = time.perf_counter() - start
    cpu = time.process_time() - cpu
    labels.astype(np.int32).tofile(path + ".ref-labels")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"n": n, "seconds": round(seconds, 3), "cpu_seconds": round(cpu, 3),"peak_rss_mb": round(peak, 1),
                      "people": int(labels.max() + 1), "noise": int((labels < 0).sum())}))


if __name__ == "__main__":
    main()
