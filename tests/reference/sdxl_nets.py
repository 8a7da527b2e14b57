#!/usr/bin/python3
"""Reference numbers for the network tests (tests/nets/).

Run with Debian's python3-torch (1.13) and python3-numpy:
    /usr/bin/python3 tests/reference/sdxl_nets.py
Writes tests/fixtures/nets/: tiny random-weight models with the real tensor
names of the published layouts as safetensors files (written by hand: an
8-byte header length, the JSON header, the data), and the inputs and outputs
of each network as .npy files.

The networks (sdxl_nets_lib.py) are written out in torch from their
description: the CLIP text transformer, the UNet residual, resampling and
attention blocks, a three-level UNet without added conditions, and the KL
autoencoder. Weights are stored as f16 and used in f32 (widening is exact),
every computation is f32. The UNet's cross-attention runs through an f16 fused kernel: its q, k
and v are rounded to f16 and its output is rounded to f16 here as well.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdxl_nets_lib import *  # noqa: E402,F403

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "nets")
write, save = fixture_folder(ROOT, 20261217)
MAX_FILE = 1 << 20


# ---------------------------------------------------------------------------
# CLIP text transformer


VOCAB = 64
SEQ = 77
ids = torch.randint(0, VOCAB, (2, SEQ))
save("clip_ids", ids)

W = Weights()
last, pen = clip(W, ids, VOCAB, 32, 64, 3, 4, "quick_gelu", keep_layer=2)
save("clip_a_last", last)
save("clip_a_layer2", pen)
masked, emb = clip(W, ids, VOCAB, 32, 64, 3, 4, "quick_gelu", mask_after=5, keep_layer=0)
save("clip_a_mask5", masked)
save("clip_a_layer0", emb)
write("clip_a.safetensors", W.t)

W = Weights()
last, _ = clip(W, ids[:1], VOCAB, 40, 96, 2, 5, "gelu_tanh")
save("clip_b_last", last)
# tensors real files carry that the encoder does not read
W.t["text_model.embeddings.position_ids"] = torch.arange(SEQ, dtype=torch.int64)[None]
W.t["text_projection.weight"] = torch.randn(40, 40).half()
write("clip_b.safetensors", W.t)


# ---------------------------------------------------------------------------
# UNet and VAE blocks


W = Weights()
x32 = torch.randn(2, 32, 13, 11)
temb = torch.randn(2, 48)
save("blk_x", x32)
save("blk_temb", temb)
save("blk_res_shortcut", resnet(W, x32, temb, "res_a", 32, 64, 32, 1e-5, temb_width=48))
save("blk_res_plain", resnet(W, x32, None, "res_b", 32, 32, 32, 1e-6))
save("blk_down_pad1", downsample(W, x32, "down1", 32, 1))
save("blk_down_pad0", downsample(W, x32, "down0", 32, 0))
save("blk_up_size", upsample(W, x32, "up", 32, (25, 23)))
save("blk_up_double", upsample(W, x32, "up", 32))
ctx = torch.randn(2, 9, 24)
save("blk_ctx", ctx)
save("blk_st_linear_flash", spatial_transformer(W, x32, ctx, "st_lin", 32, 4, 2, 32, 24, True, True))
save("blk_st_conv_plain", spatial_transformer(W, x32, ctx, "st_conv", 32, 4, 1, 8, 24, False, False))
# sliced attention over 2 x 4 rows in slices of 3: equals the plain path
save("blk_st_conv_sliced", spatial_transformer(W, x32, ctx, "st_conv", 32, 4, 1, 8, 24, False, False, slice_size=3))
xa = torch.randn(1, 32, 40, 36)  # 1440 pixels: more than one block of query rows
save("blk_attn_x", xa)
save("blk_attn_out", vae_attention(W, xa, "attn_new", 32, 1e-6, old_names=False))
# the same weights under the older names, projections as 1x1 kernels
for n_new, n_old in (("to_q", "query"), ("to_k", "key"), ("to_v", "value"), ("to_out.0", "proj_attn")):
    W.t[f"attn_old.{n_old}.weight"] = W.t[f"attn_new.{n_new}.weight"].reshape(32, 32, 1, 1).clone()
    W.t[f"attn_old.{n_old}.bias"] = W.t[f"attn_new.{n_new}.bias"].clone()
for n in ("weight", "bias"):
    W.t[f"attn_old.group_norm.{n}"] = W.t[f"attn_new.group_norm.{n}"].clone()
write("blocks.safetensors", W.t)


# ---------------------------------------------------------------------------
# UNet: levels (32, plain), (32, depth 1, 2 heads), (32, depth 2, 4 heads);
# 1 residual block per down level, 32 groups, context width 24.

LEVELS = [(32, None, 1), (32, 1, 2), (32, 2, 4)]
LPB = 1
CTX = 24


W = Weights()
uctx = torch.randn(2, 7, CTX)
save("unet_ctx", uctx)
for name, (hh, ww) in (("even", (8, 12)), ("odd", (13, 10))):
    lat = torch.randn(2, 4, hh, ww)
    save(f"unet_{name}_x", lat)
    save(f"unet_{name}_out", unet(W, lat, 999.0, uctx, LEVELS, LPB, CTX))
# unread tensors of real files
W.t["add_embedding.linear_1.weight"] = torch.randn(128, 16).half()
W.t["add_embedding.linear_1.bias"] = torch.randn(128).half()
# shards, each under the size limit
shards, cur, cur_bytes = [], {}, 0
for k in sorted(W.t):
    nb = W.t[k].numel() * W.t[k].element_size()
    if cur and cur_bytes + nb > MAX_FILE - 65536:
        shards.append(cur)
        cur, cur_bytes = {}, 0
    cur[k] = W.t[k]
    cur_bytes += nb
shards.append(cur)
for i, sh in enumerate(shards):
    write(f"unet-{i + 1:05d}-of-{len(shards):05d}.safetensors", sh)


# ---------------------------------------------------------------------------
# VAE: block channels (32, 32), 1 residual block per encoder level,
# 4 latent channels, 32 groups, both 1x1 convolutions.

VB = [32, 32]
VL = 4


W = Weights()
img = torch.rand(1, 3, 16, 22) * 2 - 1
save("vae_img", img)
moments = vae_encode(W, img, VB, VL, LPB)
save("vae_mean", moments[:, :VL])
save("vae_std", torch.exp(0.5 * moments[:, VL:]))
z = torch.randn(1, VL, 8, 11)
save("vae_z", z)
save("vae_decoded", vae_decode(W, z, VB, VL, LPB))
write("vae.safetensors", W.t)
# the same VAE with the older attention names and 1x1-kernel projections
old = dict(W.t)
for part in ("encoder", "decoder"):
    p = f"{part}.mid_block.attentions.0"
    for n_new, n_old in (("to_q", "query"), ("to_k", "key"), ("to_v", "value"), ("to_out.0", "proj_attn")):
        wgt = old.pop(f"{p}.{n_new}.weight")
        old[f"{p}.{n_old}.weight"] = wgt.reshape(*wgt.shape, 1, 1).clone()
        old[f"{p}.{n_old}.bias"] = old.pop(f"{p}.{n_new}.bias")
write("vae_old_names.safetensors", old)

total = sum(os.path.getsize(os.path.join(ROOT, f)) for f in os.listdir(ROOT))
print(f"wrote {len(os.listdir(ROOT))} files, {total / 1e6:.2f} MB, to {os.path.normpath(ROOT)}")


# ---------------------------------------------------------------------------
# Every tensor name and shape of the full-size SDXL networks, listed from the
# layouts (not from the code under test). The listing is checked against the
# names the tiny reference networks above read, then written for the test
# that builds the full-size networks from a sparse file.


# the listings agree with what the tiny reference networks read
check_listing(unet_names(LEVELS, LPB, CTX), {k: v for k, v in
              [(k, v) for sh in shards for k, v in sh.items()]}, extra=("add_embedding.linear_1.weight",
                                                                           "add_embedding.linear_1.bias"))
check_listing(vae_names(VB, LPB, VL), W.t)

FULL = {
    "unet": unet_names([(320, None, 5), (640, 2, 10), (1280, 10, 20)], 2, 2048)
    + [("add_embedding.linear_1.weight", (1280, 2816)), ("add_embedding.linear_1.bias", (1280,)),
       ("add_embedding.linear_2.weight", (1280, 1280)), ("add_embedding.linear_2.bias", (1280,))],
    "vae": vae_names([128, 256, 512, 512], 2, 4),
    "clip_l": clip_names(49408, 768, 3072, 12) + [("text_model.embeddings.position_ids", (1, 77))],
    "clip_g": clip_names(49408, 1280, 5120, 32) + [("text_model.embeddings.position_ids", (1, 77)),
                                                   ("text_projection.weight", (1280, 1280))],
}
with open(os.path.join(ROOT, "sdxl_full_names.txt"), "w") as f:
    f.write("# network name dtype shape...: every tensor of the full-size SDXL files\n")
    for net, listing in FULL.items():
        for name, shape in listing:
            dt = "I64" if name.endswith("position_ids") else "F16"
            f.write(f"{net} {name} {dt} {' '.join(str(d) for d in shape)}\n")
params = {k: sum(int(np.prod(s)) for _, s in v) for k, v in FULL.items()}
print("full-size parameter counts:", params)
