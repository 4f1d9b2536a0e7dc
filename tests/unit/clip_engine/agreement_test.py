"""The scene classifier held against transformers' own CLIPModel on the same weights in
the Hugging Face hub's layout: image embeddings of real photos and text embeddings of the
27 prompts and some queries must agree (cosine >= 0.9999).

    python agreement_test.py tiny TOOL SOURCE_DIR HUB_STANDIN_DIR SHARED_DIR...
    python agreement_test.py real TOOL SOURCE_DIR MODELS_CACHE SHARED_DIR...

tiny: the small stand-in transformers wrote (its weights are random, so only agreement
is asked). real: OpenAI's ViT-B/32, downloaded by scripts/models from the hub into
MODELS_CACHE as a user's `make models` does (kept there for the next run); with it the
photos of a small labelled set must mostly get their category (top-1 >= 80%) and the
query "a cat" must rank the cat first. Exit 77, saying why, when the shared files are
absent or the hub refuses the model.

Runs in the oracle's environment (scripts/oracle_venv): transformers and PyTorch.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import torch
from PIL import Image, ImageDraw, ImageFont
from transformers import CLIPModel

HUB_FOLDER = "clip-vit-base-patch32"
VOCAB = "bpe_simple_vocab_16e6.txt.gz"
FLOOR = 0.9999
QUERIES = ["a cat", "a cup of coffee", "a rocket launch", "fotografija mačke"]

# The labelled set: photo -> the category a person would give it.
LABELLED = {
    "chelsea.png": "pets",
    "coffee.jpg": "food",
    "astronaut.png": "portrait",
    "screenshot.png": "screenshot",
    "receipt.png": "document",
}


def skip(why):
    print(f"skipped: {why}")
    sys.exit(77)


def fail(why):
    print(f"FAILED: {why}")
    sys.exit(1)


def font(size, mono=False):
    name = "DejaVuSansMono.ttf" if mono else "DejaVuSans.ttf"
    try:
        return ImageFont.truetype(f"/usr/share/fonts/truetype/dejavu/{name}", size)
    except OSError:
        return ImageFont.load_default()


def draw_screenshot(path):
    """A phone's chat screen: status bar, a header, message bubbles, a keyboard row."""
    im = Image.new("RGB", (1080, 2340), (245, 245, 245))
    d = ImageDraw.Draw(im)
    d.rectangle((0, 0, 1080, 90), fill=(30, 30, 30))
    d.text((40, 22), "09:41", fill="white", font=font(44))
    d.text((860, 22), "5G  87%", fill="white", font=font(44))
    d.rectangle((0, 90, 1080, 260), fill=(0, 128, 105))
    d.text((150, 140), "Amra", fill="white", font=font(64))
    messages = [("Jesi li stigla kući?", False), ("Jesam, hvala! Voz je kasnio 20 min", True),
                ("Super. Vidimo se sutra u 10 ispred škole", False), ("Dogovoreno 👍", True),
                ("Ne zaboravi ključeve od auta", False), ("Neću, stavila sam ih u torbu", True)]
    y = 320
    for text, mine in messages:
        w = 60 + 30 * len(text)
        x0 = 1080 - 40 - w if mine else 40
        d.rounded_rectangle((x0, y, x0 + w, y + 150), 40,
                            fill=(220, 248, 198) if mine else (255, 255, 255))
        d.text((x0 + 30, y + 45), text, fill=(20, 20, 20), font=font(48))
        y += 210
    d.rectangle((0, 2080, 1080, 2340), fill=(255, 255, 255))
    d.rounded_rectangle((40, 2120, 880, 2240), 60, outline=(180, 180, 180), width=4)
    d.text((90, 2150), "Poruka", fill=(150, 150, 150), font=font(48))
    im.save(path)


