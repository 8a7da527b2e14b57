#!/usr/bin/python3
"""Reference numbers for the SD3 network tests (tests/nets/sd3_*).

Run with Debian's python3-torch (1.13) and python3-numpy:
    /usr/bin/python3 tests/reference/sd3_nets.py
Writes tests/fixtures/nets/sd3/: tiny random-weight networks with the real
tensor names (safetensors files, each under 1 MB), their inputs and outputs
as .npy files, and sd3_full_names.txt, the names and shapes of the
full-size SD3.5 Large and Medium transformers, the autoencoder inside their
checkpoints and the T5-XXL encoder.

Written from the description of the networks:
- T5 v1.1 encoder: RMS norms, unscaled attention with the relative position
  bias of block 0, gated GELU (tanh); all f32. Buckets for -300..300.
- MMDiT of depth 4 (one MMDiT-X block, q/k norms on some attentions, the
  last block's context side among them, an off-centre position crop): once
  in f32 (weights f16-valued), once with f16 emulated: every operation's
  result rounded to f16 as the C++ tensor library does on f16 tensors,
  attention either plain or fused (q, k, v and the output rounded to f16).
- The autoencoder with SD3 settings (16 latent channels, no quant convs)
  stored in the checkpoint naming under "first_stage_model".
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdxl_nets_lib import Weights, fixture_folder, vae_names, vae_encode, vae_decode  # noqa: E402
from sd3_nets_lib import Mode, mmdit, mmdit_names, t5, t5_bucket  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "nets", "sd3")
write, save = fixture_folder(ROOT, 20261218)
MAX_FILE = 1 << 20


# ---------------------------------------------------------------------------
# T5 v1.1 encoder


T5_TINY = dict(vocab_size=40, d_model=32, d_kv=8, d_ff=48, num_layers=2, num_heads=4,
               relative_attention_num_buckets=32, relative_attention_max_distance=128)
rel = torch.arange(-300, 301)
save("t5_buckets", t5_bucket(rel, 32, 128))
save("t5_buckets_small", t5_bucket(rel, 8, 20))
t5_ids = torch.randint(0, 40, (2, 11))
save("t5_ids", t5_ids)
W = Weights()
save("t5_out", t5(W, t5_ids, T5_TINY))
long_ids = torch.randint(0, 40, (1, 150))  # distances past max_distance
save("t5_long_ids", long_ids)
save("t5_long_out", t5(W, long_ids, T5_TINY))
W.t["decoder.final_layer_norm.weight"] = torch.ones(32).half()  # unread
write("t5.safetensors", W.t)
# the same weights with the embedding only under the encoder's name
W.t["encoder.embed_tokens.weight"] = W.t.pop("shared.weight")
write("t5_embed_tokens.safetensors", W.t)


# ---------------------------------------------------------------------------
# MMDiT


CFG = dict(patch=2, C=4, depth=4, head=8, A=16, M=8, X=24, F=16)
KINDS = ["plain", "x", "plain", "last"]
NORMS = {"joint_blocks.0.x_block.attn", "joint_blocks.0.context_block.attn", "joint_blocks.1.x_block.attn",
         "joint_blocks.1.context_block.attn", "joint_blocks.3.x_block.attn"}
W = Weights()
mx = torch.randn(2, 4, 6, 10)
mt = torch.tensor([750.0, 300.0])
my = torch.randn(2, 16)
mctx = torch.randn(2, 5, 24)
for k, v in (("x", mx), ("t", mt), ("y", my), ("ctx", mctx)):
    save("mmdit_" + k, v)
# weights are made on first use: a first pass makes those of NORMS, then the
# tensors real files carry under the last block's context side are added
mmdit(W, Mode(False, False), mx, mt, my, mctx, CFG, KINDS, NORMS)
hid = 32
W.t["joint_blocks.3.context_block.attn.proj.weight"] = torch.randn(hid, hid).half()  # never read
W.t["joint_blocks.3.context_block.attn.proj.bias"] = torch.randn(hid).half()
W.t["joint_blocks.3.context_block.attn.ln_k.weight"] = torch.randn(8).half()  # read: q/k norms like any attention
W.t["joint_blocks.3.context_block.attn.ln_q.weight"] = torch.randn(8).half()
NORMS.add("joint_blocks.3.context_block.attn")
# an ln_q without ln_k: no normalisation
W.t["joint_blocks.2.x_block.attn.ln_q.weight"] = torch.randn(8).half()
rec = []
save("mmdit_out_f32", mmdit(W, Mode(False, False), mx, mt, my, mctx, CFG, KINDS, NORMS, rec))
save("mmdit_embed_ctx", rec[0][0])
save("mmdit_embed_x", rec[0][1])
save("mmdit_embed_c", rec[0][2])
for i in range(4):
    if rec[i + 1][0] is not None:
        save(f"mmdit_block{i}_ctx", rec[i + 1][0])
    save(f"mmdit_block{i}_x", rec[i + 1][1])
h16 = lambda t: t.half().float()
save("mmdit_out_f16_plain", mmdit(W, Mode(True, False), h16(mx), mt, h16(my), h16(mctx), CFG, KINDS, NORMS))
save("mmdit_out_f16_flash", mmdit(W, Mode(True, True), h16(mx), mt, h16(my), h16(mctx), CFG, KINDS, NORMS))
# skipping block 1 (the X block)
save("mmdit_out_skip1", mmdit(W, Mode(False, False), mx, mt, my, mctx, CFG, KINDS, NORMS, skip=(1,)))
write("mmdit.safetensors", W.t)


# ---------------------------------------------------------------------------
# Autoencoder with SD3 settings, stored in the checkpoint naming


def sd_name(name):
    """The checkpoint name of a diffusers-style autoencoder name."""
    parts, out, i = name.split("."), [], 0
    while i < len(parts):
        c = parts[i]
        nxt = parts[i + 1] if i + 1 < len(parts) else None
        prev = parts[i - 1] if i > 0 else None
        if c == "down_blocks":
            out.append("down")
        elif c == "up_blocks":
            out.append("up")
            out.append(str(3 - int(nxt)))
            i += 1
        elif c == "mid_block":
            out.append("mid")
        elif c == "resnets" and prev == "mid_block":
            out.append("block_" + str(int(nxt) + 1))
            i += 1
        elif c == "resnets":
            out.append("block")
        elif c == "attentions":
            out.append("attn_1")
            i += 1
        elif c in ("downsamplers", "upsamplers"):
            out.append(c[:-2].replace("sampler", "sample"))
            i += 1
        else:
            out.append({"conv_shortcut": "nin_shortcut", "conv_norm_out": "norm_out", "group_norm": "norm",
                        "query": "q", "key": "k", "value": "v", "proj_attn": "proj_out"}.get(c, c))
        i += 1
    return ".".join(out)


assert sd_name("decoder.up_blocks.0.resnets.1.conv1.weight") == "decoder.up.3.block.1.conv1.weight"
assert sd_name("encoder.mid_block.resnets.1.norm2.bias") == "encoder.mid.block_2.norm2.bias"
assert sd_name("encoder.down_blocks.1.downsamplers.0.conv.weight") == "encoder.down.1.downsample.conv.weight"
assert sd_name("encoder.mid_block.attentions.0.group_norm.weight") == "encoder.mid.attn_1.norm.weight"

VBLOCKS, VLPB, VLAT = [32, 32, 32, 32], 1, 16
W = Weights()
# identity quant convs: the SD3 autoencoder has none, so they are left out of the file
W.t["quant_conv.weight"] = torch.eye(2 * VLAT).reshape(2 * VLAT, 2 * VLAT, 1, 1).half()
W.t["quant_conv.bias"] = torch.zeros(2 * VLAT).half()
W.t["post_quant_conv.weight"] = torch.eye(VLAT).reshape(VLAT, VLAT, 1, 1).half()
W.t["post_quant_conv.bias"] = torch.zeros(VLAT).half()

img = torch.rand(1, 3, 24, 16) * 2 - 1
save("vae_img", img)
moments = vae_encode(W, img, VBLOCKS, VLAT, VLPB)
save("vae_mean", moments[:, :VLAT])
z = torch.randn(1, VLAT, 3, 2)
save("vae_z", z)
save("vae_decoded", vae_decode(W, z, VBLOCKS, VLAT, VLPB))
ckpt = {}
for k, v in W.t.items():
    if "quant_conv" in k:
        continue
    if ".attentions.0.to_" in k and k.endswith(".weight"):
        v = v.reshape(v.shape[0], v.shape[1], 1, 1)  # 1x1 kernels in the checkpoint
    k2 = (k.replace("to_q", "query").replace("to_k", "key").replace("to_v", "value")
          .replace("to_out.0", "proj_attn"))
    ckpt["first_stage_model." + sd_name(k2)] = v
ckpt["model.diffusion_model.pos_embed"] = torch.zeros(1, 4, 8).half()  # other parts of the file
write("sd3_vae.safetensors", ckpt)


# ---------------------------------------------------------------------------
# Full-size names and shapes


def t5_names(vocab=32128, d=4096, dkv=64, heads=64, dff=10240, layers=24):
    inner = heads * dkv
    out = [("shared.weight", (vocab, d)), ("encoder.final_layer_norm.weight", (d,)),
           ("encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", (32, heads))]
    for i in range(layers):
        p = f"encoder.block.{i}.layer"
        out += [(p + ".0.layer_norm.weight", (d,)), (p + ".1.layer_norm.weight", (d,))]
        for n in "qkv":
            out.append((f"{p}.0.SelfAttention.{n}.weight", (inner, d)))
        out += [(p + ".0.SelfAttention.o.weight", (d, inner)), (p + ".1.DenseReluDense.wi_0.weight", (dff, d)),
                (p + ".1.DenseReluDense.wi_1.weight", (dff, d)), (p + ".1.DenseReluDense.wo.weight", (d, dff))]
    return out


def full_vae_names():
    out = []
    for k, shape in vae_names([128, 256, 512, 512], 2, 16):
        if "quant_conv" in k:
            continue
        if ".attentions.0.to_" in k and k.endswith(".weight"):
            shape = tuple(shape) + (1, 1)
        k2 = (k.replace("to_q", "query").replace("to_k", "key").replace("to_v", "value")
              .replace("to_out.0", "proj_attn"))
        out.append(("first_stage_model." + sd_name(k2), tuple(shape)))
    return out


with open(os.path.join(ROOT, "sd3_full_names.txt"), "w") as f:
    f.write("# net name dtype shape...: SD3.5 Large and Medium transformers (model.diffusion_model),\n")
    f.write("# the autoencoder in their files (first_stage_model), the T5-XXL encoder file, the pile-T5-XL\n")
    f.write("# encoder of AuraFlow (a position bias in every block)\n")
    for net, names in (("large", mmdit_names(38, 192, set())), ("medium", mmdit_names(24, 384, set(range(13))))):
        for k, shape in names:
            f.write(f"{net} model.diffusion_model.{k} F16 {' '.join(map(str, shape))}\n")
    for k, shape in full_vae_names():
        f.write(f"vae {k} F16 {' '.join(map(str, shape))}\n")
    for k, shape in t5_names():
        f.write(f"t5xxl {k} F16 {' '.join(map(str, shape))}\n")
    pile = t5_names(d=2048, heads=32, dff=5120)
    pile += [(f"encoder.block.{i}.layer.0.SelfAttention.relative_attention_bias.weight", (32, 32)) for i in range(1, 24)]
    for k, shape in pile:
        f.write(f"pilet5 {k} F16 {' '.join(map(str, shape))}\n")
print("written", ROOT)
