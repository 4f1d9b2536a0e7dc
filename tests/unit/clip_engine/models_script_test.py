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
        check("missing clip-vit-base-patch32/model.safetensors: download it from "
              "https://huggingface.co/openai/clip-vit-base-patch32/resolve/" in out
              and "missing clip-vit-base-patch32/config.json" in out
              and "missing buffalo_sc/w600k_mbf.onnx" in out,
              "the missing files are named with their addresses", out)
        check("`make models FROM=DIR`" in out, "what the user can do is said", out)

        # A scene model in the hub's layout whose bytes are not the publisher's is refused,
        # and so is an archive in the older layout that is not the published one.
        forged = os.path.join(tmp, "forged")
        os.makedirs(os.path.join(forged, "clip-vit-base-patch32"))
        for name in ("config.json", "model.safetensors"):
            with open(os.path.join(forged, "clip-vit-base-patch32", name), "w") as f:
                f.write("{}")
        with open(os.path.join(forged, "ViT-B-32.pt"), "w") as f:
            f.write("not the archive")
        code, out = run("--dest", dest, "--from", forged, "--only", "scene")
        check(code != 0, "forged scene files must fail", out)
        for name in ("clip-vit-base-patch32/config.json", "clip-vit-base-patch32/model.safetensors"):
            check(f"{name}: sha256" in out and not os.path.exists(os.path.join(dest, name)),
                  f"forged {name} refused and not placed", out)
        check(not os.path.exists(os.path.join(dest, "ViT-B-32.pt")), "forged archive not placed", out)
        check("w600k_mbf" not in out.split("Model licences")[0], "--only scene leaves faces alone", out)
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
