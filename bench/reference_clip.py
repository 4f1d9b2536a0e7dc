#!/usr/bin/python3
"""Reference for the scene-analysis benchmark: the analysis job's work done the plain
way with Debian's python3-torch, python3-pil and python3-opencv.

For every photo: Pillow decode and RGB conversion, OpenCV grey + Laplacian (CV_64F)
variance and mean, the CLIP preprocessing with Pillow (bicubic resize of the shorter
side to 224, centre crop, normalisation); per batch of 32: the image tower in PyTorch
(nn.MultiheadAttention blocks as the publisher writes them, default threads), unit
rows, 100 x cosine against 27 unit text rows, softmax; per photo: the two JSON texts
and one committed UPDATE. The decoded images of a batch stay in memory until the batch
is done. The prompts' text rows are random unit vectors: encoding 27 prompts once is
outside the timed part on both sides.

Usage: /usr/bin/python3 bench/reference_clip.py --photos DIR --archive ViT-B-32.pt --db FILE
Prints one JSON object: photos, seconds, images_per_s, peak_rss_mb.
"""
import argparse
import glob
import json
import os
import resource
import sqlite3
import time
from collections import OrderedDict

import cv2
import numpy as np
import torch
from PIL import Image
from torch import nn

MEAN = np.array([0.48145466, 0.4578275, 0.40821073], dtype=np.float32)
STD = np.array([0.26862954, 0.26130258, 0.27577711], dtype=np.float32)
CATEGORIES = ["beach", "mountain", "city", "food", "birthday", "wedding", "family", "sport",
              "travel", "night", "nature", "pets", "portrait", "screenshot", "document", "car",
              "baby", "halloween", "christmas", "graduation", "concert", "playground", "snow",
              "pool", "school", "new_year", "easter"]


class QuickGELU(nn.Module):
    def forward(self, x):
        return x * torch.sigmoid(1.702 * x)


class Block(nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.attn = nn.MultiheadAttention(width, heads)
        self.ln_1 = nn.LayerNorm(width)
        self.mlp = nn.Sequential(OrderedDict([("c_fc", nn.Linear(width, width * 4)),
                                              ("gelu", QuickGELU()),
                                              ("c_proj", nn.Linear(width * 4, width))]))
        self.ln_2 = nn.LayerNorm(width)

    def forward(self, x):
        h = self.ln_1(x)
        x = x + self.attn(h, h, h, need_weights=False)[0]
        return x + self.mlp(self.ln_2(x))


class Transformer(nn.Module):
    def __init__(self, width, layers):
        super().__init__()
        self.resblocks = nn.Sequential(*[Block(width, width // 64) for _ in range(layers)])

    def forward(self, x):
        return self.resblocks(x)


class Visual(nn.Module):
    def __init__(self, sd):
        super().__init__()
        width, _, patch, _ = sd["visual.conv1.weight"].shape
        layers = len({k.split(".")[3] for k in sd if k.startswith("visual.transformer.resblocks.")})
        self.conv1 = nn.Conv2d(3, width, patch, patch, bias=False)
        self.class_embedding = nn.Parameter(torch.empty(width))
        self.positional_embedding = nn.Parameter(torch.empty(sd["visual.positional_embedding"].shape))
        self.ln_pre = nn.LayerNorm(width)
        self.transformer = Transformer(width, layers)
        self.ln_post = nn.LayerNorm(width)
        self.proj = nn.Parameter(torch.empty(sd["visual.proj"].shape))
        self.load_state_dict({k[len("visual."):]: v.float() for k, v in sd.items()
                              if k.startswith("visual.")})

    def forward(self, x):
        x = self.conv1(x)
        x = x.reshape(x.shape[0], x.shape[1], -1).permute(0, 2, 1)
        cls = self.class_embedding + torch.zeros(x.shape[0], 1, x.shape[-1])
        x = torch.cat([cls, x], dim=1) + self.positional_embedding
        x = self.ln_pre(x).permute(1, 0, 2)
        x = self.transformer(x).permute(1, 0, 2)
        return self.ln_post(x[:, 0, :]) @ self.proj


def preprocess(img):
    w, h = img.size
    if w <= h:
        size = (224, int(224 * h / w))
    else:
        size = (int(224 * w / h), 224)
    img = img.resize(size, Image.BICUBIC)
    left, top = int(round((size[0] - 224) / 2.0)), int(round((size[1] - 224) / 2.0))
    img = img.crop((left, top, left + 224, top + 224))
    a = (np.asarray(img, dtype=np.float32) / 255.0 - MEAN) / STD
    return torch.from_numpy(a.transpose(2, 0, 1).copy())


def quality(img):
    grey = cv2.cvtColor(np.array(img), cv2.COLOR_RGB2GRAY)
    return float(cv2.Laplacian(grey, cv2.CV_64F).var()), float(grey.mean())


def quality_score(blur, brightness):
    return round((min(blur / 500, 1) * 0.5 + max(0, 1 - abs(brightness - 128) / 128) * 0.3) * 100, 2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--photos", required=True)
    ap.add_argument("--archive", required=True)
    ap.add_argument("--db", required=True)
    ap.add_argument("--threads", type=int, default=0,
                    help="torch threads (default: PyTorch's own choice)")
    args = ap.parse_args()
    if args.threads > 0:
        torch.set_num_threads(args.threads)
    sd = torch.jit.load(args.archive, map_location="cpu").state_dict()
    model = Visual(sd).eval()
    text = torch.nn.functional.normalize(torch.randn(27, sd["visual.proj"].shape[1]), dim=-1)
    files = sorted(glob.glob(os.path.join(args.photos, "*.jpg")))
    if os.path.exists(args.db):
        os.remove(args.db)
    con = sqlite3.connect(args.db)
    con.execute("CREATE TABLE photos (id INTEGER PRIMARY KEY, path TEXT, clip_embedding TEXT, "
                "clip_labels TEXT, blur_score REAL, brightness REAL, quality_score REAL, "
                "processed_at TEXT)")
    con.executemany("INSERT INTO photos (path) VALUES (?)", [(f,) for f in files])
    con.commit()

    start = time.time()
    while True:
        rows = con.execute("SELECT id, path FROM photos WHERE processed_at IS NULL ORDER BY id "
                           "LIMIT 32").fetchall()
        if not rows:
            break
        images, tensors = [], []
        for _, path in rows:
            img = Image.open(path).convert("RGB")
            images.append(img)
            tensors.append(preprocess(img))
        with torch.no_grad():
            emb = model(torch.stack(tensors))
            emb = emb / emb.norm(dim=-1, keepdim=True)
            probs = (100.0 * emb @ text.T).softmax(dim=-1)
        for i, (pid, _) in enumerate(rows):
            blur, bright = quality(images[i])
            labels = {c: round(float(p), 4) for c, p in zip(CATEGORIES, probs[i].tolist())}
            con.execute("UPDATE photos SET clip_embedding = ?, clip_labels = ?, blur_score = ?, "
                        "brightness = ?, quality_score = ?, processed_at = datetime('now') "
                        "WHERE id = ?",
                        (json.dumps([float(v) for v in emb[i].tolist()]), json.dumps(labels),
                         round(blur, 2), round(bright, 2), quality_score(blur, bright), pid))
            con.commit()
    seconds = time.time() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"photos": len(files), "seconds": round(seconds, 2),
                      "images_per_s": round(len(files) / seconds, 2),
                      "torch_threads": torch.get_num_threads(), "peak_rss_mb": round(peak, 1)}))


if __name__ == "__main__":
    main()
