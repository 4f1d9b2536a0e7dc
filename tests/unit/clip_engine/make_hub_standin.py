"""Writes the small stand-in CLIP in the Hugging Face hub's layout, made with transformers
from the TorchScript stand-in, and checks it with transformers itself.

    python make_hub_standin.py SHARED_DIR... OUT_DIR

The first SHARED_DIR that exists (NIMBREL_SHARED_DIR, when set, comes before them) holds test-models/tiny-clip/{ViT-B-32.pt,expected.json}. OUT_DIR receives
f32/, f16/ and bf16/, each a models folder holding clip-vit-base-patch32/{config.json,
model.safetensors}: f32 as transformers' save_pretrained writes it, the others the same
tensors stored at lower precision. Before anything is written the mapping is proven:
CLIPModel.from_pretrained loads each folder with no missing and no unexpected keys, and
its image and text embeddings equal those the publisher's reference code computed for the
TorchScript stand-in (expected.json). Exit 77 when SHARED_DIR lacks the stand-in.
"""
import json
import os
import shutil
import sys

import torch
from safetensors.torch import save_file
from transformers import CLIPConfig, CLIPModel

HUB_FOLDER = "clip-vit-base-patch32"


def hub_state(archive_state, layers_vision, layers_text):
    """The archive's parameters under transformers' CLIPModel names."""
    s = {}
    a = archive_state

    def tower(src, dst, layers):
        for i in range(layers):
            f, t = f"{src}{i}.", f"{dst}{i}."
            q, k, v = a[f + "attn.in_proj_weight"].chunk(3)
            qb, kb, vb = a[f + "attn.in_proj_bias"].chunk(3)
            for name, w, b in (("q_proj", q, qb), ("k_proj", k, kb), ("v_proj", v, vb)):
                s[t + f"self_attn.{name}.weight"] = w
                s[t + f"self_attn.{name}.bias"] = b
            s[t + "self_attn.out_proj.weight"] = a[f + "attn.out_proj.weight"]
            s[t + "self_attn.out_proj.bias"] = a[f + "attn.out_proj.bias"]
            for ours, theirs in (("ln_1", "layer_norm1"), ("ln_2", "layer_norm2"),
                                 ("mlp.c_fc", "mlp.fc1"), ("mlp.c_proj", "mlp.fc2")):
                s[t + theirs + ".weight"] = a[f + ours + ".weight"]
                s[t + theirs + ".bias"] = a[f + ours + ".bias"]

    v, t = "vision_model.", "text_model."
    s[v + "embeddings.patch_embedding.weight"] = a["visual.conv1.weight"]
    s[v + "embeddings.class_embedding"] = a["visual.class_embedding"]
    s[v + "embeddings.position_embedding.weight"] = a["visual.positional_embedding"]
    for ours, theirs in (("ln_pre", "pre_layrnorm"), ("ln_post", "post_layernorm")):
        s[v + theirs + ".weight"] = a[f"visual.{ours}.weight"]
        s[v + theirs + ".bias"] = a[f"visual.{ours}.bias"]
    s["visual_projection.weight"] = a["visual.proj"].t()
    tower("visual.transformer.resblocks.", v + "encoder.layers.", layers_vision)
    s[t + "embeddings.token_embedding.weight"] = a["token_embedding.weight"]
    s[t + "embeddings.position_embedding.weight"] = a["positional_embedding"]
    s[t + "final_layer_norm.weight"] = a["ln_final.weight"]
    s[t + "final_layer_norm.bias"] = a["ln_final.bias"]
    s["text_projection.weight"] = a["text_projection"].t()
    s["logit_scale"] = a["logit_scale"]
    tower("transformer.resblocks.", t + "encoder.layers.", layers_text)
    return {k: x.float().contiguous() for k, x in s.items()}


def count_blocks(state, prefix):
    n = 0
    while f"{prefix}{n}.ln_1.weight" in state:
        n += 1
    return n


def cosine(a, b):
    a, b = a.double().flatten(), b.double().flatten()
    return float(a @ b / (a.norm() * b.norm()))


