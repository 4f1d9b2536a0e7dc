"""Photo-like 12-megapixel JPEGs with EXIF for the scan and thumbnail benchmarks.

Each picture has smooth colour regions, mid-scale structure, fine grain and a few
hard-edged shapes, so that it compresses like a camera photo (a few MB at quality 90)
rather than like flat colour or pure noise. Folders are cached between runs.
"""
import os
import random

from PIL import Image, ImageChops, ImageDraw

SIZE = (4000, 3000)
BASES = 8


def _base_picture(seed):
    rnd = random.Random(seed)
    coarse = Image.new("RGB", (8, 6))
    coarse.putdata([tuple(rnd.randrange(30, 226) for _ in range(3)) for _ in range(48)])
    picture = coarse.resize(SIZE, Image.BICUBIC)
    mid = Image.effect_noise((SIZE[0] // 16, SIZE[1] // 16), 40).resize(SIZE, Image.BICUBIC)
    fine = Image.effect_noise(SIZE, 6)
    texture = ImageChops.add(mid, fine, scale=1.0, offset=-128)
    return ImageChops.add(picture, Image.merge("RGB", (texture,) * 3), scale=1.0, offset=-128)


def _exif(index):
    exif = Image.Exif()
    exif[0x010F] = "Canon"
    exif[0x0110] = "Canon EOS R6"
    exif[0x0132] = "2023:07:%02d 10:%02d:00" % (1 + index % 28, index % 60)
    day, minute = 1 + index % 28, index % 60
    exif[0x8769] = {0x9003: "2023:07:%02d 09:%02d:%02d" % (day, minute, minute)}
    exif[0x8825] = {1: "N", 2: (43.0, 51.0, float(minute)), 3: "E", 4: (18.0, 24.0, 30.0)}
    return exif


def make_folder(folder, count):
    """Writes `count` photos into `folder` unless a finished set is already there."""
    marker = os.path.join(folder, ".complete-%d" % count)
    if os.path.exists(marker):
        return sorted(p for p in os.listdir(folder) if p.endswith(".jpg"))
    os.makedirs(folder, exist_ok=True)
    bases = [_base_picture(seed) for seed in range(BASES)]
    names = []
    for i in range(count):
        rnd = random.Random(1000 + i)
        picture = bases[i % BASES].copy()
        draw = ImageDraw.Draw(picture)
        for _ in range(6):
            x, y = rnd.randrange(SIZE[0] - 800), rnd.randrange(SIZE[1] - 800)
            w, h = rnd.randrange(100, 800), rnd.randrange(100, 800)
            colour = tuple(rnd.randrange(256) for _ in range(3))
            (draw.ellipse if rnd.random() < 0.5 else draw.rectangle)((x, y, x + w, y + h), fill=colour)
        name = "IMG_%04d.jpg" % i
        picture.save(os.path.join(folder, name), quality=90, exif=_exif(i))
        names.append(name)
    open(marker, "w").close()
    return names


def subset_folder(source, folder, count):
    """A folder holding hard links to the first `count` photos of `source`."""
    os.makedirs(folder, exist_ok=True)
    names = sorted(p for p in os.listdir(source) if p.endswith(".jpg"))[:count]
    for name in names:
        target = os.path.join(folder, name)
        if not os.path.exists(target):
            os.link(os.path.join(source, name), target)
    return names
