#!/usr/bin/python3
"""scripts/models offline: copies and checks what a folder holds, names what is missing,
refuses and deletes a corrupted copy, keeps a good file in place. Skips (exit 77) when the
shared model files are absent."""
import os
import shutil
import subprocess
import sys
import tempfile

SCRIPT = sys.argv[1]
SOURCE_DIR = sys.argv[2]
VOCAB = "bpe_simple_vocab_16e6.txt.gz"
DET = os.path.join("buffalo_sc", "det_500m.onnx")


def shared_models():
    for d in (os.environ.get("NIMBREL_SHARED_DIR", ""), os.path.join(SOURCE_DIR, "..", "shared"),
              os.path.join(SOURCE_DIR, "..", "..", "shared")):
        if d and os.path.isfile(os.path.join(d, "models", VOCAB)):
            return os.path.join(d, "models")
    return None


def run(*args):
    p = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def check(cond, what, output=""):
    if not cond:
        print("FAILED:", what, "\n", output)
        sys.exit(1)


def main():
    shared = shared_models()
    if shared is None:
        print("skipped: the shared model files are absent")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        dest = os.path.join(tmp, "models")
        code, out = run("--dest", dest, "--from", shared)
        check(code != 0, "a run with files missing must fail", out)
        check(os.path.isfile(os.path.join(dest, VOCAB)), "vocabulary copied", out)
        check(os.path.isfile(os.path.join(dest, DET)), "detector copied", out)
        check("missing ViT-B-32.pt" in out and "missing buffalo_sc/w600k_mbf.onnx" in out,
              "the missing files are named", out)
        check("non-commercial research use only" in out, "face-model licence notice", out)

        # Good files stay; a corrupted copy is refused and deleted.
        bad = os.path.join(tmp, "bad")
        os.makedirs(os.path.join(bad, "buffalo_sc"))
        with open(os.path.join(shared, VOCAB), "rb") as f:
            data = bytearray(f.read())
        data[1000] ^= 0xFF
        with open(os.path.join(bad, VOCAB), "wb") as f:
            f.write(data)
        os.remove(os.path.join(dest, VOCAB))
        code, out = run("--dest", dest, "--from", bad)
        check(code != 0, "a corrupted copy must fail", out)
        check("does not match" in out and "deleted" in out, "the mismatch is reported", out)
        check(not os.path.exists(os.path.join(dest, VOCAB)), "the corrupted file is gone", out)
        check("buffalo_sc/det_500m.onnx: already in place" in out, "a good file is kept", out)
        check(not [n for n in os.listdir(dest) if n.startswith(".incoming")], "no staging left", out)

        # A damaged file already in the models folder is replaced from the source.
        shutil.copyfile(os.path.join(bad, VOCAB), os.path.join(dest, VOCAB))
        code, out = run("--dest", dest, "--from", shared)
        check("does not match its published digest; replacing it" in out, "damaged file noticed", out)
        check(f"{VOCAB}: ok" in out, "replaced by the good copy", out)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