def check_against_reference(folder, expected, floor):
    model, info = CLIPModel.from_pretrained(folder, output_loading_info=True)
    bad = {k: v for k, v in info.items() if v}
    if bad:
        sys.exit(f"transformers loads {folder} with {bad}")
    model.eval()
    with torch.no_grad():
        gen = torch.Generator().manual_seed(7)
        pixels = torch.randn(2, 3, 224, 224, generator=gen)
        images = model.get_image_features(pixel_values=pixels)
        images = images / images.norm(dim=-1, keepdim=True)
        tokens = torch.zeros(len(expected["prompt_tokens"]), 77, dtype=torch.long)
        for i, row in enumerate(expected["prompt_tokens"]):
            tokens[i, : len(row)] = torch.tensor(row)
        texts = model.get_text_features(input_ids=tokens)
        texts = texts / texts.norm(dim=-1, keepdim=True)
    want_images = torch.tensor(expected["fixed_input"]["embeddings"])
    want_texts = torch.tensor(expected["text_features"])
    for got, want, what in ((images, want_images, "image"), (texts, want_texts, "text")):
        worst = min(cosine(g, w) for g, w in zip(got, want))
        if worst < floor:
            sys.exit(f"{folder}: transformers' {what} embeddings differ from the reference "
                     f"(worst cosine {worst:.8f} < {floor})")


def main():
    out = sys.argv[-1]
    candidates = [os.environ.get("NIMBREL_SHARED_DIR", "")] + sys.argv[1:-1]
    tinies = [os.path.join(d, "test-models", "tiny-clip") for d in candidates if d]
    tiny = next((t for t in tinies if os.path.isfile(os.path.join(t, "ViT-B-32.pt"))), None)
    if tiny is None:
        print("skipped: the shared stand-in models are absent")
        return 77
    with open(os.path.join(tiny, "expected.json")) as f:
        expected = json.load(f)
    archive = {k: v for k, v in torch.jit.load(os.path.join(tiny, "ViT-B-32.pt"),
                                               map_location="cpu").state_dict().items()}
    vision_width = archive["visual.conv1.weight"].shape[0]
    text_width = archive["ln_final.weight"].shape[0]
    layers_v = count_blocks(archive, "visual.transformer.resblocks.")
    layers_t = count_blocks(archive, "transformer.resblocks.")
    grid = int(round((archive["visual.positional_embedding"].shape[0] - 1) ** 0.5))
    patch = archive["visual.conv1.weight"].shape[2]
    config = CLIPConfig(
        projection_dim=archive["text_projection"].shape[1],
        text_config=dict(hidden_size=text_width, intermediate_size=4 * text_width,
                         num_hidden_layers=layers_t, num_attention_heads=text_width // 64,
                         max_position_embeddings=archive["positional_embedding"].shape[0],
                         vocab_size=archive["token_embedding.weight"].shape[0]),
        vision_config=dict(hidden_size=vision_width, intermediate_size=4 * vision_width,
                           num_hidden_layers=layers_v, num_attention_heads=vision_width // 64,
                           image_size=grid * patch, patch_size=patch),
    )
    model = CLIPModel(config)
    state = hub_state(archive, layers_v, layers_t)
    missing, unexpected = model.load_state_dict(state, strict=False)
    missing = [k for k in missing if not k.endswith("position_ids")]
    if missing or unexpected:
        sys.exit(f"the mapping leaves missing {missing} and unexpected {unexpected}")

    staging = out + ".incoming"
    shutil.rmtree(staging, ignore_errors=True)
    f32 = os.path.join(staging, "f32", HUB_FOLDER)
    model.save_pretrained(f32, safe_serialization=True)
    check_against_reference(f32, expected, 0.999999)
    for name, dtype, floor in (("f16", torch.float16, 0.999), ("bf16", torch.bfloat16, 0.99)):
        folder = os.path.join(staging, name, HUB_FOLDER)
        os.makedirs(folder)
        shutil.copyfile(os.path.join(f32, "config.json"), os.path.join(folder, "config.json"))
        save_file({k: v.to(dtype).contiguous() for k, v in model.state_dict().items()
                   if not k.endswith("position_ids")},
                  os.path.join(folder, "model.safetensors"), metadata={"format": "pt"})
        check_against_reference(folder, expected, floor)
    shutil.rmtree(out, ignore_errors=True)
    os.replace(staging, out)
    print(f"hub-layout stand-ins in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
