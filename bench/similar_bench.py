"""Similar-photo grouping: the service's grouping against the NumPy reference.

    /usr/bin/python3 bench/similar_bench.py [--build build] [--photos 100000] [--distance 6]

Generates the hashes of a library (random 64-bit values; one shot in five starts a
burst of four more, each 0-8 bits from the burst's first), times both on the same
hashes, and checks that both find the same groups.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_similar  # noqa: E402


def library_hashes(photos, seed=15):
    rnd = random.Random(seed)
    hashes = []
    while len(hashes) < photos:
        base = rnd.getrandbits(64)
        hashes.append(base)
        if rnd.random() < 0.2:
            for _ in range(4):
                h = base
                for _ in range(rnd.randrange(0, 9)):
                    h ^= 1 << rnd.randrange(64)
                hashes.append(h)
    return ["%016x" % h for h in hashes[:photos]]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--photos", type=int, default=100000)
    ap.add_argument("--distance", type=int, default=6)
    args = ap.parse_args()

    hashes = library_hashes(args.photos)
    with tempfile.TemporaryDirectory() as work:
        hash_file = os.path.join(work, "hashes.txt")
        groups_file = os.path.join(work, "groups.txt")
        with open(hash_file, "w") as f:
            f.write("\n".join(hashes) + "\n")
        binary = os.path.join(args.build, "bench", "bench_similar")
        out = subprocess.run([binary, hash_file, str(args.distance), groups_file, work],
                             check=True, capture_output=True, text=True).stdout
        print(out, end="")
        with open(groups_file) as f:
            ours = [[int(x) for x in line.split()] for line in f if line.strip()]

        start, cpu = time.perf_counter(), time.process_time()
        theirs = reference_similar.group_similar(hashes, args.distance)
        took, took_cpu = time.perf_counter() - start, time.process_time() - cpu
        print("NumPy reference (every pair): %.1f s (processor %.1f s), %d groups" %
              (took, took_cpu, len(theirs)))
        print("same groups: %s" % ("yes" if ours == theirs else "NO"))
        return 0 if ours == theirs else 1


if __name__ == "__main__":
    sys.exit(main())
