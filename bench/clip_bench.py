#!/usr/bin/python3
"""Scene-analysis benchmark driver: makes 12-megapixel photo-like JPEGs, runs
build/bench/bench_clip (forward pass vs the measured matrix-multiply ceiling, the
analysis job end to end, peak memory) and bench/reference_clip.py on the same photos
and the same random full-size archive, and prints both.

Usage: /usr/bin/python3 bench/clip_bench.py [--bench build/bench/bench_clip]
       [--photos 64] [--data /tmp/nimbrel-clip-bench] [--vocabulary FILE]
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scan_photos  # noqa: E402


def last_json(text):
    return json.loads(text.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(HERE, "..", "build", "bench", "bench_clip"))
    ap.add_argument("--photos", type=int, default=64)
    ap.add_argument("--data", default="/tmp/nimbrel-clip-bench")
    ap.add_argument("--vocabulary", default=os.path.join(HERE, "..", "..", "shared", "models",
                                                         "bpe_simple_vocab_16e6.txt.gz"))
    args = ap.parse_args()
    folder = os.path.join(args.data, "photos-%d" % args.photos)
    scan_photos.make_folder(folder, args.photos)
    work = os.path.join(args.data, "work")
    ours = last_json(subprocess.run([args.bench, "--photos", folder, "--work", work,
                                     "--vocabulary", args.vocabulary],
                                    check=True, capture_output=True, text=True).stdout)
    def reference(threads):
        return last_json(subprocess.run(
            ["/usr/bin/python3", os.path.join(HERE, "reference_clip.py"), "--photos", folder,
             "--archive", os.path.join(work, "models", "ViT-B-32.pt"),
             "--db", os.path.join(work, "reference.db"), "--threads", str(threads)],
            check=True, capture_output=True, text=True).stdout)

    # PyTorch's default is one thread per physical core as it counts them; the same
    # reference with every core as a thread is reported beside it.
    ref = reference(0)
    ref_all = reference(os.cpu_count())
    print(json.dumps({"nimbrel": ours, "reference": ref, "reference_all_cores": ref_all,
                      "job_speedup": round(ours["job_images_per_s"] / ref["images_per_s"], 2),
                      "job_speedup_vs_all_cores": round(
                          ours["job_images_per_s"] / ref_all["images_per_s"], 2)},
                     indent=2))


if __name__ == "__main__":
    main()