def draw_receipt(path):
    """A shop receipt on a table: a long white slip with printed lines and a total."""
    im = Image.new("RGB", (1200, 1600), (120, 82, 50))
    d = ImageDraw.Draw(im)
    d.rectangle((300, 60, 900, 1540), fill=(250, 250, 246))
    lines = ["BINGO d.o.o.", "Zmaja od Bosne 7", "71000 Sarajevo", "", "03.01.2027  16:42",
             "-" * 26, "Hljeb bijeli      1,60", "Mlijeko 1l        2,35", "Jaja 10 kom       4,90",
             "Kafa 200g         6,75", "Jabuke 1kg        2,20", "Sir trapist       8,40",
             "-" * 26, "UKUPNO KM        26,20", "Gotovina         30,00", "Kusur             3,80",
             "", "PDV 17%           3,81", "", "Hvala na povjerenju!"]
    y = 110
    for line in lines:
        d.text((340, y), line, fill=(30, 30, 30), font=font(38, mono=True))
        y += 64
    im.save(path)


def first_existing(dirs, *parts):
    for d in [os.environ.get("NIMBREL_SHARED_DIR", "")] + dirs:
        if d and os.path.exists(os.path.join(d, *parts)):
            return d
    return None


def fetch_real_model(source_dir, cache, shared):
    """The real weights in `cache`, downloaded as `make models` does."""
    os.makedirs(cache, exist_ok=True)
    if not os.path.isfile(os.path.join(cache, VOCAB)):
        shutil.copyfile(os.path.join(shared, "models", VOCAB), os.path.join(cache, VOCAB))
    p = subprocess.run([sys.executable, os.path.join(source_dir, "scripts", "models"),
                        "--dest", cache, "--only", "scene"], capture_output=True, text=True)
    out = p.stdout + p.stderr
    if p.returncode != 0:
        refused = [line for line in out.splitlines()
                   if "cannot download clip-vit-base-patch32/" in line
                   and any(f"answered {code}" in line for code in (401, 403, 404))]
        if refused:
            skip("the Hugging Face hub refuses openai/clip-vit-base-patch32 here: "
                 + refused[-1].split(": ", 1)[-1])
        fail("make models could not fetch the scene model:\n" + out)
    return cache


def ours(tool, models, images, texts):
    args = [tool, models, *images]
    for t in texts:
        args += ["--text", t]
    p = subprocess.run(args, capture_output=True, text=True)
    if p.returncode != 0:
        fail(f"clip_embed_tool failed:\n{p.stdout}\n{p.stderr}")
    marker = p.stdout.rindex("@@JSON@@")
    return json.loads(p.stdout[marker + len("@@JSON@@"):])


def cosine(a, b):
    a, b = torch.tensor(a, dtype=torch.float64), torch.tensor(b, dtype=torch.float64)
    return float(a @ b / (a.norm() * b.norm()))


MEAN = (0.48145466, 0.4578275, 0.40821073)
STD = (0.26862954, 0.26130258, 0.27577711)


def publisher_input(path, size):
    """The model input as OpenAI's own preprocessing makes it (torchvision's Resize and
    CenterCrop on a Pillow image). transformers' CLIPImageProcessor cuts an odd margin
    one pixel higher and further left than that, which alone moves an embedding by a
    cosine of about 5e-4."""
    im = Image.open(path).convert("RGB")
    w, h = im.size
    if w <= h:
        nw, nh = size, int(size * h / w)
    else:
        nw, nh = int(size * w / h), size
    im = im.resize((nw, nh), Image.BICUBIC)
    left, top = int(round((nw - size) / 2.0)), int(round((nh - size) / 2.0))
    im = im.crop((left, top, left + size, top + size))
    x = torch.frombuffer(bytearray(im.tobytes()), dtype=torch.uint8).view(size, size, 3)
    x = x.permute(2, 0, 1).float() / 255.0
    return (x - torch.tensor(MEAN).view(3, 1, 1)) / torch.tensor(STD).view(3, 1, 1)


