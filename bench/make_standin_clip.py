"""Writes a stand-in for the published ViT-B-32.pt, for timing only.

    /usr/bin/python3 bench/make_standin_clip.py OUT_DIR

The published weights cannot be fetched on this machine. Timing does not depend on the
weights' values, only on the network's sizes, so this writes a TorchScript archive with
the published file's layout, parameter names, shapes and storage types (embedding 512;
image tower width 768, 12 blocks, patch 32, input 224; text tower context 77, vocabulary
49,408, width 512, 12 blocks) filled with seeded random values. Its outputs mean nothing;
never use it for anything but benchmarks. The tokenizer vocabulary is copied beside it
from ../shared/models when present.
"""

import collections
import os
import shutil
import sys

import torch
from torch import nn

EMBED, CONTEXT, VOCAB = 512, 77, 49408
VISION_WIDTH, VISION_LAYERS, PATCH, GRID = 768, 12, 32, 7
TEXT_WIDTH, TEXT_LAYERS = 512, 12


class Block(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.attn = nn.MultiheadAttention(width, width // 64)
        self.ln_1 = nn.LayerNorm(width)
        self.mlp = nn.Sequential(collections.OrderedDict([
            ("c_fc", nn.Linear(width, width * 4)),
            ("c_proj", nn.Linear(width * 4, width)),
        ]))
        self.ln_2 = nn.LayerNorm(width)


class Tower(nn.Module):
    def __init__(self, width, layers):
        super().__init__()
        self.resblocks = nn.ModuleList([Block(width) for _ in range(layers)])


class Visual(nn.Module):
    def __init__(self):
        super().__init__()
        w = VISION_WIDTH
        self.class_embedding = nn.Parameter(torch.randn(w) * w ** -0.5)
        self.positional_embedding = nn.Parameter(torch.randn(GRID * GRID + 1, w) * w ** -0.5)
        self.proj = nn.Parameter(torch.randn(w, EMBED) * w ** -0.5)
        self.conv1 = nn.Conv2d(3, w, PATCH, PATCH, bias=False)
        self.ln_pre = nn.LayerNorm(w)
        self.transformer = Tower(w, VISION_LAYERS)
        self.ln_post = nn.LayerNorm(w)


class CLIP(nn.Module):
    def __init__(self):
        super().__init__()
        w = TEXT_WIDTH
        self.positional_embedding = nn.Parameter(torch.randn(CONTEXT, w) * 0.01)
        self.text_projection = nn.Parameter(torch.randn(w, EMBED) * w ** -0.5)
        self.logit_scale = nn.Parameter(torch.tensor(4.6052))
        self.visual = Visual()
        self.transformer = Tower(w, TEXT_LAYERS)
        self.token_embedding = nn.Embedding(VOCAB, w)
        self.ln_final = nn.LayerNorm(w)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(32)
    model = CLIP()
    # Storage types as published: half for convolution, linear, attention, projection and
    # token embedding weights; single for layer norms, class and positional embeddings
    # and logit_scale.
    for name, p in model.named_parameters():
        single = ("ln_" in name or "class_embedding" in name or "positional_embedding" in name
                  or name == "logit_scale")
        if not single:
            p.data = p.data.half()
    torch.jit.save(torch.jit.script(model), os.path.join(out, "ViT-B-32.pt"))
    vocab = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "models",
                         "bpe_simple_vocab_16e6.txt.gz")
    for candidate in (vocab, "/work/shared/models/bpe_simple_vocab_16e6.txt.gz"):
        if os.path.exists(candidate):
            shutil.copy(candidate, os.path.join(out, "bpe_simple_vocab_16e6.txt.gz"))
            break
    print("stand-in written to %s" % out)


if __name__ == "__main__":
    main()