def theirs(models, images, token_rows):
    model = CLIPModel.from_pretrained(os.path.join(models, HUB_FOLDER)).eval()
    size = model.config.vision_config.image_size
    with torch.no_grad():
        pixels = torch.stack([publisher_input(p, size) for p in images])
        image_rows = model.get_image_features(pixel_values=pixels)
        text_rows = model.get_text_features(input_ids=torch.tensor(token_rows, dtype=torch.long))
    unit = lambda x: x / x.norm(dim=-1, keepdim=True)
    return unit(image_rows), unit(text_rows)


def main():
    mode, tool, source_dir, place = sys.argv[1:5]
    shared = first_existing(sys.argv[5:], "test-models", "tiny-clip", "expected.json")
    if shared is None:
        skip("the shared model files are absent")
    with open(os.path.join(shared, "test-models", "tiny-clip", "expected.json")) as f:
        prompts = json.load(f)["prompts"]
    work = tempfile.mkdtemp(prefix="clip-agreement-")
    try:
        if mode == "tiny":
            hub = os.path.join(place, "f32", HUB_FOLDER)
            if not os.path.isfile(os.path.join(hub, "model.safetensors")):
                skip("the hub-layout stand-in was not made")
            models = os.path.join(work, "models")
            shutil.copytree(hub, os.path.join(models, HUB_FOLDER))
            shutil.copyfile(os.path.join(shared, "models", VOCAB), os.path.join(models, VOCAB))
        else:
            models = fetch_real_model(source_dir, place, shared)

        photos = os.path.join(source_dir, "tests", "data", "photos")
        images = [os.path.join(shared, "test-models", "images", n)
                  for n in ("astronaut.png", "chelsea.png")]
        images += sorted(os.path.join(photos, n) for n in os.listdir(photos)
                         if n.endswith((".jpg", ".png")))
        draw_screenshot(os.path.join(work, "screenshot.png"))
        draw_receipt(os.path.join(work, "receipt.png"))
        images += [os.path.join(work, "screenshot.png"), os.path.join(work, "receipt.png")]
        texts = prompts + QUERIES

        got = ours(tool, models, images, texts)
        want_images, want_texts = theirs(models, images,
                                         [row["tokens"] for row in got["texts"]])
        image_cosines = [(cosine(g["embedding"], w.tolist()), os.path.basename(g["path"]))
                         for g, w in zip(got["images"], want_images)]
        for value, name in image_cosines:
            print(f"  {name}: {value:.7f}")
        worst_image = min(image_cosines)
        worst_text = min((cosine(g["embedding"], w.tolist()), g["text"])
                         for g, w in zip(got["texts"], want_texts))
        print(f"agreement on {len(images)} images: worst cosine {worst_image[0]:.7f} "
              f"({worst_image[1]}); on {len(texts)} texts: {worst_text[0]:.7f} ({worst_text[1]!r})")
        if worst_image[0] < FLOOR or worst_text[0] < FLOOR:
            fail(f"embeddings differ from transformers' (floor {FLOOR})")

        if mode == "real":
            by_name = {os.path.basename(g["path"]): g for g in got["images"]}
            right = []
            for name, category in LABELLED.items():
                labels = by_name[name]["labels"]
                top = max(labels, key=labels.get)
                print(f"  {name}: {top} ({labels[top]:.3f}), expected {category}")
                right.append(top == category)
            accuracy = sum(right) / len(right)
            print(f"top-1 accuracy on the labelled set: {sum(right)}/{len(right)}")
            if accuracy < 0.8:
                fail(f"top-1 accuracy {accuracy:.2f} is below 0.8")
            cat = got["texts"][len(prompts)]["embedding"]
            ranked = sorted(got["images"], key=lambda g: -cosine(cat, g["embedding"]))
            print("'a cat' ranks first:", os.path.basename(ranked[0]["path"]))
            if os.path.basename(ranked[0]["path"]) != "chelsea.png":
                fail("'a cat' does not rank the cat first")
        print("ok")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
